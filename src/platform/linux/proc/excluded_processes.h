// The processes whose sound the tap leaves out: those it was told of (the engine and the
// desktop application that runs it) and their descendants in the same session, since an
// application may play through a helper process of its own. A program started as a job or
// service of its own (a new session: a terminal's, a service manager's) is not the
// application's helper: a parent that is a session's service manager or shell would
// otherwise leave out every application it started. Processes are compared by their pid on
// this host, as /proc at `proc` shows it, never by a pid a client claims (a sandboxed client
// counts in a namespace of its own, where small pids are everyone's).
//
// Inside an application's sandbox (a Flatpak) the engine's and its parent's pids are the
// sandbox's own, and /proc shows no other process: there every client the sound server itself
// found in that sandbox (its application id, as the server verified it) is the parent's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/proc/process_identity.h"

namespace quillo {

class ExcludedProcesses {
public:
    // The most generations walked up from a process to find an excluded ancestor.
    static constexpr int kLongestAncestry = 64;

    // `sandboxApplication`: the application id of the sandbox the engine runs in, if any.
    explicit ExcludedProcesses(std::vector<int32_t> pids,
                               std::optional<std::string> sandboxApplication = process_identity::ownSandboxApplication(),
                               std::filesystem::path proc = process_identity::kProc);

    // Whether the process, by its host pid, is left out.
    bool contains(int32_t pid) const;
    // Whether a client of the sound server is left out: by its host pid where known, or as a
    // process of the engine's own sandbox, by the application id the server verified.
    bool containsClient(std::optional<int32_t> hostPid, const std::optional<std::string>& verifiedApplication) const;

private:
    bool isExcluded(int32_t pid) const;

    std::vector<int32_t> pids_;
    std::optional<std::string> sandboxApplication_;
    std::filesystem::path proc_;
};

}  // namespace quillo
