// The system's now-playing service.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quillo {

// What the now-playing service says of the application that plays.
struct NowPlayingApplication {
    int32_t pid = 0;  // 0 when nothing plays
    // The identifier the application declares to the service itself (an MPRIS player's
    // desktop entry), when it declares one.
    std::optional<std::string> declaredIdentifier;
};

class MediaRemote {
public:
    using Completion = std::function<void(NowPlayingApplication application)>;
    virtual ~MediaRemote() = default;
    // Loads the service; false when it is not there.
    virtual bool load() = 0;
    // Asks once for the now-playing application. Returns at once; the completion runs later
    // on another thread, at most once, possibly after the caller has stopped waiting.
    virtual void nowPlaying(Completion completion) = 0;
    virtual void unload() = 0;
};

class RunningApplications {
public:
    virtual ~RunningApplications() = default;
    // The application identifier of a running process; nullopt when the process is gone
    // or has none. `declared` is what the process told the now-playing service of itself,
    // for a platform that keeps no identifier of its own for every process.
    virtual std::optional<std::string> bundleId(int32_t pid, const std::optional<std::string>& declared) = 0;
};

}  // namespace quillo
