// The system's now-playing service.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quillo {

class MediaRemote {
public:
    using PidCompletion = std::function<void(int32_t pid)>;
    virtual ~MediaRemote() = default;
    // Loads the service; false when it is not there.
    virtual bool load() = 0;
    // Asks once for the now-playing process. Returns at once; the completion runs later on
    // another thread, at most once, possibly after the caller has stopped waiting.
    virtual void nowPlayingPid(PidCompletion completion) = 0;
    virtual void unload() = 0;
};

class RunningApplications {
public:
    virtual ~RunningApplications() = default;
    // The application identifier of a running process; nullopt when the process is gone
    // or has none.
    virtual std::optional<std::string> bundleId(int32_t pid) = 0;
};

}  // namespace quillo
