// A private Wayland compositor for window tests: sway, headless, with foot terminals as the
// windows (foot takes any app id and title). sway refuses to run as root, so when the tests
// run as root it runs as an ordinary user made for the tests ("quillo-wayland"), in a
// runtime directory of its own (mode 0700); root reaches its socket all the same. start()
// points this process at it (WAYLAND_DISPLAY, an absolute path); stop() restores that.
#pragma once

#include "support/shared_server.h"

#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/spawned_program.h"

namespace quillo::test {

class WaylandCompositor {
public:
    // A foot window whose title the test changes on cue (foot sets what its shell prints as
    // a title escape sequence; the shell reads the titles from a FIFO).
    class Window {
    public:
        Window(std::unique_ptr<SpawnedProgram> program, int titles) : program_(std::move(program)), titles_(titles) {}
        ~Window();
        Window(const Window&) = delete;
        Window& operator=(const Window&) = delete;

        pid_t pid() const { return program_->pid(); }
        bool setTitle(const std::string& title);

    private:
        std::unique_ptr<SpawnedProgram> program_;
        int titles_;
    };

    WaylandCompositor() = default;
    ~WaylandCompositor();
    WaylandCompositor(const WaylandCompositor&) = delete;
    WaylandCompositor& operator=(const WaylandCompositor&) = delete;

    // Throws std::runtime_error when the compositor does not come up.
    void start();
    void stop();
    const std::string& socket() const { return socket_; }
    // What the compositor and its windows wrote to their standard error, last lines first
    // of each: for a failing test.
    std::string diagnostics() const;

    // A window with this app id and title. With `executable`, foot runs under that name (a
    // copy of it), as a program of that name would.
    std::unique_ptr<Window> openWindow(const std::string& appId, const std::string& title,
                                       const std::optional<std::string>& executable = std::nullopt);
    // The compositor stops answering without going away (SIGSTOP), as a wedged one would.
    void freeze();
    void thaw();

private:
    void awaitFirstWindow();
    // The command line that runs `arguments` as the compositor's user, in its environment.
    std::vector<std::string> asCompositorUser(std::vector<std::string> arguments) const;

    std::string directory_;
    std::string socket_;
    std::optional<uid_t> uid_;
    std::optional<gid_t> gid_;
    std::unique_ptr<SpawnedProgram> sway_;
    std::optional<std::string> savedDisplay_;
    bool displaySet_ = false;
    bool frozen_ = false;
    int windows_ = 0;
};

// One compositor for every test of a binary.
using WaylandCompositorEnvironment = SharedServerEnvironment<WaylandCompositor>;

}  // namespace quillo::test
