// One recording at a time, from start to stop: the sources, pause accounting, the watchdog
// and the level ticker, the manifest; also recovery of leftover directories, the
// system-audio probe and the microphone check.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"
#include "dispatch/repeating_timer.h"
#include "core/messages.h"
#include "core/recording_timeline.h"
#include "platform/platform.h"

namespace quillo {

class CAFWriter;
class LiveMix;
class MicCapture;
class ProcessTapCapture;
class ScreenCaptureFallback;

// How often the watchdog looks at the system audio and how patient it is with it. The
// defaults are the engine's; tests shorten them.
struct SessionTimings {
    std::chrono::milliseconds watchdogFirstCheck{2000};
    std::chrono::milliseconds watchdogPeriod{1000};
    // A tap that has delivered nothing for longer has stalled; a new one has as long for its
    // first block.
    std::chrono::milliseconds stall{2000};
    // When the microphone has delivered nothing for this long as well, the sound server both
    // come from is away (restarting, as desktops restart it when it crashes): their captures
    // come back with it, and the tap gets the longer patience, since a fallback on the same
    // server would not help sooner.
    std::chrono::milliseconds serverAway{1000};
    std::chrono::milliseconds serverPatience{10000};
    // After the fallback took over, a tap is tried again this long after, and after each try
    // that cannot record twice as long, up to the longest.
    std::chrono::milliseconds tapRetryFirst{3000};
    std::chrono::milliseconds tapRetryLongest{60000};
    // A tap that took the track back and stalls before it has kept it this long counts as a
    // try that could not record: the wait before the next goes on growing.
    std::chrono::milliseconds tapProven{30000};
};

class CaptureSession : public std::enable_shared_from_this<CaptureSession> {
public:
    using Timings = SessionTimings;

    static std::shared_ptr<CaptureSession> make(Platform platform, EventSink sink, Timings timings = {});
    // Stops nothing and writes nothing; the timers find the session gone.
    ~CaptureSession();

    // Throws CaptureError or PlatformError; writes "started" on success.
    void start(const std::string& sessionId, const std::string& directory);
    void pause();
    void resume();
    void stop();
    // Mixes the tracks an interrupted recording left in `directory`; writes one event.
    void finalizeExisting(const std::string& directory);
    void micCheck();
    void probe();
    // Asks for microphone permission and waits for the answer.
    bool requestRecordPermission();
    // Every block captured so far reaches its track file, whether or not a recording is in
    // progress. For the moment before the process exits without stopping.
    void drainTracks();

    // The session identifier a directory stands for: its own name, also when the path ends
    // in slashes ("meetings/weekly/" is "weekly"); the root stays "/"; an empty path names
    // the current directory.
    static std::string identifierOf(std::string_view directory);

private:
    CaptureSession(Platform platform, EventSink sink, Timings timings);

    // Writes the error for an idle session and says so; false while a recording exists.
    bool refuseWhenIdle();
    // Starts the fallback for a recording that has decided to switch (usingFallback_ set),
    // continuing systemTrack_ when it is open. Does nothing once that recording has ended,
    // and discards a fallback that finishes starting after it.
    void startFallback(uint64_t recording, const std::filesystem::path& directory);
    // The recording is still the current one and not ending.
    bool isCurrent(uint64_t recording) const QUILLO_REQUIRES(lock_);
    // The recording's mix: the live one completed, or, when that cannot be, one made from
    // the tracks. Throws as the stop-time encoder does.
    int64_t completeMix(LiveMix* liveMix, const std::filesystem::path& directory, double durationHint);
    // Waits, a moment at most, until every track has been handed what was captured up to
    // `moment` (a track that is none counts as there).
    static void awaitCapturedUntil(const std::vector<std::shared_ptr<CAFWriter>>& tracks,
                                   RecordingClock::time_point moment);
    double activeElapsed() const QUILLO_REQUIRES(lock_);
    void writeManifest(const std::string& state, const std::optional<std::string>& m4aPath,
                       std::optional<int64_t> durationMs);
    void startWatchdog();
    void startTicker();
    void checkWatchdog();
    // While the fallback holds the system track (or nothing does, when it failed): a new tap
    // that can record takes the track back, and the fallback stops.
    void takeTrackBackWithTap(uint64_t recording, const std::filesystem::path& directory);
    void tick(uint64_t recording);
    float systemPeak() const QUILLO_REQUIRES(lock_);

    const Platform platform_;
    const EventSink sink_;
    const Timings timings_;

    mutable Mutex lock_;
    std::optional<std::string> sessionId_ QUILLO_GUARDED_BY(lock_);
    std::optional<std::filesystem::path> directory_ QUILLO_GUARDED_BY(lock_);
    double startedAt_ QUILLO_GUARDED_BY(lock_);
    std::shared_ptr<MicCapture> mic_ QUILLO_GUARDED_BY(lock_);
    std::shared_ptr<ProcessTapCapture> tap_ QUILLO_GUARDED_BY(lock_);
    // When tap_ started: until its first block its patience counts from here.
    RecordingClock::time_point tapSince_ QUILLO_GUARDED_BY(lock_);
    std::shared_ptr<ScreenCaptureFallback> fallback_ QUILLO_GUARDED_BY(lock_);
    // The system track, whichever source writes it (the tap, then the fallback, or none once
    // both failed): one file from start to stop, kept open and in time whatever happens to
    // its sources.
    std::shared_ptr<CAFWriter> systemTrack_ QUILLO_GUARDED_BY(lock_);
    std::shared_ptr<LiveMix> liveMix_ QUILLO_GUARDED_BY(lock_);
    // What the recording's sources are placed on; paused and resumed with them.
    std::shared_ptr<RecordingTimeline> timeline_ QUILLO_GUARDED_BY(lock_);
    std::unique_ptr<RepeatingTimer> watchdog_ QUILLO_GUARDED_BY(lock_);
    std::unique_ptr<RepeatingTimer> ticker_ QUILLO_GUARDED_BY(lock_);
    bool usingFallback_ QUILLO_GUARDED_BY(lock_) = false;
    // Taking the track back from the fallback: whether a tap is being tried, when the next
    // may be, how long to wait after one that cannot record, and when tap_ took the track
    // back (none for the recording's first tap).
    bool tryingTap_ QUILLO_GUARDED_BY(lock_) = false;
    RecordingClock::time_point nextTapTry_ QUILLO_GUARDED_BY(lock_);
    RecordingClock::duration tapRetryWait_ QUILLO_GUARDED_BY(lock_){0};
    std::optional<RecordingClock::time_point> tapTookBackAt_ QUILLO_GUARDED_BY(lock_);
    // Set by stop once it has stopped the sources: the recording is ending and takes no new
    // source, though sessionId_ stays until the mix is made.
    bool ending_ QUILLO_GUARDED_BY(lock_) = false;
    bool paused_ QUILLO_GUARDED_BY(lock_) = false;
    std::optional<double> pausedAt_ QUILLO_GUARDED_BY(lock_);
    double pausedAccumulated_ QUILLO_GUARDED_BY(lock_) = 0;
    // Counts recordings, so that late timer firings and late fallbacks can tell whether the
    // recording they belong to is still the current one.
    uint64_t recording_ QUILLO_GUARDED_BY(lock_) = 0;

    // Held by a tick while it decides and writes, and by stop before it reports: no tick
    // reaches the parent after the event that ends its recording.
    Mutex tickGate_;
    uint64_t tickingRecording_ QUILLO_GUARDED_BY(tickGate_) = 0;  // 0: no recording may tick
};

}  // namespace quillo
