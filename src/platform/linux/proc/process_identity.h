// What /proc tells about another process: its Flatpak application, its executable, and
// which process a sound server's client really is. Every function reads the /proc tree at
// `proc` (tests give a small copy).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillo::process_identity {

inline const std::filesystem::path kProc = "/proc";

// The Flatpak application id of a sandboxed process, from its .flatpak-info or, failing
// that, its systemd scope; nullopt for an unsandboxed or vanished process.
std::optional<std::string> flatpakAppId(int32_t pid, const std::filesystem::path& proc = kProc);

// The Flatpak application this process itself runs as, as its sandbox's /.flatpak-info
// names it; nullopt outside a sandbox. (A Snap keeps the host's pid namespace: its processes
// are told apart by their pids.)
std::optional<std::string> ownSandboxApplication(const std::filesystem::path& info = "/.flatpak-info");

// The executable's file name (not truncated like comm); nullopt when the process is gone.
std::optional<std::string> executableName(int32_t pid, const std::filesystem::path& proc = kProc);

// The process's parent, from its stat; nullopt when it is gone.
std::optional<int32_t> parentPid(int32_t pid, const std::filesystem::path& proc = kProc);
// The process's session (the pid of its leader), from its stat; nullopt when it is gone.
std::optional<int32_t> sessionOf(int32_t pid, const std::filesystem::path& proc = kProc);

// Whether the process runs a browser of the meeting table, by its executable (a snap's by the
// snap it runs from).
bool runsBrowser(int32_t pid, const std::filesystem::path& proc = kProc);

// The process of each browser of the table that runs once, by the table's owner name
// ("firefox", "google chrome", ...): of the processes that run the browser (as runsBrowser
// tells), the one whose parent is none of them. A browser run twice (two profiles, or a copy
// left behind) has no entry: which of them a window belongs to is not certain.
std::map<std::string, int32_t, std::less<>> soleBrowserProcesses(const std::filesystem::path& proc = kProc);

// What a sound server tells of a client, each value as the server gives it (absent when
// it gives none).
struct ClientDescription {
    // application.process.id: the pid the client claims, in its own pid namespace (a
    // sandboxed client's, such as a Flatpak app's, is not the host's).
    std::optional<std::string> processId = std::nullopt;
    std::optional<std::string> binary = std::nullopt;         // application.process.binary
    std::optional<std::string> applicationId = std::nullopt;  // application.id, as the client declares it
    // pipewire.sec.pid: the peer the server saw on its socket, given only where the server
    // checked it (PipeWire, and not its relay of the PulseAudio protocol).
    std::optional<std::string> serverPid = std::nullopt;
    std::optional<std::string> portalAppId = std::nullopt;  // pipewire.access.portal.app_id: the sandbox's app id
};

// The processes of /proc by their innermost pid (the last of their NSpid line, the pid a
// sandboxed client knows itself by), read in one walk of /proc on first need and kept: one
// for a pass over many clients, so that each pass walks /proc once at most.
class ProcessIndex {
public:
    explicit ProcessIndex(std::filesystem::path proc = kProc);
    const std::filesystem::path& proc() const { return proc_; }
    // The processes, by their pid in this /proc, whose innermost pid is `innermostPid`.
    const std::vector<int32_t>& withInnermostPid(int32_t innermostPid);

private:
    std::filesystem::path proc_;
    std::optional<std::map<int32_t, std::vector<int32_t>>> byInnermostPid_;
};

// The client's pid in our own pid namespace, only where it is certain: the server's view of
// its peer where it gives one (the client's claims do not count then), else the one process
// whose NSpid line ends in the claimed pid and which runs the client's executable; and where
// the sandbox named the app, only a process of that app. nullopt when no process or several
// fit: never the pid of an unrelated process that merely has the claimed number here.
std::optional<int32_t> hostPid(const ClientDescription& client, ProcessIndex& processes);
std::optional<int32_t> hostPid(const ClientDescription& client, const std::filesystem::path& proc = kProc);

// The pid to report for a client that records: its pid here where certain (hostPid), else
// the pid the server itself checked on its socket where /proc does not show that process (it
// is beyond our pid namespace, as every host process is for an engine in a sandbox), else
// none (several processes fit, or only a claim that cannot be checked).
std::optional<int32_t> holderPid(const ClientDescription& client, ProcessIndex& processes);
std::optional<int32_t> holderPid(const ClientDescription& client, const std::filesystem::path& proc = kProc);

// The client's application identifier: the sandbox's app id (from the server, else from the
// process's own .flatpak-info), else for a browser's snap the executable the browser goes by,
// else what the client declares, else its executable's name.
std::optional<std::string> applicationIdentifier(const ClientDescription& client, std::optional<int32_t> hostPid,
                                                 const std::filesystem::path& proc = kProc);

}  // namespace quillo::process_identity
