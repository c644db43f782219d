// Watches who holds the microphone: a poll loop, once a second, that reports every change
// as a "mic-status" event.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/dispatch/background_job.h"
#include "core/messages.h"
#include "platform/platform.h"

namespace quillo {

struct MicSnapshot {
    bool inUse = false;
    std::vector<MicOwner> owners;
};

class MicMonitor : public std::enable_shared_from_this<MicMonitor> {
public:
    static std::shared_ptr<MicMonitor> make(Platform platform, EventSink sink);

    // Starts the poll loop unless one runs. Returns at once.
    void start();
    // Cancels the running loop, if any. Returns at once.
    void stop();

    // One complete answer from the platform's sources; never fails.
    static MicSnapshot snapshot(AudioProcessList* processes, WindowList* windows, int32_t ownPid, int32_t parentPid);
    static bool isMeetingWindowTitle(std::string_view title);
    static std::optional<std::string> meetingBundleId(std::string_view ownerName);

private:
    MicMonitor(Platform platform, EventSink sink);

    Platform platform_;
    EventSink sink_;
    std::mutex lock_;
    std::optional<BackgroundJob> task_;
};

}  // namespace quillo
