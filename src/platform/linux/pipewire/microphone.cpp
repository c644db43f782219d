// The microphone on a PipeWire server: a capture stream on the default source, which the
// session manager links and moves along when the user picks another default input, in the
// format the source gives (32-bit float, its channels, the graph's rate), re-cut into blocks
// of the tap's size. Each block carries the moment its first frame was spoken, from the
// graph's own clock (the cycle's start, less the latency the source reports), so that it is
// placed on the same clock as the system audio the tap records from the same graph.
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/props.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/linux/capture_backends.h"
#include "base/product.h"
#include "platform/linux/pipewire/connection.h"
#include "platform/linux/pipewire/cycle_run.h"
#include "platform/linux/pipewire/stream_volume.h"
#include "platform/linux/server_watch.h"

namespace quillo {
namespace {

using pipewire::LoopLock;
using pipewire::PipeWireConnection;
using pipewire::PipeWireContext;
using pipewire::PipeWireError;

// Cycles whose moments are further apart than their lengths say: the graph skipped some.
constexpr std::chrono::milliseconds kBreak{2};

// The stream and the block it gathers. Its process callback runs on the context's real-time
// data thread: no allocation, no lock of ours, no wait. Destroying the stream (with the loop
// lock) takes it off that thread, so once it is gone no callback runs.
class MicrophoneStream {
public:
    // Blocks of `frames` frames go to `tap` (when there is one) from the first cycle on. An
    // inactive stream is linked and learns its format, but takes nothing in.
    MicrophoneStream(PipeWireConnection& connection, pw_data_loop* dataLoop, uint32_t frames, AudioInput::TapBlock tap,
                     bool active)
        : connection_(connection), dataLoop_(dataLoop), tapFrames_(frames), tap_(std::move(tap)) {
        pw_properties* properties = pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Communication",
            PW_KEY_MEDIA_NAME, "Quillo Microphone", PW_KEY_NODE_NAME, "quillo-microphone", PW_KEY_APP_NAME, product::kName,
            PW_KEY_APP_ID, product::kApplicationId, nullptr);
        // Always the default input, as the engine sets it: no target and no volume the
        // session manager kept from an earlier recording, and no mixer moves it elsewhere.
        // (It still follows the default: that is no move. It has no target to fall back
        // from, so node.dont-fallback is left to the tap's stream.)
        pipewire::addNothingRestored(properties);
        pw_properties_set(properties, "node.dont-move", "true");
        stream_ = pw_stream_new(connection_.core(), "Quillo Microphone", properties);
        if (!stream_) throw PipeWireError("Could not open the microphone", errno ? errno : EIO);
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = onStateChanged;
            e.param_changed = onParamChanged;
            e.process = onProcess;
            return e;
        }();
        pw_stream_add_listener(stream_, &listener_, &events, this);

        // Float, planar like the engine's blocks; rate and channels are the source's.
        uint8_t buffer[512];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        spa_audio_info_raw format{};
        format.format = SPA_AUDIO_FORMAT_F32P;
        const spa_pod* parameters[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &format)};
        // No target: the session manager links the default source and follows it. (An active
        // one runs from here on, so that the link and the format are there before the tap is;
        // until then its buffers go back unread.)
        const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                        PW_STREAM_FLAG_RT_PROCESS |
                                                        (active ? 0 : PW_STREAM_FLAG_INACTIVE));
        const int connected = pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY, flags, parameters, 1);
        if (connected < 0) {
            release();
            throw PipeWireError("Could not open the microphone", -connected);
        }
    }
    ~MicrophoneStream() { release(); }
    MicrophoneStream(const MicrophoneStream&) = delete;
    MicrophoneStream& operator=(const MicrophoneStream&) = delete;

    // Loop lock held, off the loop thread: waits (bounded) until the stream is linked to a
    // source and its format is known; nullopt when there is none.
    std::optional<AudioFormat> waitForFormat() {
        connection_.waitUntil([this] { return gathering_ != nullptr || state_ == PW_STREAM_STATE_ERROR; });
        if (!gathering_) return std::nullopt;
        return gathering_->block->format();
    }

    // Loop lock held. Blocks of `frames` frames go to `tap` from the next cycle on: the data
    // thread takes the tap up with a block of its own, never while it calls the one before.
    void setTap(uint32_t frames, AudioInput::TapBlock tap) {
        tapFrames_ = frames;
        tap_ = std::move(tap);
        if (format_) makeBlock(*format_, true);
    }

    // Loop lock held, off the loop thread. Returns once the server has taken the change up
    // (or a bounded wait for it ran out): the server answers each change with descriptors for
    // the graph's nodes, and changes sent faster than it takes them up (a pause and a resume
    // as fast as the parent sends them) left some of those descriptors open in this process.
    bool setActive(bool active) {
        if (pw_stream_set_active(stream_, active) < 0) return false;
        if (!active) {
            // What was captured before the pause goes out now, as a last, shorter block: on
            // the data thread, between two cycles.
            pw_data_loop_invoke(dataLoop_, [](spa_loop*, bool, uint32_t, const void*, size_t, void* self) {
                static_cast<MicrophoneStream*>(self)->handOver();
                return 0;
            }, 0, nullptr, 0, true, this);
        }
        // A server that does not answer leaves the connection broken, which the watch mends.
        connection_.roundTrip();
        return true;
    }

    bool isBroken() const { return state_ == PW_STREAM_STATE_ERROR || !connection_.isUsable(); }

private:
    void release() {
        if (!stream_) return;
        spa_hook_remove(&listener_);
        pw_stream_destroy(stream_);
        stream_ = nullptr;
    }

    static void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
        auto* self = static_cast<MicrophoneStream*>(data);
        self->state_ = state;
        PipeWireConnection::wake(self->connection_.loop());
    }

    // Loop thread. A new format (the default input changed to a device with other channels)
    // gets a block of its own, which the data thread takes up at its next cycle.
    static void onParamChanged(void* data, uint32_t id, const spa_pod* parameter) {
        auto* self = static_cast<MicrophoneStream*>(data);
        if (id == SPA_PARAM_Props) pipewire::keepUnmutedAtFullVolume(self->stream_, parameter);
        if (id != SPA_PARAM_Format || !parameter) return;
        spa_audio_info_raw info{};
        if (spa_format_audio_raw_parse(parameter, &info) < 0 || info.rate == 0 || info.channels == 0) return;
        self->format_ = AudioFormat::standard(info.rate, info.channels);
        self->makeBlock(*self->format_, false);
        PipeWireConnection::wake(self->connection_.loop());
    }

    // What the data thread fills for one format and hands to one tap: the block, the buffers
    // held until the next cycle shows which cycle they were of (see CycleRun), and the tap,
    // which never changes once the gathering is published.
    struct Gathering {
        Gathering(const AudioFormat& format, uint32_t frames, AudioInput::TapBlock tap)
            : block(PcmBuffer::make(format, frames)),
              run(format.channelCount, 1, kHeldFrames, format.sampleRate),
              tap(std::move(tap)) {}
        std::unique_ptr<PcmBuffer> block;
        pipewire::CycleRun run;
        const AudioInput::TapBlock tap;
    };
    static constexpr uint32_t kHeldFrames = 16384;  // the largest graph cycle, twice

    // Loop thread (or loop lock held). A new tap always gets a gathering of its own.
    void makeBlock(const AudioFormat& format, bool newTap) {
        const uint32_t frames = tapFrames_ ? tapFrames_ : 2048;
        if (!newTap && gathering_ && gathering_->block->format() == format && gathering_->block->frameCapacity() == frames) {
            return;
        }
        if (format.channelCount > pipewire::CycleRun::kMostPlanes) return;
        auto made = std::make_unique<Gathering>(format, frames, tap_);
        if (!made->block) return;
        // The one the data thread may still fill stays alive until the stream goes.
        if (gathering_) retired_.push_back(std::move(gathering_));
        gathering_ = std::move(made);
        next_.store(gathering_.get(), std::memory_order_release);
    }

    static void onProcess(void* data) {
        auto* self = static_cast<MicrophoneStream*>(data);
        self->takeNewBlock();
        if (!self->filling_) {
            while (pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_)) pw_stream_queue_buffer(self->stream_, buffer);
            return;
        }
        pw_time time{};
        const bool timed = pw_stream_get_time_n(self->stream_, &time, sizeof time) >= 0 && time.now > 0 && time.rate.denom > 0;
        while (pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_)) {
            const float* planes[pipewire::CycleRun::kMostPlanes];
            if (const uint32_t frames = self->framesIn(*buffer->buffer, planes)) {
                self->filling_->run.add(planes, frames, self->spokenAt(timed ? &time : nullptr, frames),
                                        [self](const float* const* held, uint32_t count, RecordingClock::time_point at) {
                                            self->take(held, count, at);
                                        });
            }
            pw_stream_queue_buffer(self->stream_, buffer);
        }
    }

    // Data thread: the frames a buffer holds in every plane the block has, and where; 0
    // when it is not of the block's shape.
    uint32_t framesIn(const spa_buffer& buffer, const float** planes) const {
        const uint32_t channels = filling_->block->format().channelCount;
        if (buffer.n_datas < channels) return 0;
        uint32_t frames = UINT32_MAX;
        for (uint32_t c = 0; c < channels; ++c) {
            const spa_data& plane = buffer.datas[c];
            if (!plane.data || !plane.chunk) return 0;
            const uint32_t offset = std::min(plane.chunk->offset, plane.maxsize);
            frames = std::min(frames, std::min(plane.chunk->size, plane.maxsize - offset) / uint32_t(sizeof(float)));
            planes[c] = reinterpret_cast<const float*>(static_cast<const uint8_t*>(plane.data) + offset);
        }
        return frames;
    }

    // Data thread: a format change hands what was gathered so far over first.
    void takeNewBlock() {
        Gathering* next = next_.load(std::memory_order_acquire);
        if (next == filling_) return;
        handOver();
        filling_ = next;
    }

    // Data thread: when the graph took in the first frame of this cycle's buffer at the
    // microphone: the cycle's start, less the latency the source reports and what the stream
    // holds back.
    RecordingClock::time_point spokenAt(const pw_time* time, uint32_t frames) const {
        const double rate = filling_->block->format().sampleRate;
        const RecordingClock::time_point now = RecordingClock::now();
        if (!time) return now - durationOfFrames(frames, rate);
        const auto cycle = RecordingClock::fromNanoseconds(time->now);
        const auto delay = std::chrono::nanoseconds(time->delay * int64_t(time->rate.num) * 1'000'000'000 / int64_t(time->rate.denom));
        const auto buffered = durationOfFrames(double(time->buffered), rate);
        if (cycle > now || delay < std::chrono::nanoseconds::zero() || delay > std::chrono::seconds(2)) {
            return now - durationOfFrames(frames, rate);
        }
        return cycle - delay - buffered;
    }

    void take(const float* const* planes, uint32_t frames, RecordingClock::time_point capturedAt) {
        if (!filling_->tap || frames == 0) return;
        PcmBuffer& block = *filling_->block;
        const uint32_t channels = block.format().channelCount;
        const double rate = block.format().sampleRate;
        if (gathered_ > 0) {
            const auto expected = blockCapturedAt_ + durationOfFrames(double(gathered_), rate);
            if (capturedAt - expected > kBreak || expected - capturedAt > kBreak) handOverBlock();
        }
        uint32_t done = 0;
        while (done < frames) {
            if (gathered_ == 0) blockCapturedAt_ = capturedAt + durationOfFrames(double(done), rate);
            const uint32_t count = std::min(frames - done, block.frameCapacity() - gathered_);
            for (uint32_t c = 0; c < channels; ++c) std::copy_n(planes[c] + done, count, block.floatChannel(c) + gathered_);
            gathered_ += count;
            done += count;
            if (gathered_ == block.frameCapacity()) handOverBlock();
        }
    }

    // Data thread (or invoked on it): hands over everything taken so far, held or gathered.
    void handOver() {
        if (!filling_) return;
        filling_->run.flush([this](const float* const* held, uint32_t count, RecordingClock::time_point at) {
            take(held, count, at);
        });
        handOverBlock();
    }

    // Data thread: hands over what the block holds, full or not.
    void handOverBlock() {
        if (!filling_ || gathered_ == 0) return;
        if (filling_->tap) {
            filling_->block->setFrameLength(gathered_);
            filling_->tap(*filling_->block, blockCapturedAt_);
        }
        gathered_ = 0;
    }

    PipeWireConnection& connection_;
    pw_data_loop* dataLoop_;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
    pw_stream_state state_ = PW_STREAM_STATE_UNCONNECTED;
    // Loop thread (or loop lock held).
    std::optional<AudioFormat> format_;
    uint32_t tapFrames_ = 0;
    AudioInput::TapBlock tap_;  // for the next gathering; the data thread uses its gathering's
    std::unique_ptr<Gathering> gathering_;
    std::vector<std::unique_ptr<Gathering>> retired_;
    std::atomic<Gathering*> next_{nullptr};  // gathering_, for the data thread to take up
    // Data thread only.
    Gathering* filling_ = nullptr;
    uint32_t gathered_ = 0;
    RecordingClock::time_point blockCapturedAt_;
};

class PipeWireAudioInput final : public AudioInput {
public:
    explicit PipeWireAudioInput(std::shared_ptr<PipeWireContext> context)
        : context_(std::move(context)),
          watch_([this] { return isBroken(); }, [this] { return reconnect(); }, [this] { reconnecting_.cancel(); }) {}
    ~PipeWireAudioInput() override { reset(); }

    // No echo canceller is in the chain; asking for one is an error.
    void setVoiceProcessing(bool enabled) override {
        if (enabled) throw PlatformError("voice processing is not available");
    }

    void prepare() override {
        std::lock_guard lock(lock_);
        format_ = AudioFormat{};
        if (!usable()) closeStream();
        try {
            openStream();
        } catch (const PlatformError&) {
            // No sound server means no microphone, which is what the capture reports.
        }
    }

    AudioFormat inputFormat() override {
        std::lock_guard lock(lock_);
        return format_;
    }
    uint32_t inputCount() override {
        std::lock_guard lock(lock_);
        return format_.channelCount > 0 ? 1 : 0;
    }

    void installTap(uint32_t frames, TapBlock tap) override {
        watch_.stop();
        {
            std::lock_guard lock(lock_);
            ++generation_;
            tapFrames_ = frames;
            tap_ = std::move(tap);
            watching_ = true;
            if (stream_) {
                LoopLock loop(connection_->loop());
                stream_->setTap(tapFrames_, tap_);
                if (!running_) stream_->setActive(false);
            }
        }
        // From here on a server that goes away and comes back gets the microphone back, on
        // whatever is then the default input.
        reconnecting_.reset();
        watch_.start();
    }

    void removeTap() override {
        watch_.stop();
        std::lock_guard lock(lock_);
        ++generation_;
        watching_ = false;
        closeStream();
        tap_ = nullptr;
    }

    void start() override {
        std::lock_guard lock(lock_);
        if (!stream_ || !usable()) {
            if (watching_) {
                // The watch is making the stream again and starts it once it is there: a
                // resume is not held up for as long as the server takes to link it.
                running_ = true;
                return;
            }
            closeStream();
            format_ = AudioFormat{};
            try {
                openStream();
            } catch (const PlatformError&) {
            }
            if (!stream_ || format_.channelCount == 0) throw PipeWireError("Could not start the microphone", ENODEV);
        }
        LoopLock loop(connection_->loop());
        if (!stream_->setActive(true)) throw PipeWireError("Could not start the microphone", EIO);
        running_ = true;
    }

    void pause() override {
        std::lock_guard lock(lock_);
        running_ = false;
        if (!stream_) return;
        LoopLock loop(connection_->loop());
        stream_->setActive(false);
    }

    void stop() override {
        watch_.stop();
        std::lock_guard lock(lock_);
        ++generation_;
        watching_ = false;
        running_ = false;
        closeStream();
    }

    void reset() override {
        stop();
        std::lock_guard lock(lock_);
        format_ = AudioFormat{};
    }

    bool isRunning() override { return running_; }

private:
    // Needs lock_. Connects when there is no connection, opens the stream with the tap (when
    // there is one, given before the stream connects) and learns the format. Throws
    // PlatformError.
    void openStream() {
        if (!connection_) {
            if (!context_) context_ = PipeWireContext::make();
            connection_ = std::make_unique<PipeWireConnection>(context_);
        }
        LoopLock loop(connection_->loop());
        if (!stream_) {
            stream_ = std::make_unique<MicrophoneStream>(*connection_, pw_context_get_data_loop(context_->context()),
                                                         tapFrames_, tap_, true);
        }
        // With no input at all the session manager links nothing, and there is no format.
        if (const std::optional<AudioFormat> format = stream_->waitForFormat()) format_ = *format;
    }

    // Needs lock_.
    bool usable() {
        if (!connection_) return false;
        LoopLock loop(connection_->loop());
        return connection_->isUsable() && !(stream_ && stream_->isBroken());
    }

    // Needs lock_. Once it returns, no block is being taken or will be.
    void closeStream() { closeWithConnection(connection_, stream_); }

    // The stream goes with its connection, the loop's lock held throughout: what the server
    // still sends the stream (a descriptor for each peer it is linked with, after a resume)
    // then ends with the connection, instead of reaching a stream that is gone, where no one
    // would close it.
    static void closeWithConnection(std::unique_ptr<PipeWireConnection>& connection,
                                    std::unique_ptr<MicrophoneStream>& stream) {
        if (!connection) return;
        LoopLock loop(connection->loop());
        stream.reset();
        connection.reset();
    }

    // The watch's: the server went away, or threw our stream out.
    bool isBroken() {
        std::lock_guard lock(lock_);
        return tap_ && !usable();
    }

    // The watch's: the stream again on a new connection, with the same tap, running if the
    // input runs by the time it is there. The waits for the server and the session manager
    // happen without lock_, so that a pause or a start meanwhile is not held up, and the
    // watch's stop gives them up.
    bool reconnect() {
        std::shared_ptr<PipeWireContext> context;
        uint32_t frames;
        TapBlock tap;
        uint64_t generation;
        {
            std::lock_guard lock(lock_);
            if (!tap_) return false;
            closeStream();
            format_ = AudioFormat{};
            try {
                if (!context_) context_ = PipeWireContext::make();
            } catch (const PlatformError&) {
                return false;
            }
            context = context_;
            frames = tapFrames_;
            tap = tap_;
            generation = generation_;
        }

        std::unique_ptr<PipeWireConnection> connection;
        std::unique_ptr<MicrophoneStream> stream;
        std::optional<AudioFormat> format;
        try {
            connection = std::make_unique<PipeWireConnection>(context, &reconnecting_);
            LoopLock loop(connection->loop());
            // Inactive while the input is paused: a microphone in use would show on the desktop.
            stream = std::make_unique<MicrophoneStream>(*connection, pw_context_get_data_loop(context->context()), frames,
                                                        tap, running_);
            format = stream->waitForFormat();
        } catch (const PlatformError&) {
        }

        std::lock_guard lock(lock_);
        if (!format || generation != generation_ || stream_) {
            // Given up, not linked, or no longer wanted: the tap went, or a start opened one.
            closeWithConnection(connection, stream);
            return stream_ != nullptr;
        }
        LoopLock loop(connection->loop());
        connection->detachCancellation();
        // A pause or a start while it was made decides.
        stream->setActive(running_);
        connection_ = std::move(connection);
        stream_ = std::move(stream);
        format_ = *format;
        return true;
    }

    // Port calls and the watch's reconnecting; never the data thread.
    std::mutex lock_;
    std::shared_ptr<PipeWireContext> context_;
    std::unique_ptr<PipeWireConnection> connection_;
    std::unique_ptr<MicrophoneStream> stream_;  // destroyed with the loop lock held, with connection_
    AudioFormat format_;
    uint32_t tapFrames_ = 0;
    TapBlock tap_;
    // Changes whenever the stream wanted changes (a tap installed or removed, a stop): a
    // reconnect made for an earlier one is not installed.
    uint64_t generation_ = 0;
    bool watching_ = false;  // the watch runs: it brings a broken stream back
    std::atomic<bool> running_{false};
    pipewire::WaitCancellation reconnecting_;
    ServerWatch watch_;  // last: stopped before the rest goes
};

}  // namespace

std::unique_ptr<AudioInput> makePipeWireAudioInput(std::shared_ptr<pipewire::PipeWireContext> context) {
    return std::make_unique<PipeWireAudioInput>(std::move(context));
}

}  // namespace quillo
