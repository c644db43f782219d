/*
 * Runs a small Wayland server on its own thread that announces named toplevels to its clients.
 * While that thread runs, the display and its resources are touched from there alone: the public
 * calls hand it closures through onServerThread, which queues one, wakes the event loop through an
 * eventfd and waits. onWake then runs the queue, and the closures edit the toplevel table and send
 * events to the bound lists and handles. The mutex guards only the queue, the run count and the
 * stop flag.
 */
#include "support/toplevel_list_server.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-server.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ext-foreign-toplevel-list-v1-server.h"

namespace quillo::test {

struct ToplevelListServer::State {
    struct Toplevel {
        std::string appId;
        std::string title;
        std::vector<wl_resource*> handles;  // one per bound list
    };

    wl_display* display = nullptr;
    std::vector<wl_resource*> lists;
    std::map<int, Toplevel> toplevels;
    int nextToplevel = 1;

    std::mutex mutex;
    std::condition_variable ran;
    std::deque<std::function<void(State&)>> changes;
    uint64_t changesRun = 0;
    int wake = -1;
    wl_event_source* wakeSource = nullptr;
    bool stopping = false;
    std::thread thread;

    // Announces a toplevel on one list, with everything it has.
    void announce(wl_resource* list, int id, Toplevel& toplevel) {
        // Id 0 lets the server side pick the object's id, as the client learns of the handle
        // through the toplevel event below.
        wl_resource* handle = wl_resource_create(wl_resource_get_client(list), &ext_foreign_toplevel_handle_v1_interface,
                                                 1, 0);
        if (!handle) return;
        wl_resource_set_implementation(handle, &kHandleImplementation, this, &onHandleGone);
        toplevel.handles.push_back(handle);
        ext_foreign_toplevel_list_v1_send_toplevel(list, handle);
        ext_foreign_toplevel_handle_v1_send_identifier(handle, ("toplevel-" + std::to_string(id)).c_str());
        ext_foreign_toplevel_handle_v1_send_app_id(handle, toplevel.appId.c_str());
        ext_foreign_toplevel_handle_v1_send_title(handle, toplevel.title.c_str());
        // done closes the batch, so that clients apply identifier, app id and title together.
        ext_foreign_toplevel_handle_v1_send_done(handle);
    }

    static void onHandleGone(wl_resource* handle) {
        auto* state = static_cast<State*>(wl_resource_get_user_data(handle));
        // After close() the toplevel is no longer in the table, and a handle that its client
        // destroys later is simply not found.
        for (auto& [id, toplevel] : state->toplevels) std::erase(toplevel.handles, handle);
    }
    static void onListGone(wl_resource* list) {
        auto* state = static_cast<State*>(wl_resource_get_user_data(list));
        std::erase(state->lists, list);
    }
    static void destroyResource(wl_client*, wl_resource* resource) { wl_resource_destroy(resource); }
    static void stopList(wl_client*, wl_resource* list) { ext_foreign_toplevel_list_v1_send_finished(list); }

    // The word struct is needed: the protocol header gives the same name to a variable that
    // describes the interface.
    static constexpr struct ext_foreign_toplevel_handle_v1_interface kHandleImplementation{.destroy = destroyResource};
    static constexpr struct ext_foreign_toplevel_list_v1_interface kListImplementation{.stop = stopList,
                                                                                .destroy = destroyResource};

    static void bind(wl_client* client, void* data, uint32_t version, uint32_t id) {
        auto* state = static_cast<State*>(data);
        wl_resource* list = wl_resource_create(client, &ext_foreign_toplevel_list_v1_interface,
                                               static_cast<int>(version), id);
        if (!list) return;
        wl_resource_set_implementation(list, &kListImplementation, state, &onListGone);
        state->lists.push_back(list);
        // A client that binds late gets the toplevels that already exist; those added afterwards
        // reach it through lists.
        for (auto& [toplevelId, toplevel] : state->toplevels) state->announce(list, toplevelId, toplevel);
    }

    static int onWake(int fd, uint32_t, void* data) {
        auto* state = static_cast<State*>(data);
        uint64_t count = 0;
        // Reading resets the eventfd's counter. Several writes may have merged into one wake-up,
        // so the whole queue is taken below.
        [[maybe_unused]] const auto ignored = ::read(fd, &count, sizeof count);
        std::deque<std::function<void(State&)>> pending;
        {
            std::lock_guard lock(state->mutex);
            pending.swap(state->changes);
        }
        for (auto& change : pending) change(*state);
        wl_display_flush_clients(state->display);
        {
            std::lock_guard lock(state->mutex);
            // Counted only after the flush, so that a caller does not wake before its events have
            // been flushed.
            state->changesRun += pending.size();
        }
        state->ran.notify_all();
        return 0;
    }

    void run() {
        wl_event_loop* loop = wl_display_get_event_loop(display);
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (stopping) return;
            }
            // The 50 ms limit bounds how long a stop request can go unnoticed, since setting the
            // flag does not wake the loop.
            wl_event_loop_dispatch(loop, 50);
            wl_display_flush_clients(display);
        }
    }
};

ToplevelListServer::ToplevelListServer(const std::filesystem::path& socket, bool offersList)
    : socket_(socket), state_(std::make_unique<State>()) {
    State& state = *state_;
    state.display = wl_display_create();
    if (!state.display) throw std::runtime_error("wl_display_create failed");
    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
    if (listening < 0 || ::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listening, 16) != 0 || wl_display_add_socket_fd(state.display, listening) != 0) {
        // The display takes the descriptor over only on success; until then it has to be closed
        // here.
        if (listening >= 0) ::close(listening);
        wl_display_destroy(state.display);
        throw std::runtime_error("cannot listen on " + socket_.string());
    }
    if (offersList) wl_global_create(state.display, &ext_foreign_toplevel_list_v1_interface, 1, &state, &State::bind);
    state.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    state.wakeSource = wl_event_loop_add_fd(wl_display_get_event_loop(state.display), state.wake, WL_EVENT_READABLE,
                                            &State::onWake, &state);
    // Started last, when nothing else in the constructor touches the display any more.
    state.thread = std::thread([&state] { state.run(); });
}

ToplevelListServer::~ToplevelListServer() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    // With the thread gone, this one may use the display. Destroying the clients calls
    // onHandleGone and onListGone, which still need the state.
    state_->thread.join();
    if (state_->wakeSource) wl_event_source_remove(state_->wakeSource);
    wl_display_destroy_clients(state_->display);
    wl_display_destroy(state_->display);
    ::close(state_->wake);
    std::filesystem::remove(socket_);
}

// Must not be called from the server's own thread, which would then wait for work that only it can
// do.
void ToplevelListServer::onServerThread(const std::function<void(State&)>& change) {
    std::unique_lock lock(state_->mutex);
    state_->changes.push_back(change);
    const uint64_t wanted = state_->changesRun + state_->changes.size();
    const uint64_t one = 1;
    [[maybe_unused]] const auto ignored = ::write(state_->wake, &one, sizeof one);
    // Waiting releases the mutex, which onWake needs to take the queue. Because this call blocks,
    // closures may capture the caller's locals by reference.
    state_->ran.wait(lock, [&] { return state_->changesRun >= wanted; });
}

int ToplevelListServer::addToplevel(const std::string& appId, const std::string& title) {
    int id = 0;
    onServerThread([&](State& state) {
        // Ids start at 1 and are not reused, so identifiers such as toplevel-3 stay unique for the
        // server's life.
        id = state.nextToplevel++;
        State::Toplevel& toplevel = state.toplevels[id];
        toplevel.appId = appId;
        toplevel.title = title;
        for (wl_resource* list : state.lists) state.announce(list, id, toplevel);
    });
    return id;
}

// The id must come from addToplevel and not have been closed yet; at() throws for any other, on
// the server's thread.
void ToplevelListServer::setTitle(int toplevel, const std::string& title) {
    onServerThread([&](State& state) {
        State::Toplevel& changed = state.toplevels.at(toplevel);
        changed.title = title;
        for (wl_resource* handle : changed.handles) {
            ext_foreign_toplevel_handle_v1_send_title(handle, title.c_str());
            ext_foreign_toplevel_handle_v1_send_done(handle);
        }
    });
}

void ToplevelListServer::close(int toplevel) {
    onServerThread([&](State& state) {
        for (wl_resource* handle : state.toplevels.at(toplevel).handles) {
            ext_foreign_toplevel_handle_v1_send_closed(handle);
        }
        // Only the table entry goes here; the handles themselves live until their clients destroy
        // them or disconnect.
        state.toplevels.erase(toplevel);
    });
}

}  // namespace quillo::test
