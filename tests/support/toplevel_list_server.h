// The toplevel list of a Wayland compositor, and nothing else: a libwayland server on a
// thread of its own that offers ext-foreign-toplevel-list-v1 (or no list at all, as GNOME's
// and KDE's compositors to an ordinary client) with the toplevels a test names. No compositor
// of this system offers that protocol (sway 1.7 offers wlroots' own); the real sway covers the
// rest. The socket is a path of its own, for WAYLAND_DISPLAY.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace quillo::test {

class ToplevelListServer {
public:
    // `offersList`: false makes a compositor that lists no toplevels to its clients.
    explicit ToplevelListServer(const std::filesystem::path& socket, bool offersList = true);
    ~ToplevelListServer();
    ToplevelListServer(const ToplevelListServer&) = delete;
    ToplevelListServer& operator=(const ToplevelListServer&) = delete;

    const std::filesystem::path& socket() const { return socket_; }

    // Each returns once the server has sent what changed to every client bound to the list.
    int addToplevel(const std::string& appId, const std::string& title);
    void setTitle(int toplevel, const std::string& title);
    void close(int toplevel);

    struct State;

private:
    // Runs `change` on the server's thread and waits until it has run.
    void onServerThread(const std::function<void(State&)>& change);

    std::filesystem::path socket_;
    std::unique_ptr<State> state_;
};

}  // namespace quillo::test
