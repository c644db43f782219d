// An application identifier for a process: what a sandbox says it is, else what its media
// player says it is, else the name of its executable.
#include "platform/linux/monitor_backends.h"
#include "platform/linux/mpris_bus.h"
#include "platform/linux/process_identity.h"

namespace quillo {
namespace {

class LinuxRunningApplications final : public RunningApplications {
public:
    std::optional<std::string> bundleId(int32_t pid) override {
        // The executable's name doubles as the test that the process still runs.
        std::optional<std::string> executable = process_identity::executableName(pid);
        if (!executable) return std::nullopt;
        if (auto flatpak = process_identity::flatpakAppId(pid)) return flatpak;
        if (auto entry = playerDesktopEntry(pid)) return entry;
        return executable;
    }

private:
    // The desktop entry of an MPRIS player that this process owns.
    static std::optional<std::string> playerDesktopEntry(int32_t pid) {
        const auto deadline = mpris::Clock::now() + kDesktopEntryLimit;
        const std::unique_ptr<mpris::SessionBus> bus = mpris::SessionBus::open();
        if (!bus) return std::nullopt;
        const auto players = bus->playerNames(deadline);
        if (!players || players->empty()) return std::nullopt;
        const auto owners = bus->processIdsOf(*players, deadline);
        for (size_t i = 0; i < players->size(); ++i) {
            if (owners[i] != static_cast<uint32_t>(pid)) continue;
            if (auto entry = bus->desktopEntryOf((*players)[i], deadline)) return entry;
        }
        return std::nullopt;
    }
};

}  // namespace

std::shared_ptr<RunningApplications> makeLinuxRunningApplications() {
    return std::make_shared<LinuxRunningApplications>();
}

}  // namespace quillo
