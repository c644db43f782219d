/*
 * Runs a private Xvfb with openbox as its window manager, and lets tests inspect and alter what
 * that display says about windows. start() launches the server, learns its display number over a
 * pipe, sets DISPLAY, connects and waits for the manager; stop() takes it all down. The calls that
 * work on windows go through Connection, whose requests block for their answer, and find a
 * process's window by comparing _NET_WM_PID along the manager's client list. Without a connection
 * they return false, zero or an empty list.
 */
#include "support/x_server.h"

#include <fcntl.h>
#include <signal.h>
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
        // xcb_connect returns an object even when it fails, and that one has to be released too.
        if (xcb_connection_has_error(connection)) {
            xcb_disconnect(connection);
            throw std::runtime_error("cannot connect to X display " + display);
        }
        if (!xcb_ewmh_init_atoms_replies(&ewmh, xcb_ewmh_init_atoms(connection, &ewmh), nullptr)) {
            // The destructor does not run for an object whose constructor throws, so the
            // connection is closed here.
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
        // An empty list is still a reply, while an absent property makes the call fail: the
        // manager is not ready yet.
        if (!xcb_ewmh_get_client_list_reply(&ewmh, xcb_ewmh_get_client_list(&ewmh, screen), &list, nullptr)) return false;
        xcb_ewmh_get_windows_reply_wipe(&list);
        return true;
    }

    std::vector<xcb_window_t> clients() {
        xcb_ewmh_get_windows_reply_t list{};
        if (!xcb_ewmh_get_client_list_reply(&ewmh, xcb_ewmh_get_client_list(&ewmh, screen), &list, nullptr)) return {};
        // Copied, because the wipe frees the memory that the list points into.
        std::vector<xcb_window_t> windows(list.windows, list.windows + list.windows_len);
        xcb_ewmh_get_windows_reply_wipe(&list);
        return windows;
    }

    std::optional<uint32_t> pidOf(xcb_window_t window) {
        uint32_t pid = 0;
        // A window without the property gives no value, which compares unequal to every pid.
        if (!xcb_ewmh_get_wm_pid_reply(&ewmh, xcb_ewmh_get_wm_pid(&ewmh, window), &pid, nullptr)) return std::nullopt;
        return pid;
    }

    bool setTitle(xcb_window_t window, const std::string& title) {
        // Programs that know EWMH read _NET_WM_NAME, older ones WM_NAME, so both carry the title.
        // A failure on the second leaves the first changed.
        for (const xcb_atom_t property : {ewmh._NET_WM_NAME, static_cast<xcb_atom_t>(XCB_ATOM_WM_NAME)}) {
            if (!changeProperty(window, property, ewmh.UTF8_STRING, 8, static_cast<uint32_t>(title.size()), title.data()))
                return false;
        }
        return true;
    }

    xcb_window_t root() const { return ewmh.screens[screen]->root; }

    bool changeProperty(xcb_window_t window, xcb_atom_t property, xcb_atom_t type, uint8_t format, uint32_t length,
                        const void* data) {
        // xcb sends a request this long through BIG-REQUESTS.
        const auto cookie =
            xcb_change_property_checked(connection, XCB_PROP_MODE_REPLACE, window, property, type, format, length, data);
        // Waits for the server's verdict, so on return the change has been made or refused. The
        // length counts items of the given format: 1 with format 32 is four bytes.
        xcb_generic_error_t* error = xcb_request_check(connection, cookie);
        std::free(error);
        return error == nullptr;
    }

    xcb_atom_t atom(const std::string& name) {
        xcb_intern_atom_reply_t* reply =
            xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, name.size(), name.data()), nullptr);
        const xcb_atom_t atom = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        std::free(reply);
        return atom;
    }

    bool isViewable(xcb_window_t window) {
        xcb_get_window_attributes_reply_t* attributes =
            xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), nullptr);
        // Viewable means mapped along with all its ancestors; a mapped window inside an unmapped
        // one does not count.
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
    // This process's write end is closed by now, so if Xvfb dies the read meets end of file
    // instead of waiting out the poll.
    std::string number;
    pollfd descriptor{pipeEnds[0], POLLIN, 0};
    // The number may arrive in pieces, so reading goes on to the newline: 99 and a newline make
    // the display :99. Each poll waits at most 10 seconds.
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
    // openbox gets no display argument and goes by DISPLAY, which is why that was set above.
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
    // Comes first, while xvfb_ still holds the pid; a stopped server would not act on SIGTERM.
    thaw();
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
    // Looks at least once, even with a limit of zero.
    do {
        for (const xcb_window_t window : connection_->clients()) {
            if (connection_->pidOf(window) != static_cast<uint32_t>(pid)) continue;
            // Being in the client list is enough for managed; otherwise the window must also be
            // viewable, and the search goes on to others of the same pid.
            if (state == WindowState::managed || connection_->isViewable(window)) return true;
        }
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

bool XServer::setTitleOf(pid_t pid, const std::string& title) {
    const uint32_t window = windowOf(pid);
    return window != 0 && connection_->setTitle(window, title);
}

// Gives the first match in the client list, or 0, which is no valid window id in X.
uint32_t XServer::windowOf(pid_t pid) {
    if (!connection_) return 0;
    for (const xcb_window_t window : connection_->clients()) {
        if (connection_->pidOf(window) == static_cast<uint32_t>(pid)) return window;
    }
    return 0;
}

// Afterwards the window is found under claimedPid, so unless the two are equal a second call with
// the same pid does not reach it.
bool XServer::setPidPropertyOf(pid_t pid, uint32_t claimedPid) {
    const uint32_t window = windowOf(pid);
    return window != 0 &&
           connection_->changeProperty(window, connection_->ewmh._NET_WM_PID, XCB_ATOM_CARDINAL, 32, 1, &claimedPid);
}

std::vector<uint32_t> XServer::clientList() {
    if (!connection_) return {};
    return connection_->clients();
}

// Overwrites the list that windowOf and waitForWindowOf search, so they go by the new contents as
// well.
bool XServer::writeClientList(const std::vector<uint32_t>& windows) {
    return connection_ && connection_->changeProperty(connection_->root(), connection_->ewmh._NET_CLIENT_LIST,
                                                      XCB_ATOM_WINDOW, 32, static_cast<uint32_t>(windows.size()),
                                                      windows.data());
}

bool XServer::setRootText(const std::string& name, const std::optional<std::string>& value) {
    if (!connection_) return false;
    const xcb_atom_t property = connection_->atom(name);
    if (property == XCB_ATOM_NONE) return false;
    // No value removes the property, and removing an absent one is no error; an empty string
    // instead leaves a property of length zero.
    if (!value) {
        xcb_generic_error_t* error =
            xcb_request_check(connection_->connection,
                              xcb_delete_property_checked(connection_->connection, connection_->root(), property));
        std::free(error);
        return error == nullptr;
    }
    return connection_->changeProperty(connection_->root(), property, XCB_ATOM_STRING, 8,
                                       static_cast<uint32_t>(value->size()), value->data());
}

// Calls that ask the server something, such as windowOf, do not return while it is frozen. The
// limit of waitForWindowOf does not help, as it is checked only between requests.
void XServer::freeze() {
    if (xvfb_ && !frozen_) {
        ::kill(xvfb_->pid(), SIGSTOP);
        frozen_ = true;
    }
}

void XServer::thaw() {
    if (xvfb_ && frozen_) {
        ::kill(xvfb_->pid(), SIGCONT);
        frozen_ = false;
    }
}

}  // namespace quillo::test
