#include "core/live_mix.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>
#include <vector>

#include "core/capture_error.h"
#include "core/stereo_encoder.h"
#include "media/aac_file_writer.h"
#include "media/audio_buffer.h"
#include "media/track_follower.h"

namespace quillo {

namespace {

constexpr int64_t kMixRate = 48000;
constexpr int64_t kLongestLagFrames = kMixRate * std::chrono::seconds(LiveMix::kLongestLag).count();

// Not one bit of a sample set: what a writer fills a gap with.
bool isSilence(const float* samples, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        uint32_t bits;
        std::memcpy(&bits, &samples[i], sizeof bits);
        if (bits != 0) return false;
    }
    return true;
}

}  // namespace

// Everything the mix holds. One thread at a time: the job's while it runs, then finish()'s.
class LiveMix::Mixer {
public:
    explicit Mixer(const std::filesystem::path& directory)
        : output_(directory / "mix.m4a"), temporary_(directory / kTemporaryName),
          tracks_{Track{directory / "system.caf", nullptr, {}}, Track{directory / "mic.caf", nullptr, {}}} {}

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

    // Mixes as far as both tracks allow; at the end (both tracks closed) to the end of the
    // longer one. Gives the mix up on any failure.
    void follow(bool atTheEnd) noexcept {
        if (failed_) return;
        try {
            int64_t available[2];
            for (size_t i = 0; i < 2; ++i) {
                available[i] = framesOf(tracks_[i], atTheEnd);
                if (available[i] < 0) return fail();
                if (!checkSilence(tracks_[i], available[i])) return fail();
            }
            mixTo(targetOf(available, atTheEnd), available);
        } catch (const std::exception&) {
            fail();
        }
    }

    // Completes the file and names it; returns the frames it holds.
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
        return mixed_;
    }

private:
    struct Track {
        std::filesystem::path path;
        std::unique_ptr<TrackFollower> follower;
        std::vector<float> chunk;
    };

    // Frames of the track to be had now; -1 when it cannot be followed. A track with no file
    // yet has none; at the end, a file the stop-time encoder would take as missing is silent
    // and one it would read but we cannot is a reason to give up.
    int64_t framesOf(Track& track, bool atTheEnd) {
        if (!track.follower) track.follower = TrackFollower::open(track.path);
        if (track.follower) return track.follower->framesAvailable();
        if (!atTheEnd) return 0;
        std::error_code error;
        const bool exists = std::filesystem::exists(track.path, error);
        const uintmax_t size = exists ? std::filesystem::file_size(track.path, error) : 0;
        return !exists || error || size <= StereoEncoder::kLargestUnusableTrack ? 0 : -1;
    }

    // Frames of the track that were mixed as silence before they arrived must be silence.
    bool checkSilence(Track& track, int64_t available) {
        if (!track.follower) return true;
        while (track.follower->position() < std::min(mixed_, available)) {
            const size_t wanted = size_t(std::min<int64_t>(std::min(mixed_, available) - track.follower->position(),
                                                           int64_t(track.chunk.size())));
            const size_t got = track.follower->read(track.chunk.data(), wanted);
            if (got == 0 || !isSilence(track.chunk.data(), got)) return false;
        }
        return true;
    }

    // How far the mix may go: where both tracks have frames; where the longer one ends, at
    // the end; and where the leading one is, once the other lags too far behind.
    int64_t targetOf(const int64_t (&available)[2], bool atTheEnd) const {
        const int64_t ahead = std::max(available[0], available[1]);
        if (atTheEnd) return ahead;
        const int64_t behind = std::min(available[0], available[1]);
        return ahead - behind > kLongestLagFrames ? ahead : behind;
    }

    void mixTo(int64_t target, const int64_t (&available)[2]) {
        while (mixed_ < target) {
            const uint32_t frames = uint32_t(std::min<int64_t>(target - mixed_, StereoEncoder::kChunkFrames));
            mix_->setFrameLength(frames);
            // Left the system track, right the microphone; a track with nothing here is silent.
            for (size_t i = 0; i < 2; ++i) {
                Track& track = tracks_[i];
                float* channel = mix_->floatChannel(uint32_t(i));
                size_t got = 0;
                if (track.follower && track.follower->position() == mixed_ && available[i] > mixed_) {
                    got = track.follower->read(channel, size_t(std::min<int64_t>(frames, available[i] - mixed_)));
                }
                std::fill(channel + got, channel + frames, 0.0f);
            }
            writer_->write(*mix_);
            mixed_ += frames;
            progress_.store(mixed_, std::memory_order_relaxed);
        }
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

    const std::filesystem::path output_;
    const std::filesystem::path temporary_;
    Track tracks_[2];  // system (left), microphone (right)
    std::unique_ptr<AacFileWriter> writer_;
    std::unique_ptr<PcmBuffer> mix_;
    int64_t mixed_ = 0;
    std::atomic<int64_t> progress_{0};  // mixed_, for other threads to watch
    bool failed_ = false;
};

std::shared_ptr<LiveMix> LiveMix::start(const std::filesystem::path& directory) {
    auto mixer = std::make_shared<Mixer>(directory);
    Completion<bool> ended;
    BackgroundJob job = BackgroundJob::start(Priority::utility, [mixer, ended](const CancellationToken& token) {
        // finish() waits for this end, so it is told also when the job fails (a sleep
        // that cannot get its timer); finish() catches up with the tracks either way.
        struct Ended {
            const Completion<bool>& ended;
            ~Ended() { ended.set(true); }
        } tell{ended};
        if (mixer->begin()) {
            while (token.sleepFor(kFollowPeriod)) mixer->follow(false);
        }
    });
    return std::shared_ptr<LiveMix>(new LiveMix(std::move(mixer), std::move(job), std::move(ended)));
}

LiveMix::LiveMix(std::shared_ptr<Mixer> mixer, BackgroundJob job, Completion<bool> jobEnded)
    : mixer_(std::move(mixer)), job_(std::move(job)), jobEnded_(std::move(jobEnded)) {}

LiveMix::~LiveMix() { job_.cancel(); }

int64_t LiveMix::framesMixed() const noexcept { return mixer_->framesMixed(); }

int64_t LiveMix::finish(double durationHint) {
    job_.cancel();
    jobEnded_.wait();
    mixer_->follow(true);
    return StereoEncoder::durationMs(mixer_->complete(), durationHint);
}

}  // namespace quillo
