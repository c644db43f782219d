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
    // The player that answers first that it is playing; nullopt when none does in time.
    std::optional<std::string> playingPlayer(const std::vector<std::string>& players, Clock::time_point deadline);
    // The process behind a bus name, as the bus daemon knows it.
    std::optional<uint32_t> processIdOf(const std::string& name, Clock::time_point deadline);
    // The processes behind several bus names, asked at once; nullopt where there is no answer.
    std::vector<std::optional<uint32_t>> processIdsOf(const std::vector<std::string>& names, Clock::time_point deadline);
    // The player's desktop entry (the base name of its .desktop file), when it gives one.
    std::optional<std::string> desktopEntryOf(const std::string& player, Clock::time_point deadline);

private:
    explicit SessionBus(sd_bus* bus) : bus_(bus) {}
    sd_bus* bus_;
};

}  // namespace quillo::mpris
