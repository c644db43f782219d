#include "support/x_server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace quillo::test {

using namespace std::chrono_literals;

// The tests' own view of the server, with plain blocking requests.
struct XServer::Connection {
    xcb_connection_t* connection = nullptr;
    xcb_ewmh_connection_t ewmh{};
    int screen = 0;

    explicit Connection(const std::string& display) {
        connection = xcb_connect(display.c_str(), &screen);
        if (xcb_connection_has_error(connection)) {
            xcb_disconnect(connection);
            throw std::runtime_error("cannot connect to X display " + display);
        }
        if (!xcb_ewmh_init_atoms_replies(&ewmh, xcb_ewmh_init_atoms(connection, &ewmh), nullptr)) {
            xcb_disconnect(connection);
            throw std::runtime_error("cannot learn the EWMH atoms");
        }
    }
    ~Connection() {
        xcb_ewmh_connection_wipe(&ewmh);
        xcb_disconnect(connection);
    }

    // The manager has announced itself and published its (possibly empty) client list; it
    // does the second a moment after the first.
    bool windowManagerRuns() {
        xcb_window_t check = 0;
        if (!xcb_ewmh_get_supporting_wm_check_reply(&ewmh, xcb_ewmh_get_supporting_wm_check(&ewmh, ewmh.screens[screen]->root),
                                                    &check, nullptr) ||
            check == 0) {
            return false;
        }
        xcb_ewmh_get_windows_reply_t list{};
        if (!xcb_ewmh_get_client_list_reply(&ewmh, xcb_ewmh_get_client_list(&ewmh, screen), &list, nullptr)) return false;
        xcb_ewmh_get_windows_reply_wipe(&list);
        return true;
    }

    std::vector<xcb_window_t> clients() {
        xcb_ewmh_get_windows_reply_t list{};
        if (!xcb_ewmh_get_client_list_reply(&ewmh, xcb_ewmh_get_client_list(&ewmh, screen), &list, nullptr)) return {};
        std::vector<xcb_window_t> windows(list.windows, list.windows + list.windows_len);
        xcb_ewmh_get_windows_reply_wipe(&list);
        return windows;
    }

    std::optional<uint32_t> pidOf(xcb_window_t window) {
        uint32_t pid = 0;
        if (!xcb_ewmh_get_wm_pid_reply(&ewmh, xcb_ewmh_get_wm_pid(&ewmh, window), &pid, nullptr)) return std::nullopt;
        return pid;
    }

    bool setTitle(xcb_window_t window, const std::string& title) {
        // xcb sends a request this long through BIG-REQUESTS.
        for (const xcb_atom_t property : {ewmh._NET_WM_NAME, static_cast<xcb_atom_t>(XCB_ATOM_WM_NAME)}) {
            const auto cookie = xcb_change_property_checked(connection, XCB_PROP_MODE_REPLACE, window, property,
                                                            ewmh.UTF8_STRING, 8, static_cast<uint32_t>(title.size()),
                                                            title.data());
            if (xcb_generic_error_t* error = xcb_request_check(connection, cookie)) {
                std::free(error);
                return false;
            }
        }
        return true;
    }

    bool isViewable(xcb_window_t window) {
        xcb_get_window_attributes_reply_t* attributes =
            xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), nullptr);
        const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
        return viewable;
    }
};

XServer::~XServer() { stop(); }

void XServer::start() {
    if (xvfb_) return;
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Xvfb picks a free display number itself and writes it to descriptor 3 once it listens.
    try {
        xvfb_ = std::make_unique<SpawnedProgram>(
            std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"},
            SpawnedProgram::Options{.descriptor3 = pipeEnds[1]});
    } catch (...) {
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
        throw;
    }
    ::close(pipeEnds[1]);
    std::string number;
    pollfd descriptor{pipeEnds[0], POLLIN, 0};
    while (number.find('\n') == std::string::npos && ::poll(&descriptor, 1, 10000) > 0) {
        char chunk[16];
        const ssize_t got = ::read(pipeEnds[0], chunk, sizeof chunk);
        if (got <= 0) break;
        number.append(chunk, static_cast<size_t>(got));
    }
    ::close(pipeEnds[0]);
    if (number.empty() || number.find('\n') == std::string::npos) {
        stop();
        throw std::runtime_error("Xvfb did not start");
    }
    display_ = ":" + number.substr(0, number.find('\n'));

    if (const char* previous = std::getenv("DISPLAY")) savedDisplay_ = previous;
    setenv("DISPLAY", display_.c_str(), 1);
    displaySet_ = true;

    connection_ = std::make_shared<Connection>(display_);
    windowManager_ = std::make_unique<SpawnedProgram>(std::vector<std::string>{"openbox", "--sm-disable"});
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!connection_->windowManagerRuns()) {
        if (std::chrono::steady_clock::now() > deadline) {
            stop();
            throw std::runtime_error("openbox did not come up on " + display_);
        }
        std::this_thread::sleep_for(20ms);
    }
}

void XServer::stop() {
    connection_.reset();
    windowManager_.reset();
    xvfb_.reset();
    if (displaySet_) {
        if (savedDisplay_) setenv("DISPLAY", savedDisplay_->c_str(), 1);
        else unsetenv("DISPLAY");
        displaySet_ = false;
    }
}

bool XServer::waitForWindowOf(pid_t pid, WindowState state, std::chrono::milliseconds limit) {
    if (!connection_) return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        for (const xcb_window_t window : connection_->clients()) {
            if (connection_->pidOf(window) != static_cast<uint32_t>(pid)) continue;
            if (state == WindowState::managed || connection_->isViewable(window)) return true;
        }
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

bool XServer::setTitleOf(pid_t pid, const std::string& title) {
    if (!connection_) return false;
    for (const xcb_window_t window : connection_->clients()) {
        if (connection_->pidOf(window) == static_cast<uint32_t>(pid)) return connection_->setTitle(window, title);
    }
    return false;
}

}  // namespace quillo::test
