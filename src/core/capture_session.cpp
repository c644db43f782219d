#include "core/capture_session.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <unistd.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "core/caf_writer.h"
#include "core/capture_error.h"
#include "dispatch/background_job.h"
#include "dispatch/completion.h"
#include "dispatch/continuous_clock.h"
#include "core/live_mix.h"
#include "core/manifest.h"
#include "core/mic_capture.h"
#include "core/process_tap_capture.h"
#include "core/screen_capture_fallback.h"
#include "core/session_files.h"
#include "core/stereo_encoder.h"
#include "core/uuid.h"

namespace quillo {

namespace {

using namespace std::chrono_literals;

// How long ago `moment` was; for time_point::min() (nothing yet), longer than any patience.
RecordingClock::duration timeSince(RecordingClock::time_point moment, RecordingClock::time_point now) {
    return moment == RecordingClock::time_point::min() ? RecordingClock::duration::max() : now - moment;
}
constexpr auto kTickPeriod = 250ms;
// How long stop waits for the sound of the moments before it (a source's latency, the block
// it gathers) before it stops the sources, and how often it looks.
constexpr auto kStopDrainLimit = 300ms;
constexpr auto kStopDrainPoll = 5ms;
constexpr auto kMicCheckListening = 1400ms;
constexpr float kHearingThreshold = 0.01f;
constexpr auto kProbeTapLifetime = 400ms;

// The two diagnostic lines the engine writes, each one whole line.
void writeDiagnostic(const std::string& prefix, const std::exception& error) {
    const std::string line = prefix + error.what() + "\n";
    [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
}

// A throw-away directory of our own under the shared temporary directory: created
// exclusively and readable by us alone. nullopt when it cannot be made.
std::optional<std::filesystem::path> makeCheckDirectory(const std::string& prefix) {
    std::error_code error;
    const auto base = std::filesystem::temp_directory_path(error);
    if (error) return std::nullopt;
    try {
        auto directory = base / (prefix + randomUUID());
        if (::mkdir(directory.c_str(), 0700) != 0) return std::nullopt;
        return directory;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void removeDirectory(const std::optional<std::filesystem::path>& directory) {
    if (!directory) return;
    std::error_code ignored;
    std::filesystem::remove_all(*directory, ignored);
}

std::filesystem::path directoryLocation(const std::string& directory) {
    std::error_code error;
    auto location = std::filesystem::absolute(directory, error);
    return error ? std::filesystem::path(directory) : location;
}

}  // namespace

std::shared_ptr<CaptureSession> CaptureSession::make(Platform platform, EventSink sink, Timings timings) {
    return std::shared_ptr<CaptureSession>(new CaptureSession(std::move(platform), std::move(sink), timings));
}

CaptureSession::CaptureSession(Platform platform, EventSink sink, Timings timings)
    : platform_(std::move(platform)), sink_(std::move(sink)), timings_(timings), startedAt_(wallClockSeconds()) {}

CaptureSession::~CaptureSession() {
    // Only cancel: the timers hold the session weakly and would find it gone anyway.
    if (watchdog_) watchdog_->cancel();
    if (ticker_) ticker_->cancel();
}

std::string CaptureSession::identifierOf(std::string_view directory) {
    // std::filesystem::path("d/").filename() is empty: trailing slashes are dropped first.
    if (directory.empty()) return std::filesystem::current_path().filename().string();
    const size_t last = directory.find_last_not_of('/');
    if (last == std::string_view::npos) return "/";
    const std::string_view trimmed = directory.substr(0, last + 1);
    const size_t slash = trimmed.find_last_of('/');
    return std::string(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
}

bool CaptureSession::requestRecordPermission() {
    Completion<bool> answer;
    platform_.recordPermission->request([answer](bool granted) { answer.set(granted); });
    return answer.wait();
}

void CaptureSession::start(const std::string& sessionId, const std::string& directory) {
    {
        MutexLock lock(lock_);
        if (sessionId_) throw CaptureError::alreadyRecording();
    }

    const auto location = directoryLocation(directory);
    std::error_code error;
    std::filesystem::create_directories(location, error);
    if (error) throw PlatformError(error.message());

    // Both tracks are placed on one line from the first frame either captured: every block
    // goes where it was captured, and the system track is the line's reference clock.
    auto timeline = std::make_shared<RecordingTimeline>();
    auto mic = MicCapture::make(platform_, location);
    mic->writer()->placeOn(timeline, CAFWriter::Role::follower);
    mic->start();  // a failure leaves the session idle; the directory stays

    uint64_t recording;
    {
        MutexLock lock(lock_);
        sessionId_ = sessionId;
        directory_ = location;
        startedAt_ = wallClockSeconds();
        paused_ = false;
        pausedAt_.reset();
        pausedAccumulated_ = 0;
        mic_ = mic;
        timeline_ = timeline;
        recording = ++recording_;
    }

    auto tap = ProcessTapCapture::make(platform_, location);
    tap->writer()->placeOn(timeline, CAFWriter::Role::reference);
    try {
        tap->start();
        MutexLock lock(lock_);
        systemTrack_ = tap->writer();
        tap_ = std::move(tap);
        tapSince_ = platform_.recordingClock();
        tapTookBackAt_.reset();
    } catch (const std::exception& failure) {
        {
            MutexLock lock(lock_);
            // The fallback continues the track the tap opened; one it could not open is
            // the fallback's to make.
            if (tap->writer()->isOpen()) systemTrack_ = tap->writer();
            usingFallback_ = true;
            // The first try to take the track back comes after the first wait, as after a
            // stall, and the waits grow from there.
            tapRetryWait_ = timings_.tapRetryFirst;
            nextTapTry_ = platform_.recordingClock() + tapRetryWait_;
        }
        tap.reset();
        writeDiagnostic("process tap unavailable: ", failure);
        startFallback(recording, location);
    }

    writeManifest("recording", std::nullopt, std::nullopt);
    {
        MutexLock gate(tickGate_);
        tickingRecording_ = recording;
    }
    startWatchdog();
    startTicker();
    // The recording runs from here; the live mix, which reads the tracks from their start,
    // is no part of it and need not hold up the parent.
    sink_(OutgoingEvent::started(sessionId));
    // The mix is made while the recording runs; stop then has only its last moments left.
    // Without it (no memory, no thread) the recording is the same and stop mixes the tracks.
    std::shared_ptr<CAFWriter> systemTrack;
    {
        MutexLock lock(lock_);
        systemTrack = systemTrack_;
    }
    try {
        auto liveMix = LiveMix::start(location, mic->writer(), systemTrack, platform_.recordingClock);
        MutexLock lock(lock_);
        liveMix_ = std::move(liveMix);
    } catch (const std::exception&) {
    }
}

void CaptureSession::startFallback(uint64_t recording, const std::filesystem::path& directory) {
    std::shared_ptr<CAFWriter> continuedTrack;
    std::shared_ptr<RecordingTimeline> timeline;
    {
        MutexLock lock(lock_);
        // A recording that ended while this job waited gets no fallback.
        if (!isCurrent(recording)) return;
        continuedTrack = systemTrack_;
        timeline = timeline_;
    }

    auto fallback = ScreenCaptureFallback::make(platform_, directory, continuedTrack);
    // A track of its own (when there was none to continue) goes on the recording's line too;
    // a continued one is there already, and its blocks go where they were captured.
    if (!continuedTrack) fallback->writer()->placeOn(timeline, CAFWriter::Role::reference);
    try {
        fallback->start();
    } catch (const std::exception& failure) {
        writeDiagnostic("screen-audio fallback unavailable: ", failure);
        // The system track stays, silent from here on, so that it keeps its time.
        MutexLock lock(lock_);
        if (isCurrent(recording) && !systemTrack_ && fallback->writer()->isOpen()) systemTrack_ = fallback->writer();
        return;
    }

    {
        MutexLock lock(lock_);
        if (isCurrent(recording) && usingFallback_) {
            systemTrack_ = fallback->writer();
            if (paused_) fallback->setPaused(true);
            fallback_ = std::move(fallback);
            return;
        }
    }
    // The recording ended while the fallback was starting (or a tap took the track back): it
    // must not record into it. Stopped outside the lock, like every source the session lets go.
    if (continuedTrack) fallback->stopKeepingTrack();
    else fallback->stop();
}

bool CaptureSession::isCurrent(uint64_t recording) const {
    return sessionId_ && !ending_ && recording_ == recording;
}

bool CaptureSession::refuseWhenIdle() {
    {
        MutexLock lock(lock_);
        if (sessionId_) return false;
    }
    sink_(OutgoingEvent::error(CaptureError::missingSession().description()));
    return true;
}

void CaptureSession::pause() {
    if (refuseWhenIdle()) return;
    {
        MutexLock lock(lock_);
        if (!paused_) {
            paused_ = true;
            pausedAt_ = wallClockSeconds();
            if (timeline_) timeline_->pause(platform_.recordingClock());
            if (mic_) mic_->setPaused(true);
            if (tap_) tap_->setPaused(true);
            if (fallback_) fallback_->setPaused(true);
        }
    }
    sink_(OutgoingEvent::paused());
}

void CaptureSession::resume() {
    if (refuseWhenIdle()) return;
    {
        MutexLock lock(lock_);
        if (paused_) {
            if (pausedAt_) pausedAccumulated_ += wallClockSeconds() - *pausedAt_;
            pausedAt_.reset();
            paused_ = false;
            if (timeline_) timeline_->resume(platform_.recordingClock());
            if (mic_) mic_->setPaused(false);
            if (tap_) tap_->setPaused(false);
            if (fallback_) fallback_->setPaused(false);
        }
    }
    sink_(OutgoingEvent::resumed());
}

void CaptureSession::stop() {
    std::optional<std::string> sessionId;
    std::optional<std::filesystem::path> directory;
    {
        MutexLock lock(lock_);
        sessionId = sessionId_;
        directory = directory_;
    }
    if (!sessionId || !directory) {
        sink_(OutgoingEvent::error(CaptureError::missingSession().description()));
        return;
    }

    double elapsed;
    std::shared_ptr<LiveMix> liveMix;
    RecordingClock::time_point end;
    std::vector<std::shared_ptr<CAFWriter>> running;
    {
        MutexLock lock(lock_);
        // From here no source joins the recording: a fallback still starting is discarded.
        ending_ = true;
        liveMix = std::move(liveMix_);
        if (watchdog_) watchdog_->cancel();
        if (ticker_) ticker_->cancel();
        watchdog_.reset();
        ticker_.reset();
        // Both tracks end where the recording does: what a source captured after is left
        // out, and the track of a source that stalled gets silence up to there.
        end = platform_.recordingClock();
        elapsed = activeElapsed();
        if (mic_) mic_->writer()->endAt(end);
        if (systemTrack_) systemTrack_->endAt(end);
        // A paused recording's tracks are complete: the pause keeps what comes out of them.
        if (!paused_) {
            if (mic_) running.push_back(mic_->writer());
            if (tap_ || fallback_) running.push_back(systemTrack_);
        }
    }
    // What was captured up to the stop is on its way through the sound server and the
    // sources' blocks: it is awaited for a moment, and what the sources still gather is
    // handed over as they stop, so a last word before the stop is in both tracks.
    awaitCapturedUntil(running, end);
    {
        MutexLock lock(lock_);
        if (mic_) mic_->stop();
        if (tap_) tap_->stop();
        if (fallback_) fallback_->stop();
        if (systemTrack_) systemTrack_->close();
    }
    {
        // A tick already past its check finishes before the outcome is reported.
        MutexLock gate(tickGate_);
        tickingRecording_ = 0;
    }

    const auto output = *directory / session_files::kMix;
    try {
        const int64_t durationMs = completeMix(liveMix.get(), *directory, elapsed);
        writeManifest("finalized", output.string(), durationMs);
        sink_(OutgoingEvent::stopped(*sessionId, output.string(), durationMs));
    } catch (const std::exception& failure) {
        sink_(OutgoingEvent::error(failure.what()));
    }

    MutexLock lock(lock_);
    sessionId_.reset();
    directory_.reset();
    mic_.reset();
    tap_.reset();
    fallback_.reset();
    systemTrack_.reset();
    timeline_.reset();
    usingFallback_ = false;
    tryingTap_ = false;
    tapTookBackAt_.reset();
    ending_ = false;
    paused_ = false;
    pausedAt_.reset();
    pausedAccumulated_ = 0;
}

void CaptureSession::awaitCapturedUntil(const std::vector<std::shared_ptr<CAFWriter>>& tracks,
                                        RecordingClock::time_point moment) {
    const auto deadline = std::chrono::steady_clock::now() + kStopDrainLimit;
    const auto arrived = [&] {
        return std::all_of(tracks.begin(), tracks.end(),
                           [&](const auto& track) { return !track || track->capturedUntil() >= moment; });
    };
    while (!arrived() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kStopDrainPoll);
}

int64_t CaptureSession::completeMix(LiveMix* liveMix, const std::filesystem::path& directory, double durationHint) {
    if (liveMix) {
        try {
            return liveMix->finish(durationHint);
        } catch (const std::exception&) {
            // Given up on the way, or not to be completed: the tracks are all there.
        }
    }
    return StereoEncoder::encode(directory / session_files::kMicTrack, directory / session_files::kSystemTrack,
                                 directory / session_files::kMix, durationHint);
}

double CaptureSession::activeElapsed() const {
    const double end = pausedAt_ ? *pausedAt_ : wallClockSeconds();
    const double elapsed = (end - startedAt_) - pausedAccumulated_;
    return elapsed >= 0 ? elapsed : 0;  // NaN fails the comparison too
}

void CaptureSession::writeManifest(const std::string& state, const std::optional<std::string>& m4aPath,
                                   std::optional<int64_t> durationMs) {
    std::optional<std::string> sessionId;
    std::optional<std::filesystem::path> directory;
    double startedAt;
    {
        MutexLock lock(lock_);
        sessionId = sessionId_;
        directory = directory_;
        startedAt = startedAt_;
    }
    if (!sessionId || !directory) return;
    Manifest manifest{*sessionId, state, startedAt, m4aPath, durationMs};
    writeManifestFile(*directory / "engine.json", manifest);
}

void CaptureSession::startWatchdog() {
    std::weak_ptr<CaptureSession> weak = weak_from_this();
    auto timer = std::make_unique<RepeatingTimer>(Priority::utility, timings_.watchdogFirstCheck, timings_.watchdogPeriod, [weak] {
        if (auto session = weak.lock()) session->checkWatchdog();
    });
    MutexLock lock(lock_);
    watchdog_ = std::move(timer);
}

void CaptureSession::startTicker() {
    std::weak_ptr<CaptureSession> weak = weak_from_this();
    uint64_t recording;
    {
        MutexLock lock(lock_);
        recording = recording_;
    }
    auto timer = std::make_unique<RepeatingTimer>(Priority::userInitiated, kTickPeriod, kTickPeriod, [weak, recording] {
        if (auto session = weak.lock()) session->tick(recording);
    });
    MutexLock lock(lock_);
    ticker_ = std::move(timer);
}

void CaptureSession::checkWatchdog() {
    std::filesystem::path directory;
    uint64_t recording;
    std::shared_ptr<ProcessTapCapture> stalled;
    bool tryTap = false;
    {
        MutexLock lock(lock_);
        if (!sessionId_ || paused_ || ending_) return;
        if (!directory_) return;
        directory = *directory_;
        recording = recording_;
        // On the recording clock: the time the machine sleeps is no stall.
        const RecordingClock::time_point now = platform_.recordingClock();
        if (usingFallback_) {
            if (tryingTap_ || now < nextTapTry_) return;
            tryingTap_ = true;
            tryTap = true;
        } else {
            if (!tap_) return;
            const bool serverAway = mic_ && timeSince(mic_->lastBufferAt(), now) > timings_.serverAway;
            const auto patience = serverAway ? timings_.serverPatience : timings_.stall;
            // A new tap has the whole patience for its first block: on PipeWire linking and
            // negotiation come first.
            const auto heardFrom = std::max(tap_->lastBufferAt(), tapSince_);
            if (!tap_->started() || !(timeSince(heardFrom, now) > patience)) return;
            // Keep what the tap recorded: the fallback continues the same file, which stays the
            // session's (so that a stop meanwhile closes it). The tap is stopped outside the
            // lock: a device can be slow to stop, and ticks, pause and stop go on meanwhile.
            usingFallback_ = true;
            systemTrack_ = tap_->writer();
            stalled = std::move(tap_);
            // A tap that took the track back and stalls before it has proved itself was a try
            // that could not record: the next waits longer still.
            const bool proven = !tapTookBackAt_ || now - *tapTookBackAt_ >= timings_.tapProven;
            tapRetryWait_ = proven ? RecordingClock::duration(timings_.tapRetryFirst)
                                   : std::min<RecordingClock::duration>(2 * tapRetryWait_, timings_.tapRetryLongest);
            nextTapTry_ = now + tapRetryWait_;
            tapTookBackAt_.reset();
        }
    }
    auto session = shared_from_this();
    if (stalled) {
        // The fallback starts once the tap is down, so that the two never write the track at once.
        BackgroundJob::start(Priority::userInitiated, [session, stalled, recording, directory](const CancellationToken&) {
            stalled->stopKeepingTrack();
            session->startFallback(recording, directory);
        });
    }
    if (tryTap) {
        BackgroundJob::start(Priority::utility, [session, recording, directory](const CancellationToken&) {
            session->takeTrackBackWithTap(recording, directory);
        });
    }
}

void CaptureSession::takeTrackBackWithTap(uint64_t recording, const std::filesystem::path& directory) {
    std::shared_ptr<CAFWriter> track;
    {
        MutexLock lock(lock_);
        // Without a track to continue (no source could open one) there is nothing to take back.
        if (!isCurrent(recording) || !usingFallback_ || !systemTrack_) {
            tryingTap_ = false;
            return;
        }
        track = systemTrack_;
    }
    auto tap = ProcessTapCapture::make(platform_, directory, track);
    bool started = false;
    try {
        tap->start();
        started = true;
    } catch (const std::exception&) {
        // The sound server cannot record yet: the fallback, if any, goes on.
    }
    const RecordingClock::time_point startedAt = platform_.recordingClock();
    std::shared_ptr<ScreenCaptureFallback> replaced;
    bool tookBack = false;
    {
        MutexLock lock(lock_);
        tryingTap_ = false;
        if (started && isCurrent(recording) && usingFallback_) {
            replaced = std::move(fallback_);
            if (paused_) tap->setPaused(true);
            systemTrack_ = tap->writer();
            tap_ = tap;
            tapSince_ = startedAt;
            tapTookBackAt_ = startedAt;
            usingFallback_ = false;
            tookBack = true;
        } else {
            tapRetryWait_ = std::min<RecordingClock::duration>(2 * tapRetryWait_, timings_.tapRetryLongest);
            nextTapTry_ = platform_.recordingClock() + tapRetryWait_;
        }
    }
    // Outside the lock, like every source the session lets go. A tap that started for a
    // recording that has ended, or while the track was taken back otherwise, records into
    // nothing: it leaves the track as it is.
    if (replaced) replaced->stopKeepingTrack();
    if (started && !tookBack) tap->stopKeepingTrack();
}

void CaptureSession::tick(uint64_t recording) {
    MutexLock gate(tickGate_);
    if (tickingRecording_ != recording) return;
    int64_t elapsedMs;
    float micPeak = 0;
    float systemLevel = 0;
    {
        MutexLock lock(lock_);
        if (!sessionId_) return;
        elapsedMs = static_cast<int64_t>(std::trunc(activeElapsed() * 1000));
        if (!paused_) {
            micPeak = mic_ ? mic_->lastPeak() : 0;
            systemLevel = systemPeak();
        }
    }
    sink_(OutgoingEvent::tick(elapsedMs, micPeak, systemLevel));
}

float CaptureSession::systemPeak() const {
    if (usingFallback_) return fallback_ ? fallback_->lastPeak() : 0;
    return tap_ ? tap_->lastPeak() : 0;
}

void CaptureSession::finalizeExisting(const std::string& directory) {
    const auto location = directoryLocation(directory);
    const auto output = location / session_files::kMix;
    // What a run that ended without a stop left of its live mix is of no use.
    std::error_code ignored;
    std::filesystem::remove(location / LiveMix::kTemporaryName, ignored);
    try {
        const int64_t durationMs = StereoEncoder::encode(location / session_files::kMicTrack,
                                                         location / session_files::kSystemTrack, output, 0);
        sink_(OutgoingEvent::stopped(identifierOf(directory), output.string(), durationMs));
    } catch (const std::exception& failure) {
        sink_(OutgoingEvent::error(failure.what()));
    }
}

void CaptureSession::micCheck() {
    if (!requestRecordPermission()) {
        sink_(OutgoingEvent::micCheck("denied", 0));
        return;
    }
    const auto directory = makeCheckDirectory("quillo-mic-");
    auto capture = MicCapture::make(platform_, directory.value_or(std::filesystem::path()));
    try {
        if (!directory) throw PlatformError("no check directory");
        capture->start();
    } catch (const std::exception&) {
        capture.reset();
        sink_(OutgoingEvent::micCheck("unavailable", 0));
        removeDirectory(directory);
        return;
    }
    sleepContinuously(kMicCheckListening);
    const float level = capture->lastPeak();
    capture->stop();
    const char* status = level > kHearingThreshold ? "hearing" : "silent";
    sink_(OutgoingEvent::micCheck(status, level));
    capture.reset();
    removeDirectory(directory);
}

void CaptureSession::probe() {
    const auto directory = makeCheckDirectory("quillo-probe-");
    auto tap = ProcessTapCapture::make(platform_, directory.value_or(std::filesystem::path()));
    bool granted = false;
    try {
        if (!directory) throw PlatformError("no check directory");
        tap->start();
        granted = true;
    } catch (const std::exception&) {
    }
    if (granted) {
        sleepContinuously(kProbeTapLifetime);
        tap->stop();
    }
    tap.reset();
    sink_(OutgoingEvent::probe(granted ? "granted" : "denied"));
    removeDirectory(directory);
}

void CaptureSession::drainTracks() {
    std::shared_ptr<CAFWriter> tracks[2];
    {
        MutexLock lock(lock_);
        if (mic_) tracks[0] = mic_->writer();
        tracks[1] = systemTrack_;
    }
    for (auto& track : tracks) {
        if (track) track->close();
    }
}

}  // namespace quillo
