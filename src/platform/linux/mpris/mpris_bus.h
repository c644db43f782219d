// Media players on the D-Bus session bus (MPRIS), asked with sd-bus. Every call is sent
// asynchronously and the bus is driven until a deadline of the caller's, so neither a
// wedged bus nor a wedged player can hold the caller longer than that.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sd_bus;

namespace quillo::mpris {

using Clock = std::chrono::steady_clock;

// One connection to the session bus, used by one thread at a time.
class SessionBus {
public:
    // nullptr when there is no session bus to connect to.
    static std::unique_ptr<SessionBus> open();
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // The well-known names of every player ("org.mpris.MediaPlayer2.*"), sorted; nullopt
    // when the bus did not answer in time.
    std::optional<std::vector<std::string>> playerNames(Clock::time_point deadline);

    // A player that says it is playing, with what the bus tells of it.
    struct PlayingPlayer {
        std::string name;
        std::optional<uint32_t> pid;              // the process that owns its bus name
        std::optional<std::string> desktopEntry;  // the base name of its .desktop file
    };
    // Of the players that say they are playing, the one whose bus name sorts first (byte
    // order), so the answer never depends on which reply comes first. Every question (each
    // player's status and desktop entry, and the owner of its name) goes out at once on this
    // one connection. A player that has not answered by the deadline counts as not playing;
    // nullopt when none plays.
    std::optional<PlayingPlayer> firstPlayingPlayer(const std::vector<std::string>& players, Clock::time_point deadline);

private:
    explicit SessionBus(sd_bus* bus) : bus_(bus) {}
    sd_bus* bus_;
};

}  // namespace quillo::mpris
