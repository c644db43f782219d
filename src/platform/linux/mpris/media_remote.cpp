// The now-playing service on Linux: the MPRIS player on the session bus that says it is
// playing (the first by bus name when several do), the process that owns its bus name and
// the desktop entry it declares.
#include <system_error>
#include <thread>

#include "platform/linux/monitor_backends.h"
#include "platform/linux/mpris/mpris_bus.h"

namespace quillo {
namespace {

class MprisMediaRemote final : public MediaRemote {
public:
    bool load() override {
        bus_ = mpris::SessionBus::open();
        return bus_ != nullptr;
    }

    void nowPlaying(Completion completion) override {
        std::unique_ptr<mpris::SessionBus> bus = std::move(bus_);
        if (!bus) bus = mpris::SessionBus::open();
        if (!bus) return;  // no bus, no answer
        // Counted from the question, not from when its thread gets to run.
        const auto deadline = mpris::Clock::now() + kMprisQueryLimit;
        // The query owns its connection, so the caller may unload and go while it runs.
        try {
            std::thread([bus = std::move(bus), completion = std::move(completion), deadline] {
                NowPlayingApplication application;
                try {
                    application = playingApplication(*bus, deadline);
                } catch (...) {
                    return;  // best effort: no answer
                }
                completion(std::move(application));
            }).detach();
        } catch (const std::system_error&) {
            // No thread, no answer: the caller's wait runs out.
        }
    }

    void unload() override { bus_.reset(); }

private:
    // The process behind the playing player and the desktop entry it declares, in one
    // conversation on one connection; pid 0 when nothing plays or the bus does not tell.
    static NowPlayingApplication playingApplication(mpris::SessionBus& bus, mpris::Clock::time_point deadline) {
        const auto players = bus.playerNames(deadline);
        if (!players || players->empty()) return {};
        auto playing = bus.firstPlayingPlayer(*players, deadline);
        if (!playing || !playing->pid) return {};
        return NowPlayingApplication{.pid = static_cast<int32_t>(*playing->pid),
                                     .declaredIdentifier = std::move(playing->desktopEntry)};
    }

    std::unique_ptr<mpris::SessionBus> bus_;
};

}  // namespace

std::unique_ptr<MediaRemote> makeMprisMediaRemote() {
    return std::make_unique<MprisMediaRemote>();
}

}  // namespace quillo
