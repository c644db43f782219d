// An application's sandbox as Flatpak makes one, with bubblewrap: a pid namespace of its own
// (its first process is pid 2, and /proc shows only the sandbox's processes), a /.flatpak-info
// naming the application, a runtime directory holding only the sound server's sockets the
// application was granted, and no session bus. The build and source trees are visible
// read-only, the scratch directory writable, at the same paths as outside.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quillo::test {

class Sandbox {
public:
    struct Grants {
        // PipeWire's own socket besides the PulseAudio one (--filesystem=xdg-run/pipewire-0).
        bool pipeWireSocket = false;
    };
    static constexpr const char* kApplication = "app.example.Recorder";

    // For the sound server this process is pointed at (XDG_RUNTIME_DIR, PULSE_SERVER).
    Sandbox(const std::filesystem::path& scratch, Grants grants);

    static constexpr const char* kProgram = "/usr/bin/bwrap";
    // bubblewrap's arguments that run `command` inside.
    std::vector<std::string> arguments(const std::vector<std::string>& command) const;

private:
    std::vector<std::string> arguments_;
};

}  // namespace quillo::test
