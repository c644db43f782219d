// The protocol's records: commands read from the parent, events written to it, and the
// owners of the microphone carried inside "mic-status".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillo {

struct MicOwner {
    int32_t pid = 0;
    std::string bundleId;
    friend bool operator==(const MicOwner&, const MicOwner&) = default;
};

struct MicOwnerHash {
    size_t operator()(const MicOwner& owner) const noexcept;
};

struct IncomingCommand {
    std::string op;
    std::optional<std::string> sessionId;
    std::optional<std::string> directory;
};

struct OutgoingEvent {
    std::string type;
    std::optional<std::string> sessionId;
    std::optional<int64_t> elapsedMs;
    std::optional<float> micPeak;
    std::optional<float> systemPeak;
    std::optional<std::string> m4aPath;
    std::optional<int64_t> durationMs;
    std::optional<std::string> message;
    std::optional<std::string> systemAudio;
    std::optional<bool> micInUse;
    std::optional<std::vector<MicOwner>> owners;

    static OutgoingEvent started(std::string sessionId);
    static OutgoingEvent tick(int64_t elapsedMs, float micPeak, float systemPeak);
    static OutgoingEvent stopped(std::string sessionId, std::string m4aPath, int64_t durationMs);
    static OutgoingEvent paused();
    static OutgoingEvent resumed();
    static OutgoingEvent error(std::string message);
    static OutgoingEvent probe(std::string systemAudio);
    static OutgoingEvent micCheck(std::string status, float peak);
    static OutgoingEvent nowPlaying(std::optional<std::string> bundleId);
    static OutgoingEvent micStatus(bool inUse, std::vector<MicOwner> owners);
};

// Where events go: LineIO::write in the process, a recorder in tests.
using EventSink = std::function<void(const OutgoingEvent&)>;

// Compact JSON of one event, keys in the event's order, absent keys left out, "/" written
// as "\/". nullopt when a peak is not finite (the event must then not be written at all).
std::optional<std::string> encodeEvent(const OutgoingEvent& event);

// One command from one line's text; nullopt when the text breaks any rule of the protocol.
std::optional<IncomingCommand> decodeCommand(std::string_view text);

// A MicOwner read back from its JSON object text.
std::optional<MicOwner> decodeMicOwner(std::string_view text);

}  // namespace quillo
