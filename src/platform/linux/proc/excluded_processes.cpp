/*
 * Matches a sound-server client against the fixed pid list, first by its verified sandbox
 * application, then by its host pid and that process's ancestors. Parents and sessions are read
 * anew from proc_ on each lookup, so answers follow the process tree as it changes.
 */
#include "platform/linux/proc/excluded_processes.h"

#include <algorithm>
#include <utility>

namespace quillo {

ExcludedProcesses::ExcludedProcesses(std::vector<int32_t> pids, std::optional<std::string> sandboxApplication,
                                     std::filesystem::path proc)
    : pids_(std::move(pids)), sandboxApplication_(std::move(sandboxApplication)), proc_(std::move(proc)) {}

bool ExcludedProcesses::containsClient(std::optional<int32_t> hostPid,
                                       const std::optional<std::string>& verifiedApplication) const {
    // Without the first test, two empty optionals would compare equal and leave out every
    // unsandboxed client.
    if (sandboxApplication_ && verifiedApplication == sandboxApplication_) return true;
    return hostPid && contains(*hostPid);
}

bool ExcludedProcesses::isExcluded(int32_t pid) const { return std::find(pids_.begin(), pids_.end(), pid) != pids_.end(); }

bool ExcludedProcesses::contains(int32_t pid) const {
    if (pid <= 0) return false;
    if (isExcluded(pid)) return true;
    const std::optional<int32_t> session = process_identity::sessionOf(pid, proc_);
    if (!session) return false;
    // Up the parents within the process's session, short of init, which is everyone's.
    std::optional<int32_t> at = process_identity::parentPid(pid, proc_);
    for (int generation = 1; at && *at > 1 && *at != pid && generation < kLongestAncestry; ++generation) {
        // Checked before the list, so a listed parent in another session does not count; a parent
        // whose session cannot be read also ends the walk.
        if (process_identity::sessionOf(*at, proc_) != session) return false;
        if (isExcluded(*at)) return true;
        at = process_identity::parentPid(*at, proc_);
    }
    return false;
}

}  // namespace quillo
