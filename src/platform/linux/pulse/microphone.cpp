// The microphone: a record stream on the default source, in the source's own rate and
// channel count, re-cut into blocks of the tap's size (shorter where the sound breaks off:
// a pause, lost frames). A server that goes away and comes back (desktops restart a crashed
// one) gets the microphone back, on whatever is then the default input; the time away is told
// by the moments of the blocks that follow.
#include <algorithm>
#include <atomic>

#include "base/thread_annotations.h"
#include "platform/linux/capture_backends.h"
#include "platform/linux/pulse/connection.h"
#include "platform/linux/pulse/record_stream.h"
#include "platform/linux/server_watch.h"

namespace quillo {
namespace {

using pulse::LoopLock;
using pulse::PulseConnection;
using pulse::PulseError;
using pulse::RecordStream;

// Fragments whose moments are further apart than their lengths say are not one stretch of
// sound: the server's timing jitters by a few milliseconds, a lost fragment by far more.
constexpr std::chrono::milliseconds kBreak{10};

class PulseAudioInput final : public AudioInput {
public:
    PulseAudioInput() : watch_([this] { return isBroken(); }, [this] { return reconnect(); }) {}
    ~PulseAudioInput() override {
        watch_.stop();
        MutexLock lock(lock_);
        closeStream();
    }

    // There is no echo-cancel module in the chain; asking for one is an error, turning it
    // off is what already holds.
    void setVoiceProcessing(bool enabled) override {
        if (enabled) throw PlatformError("voice processing is not available");
    }

    void prepare() override {
        MutexLock lock(lock_);
        prepareConnection();
    }

    AudioFormat inputFormat() override {
        MutexLock lock(lock_);
        return format_;
    }
    uint32_t inputCount() override {
        MutexLock lock(lock_);
        return hasInput_ ? 1 : 0;
    }

    void installTap(uint32_t frames, TapBlock tap) override {
        {
            MutexLock lock(lock_);
            closeStream();
            tapFrames_ = frames;
            tap_ = std::move(tap);
            if (running_ && connection_) {
                // A tap put on a running input starts receiving at once, as far as the server lets it.
                try {
                    LoopLock loop(connection_->loop());
                    openStream();
                    stream_->setCorked(false);
                } catch (const PlatformError&) {
                    closeStream();
                }
            }
        }
        // From here on a server that goes away and comes back gets the microphone back.
        watch_.start();
    }

    void removeTap() override {
        watch_.stop();
        MutexLock lock(lock_);
        closeStream();
        tap_ = nullptr;
    }

    void start() override {
        MutexLock lock(lock_);
        if (!connection_ || !connection_->isUsable()) {
            closeStream();
            prepareConnection();
        }
        if (!connection_) throw PulseError("Could not start the microphone", PA_ERR_CONNECTIONREFUSED);
        LoopLock loop(connection_->loop());
        if (stream_ && !stream_->isHealthy()) stream_.reset();
        if (tap_ && !stream_) openStream();
        if (stream_ && !stream_->setCorked(false)) throw connection_->error("Could not start the microphone");
        running_ = true;
    }

    // What was captured before the pause still goes out, as a last, shorter block: the
    // recording keeps it, and the next block begins with the first sound after the pause.
    void pause() override {
        MutexLock lock(lock_);
        running_ = false;
        if (!stream_) return;
        LoopLock loop(connection_->loop());
        stream_->setCorked(true);
        stream_->takeReceived();
        deliverPartialBlock();
    }

    void stop() override {
        watch_.stop();
        MutexLock lock(lock_);
        running_ = false;
        closeStream();
    }

    void reset() override {
        stop();
        MutexLock lock(lock_);
        connection_.reset();
        format_ = AudioFormat{};
        hasInput_ = false;
    }

    bool isRunning() override { return running_; }

private:
    // Connects when there is no usable connection and learns the default source's format;
    // with no server or no source there is no input.
    void prepareConnection() QUILLO_REQUIRES(lock_) {
        if (connection_ && !connection_->isUsable()) {
            closeStream();
            connection_.reset();
        }
        format_ = AudioFormat{};
        hasInput_ = false;
        if (!connection_) {
            try {
                connection_ = std::make_unique<PulseConnection>();
            } catch (const PlatformError&) {
                // No sound server means no microphone, which is what the capture reports.
                return;
            }
        }
        LoopLock loop(connection_->loop());
        std::string sourceName = connection_->serverDefaults().sourceName;
        if (sourceName.empty()) return;
        std::optional<pulse::DeviceInfo> source = connection_->sourceInfo(sourceName);
        if (!source) return;
        format_ = AudioFormat::standard(source->sampleSpec.rate, source->sampleSpec.channels);
        hasInput_ = true;
    }

    // The watch's: the server went away, or ended our stream.
    bool isBroken() {
        MutexLock lock(lock_);
        if (!tap_) return false;
        if (!connection_ || !connection_->isUsable()) return true;
        if (!stream_) return running_;
        LoopLock loop(connection_->loop());
        return !stream_->isHealthy();
    }

    // The watch's: the stream again on a new connection, on the default source as it is now,
    // into the same tap, flowing if it flowed (a paused recording's stays corked).
    bool reconnect() {
        MutexLock lock(lock_);
        if (!tap_) return false;
        closeStream();
        connection_.reset();
        try {
            prepareConnection();
            if (!connection_ || !hasInput_) return false;
            LoopLock loop(connection_->loop());
            openStream();
            if (running_ && !stream_->setCorked(false)) throw connection_->error("Could not start the microphone");
            return true;
        } catch (const PlatformError&) {
            closeStream();
            connection_.reset();
            return false;
        }
    }

    // The loop lock is held once. Opens the stream corked; start() lets it flow.
    void openStream() QUILLO_REQUIRES(lock_) {
        if (!hasInput_ || format_.sampleRate <= 0 || format_.channelCount == 0 || tapFrames_ == 0) {
            throw PulseError("Could not open the microphone", PA_ERR_NOENTITY);
        }
        block_ = PcmBuffer::make(format_, tapFrames_);
        if (!block_) throw PulseError("Could not open the microphone", PA_ERR_INTERNAL);
        filled_ = 0;

        pulse::RecordStreamSettings settings;
        settings.name = "Quillo Microphone";
        // No device name and no PA_STREAM_DONT_MOVE: the stream stays on the default
        // source and the server moves it when that device goes away.
        settings.sampleSpec = pa_sample_spec{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(format_.sampleRate),
                                             static_cast<uint8_t>(format_.channelCount)};
        settings.fragmentFrames = tapFrames_;
        settings.flags = PA_STREAM_START_CORKED;
        stream_ = std::make_unique<RecordStream>(*connection_, settings,
                                                 [this](const void* data, size_t bytes, RecordingClock::time_point capturedAt) {
                                                     takeFragment(data, bytes, capturedAt);
                                                 });
        try {
            stream_->waitUntilReady();
        } catch (...) {
            stream_.reset();
            throw;
        }
    }

    // After it returns no fragment is being taken or will be.
    void closeStream() QUILLO_REQUIRES(lock_) {
        if (!stream_) return;
        LoopLock loop(connection_->loop());
        stream_.reset();
    }

    // Loop thread (or a caller holding the loop lock): deinterleaves into the preallocated
    // block and hands each full block to the tap. A fragment may complete several blocks or
    // none; one that does not follow on from the block being filled (frames were lost in
    // between) ends that block first.
    void takeFragment(const void* data, size_t bytes, RecordingClock::time_point capturedAt) {
        const uint32_t channels = block_->format().channelCount;
        const auto* samples = static_cast<const float*>(data);
        const size_t frames = bytes / (sizeof(float) * channels);
        const double rate = block_->format().sampleRate;
        if (filled_ > 0) {
            const auto expected = blockCapturedAt_ + durationOfFrames(filled_, rate);
            if (capturedAt - expected > kBreak || expected - capturedAt > kBreak) deliverPartialBlock();
        }
        size_t done = 0;
        while (done < frames) {
            if (filled_ == 0) blockCapturedAt_ = capturedAt + durationOfFrames(double(done), rate);
            const size_t take = std::min<size_t>(tapFrames_ - filled_, frames - done);
            for (uint32_t channel = 0; channel < channels; ++channel) {
                float* plane = block_->floatChannel(channel) + filled_;
                const float* source = samples + done * channels + channel;
                for (size_t frame = 0; frame < take; ++frame) plane[frame] = source[frame * channels];
            }
            filled_ += static_cast<uint32_t>(take);
            done += take;
            if (filled_ == tapFrames_) deliverPartialBlock();
        }
    }

    // Hands over what the block holds, full or not.
    void deliverPartialBlock() {
        if (filled_ == 0 || !tap_) return;
        block_->setFrameLength(filled_);
        tap_(*block_, blockCapturedAt_);
        filled_ = 0;
    }

    // Port calls and the watch's reconnecting; never the loop thread.
    Mutex lock_;
    std::unique_ptr<PulseConnection> connection_ QUILLO_GUARDED_BY(lock_);
    AudioFormat format_ QUILLO_GUARDED_BY(lock_);
    bool hasInput_ QUILLO_GUARDED_BY(lock_) = false;
    uint32_t tapFrames_ = 0;
    // Read by the loop thread while the stream exists; changed only while it does not.
    TapBlock tap_;
    std::unique_ptr<PcmBuffer> block_;
    uint32_t filled_ = 0;  // loop thread only
    RecordingClock::time_point blockCapturedAt_;  // of block_'s first frame; loop thread only
    std::unique_ptr<RecordStream> stream_ QUILLO_GUARDED_BY(lock_);
    std::atomic<bool> running_{false};
    ServerWatch watch_;  // last: stopped before the rest goes
};

}  // namespace

std::unique_ptr<AudioInput> makePulseAudioInput() { return std::make_unique<PulseAudioInput>(); }

}  // namespace quillo
