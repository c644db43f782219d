// What /proc tells about another process: its Flatpak application, its executable, and
// which process a sound server's client really is. Every function reads the /proc tree at
// `proc` (tests give a small copy).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quillo::process_identity {

inline const std::filesystem::path kProc = "/proc";

// The Flatpak application id of a sandboxed process, from its .flatpak-info or, failing
// that, its systemd scope; nullopt for an unsandboxed or vanished process.
std::optional<std::string> flatpakAppId(int32_t pid, const std::filesystem::path& proc = kProc);

// The executable's file name (not truncated like comm); nullopt when the process is gone.
std::optional<std::string> executableName(int32_t pid, const std::filesystem::path& proc = kProc);

// What a sound server tells of a client, each value as the server gives it (absent when
// it gives none).
struct ClientDescription {
    // application.process.id: the pid the client claims, in its own pid namespace (a
    // sandboxed client's, such as a Flatpak app's, is not the host's).
    std::optional<std::string> processId = std::nullopt;
    std::optional<std::string> binary = std::nullopt;         // application.process.binary
    std::optional<std::string> applicationId = std::nullopt;  // application.id, as the client declares it
    std::optional<std::string> serverPid = std::nullopt;      // pipewire.sec.pid: the server's view of its peer
    std::optional<std::string> portalAppId = std::nullopt;    // pipewire.access.portal.app_id: the sandbox's app id
};

// The client's pid in our own pid namespace, only where it is certain: the server's view of
// its peer when that process runs the client's executable (pipewire-pulse's clients show
// pipewire-pulse there), else the one process whose NSpid line ends in the claimed pid and
// which runs the client's executable. nullopt when no process or several fit: never the
// pid of an unrelated process that merely has the claimed number here.
std::optional<int32_t> hostPid(const ClientDescription& client, const std::filesystem::path& proc = kProc);

// The client's application identifier: the sandbox's app id (from the server, else from the
// process's own .flatpak-info), else what the client declares, else its executable's name.
std::optional<std::string> applicationIdentifier(const ClientDescription& client, std::optional<int32_t> hostPid,
                                                 const std::filesystem::path& proc = kProc);

}  // namespace quillo::process_identity
