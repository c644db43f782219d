#include "core/live_mix.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <system_error>
#include <vector>

#include "core/caf_writer.h"
#include "core/capture_error.h"
#include "core/session_files.h"
#include "core/stereo_encoder.h"
#include "media/aac_file_writer.h"
#include "media/audio_buffer.h"
#include "media/disk.h"
#include "media/track_follower.h"

namespace quillo {

namespace {
constexpr int64_t kEndless = std::numeric_limits<int64_t>::max();
}  // namespace

// Everything the mix holds. One thread at a time: the job's while it runs, then finish()'s.
class LiveMix::Mixer {
public:
    Mixer(const std::filesystem::path& directory, std::shared_ptr<CAFWriter> mic, std::shared_ptr<CAFWriter> system,
          std::function<RecordingClock::time_point()> clock)
        : directory_(directory), output_(directory / session_files::kMix), temporary_(directory / kTemporaryName),
          clock_(std::move(clock)),
          tracks_{Track{directory / session_files::kSystemTrack, std::move(system), nullptr, {}},
                  Track{directory / session_files::kMicTrack, std::move(mic), nullptr, {}}} {}

    ~Mixer() {
        if (failed_) removeTemporary();
    }

    bool failed() const { return failed_; }
    int64_t framesMixed() const noexcept { return progress_.load(std::memory_order_relaxed); }

    // Makes the encoder and its file. False when it cannot.
    bool begin() noexcept {
        try {
            writer_ = AacFileWriter::create(temporary_);
            mix_ = PcmBuffer::make(AacFileWriter::inputFormat(), StereoEncoder::kChunkFrames);
            for (Track& track : tracks_) track.chunk.resize(StereoEncoder::kChunkFrames);
            if (!mix_) throw PlatformError("no memory for the mix");
        } catch (const std::exception&) {
            fail();
        }
        return !failed_;
    }

    // Asks the writers to settle their tracks up to a little while ago, so that a stalled
    // source holds the mix up no longer than that. A round that comes late (this process was
    // stopped, or starved) settles nothing: the sources' blocks of that time, which may be
    // waiting to be taken, go first.
    void settle() noexcept {
        const RecordingClock::time_point now = clock_();
        const bool onTime = lastSettled_ && now - *lastSettled_ < 2 * kFollowPeriod + std::chrono::milliseconds(500);
        lastSettled_ = now;
        if (!onTime) return;
        for (Track& track : tracks_) {
            if (track.writer) track.writer->settle(now - kSettleAfter);
        }
    }

    // Mixes as far as both tracks are written; at the end (both tracks closed) to the end of
    // the longer one. Stops early, with the rest for later, when `cancelled` says so. Gives
    // the mix up on any failure.
    void follow(bool atTheEnd, const std::function<bool()>& cancelled = {}) noexcept {
        if (failed_) return;
        try {
            int64_t available[2];
            for (size_t i = 0; i < 2; ++i) {
                available[i] = framesOf(tracks_[i], atTheEnd);
                if (available[i] < 0) return fail();
            }
            int64_t target = std::min(available[0], available[1]);
            if (atTheEnd) {
                target = 0;
                for (const int64_t frames : available) {
                    if (frames != kEndless) target = std::max(target, frames);
                }
            }
            if (!mixTo(target, available, cancelled)) return fail();
        } catch (const std::exception&) {
            fail();
        }
    }

    // Completes the file, puts it on the disk and names it; returns the frames it holds.
    int64_t complete() {
        if (failed_) throw PlatformError("the live mix was given up");
        if (mixed_ == 0) {
            // An empty mix is the stop-time encoder's to report.
            fail();
            throw PlatformError("the live mix holds no frame");
        }
        try {
            writer_->finish();
        } catch (...) {
            fail();
            throw;
        }
        std::error_code error;
        std::filesystem::rename(temporary_, output_, error);
        if (error) {
            fail();
            throw PlatformError(error.message());
        }
        syncDirectoryToDisk(directory_);
        return mixed_;
    }

private:
    struct Track {
        std::filesystem::path path;
        std::shared_ptr<CAFWriter> writer;  // none: the track is silent throughout
        std::unique_ptr<TrackFollower> follower;
        std::vector<float> chunk;
    };

    // Frames of the track written so far; kEndless for a track that has no writer (silent
    // however long the other goes); -1 when it cannot be followed. A track with no file yet
    // has none; at the end, a file the stop-time encoder would take as missing is silent
    // and one it would read but we cannot is a reason to give up.
    int64_t framesOf(Track& track, bool atTheEnd) {
        if (!track.writer && !atTheEnd) return kEndless;
        if (!track.follower) track.follower = TrackFollower::open(track.path);
        if (track.follower) return track.follower->framesAvailable();
        if (!atTheEnd) return 0;
        std::error_code error;
        const bool exists = std::filesystem::exists(track.path, error);
        const uintmax_t size = exists ? std::filesystem::file_size(track.path, error) : 0;
        return !exists || error || size <= StereoEncoder::kLargestUnusableTrack ? 0 : -1;
    }

    // False when a track gave fewer frames than it has.
    bool mixTo(int64_t target, const int64_t (&available)[2], const std::function<bool()>& cancelled) {
        while (mixed_ < target) {
            if (cancelled && cancelled()) return true;
            const uint32_t frames = uint32_t(std::min<int64_t>(target - mixed_, StereoEncoder::kChunkFrames));
            mix_->setFrameLength(frames);
            // Left the system track, right the microphone; a track with nothing here is silent.
            for (size_t i = 0; i < 2; ++i) {
                Track& track = tracks_[i];
                float* channel = mix_->floatChannel(uint32_t(i));
                size_t wanted = 0;
                if (track.follower && available[i] > mixed_) wanted = size_t(std::min<int64_t>(frames, available[i] - mixed_));
                const size_t got = wanted ? track.follower->read(channel, wanted) : 0;
                // What the file says it holds must be read whole: a short read is no silence.
                if (got != wanted) return false;
                std::fill(channel + got, channel + frames, 0.0f);
            }
            writer_->write(*mix_);
            mixed_ += frames;
            progress_.store(mixed_, std::memory_order_relaxed);
        }
        return true;
    }

    void fail() noexcept {
        failed_ = true;
        writer_.reset();
        removeTemporary();
    }

    void removeTemporary() noexcept {
        std::error_code ignored;
        std::filesystem::remove(temporary_, ignored);
    }

    const std::filesystem::path directory_;
    const std::filesystem::path output_;
    const std::filesystem::path temporary_;
    const std::function<RecordingClock::time_point()> clock_;
    Track tracks_[2];  // system (left), microphone (right)
    std::unique_ptr<AacFileWriter> writer_;
    std::unique_ptr<PcmBuffer> mix_;
    int64_t mixed_ = 0;
    std::atomic<int64_t> progress_{0};  // mixed_, for other threads to watch
    std::optional<RecordingClock::time_point> lastSettled_;
    bool failed_ = false;
};

std::shared_ptr<LiveMix> LiveMix::start(const std::filesystem::path& directory, std::shared_ptr<CAFWriter> mic,
                                        std::shared_ptr<CAFWriter> system,
                                        std::function<RecordingClock::time_point()> clock) {
    auto mixer = std::make_shared<Mixer>(directory, std::move(mic), std::move(system), std::move(clock));
    Completion<bool> ended;
    BackgroundJob job = BackgroundJob::start(Priority::utility, [mixer, ended](const CancellationToken& token) {
        // finish() waits for this end, so it is told also when the job fails (a sleep
        // that cannot get its timer); finish() catches up with the tracks either way.
        struct Ended {
            const Completion<bool>& ended;
            ~Ended() { ended.set(true); }
        } tell{ended};
        if (!mixer->begin()) return;
        const std::function<bool()> cancelled = [&token] { return token.isCancelled(); };
        while (token.sleepFor(kFollowPeriod)) {
            mixer->settle();
            mixer->follow(false, cancelled);
        }
    });
    return std::shared_ptr<LiveMix>(new LiveMix(std::move(mixer), std::move(job), std::move(ended)));
}

LiveMix::LiveMix(std::shared_ptr<Mixer> mixer, BackgroundJob job, Completion<bool> jobEnded)
    : mixer_(std::move(mixer)), job_(std::move(job)), jobEnded_(std::move(jobEnded)) {}

LiveMix::~LiveMix() { job_.cancel(); }

int64_t LiveMix::framesMixed() const noexcept { return mixer_->framesMixed(); }

int64_t LiveMix::finish(double durationHint) {
    // The job stops between two chunks of its pass; what it leaves is encoded here.
    job_.cancel();
    jobEnded_.wait();
    mixer_->follow(true);
    return StereoEncoder::durationMs(mixer_->complete(), durationHint);
}

}  // namespace quillo
