// Watches who holds the microphone: a poll loop, once a second, that reports every change
// as a "mic-status" event. A holder is another process running audio input, or a known
// browser showing a meeting window.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/background_job.h"
#include "base/product.h"
#include "core/messages.h"
#include "platform/platform.h"

namespace quillo {

struct MicSnapshot {
    bool inUse = false;
    // Without duplicates, in canonical order (bundle identifier, then pid).
    std::vector<MicOwner> owners;
};

class MicMonitor : public std::enable_shared_from_this<MicMonitor> {
public:
    // Bundle identifiers of this product's own processes start with this, in any letter case.
    static constexpr std::string_view kOwnBundlePrefix = product::kIdentifierPrefix;
    // The host of Google Meet's meeting links, as it shows in browser window titles.
    static constexpr std::string_view kGoogleMeetHost = "meet.google.com";
    // Identifiers (bundle identifiers, window owners' names) are cut to this many bytes.
    static constexpr size_t kMaxIdentifierBytes = 255;
    static constexpr std::chrono::seconds kPauseBetweenPasses{1};

    // No loop runs until start(). Events go to `sink`, from the loop's own thread.
    static std::shared_ptr<MicMonitor> make(Platform platform, EventSink sink,
                                            std::chrono::nanoseconds pauseBetweenPasses = kPauseBetweenPasses);

    // Starts the poll loop unless one runs. Returns at once.
    void start();
    // Cancels the running loop, if any. Returns at once; a pass under way may still report.
    void stop();

    // Who holds the microphone now, from the platform's sources; never fails. A null source
    // counts as unavailable.
    static MicSnapshot snapshot(AudioProcessList* processes, WindowList* windows, int32_t ownPid, int32_t parentPid);
    // Both snapshots name the same holders in the same order (canonically equivalent
    // bundle identifiers count as equal) and agree on being in use.
    static bool isSameSnapshot(const MicSnapshot& a, const MicSnapshot& b);
    static bool isMeetingWindowTitle(std::string_view title);
    // The bundle identifier of a known browser from a window owner's name.
    static std::optional<std::string> meetingBundleId(std::string_view ownerName);

private:
    MicMonitor(Platform platform, EventSink sink, std::chrono::nanoseconds pauseBetweenPasses);

    static std::vector<MicOwner> visibleMeetingOwners(WindowList* windows);
    static void runPollLoop(const std::weak_ptr<MicMonitor>& monitor, std::chrono::nanoseconds pause,
                            const CancellationToken& token);
    MicSnapshot takeSnapshot() const;
    void report(const MicSnapshot& snapshot) const;

    const Platform platform_;
    const EventSink sink_;
    const std::chrono::nanoseconds pauseBetweenPasses_;
    std::mutex lock_;  // guards task_ only
    std::optional<BackgroundJob> task_;
};

}  // namespace quillo
