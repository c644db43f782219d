// A private X server for window tests: Xvfb with the openbox window manager, which keeps
// the EWMH client list. start() points this process at it (DISPLAY); stop() restores that.
#pragma once

#include "support/shared_server.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/spawned_program.h"

namespace quillo::test {

class XServer {
public:
    XServer() = default;
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    // Throws std::runtime_error when the server or the window manager does not come up.
    void start();
    void stop();
    const std::string& display() const { return display_; }

    enum class WindowState { managed, viewable };
    // Waits until the window manager lists a window of `pid` (and, for viewable, shows it).
    bool waitForWindowOf(pid_t pid, WindowState state, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Sets both titles (_NET_WM_NAME and WM_NAME, as UTF-8) of the window of `pid`, at any
    // length, as any client may do to its own window.
    bool setTitleOf(pid_t pid, const std::string& title);
    // The first window the window manager lists for `pid`, or 0.
    uint32_t windowOf(pid_t pid);
    // Sets _NET_WM_PID of that window, as its client may.
    bool setPidPropertyOf(pid_t pid, uint32_t claimedPid);
    // The window manager's client list (_NET_CLIENT_LIST of the root window).
    std::vector<uint32_t> clientList();
    // Writes that list, as any client may; the manager writes its own again when a window
    // comes or goes.
    bool writeClientList(const std::vector<uint32_t>& windows);
    // A text property (type STRING) of the root window; nullopt removes it.
    bool setRootText(const std::string& name, const std::optional<std::string>& value);
    // The server stops answering without going away (SIGSTOP), as a wedged one would.
    void freeze();
    void thaw();
    // The X connection the server's own checks use (the one of the tests, not the engine's).
    struct Connection;

private:
    std::string display_;
    std::unique_ptr<SpawnedProgram> xvfb_;
    std::unique_ptr<SpawnedProgram> windowManager_;
    std::shared_ptr<Connection> connection_;
    std::optional<std::string> savedDisplay_;
    bool displaySet_ = false;
    bool frozen_ = false;
};

// One server for every test of a binary.
using XServerEnvironment = SharedServerEnvironment<XServer>;

}  // namespace quillo::test
