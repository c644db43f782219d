// An application identifier for a process: what a sandbox says it is, else what its media
// player declared (its desktop entry, which came with the now-playing answer), else the name
// of its executable. Nothing here asks the bus again.
#include "platform/linux/monitor_backends.h"
#include "platform/linux/proc/process_identity.h"

namespace quillo {
namespace {

class LinuxRunningApplications final : public RunningApplications {
public:
    std::optional<std::string> bundleId(int32_t pid, const std::optional<std::string>& declared) override {
        // The executable's name doubles as the test that the process still runs.
        std::optional<std::string> executable = process_identity::executableName(pid);
        if (!executable) return std::nullopt;
        if (auto flatpak = process_identity::flatpakAppId(pid)) return flatpak;
        if (declared) return declared;
        return executable;
    }
};

}  // namespace

std::shared_ptr<RunningApplications> makeLinuxRunningApplications() {
    return std::make_shared<LinuxRunningApplications>();
}

}  // namespace quillo
