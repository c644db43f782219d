// The toplevel windows a Wayland compositor lists to its clients, with their titles and app
// ids: wlr-foreign-toplevel-management-unstable-v1 (wlroots compositors: sway, Hyprland,
// labwc, Wayfire, river, niri), preferred where offered since it tells which windows are
// minimized, else ext-foreign-toplevel-list-v1 (the standard protocol: COSMIC and current
// wlroots compositors). One connection is kept between calls: the compositor sends every
// change as it happens, and each call takes them in with one round trip. Every wait is
// bounded by kWaylandQueryLimit, with poll() on the connection's socket; a connection that
// misses its deadline is dropped and made anew on the next call.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ext-foreign-toplevel-list-v1-client.h"
#include "platform/linux/browser_names.h"
#include "platform/linux/monitor_backends.h"
#include "platform/linux/proc/process_identity.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client.h"

namespace quillo {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kWlrVersion = 3;

// The compositor's socket: WAYLAND_DISPLAY, an absolute path or a name in XDG_RUNTIME_DIR.
// No variable, no Wayland: a desktop without it runs no Wayland session.
std::optional<std::string> compositorSocket() {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    if (!display || !*display) return std::nullopt;
    if (display[0] == '/') return std::string(display);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return std::nullopt;
    return std::string(runtime) + "/" + display;
}

// A connected socket, or -1. libwayland's own connect() waits while the compositor's backlog
// is full (a compositor that has stopped accepting); this one does not.
int connectWithoutWaiting(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One toplevel as the compositor describes it. Changes arrive one by one and take effect
// together at "done".
struct Toplevel {
    struct State {
        std::optional<std::string> title;
        std::optional<std::string> appId;
        bool minimized = false;
    };
    State pending;
    State current;
    bool described = false;  // a "done" has come: `current` is whole
};

class WaylandConnection {
public:
    static std::unique_ptr<WaylandConnection> open(Clock::time_point deadline) {
        const std::optional<std::string> path = compositorSocket();
        if (!path) return nullptr;
        const int fd = connectWithoutWaiting(*path);
        if (fd < 0) return nullptr;
        // The display owns the socket from here; failing, libwayland has closed it already.
        wl_display* display = wl_display_connect_to_fd(fd);
        if (!display) return nullptr;
        std::unique_ptr<WaylandConnection> connection(new WaylandConnection(display));
        connection->registry_ = wl_display_get_registry(display);
        if (!connection->registry_) return nullptr;
        wl_registry_add_listener(connection->registry_, &kRegistryListener, connection.get());
        if (!connection->roundTrip(deadline)) return nullptr;
        connection->bindList();
        // The compositor answers a bind with every toplevel and its state.
        if (!connection->roundTrip(deadline)) return nullptr;
        return connection;
    }

    ~WaylandConnection() {
        for (auto& [handle, toplevel] : toplevels_) destroyHandle(handle);
        if (wlrManager_) zwlr_foreign_toplevel_manager_v1_destroy(wlrManager_);
        if (extList_) ext_foreign_toplevel_list_v1_destroy(extList_);
        if (registry_) wl_registry_destroy(registry_);
        wl_display_disconnect(display_);
    }

    WaylandConnection(const WaylandConnection&) = delete;
    WaylandConnection& operator=(const WaylandConnection&) = delete;

    bool isUsable() const { return wl_display_get_error(display_) == 0 && !listEnded_; }
    // The compositor lists its toplevels to this client (GNOME's and KDE's do not).
    bool listsToplevels() const { return wlrManager_ || extList_; }

    // The toplevels as of now; nullopt when the compositor did not answer in time.
    std::optional<std::vector<WindowInfo>> windows(Clock::time_point deadline) {
        if (!roundTrip(deadline)) return std::nullopt;
        std::vector<WindowInfo> windows;
        std::optional<std::map<std::string, int32_t, std::less<>>> browsers;
        for (const auto& [handle, toplevel] : toplevels_) {
            if (!toplevel.described || toplevel.current.minimized) continue;
            WindowInfo window{.layer = 0, .ownerName = std::nullopt, .title = std::nullopt, .ownerPid = std::nullopt};
            if (toplevel.current.appId) {
                window.ownerName = browser_names::ownerNameOfWindow(*toplevel.current.appId);
                // No protocol here gives a pid: a browser's window is its process where only
                // one such process runs. /proc is walked once per call, and only then.
                if (browser_names::isBrowserOwnerName(*window.ownerName)) {
                    if (!browsers) browsers = process_identity::soleBrowserProcesses();
                    if (const auto sole = browsers->find(*window.ownerName); sole != browsers->end()) {
                        window.ownerPid = sole->second;
                    }
                }
            }
            if (toplevel.current.title) window.title = browser_names::pageTitle(*toplevel.current.title);
            windows.push_back(std::move(window));
        }
        return windows;
    }

private:
    explicit WaylandConnection(wl_display* display) : display_(display) {}

    void bindList() {
        if (wlrName_) {
            wlrManager_ = static_cast<zwlr_foreign_toplevel_manager_v1*>(
                wl_registry_bind(registry_, wlrName_, &zwlr_foreign_toplevel_manager_v1_interface, wlrVersion_));
            if (wlrManager_) zwlr_foreign_toplevel_manager_v1_add_listener(wlrManager_, &kWlrManagerListener, this);
        } else if (extName_) {
            extList_ = static_cast<ext_foreign_toplevel_list_v1*>(
                wl_registry_bind(registry_, extName_, &ext_foreign_toplevel_list_v1_interface, 1));
            if (extList_) ext_foreign_toplevel_list_v1_add_listener(extList_, &kExtListListener, this);
        }
    }

    // Sends a sync request and takes in everything the compositor sent before its answer.
    bool roundTrip(Clock::time_point deadline) {
        bool done = false;
        wl_callback* callback = wl_display_sync(display_);
        if (!callback) return false;
        wl_callback_add_listener(callback, &kSyncListener, &done);
        const bool answered = dispatchUntil(done, deadline);
        // An answer that comes after this is dropped by libwayland.
        wl_callback_destroy(callback);
        return answered;
    }

    // Reads and dispatches events until `done` or the deadline, never blocking past it.
    bool dispatchUntil(const bool& done, Clock::time_point deadline) {
        while (!done) {
            // Events already read come first; only an empty queue may be read into.
            while (wl_display_prepare_read(display_) != 0) {
                if (wl_display_dispatch_pending(display_) < 0) return false;
                if (done) return true;
            }
            short events = POLLIN;
            if (wl_display_flush(display_) < 0) {
                if (errno != EAGAIN) {
                    wl_display_cancel_read(display_);
                    return false;
                }
                events |= POLLOUT;  // the rest of our requests goes out as the socket drains
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                wl_display_cancel_read(display_);
                return false;
            }
            pollfd socket{.fd = wl_display_get_fd(display_), .events = events, .revents = 0};
            const int ready = ::poll(&socket, 1, static_cast<int>(left));
            if (ready <= 0 || (socket.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                wl_display_cancel_read(display_);
                if (ready < 0 && errno != EINTR) return false;
                continue;  // the deadline is checked above
            }
            if (wl_display_read_events(display_) < 0) return false;
            if (wl_display_dispatch_pending(display_) < 0) return false;
        }
        return true;
    }

    Toplevel& toplevelOf(void* handle) { return toplevels_[handle]; }

    void forget(void* handle) {
        destroyHandle(handle);
        toplevels_.erase(handle);
    }

    void destroyHandle(void* handle) {
        if (wlrManager_) zwlr_foreign_toplevel_handle_v1_destroy(static_cast<zwlr_foreign_toplevel_handle_v1*>(handle));
        else ext_foreign_toplevel_handle_v1_destroy(static_cast<ext_foreign_toplevel_handle_v1*>(handle));
    }

    // Listeners: libwayland calls every slot, so each one is filled.
    static WaylandConnection* self(void* data) { return static_cast<WaylandConnection*>(data); }

    static void onGlobal(void* data, wl_registry*, uint32_t name, const char* interface, uint32_t version) {
        const std::string_view offered(interface);
        if (offered == zwlr_foreign_toplevel_manager_v1_interface.name) {
            self(data)->wlrName_ = name;
            self(data)->wlrVersion_ = std::min(version, kWlrVersion);
        } else if (offered == ext_foreign_toplevel_list_v1_interface.name) {
            self(data)->extName_ = name;
        }
    }
    static void onGlobalRemoved(void* data, wl_registry*, uint32_t name) {
        WaylandConnection* connection = self(data);
        if ((connection->wlrManager_ && name == connection->wlrName_) ||
            (connection->extList_ && name == connection->extName_)) {
            connection->listEnded_ = true;
        }
    }
    static constexpr wl_registry_listener kRegistryListener{.global = onGlobal, .global_remove = onGlobalRemoved};

    static void onSyncDone(void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }
    static constexpr wl_callback_listener kSyncListener{.done = onSyncDone};

    static void onTitle(void* data, void* handle, const char* title) {
        self(data)->toplevelOf(handle).pending.title = title ? std::optional<std::string>(title) : std::nullopt;
    }
    static void onAppId(void* data, void* handle, const char* appId) {
        self(data)->toplevelOf(handle).pending.appId = appId ? std::optional<std::string>(appId) : std::nullopt;
    }
    static void onDone(void* data, void* handle) {
        Toplevel& toplevel = self(data)->toplevelOf(handle);
        toplevel.current = toplevel.pending;
        toplevel.described = true;
    }
    static void onClosed(void* data, void* handle) { self(data)->forget(handle); }

    // wlr-foreign-toplevel-management
    static void onWlrToplevel(void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle) {
        self(data)->toplevelOf(handle);
        zwlr_foreign_toplevel_handle_v1_add_listener(handle, &kWlrHandleListener, data);
    }
    static void onWlrFinished(void* data, zwlr_foreign_toplevel_manager_v1*) { self(data)->listEnded_ = true; }
    static constexpr zwlr_foreign_toplevel_manager_v1_listener kWlrManagerListener{.toplevel = onWlrToplevel,
                                                                                   .finished = onWlrFinished};

    static void onWlrTitle(void* data, zwlr_foreign_toplevel_handle_v1* handle, const char* title) {
        onTitle(data, handle, title);
    }
    static void onWlrAppId(void* data, zwlr_foreign_toplevel_handle_v1* handle, const char* appId) {
        onAppId(data, handle, appId);
    }
    static void onWlrOutput(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
    static void onWlrState(void* data, zwlr_foreign_toplevel_handle_v1* handle, wl_array* states) {
        bool minimized = false;
        const auto* state = static_cast<const uint32_t*>(states->data);
        for (size_t i = 0; i < states->size / sizeof(uint32_t); ++i) {
            if (state[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_MINIMIZED) minimized = true;
        }
        self(data)->toplevelOf(handle).pending.minimized = minimized;
    }
    static void onWlrDone(void* data, zwlr_foreign_toplevel_handle_v1* handle) { onDone(data, handle); }
    static void onWlrClosed(void* data, zwlr_foreign_toplevel_handle_v1* handle) { onClosed(data, handle); }
    static void onWlrParent(void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}
    static constexpr zwlr_foreign_toplevel_handle_v1_listener kWlrHandleListener{
        .title = onWlrTitle,
        .app_id = onWlrAppId,
        .output_enter = onWlrOutput,
        .output_leave = onWlrOutput,
        .state = onWlrState,
        .done = onWlrDone,
        .closed = onWlrClosed,
        .parent = onWlrParent,
    };

    // ext-foreign-toplevel-list
    static void onExtToplevel(void* data, ext_foreign_toplevel_list_v1*, ext_foreign_toplevel_handle_v1* handle) {
        self(data)->toplevelOf(handle);
        ext_foreign_toplevel_handle_v1_add_listener(handle, &kExtHandleListener, data);
    }
    static void onExtFinished(void* data, ext_foreign_toplevel_list_v1*) { self(data)->listEnded_ = true; }
    static constexpr ext_foreign_toplevel_list_v1_listener kExtListListener{.toplevel = onExtToplevel,
                                                                            .finished = onExtFinished};

    static void onExtClosed(void* data, ext_foreign_toplevel_handle_v1* handle) { onClosed(data, handle); }
    static void onExtDone(void* data, ext_foreign_toplevel_handle_v1* handle) { onDone(data, handle); }
    static void onExtTitle(void* data, ext_foreign_toplevel_handle_v1* handle, const char* title) {
        onTitle(data, handle, title);
    }
    static void onExtAppId(void* data, ext_foreign_toplevel_handle_v1* handle, const char* appId) {
        onAppId(data, handle, appId);
    }
    static void onExtIdentifier(void*, ext_foreign_toplevel_handle_v1*, const char*) {}
    static constexpr ext_foreign_toplevel_handle_v1_listener kExtHandleListener{
        .closed = onExtClosed,
        .done = onExtDone,
        .title = onExtTitle,
        .app_id = onExtAppId,
        .identifier = onExtIdentifier,
    };

    wl_display* display_;
    wl_registry* registry_ = nullptr;
    uint32_t wlrName_ = 0;
    uint32_t wlrVersion_ = 0;
    uint32_t extName_ = 0;
    zwlr_foreign_toplevel_manager_v1* wlrManager_ = nullptr;
    ext_foreign_toplevel_list_v1* extList_ = nullptr;
    bool listEnded_ = false;
    std::map<void*, Toplevel> toplevels_;  // by their handles, which this connection owns
};

class WaylandWindowList final : public WindowList {
public:
    std::optional<std::vector<WindowInfo>> onScreenWindows() override {
        std::lock_guard guard(lock_);
        const auto deadline = Clock::now() + kWaylandQueryLimit;
        if (connection_ && !connection_->isUsable()) connection_.reset();
        if (!connection_) connection_ = WaylandConnection::open(deadline);
        if (!connection_ || !connection_->listsToplevels()) return std::nullopt;
        auto windows = connection_->windows(deadline);
        // A connection that missed its deadline may still owe answers: start afresh next time.
        if (!windows) connection_.reset();
        return windows;
    }

private:
    std::mutex lock_;  // two monitor loops may overlap for a moment after stop and start
    std::unique_ptr<WaylandConnection> connection_;
};

}  // namespace

std::shared_ptr<WindowList> makeWaylandWindowList() {
    return std::make_shared<WaylandWindowList>();
}

}  // namespace quillo
