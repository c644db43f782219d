// The now-playing service on Linux: the MPRIS player on the session bus that says it is
// playing, and the process that owns its bus name.
#include <system_error>
#include <thread>

#include "platform/linux/monitor_backends.h"
#include "platform/linux/mpris_bus.h"

namespace quillo {
namespace {

class MprisMediaRemote final : public MediaRemote {
public:
    bool load() override {
        bus_ = mpris::SessionBus::open();
        return bus_ != nullptr;
    }

    void nowPlayingPid(PidCompletion completion) override {
        std::unique_ptr<mpris::SessionBus> bus = std::move(bus_);
        if (!bus) bus = mpris::SessionBus::open();
        if (!bus) return;  // no bus, no answer
        // The query owns its connection, so the caller may unload and go while it runs.
        try {
            std::thread([bus = std::move(bus), completion = std::move(completion)] {
                int32_t pid = 0;
                try {
                    pid = playingPid(*bus, mpris::Clock::now() + kMprisQueryLimit);
                } catch (...) {
                    return;  // best effort: no answer
                }
                completion(pid);
            }).detach();
        } catch (const std::system_error&) {
            // No thread, no answer: the caller's wait runs out.
        }
    }

    void unload() override { bus_.reset(); }

private:
    // The pid behind the playing player; 0 when nothing plays or the bus does not tell.
    static int32_t playingPid(mpris::SessionBus& bus, mpris::Clock::time_point deadline) {
        const auto players = bus.playerNames(deadline);
        if (!players || players->empty()) return 0;
        const auto playing = bus.playingPlayer(*players, deadline);
        if (!playing) return 0;
        const auto pid = bus.processIdOf(*playing, deadline);
        return pid ? static_cast<int32_t>(*pid) : 0;
    }

    std::unique_ptr<mpris::SessionBus> bus_;
};

}  // namespace

std::unique_ptr<MediaRemote> makeMprisMediaRemote() {
    return std::make_unique<MprisMediaRemote>();
}

}  // namespace quillo
