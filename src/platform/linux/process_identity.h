// What /proc tells about another process: its Flatpak application and its executable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quillo::process_identity {

// The Flatpak application id of a sandboxed process, from its .flatpak-info or, failing
// that, its systemd scope; nullopt for an unsandboxed or vanished process.
std::optional<std::string> flatpakAppId(int32_t pid);

// The executable's file name (not truncated like comm); nullopt when the process is gone.
std::optional<std::string> executableName(int32_t pid);

}  // namespace quillo::process_identity
