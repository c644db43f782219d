/*
 * Puts together a bubblewrap command line once, in the constructor, and appends the command to a
 * copy of it on request. It starts nothing itself, but it writes the application's info file into
 * the scratch directory, which must still exist when bubblewrap runs.
 */
#include "support/sandbox.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace quillo::test {

namespace fs = std::filesystem;

Sandbox::Sandbox(const fs::path& scratch, Grants grants) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime) throw std::runtime_error("no sound server to sandbox");
    const fs::path runtimeDirectory = runtime;
    const fs::path info = scratch / "flatpak-info";
    // The temporary stream closes at the end of the statement, so the file is complete before
    // anything mounts it.
    std::ofstream(info) << "[Application]\nname=" << kApplication << "\n\n[Instance]\ninstance-id=1234567890\n";
    const fs::path build = fs::path(QUILLO_BINARY).parent_path();

    // bubblewrap applies these in order. The empty root comes first, and /tmp before the scratch
    // directory, which would be hidden under it if it lies there.
    arguments_ = {"--tmpfs", "/", "--ro-bind", "/usr", "/usr", "--ro-bind", "/etc", "/etc",
                  "--symlink", "usr/lib", "/lib", "--symlink", "usr/lib64", "/lib64", "--symlink", "usr/bin", "/bin",
                  "--symlink", "usr/sbin", "/sbin", "--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp",
                  "--unshare-pid", "--die-with-parent",
                  "--ro-bind", build.string(), build.string(),
                  "--ro-bind", QUILLO_SOURCE_DIR, QUILLO_SOURCE_DIR,
                  "--bind", scratch.string(), scratch.string(),
                  "--dir", runtimeDirectory.string(), "--chmod", "0700", runtimeDirectory.string(),
                  "--ro-bind", (runtimeDirectory / "pulse").string(), (runtimeDirectory / "pulse").string()};
    if (grants.pipeWireSocket) {
        const std::string socket = (runtimeDirectory / "pipewire-0").string();
        arguments_.insert(arguments_.end(), {"--ro-bind", socket, socket});
    }
    // Bound at its own path because PULSE_COOKIE reaches the sandbox unchanged. The check matters,
    // since bubblewrap refuses to start when a bind's source is missing.
    if (const char* cookie = std::getenv("PULSE_COOKIE"); cookie && fs::exists(cookie)) {
        arguments_.insert(arguments_.end(), {"--ro-bind", cookie, cookie});
    }
    arguments_.insert(arguments_.end(), {"--ro-bind", info.string(), "/.flatpak-info",
                                         // A Flatpak gets a filtered session bus, if any: none here.
                                         "--unsetenv", "DBUS_SESSION_BUS_ADDRESS", "--unsetenv", "DISPLAY",
                                         "--unsetenv", "WAYLAND_DISPLAY"});
}

std::vector<std::string> Sandbox::arguments(const std::vector<std::string>& command) const {
    std::vector<std::string> line = arguments_;
    line.insert(line.end(), command.begin(), command.end());
    return line;
}

}  // namespace quillo::test
