// System audio on PipeWire: the output of every application, on whichever device it plays,
// except the excluded processes, in the process-tap shape the engine drives.
//
//   tap               the set of application streams to record: every node of media class
//                     "Stream/Output/Audio" but those of the excluded processes and the
//                     output sides of the server's own filters (loopbacks, echo cancellers,
//                     which replay streams that are recorded already)
//   aggregate device  a private capture node of ours (a null sink of media class
//                     "Stream/Input/Audio": no application is routed to it and no user can
//                     pick it as an output) that every port of those streams is linked to, so
//                     that the server mixes them and converts their rates
//   IO proc           a stream that records that node, stereo float at 48 kHz, and hands each
//                     buffer to the callback; it wants a driver, so it delivers silence on time
//                     while nothing plays
//
// Streams are never moved or re-routed: ours are extra links beside the ones to the device
// the user hears. New streams and ports are linked as they appear; a stream that moves to
// another device keeps its ports and so its links. Everything is created on this tap's own
// connection and lives no longer than it: the server removes it when the connection ends,
// also when the process is killed.
#include <pipewire/pipewire.h>
#include <spa/node/io.h>
#include <spa/param/audio/format-utils.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/capture_backends.h"
#include "base/product.h"
#include "platform/linux/pipewire/connection.h"
#include "platform/linux/pipewire/cycle_run.h"
#include "platform/linux/pipewire/stream_volume.h"
#include "platform/linux/pipewire/tap_graph.h"
#include "platform/linux/server_watch.h"

namespace quillo {
namespace {

using pipewire::LoopLock;
using pipewire::PipeWireConnection;
using pipewire::PipeWireError;
using pipewire::TapGraph;

constexpr uint32_t kChannels = 2;
constexpr uint32_t kRate = 48000;
// The graph runs in steps of a few milliseconds (as small as its most demanding client asks
// for); the callback gets them gathered into blocks of about this length, like the sink
// monitor's fragments: fewer blocks for the track writer, and still far inside the
// watchdog's two seconds.
constexpr uint32_t kBlockFrames = kRate * 40 / 1000;
// Cycles whose moments are further apart than their lengths say: the graph skipped some.
// (The graph's clock jitters by far less.)
constexpr std::chrono::milliseconds kBreak{2};

// Statuses are negative errno values, so that a message quoting one names the cause.
constexpr OSStatus statusOf(int errnoValue) { return -errnoValue; }
constexpr OSStatus kNoError = 0;
constexpr OSStatus kBadObject = statusOf(ENOENT);
constexpr OSStatus kAlreadyExists = statusOf(EEXIST);

// Records the capture node as interleaved stereo float at 48 kHz. Buffers are handed to the
// callback on the server connection's real-time data thread the moment they are filled (a
// detour through the loop thread lost buffers whenever that thread was late); destroying the
// stream takes it off that thread, so once it is destroyed no callback runs.
class CaptureStream {
public:
    CaptureStream(PipeWireConnection& connection, pw_data_loop* dataLoop, uint32_t nodeId, uint32_t nodeSerial,
                  const pipewire::OutputLatencies& outputLatencies, SystemAudioTap::IOCallback callback)
        : connection_(connection), dataLoop_(dataLoop), captureNodeId_(nodeId), outputLatencies_(outputLatencies),
          callback_(std::move(callback)) {
        pw_properties* properties = pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_NAME, "Quillo System Audio",
            PW_KEY_NODE_NAME, "quillo-system-audio", PW_KEY_APP_NAME, product::kName, PW_KEY_APP_ID, product::kApplicationId,
            PW_KEY_STREAM_CAPTURE_SINK, "true", PW_KEY_NODE_WANT_DRIVER, "true", PW_KEY_NODE_DONT_RECONNECT, "true",
            // Only ever our node: a mixer that moved it, or a session manager that fell back
            // to the default input, would put the microphone into the system track.
            "node.dont-move", "true", "node.dont-fallback", "true", nullptr);
        pw_properties_setf(properties, PW_KEY_TARGET_OBJECT, "%u", nodeSerial);
        pipewire::addNothingRestored(properties);
        stream_ = pw_stream_new(connection_.core(), "Quillo System Audio", properties);
        if (!stream_) throw PipeWireError("Could not open the system audio stream", errno ? errno : EIO);
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = onStateChanged;
            e.param_changed = onParamChanged;
            e.io_changed = onIoChanged;
            e.process = onProcess;
            return e;
        }();
        pw_stream_add_listener(stream_, &listener_, &events, this);

        uint8_t buffer[512];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        spa_audio_info_raw format{};
        format.format = SPA_AUDIO_FORMAT_F32;
        format.rate = kRate;
        format.channels = kChannels;
        format.position[0] = SPA_AUDIO_CHANNEL_FL;
        format.position[1] = SPA_AUDIO_CHANNEL_FR;
        const spa_pod* parameters[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &format)};
        const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                        PW_STREAM_FLAG_DONT_RECONNECT | PW_STREAM_FLAG_RT_PROCESS);
        const int connected = pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY, flags, parameters, 1);
        if (connected < 0) {
            release();
            throw PipeWireError("Could not open the system audio stream", -connected);
        }
    }

    ~CaptureStream() { release(); }
    CaptureStream(const CaptureStream&) = delete;
    CaptureStream& operator=(const CaptureStream&) = delete;

    // The server threw the stream out (or it never got linked). Loop lock held.
    bool isBroken() const { return state_ == PW_STREAM_STATE_ERROR || state_ == PW_STREAM_STATE_UNCONNECTED; }

    // Waits (bounded) until the stream runs: linked to the node and streaming, or through a
    // first cycle already. Paused is not enough: a stream is paused before anything links it,
    // and one the session manager never links would start and never deliver. Throws
    // PipeWireError.
    void waitUntilStreaming() {
        const bool settled = connection_.waitUntil([this] {
            return state_ == PW_STREAM_STATE_STREAMING || state_ == PW_STREAM_STATE_ERROR ||
                   cycled_.load(std::memory_order_relaxed);
        });
        if (!settled) throw connection_.error("Could not open the system audio stream");
        if (state_ == PW_STREAM_STATE_ERROR) throw PipeWireError("Could not open the system audio stream", EIO);
    }

    // Loop lock held. Stops the stream and hands over what it holds, the block being
    // gathered too: the sound of the last moments before a stop is kept.
    void handOverHeld() {
        pw_stream_set_active(stream_, false);
        pw_data_loop_invoke(dataLoop_, [](spa_loop*, bool, uint32_t, const void*, size_t, void* data) {
            auto* self = static_cast<CaptureStream*>(data);
            self->run_.flush([self](const float* const* held, uint32_t count, RecordingClock::time_point heardAt) {
                self->gather(held[0], count, heardAt);
            });
            if (self->gathered_ > 0) self->handOver();
            return 0;
        }, 0, nullptr, 0, true, this);
    }

private:
    void release() {
        if (!stream_) return;
        spa_hook_remove(&listener_);
        pw_stream_destroy(stream_);
        stream_ = nullptr;
    }

    static void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
        auto* self = static_cast<CaptureStream*>(data);
        self->state_ = state;
        PipeWireConnection::wake(self->connection_.loop());
    }

    // Real-time thread: no allocation, no lock of ours, no wait. A buffer goes out when the
    // next cycle shows which cycle it was of (see CycleRun).
    static void onProcess(void* data) {
        auto* self = static_cast<CaptureStream*>(data);
        self->cycled_.store(true, std::memory_order_relaxed);
        self->noteCycle();
        while (pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_)) {
            const spa_data& samples = buffer->buffer->datas[0];
            if (samples.data && samples.chunk) {
                const uint32_t offset = std::min(samples.chunk->offset, samples.maxsize);
                const uint32_t frames = std::min(samples.chunk->size, samples.maxsize - offset) / (sizeof(float) * kChannels);
                const float* planes[] = {reinterpret_cast<const float*>(static_cast<const uint8_t*>(samples.data) + offset)};
                if (frames > 0) {
                    self->run_.add(planes, frames, self->cycleHeardAt(frames),
                                   [self](const float* const* held, uint32_t count, RecordingClock::time_point heardAt) {
                                       self->gather(held[0], count, heardAt);
                                   });
                }
            }
            pw_stream_queue_buffer(self->stream_, buffer);
        }
    }

    static void onParamChanged(void* data, uint32_t id, const spa_pod* parameter) {
        if (id == SPA_PARAM_Props) pipewire::keepUnmutedAtFullVolume(static_cast<CaptureStream*>(data)->stream_, parameter);
    }

    // The graph's position, shared with the driver: where the cycle's times are.
    static void onIoChanged(void* data, uint32_t id, void* area, uint32_t size) {
        auto* self = static_cast<CaptureStream*>(data);
        if (id != SPA_IO_Position) return;
        self->position_.store(area && size >= sizeof(spa_io_position) ? static_cast<spa_io_position*>(area) : nullptr,
                              std::memory_order_release);
    }

    // Real-time thread: keeps the starts of the last cycles this stream saw.
    void noteCycle() {
        pw_time time{};
        if (pw_stream_get_time_n(stream_, &time, sizeof time) < 0 || time.now <= 0) return;
        if (time.now == cycles_[0]) return;
        std::copy_backward(cycles_.begin(), cycles_.end() - 1, cycles_.end());
        cycles_[0] = time.now;
    }

    // When this buffer's first frame is heard. The buffer comes from our capture node's
    // monitor, which (as measured against a stream that plays into the graph, on this server)
    // hands a cycle's sound on two cycles later while the node follows a driver, as it does
    // (it has the lowest priority of all drivers), and one cycle later when it drives: so it
    // was played at the start (on the monotonic clock, which is the recording clock) of the
    // cycle that many cycles back, less the delay our stream reports. When those cycles were
    // not all seen (the stream missed one), as many buffers of this length before this cycle;
    // the frames just taken when the stream tells nothing. It is heard the latency of the
    // output that drives the graph later (see outputLatency).
    RecordingClock::time_point cycleHeardAt(size_t bufferFrames) const {
        const RecordingClock::time_point now = RecordingClock::now();
        const spa_io_position* position = position_.load(std::memory_order_acquire);
        const auto heardAfter = outputLatency(position);
        pw_time time{};
        if (pw_stream_get_time_n(stream_, &time, sizeof time) < 0 || time.now <= 0 || time.rate.denom == 0) {
            return now - durationOfFrames(double(bufferFrames), kRate) + heardAfter;
        }
        const auto cycle = RecordingClock::fromNanoseconds(time.now);
        const auto delay = std::chrono::nanoseconds(time.delay * int64_t(time.rate.num) * 1'000'000'000 / int64_t(time.rate.denom));
        if (cycle > now || delay < std::chrono::nanoseconds::zero() || delay > std::chrono::seconds(2)) {
            return now - durationOfFrames(double(bufferFrames), kRate) + heardAfter;
        }
        const size_t lag = position && position->clock.id == captureNodeId_ ? 1 : 2;
        const auto bufferLength = durationOfFrames(double(bufferFrames), kRate);
        if (cycles_[0] == time.now && cycles_[lag] > 0) {
            const auto played = RecordingClock::fromNanoseconds(cycles_[lag]);
            // Cycles back to back: they span no more than that many cycles of up to twice
            // this buffer's length (the graph's cycle may change length in between).
            if (cycle - played <= 2 * int64_t(lag) * bufferLength) return played - delay + heardAfter;
        }
        return cycle - int64_t(lag) * bufferLength - delay + heardAfter;
    }

    // How long after a cycle begins its first frame is heard: the latency the output that
    // drives the graph reports for its playback. With several outputs in use, the tap links
    // the streams of all of them into one graph, which one of them drives (the others follow
    // its clock); the driver's latency is taken, since the cycles are timed by its clock, and
    // what plays on another output is placed off by the difference of their latencies.
    // Nothing while our own node drives (nothing plays) or the driver reports no latency.
    std::chrono::nanoseconds outputLatency(const spa_io_position* position) const {
        if (!position || position->clock.id == captureNodeId_ || position->clock.rate.num != 1) return {};
        const auto latency = outputLatencies_.of(position->clock.id, position->clock.duration, position->clock.rate.denom);
        return latency > std::chrono::seconds(2) ? std::chrono::nanoseconds::zero() : latency;
    }

    // Adds the frames to the block being gathered and hands every full block over, with the
    // moment of its first frame. Frames that do not follow on from the block (the graph
    // skipped cycles) end the block being gathered first, so every block is one unbroken
    // stretch of sound.
    void gather(const float* frames, size_t count, RecordingClock::time_point capturedAt) {
        if (gathered_ > 0) {
            const auto expected = blockCapturedAt_ + durationOfFrames(double(gathered_), kRate);
            if (capturedAt - expected > kBreak || expected - capturedAt > kBreak) handOver();
        }
        size_t taken = 0;
        while (count > 0) {
            if (gathered_ == 0) blockCapturedAt_ = capturedAt + durationOfFrames(double(taken), kRate);
            const size_t take = std::min<size_t>(count, kBlockFrames - gathered_);
            std::copy_n(frames, take * kChannels, block_.begin() + std::ptrdiff_t(gathered_ * kChannels));
            gathered_ += take;
            frames += take * kChannels;
            count -= take;
            taken += take;
            if (gathered_ == kBlockFrames) handOver();
        }
    }

    void handOver() {
        delivery_[0] = TapInputBuffer{block_.data(), uint32_t(gathered_ * kChannels * sizeof(float)), kChannels, kRate,
                                      blockCapturedAt_};
        if (callback_) callback_(delivery_);
        gathered_ = 0;
    }

    PipeWireConnection& connection_;
    pw_data_loop* dataLoop_;
    const uint32_t captureNodeId_;
    const pipewire::OutputLatencies& outputLatencies_;  // the graph's, which outlives the stream
    SystemAudioTap::IOCallback callback_;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
    pw_stream_state state_ = PW_STREAM_STATE_UNCONNECTED;
    std::atomic<bool> cycled_{false};  // the data thread has run a cycle of the stream
    std::atomic<spa_io_position*> position_{nullptr};
    // Real-time thread only, allocated up front.
    std::array<int64_t, 3> cycles_{};  // starts of the last cycles seen, newest first
    pipewire::CycleRun run_{1, kChannels, 16384, kRate};
    std::vector<float> block_ = std::vector<float>(kBlockFrames * kChannels);
    size_t gathered_ = 0;
    RecordingClock::time_point blockCapturedAt_;  // of block_'s first frame
    std::vector<TapInputBuffer> delivery_ = std::vector<TapInputBuffer>(1);
};

class PipeWireSystemAudioTap final : public SystemAudioTap {
public:
    // Without a context the tap makes its own when it connects.
    explicit PipeWireSystemAudioTap(std::shared_ptr<pipewire::PipeWireContext> context)
        : context_(std::move(context)),
          watch_([this] { return isBroken(); }, [this] { return reconnect(); }, [this] { reconnecting_.cancel(); }) {}
    ~PipeWireSystemAudioTap() override {
        watch_.stop();
        std::lock_guard lock(lock_);
        disconnect();
    }

    // Any running process can be left out, also one that has not opened a stream yet: its
    // streams are left out from the moment they appear. The object is the pid itself.
    std::optional<AudioObjectID> processObject(pid_t pid) override {
        if (pid <= 0 || !isRunning(pid)) return std::nullopt;
        return AudioObjectID(pid);
    }

    OSStatus createProcessTap(const TapDescription& description, AudioObjectID& tapID) override {
        std::lock_guard lock(lock_);
        if (tapID_ != 0) return kAlreadyExists;
        std::vector<pid_t> excluded;
        for (const AudioObjectID object : description.excludedProcesses) {
            if (object == 0 || object > AudioObjectID(INT32_MAX)) return kBadObject;
            excluded.push_back(pid_t(object));
        }
        excluded_ = std::move(excluded);
        tapID_ = tapID = nextObjectID_++;
        return kNoError;
    }

    OSStatus destroyProcessTap(AudioObjectID tapID) override {
        std::lock_guard lock(lock_);
        if (tapID == 0 || tapID != tapID_) return kBadObject;
        tapID_ = 0;
        excluded_.clear();
        return kNoError;
    }

    OSStatus createAggregateDevice(const AggregateDeviceDescription&, AudioObjectID& deviceID) override {
        std::lock_guard lock(lock_);
        if (deviceID_ != 0) return kAlreadyExists;
        if (tapID_ == 0) return kBadObject;
        try {
            connect();
        } catch (const PipeWireError& error) {
            disconnect();
            return statusOf(error.code());
        }
        deviceID_ = deviceID = nextObjectID_++;
        return kNoError;
    }

    OSStatus destroyAggregateDevice(AudioObjectID deviceID) override {
        watch_.stop();
        std::lock_guard lock(lock_);
        if (deviceID == 0 || deviceID != deviceID_) return kBadObject;
        disconnect();
        deviceID_ = 0;
        return kNoError;
    }

    OSStatus createIOProc(AudioObjectID deviceID, IOCallback callback, IOProcHandle& handle) override {
        std::lock_guard lock(lock_);
        if (deviceID == 0 || deviceID != deviceID_) return kBadObject;
        if (handle_ != 0) return kAlreadyExists;
        callback_ = std::move(callback);
        handle_ = handle = nextHandle_++;
        return kNoError;
    }

    OSStatus destroyIOProc(AudioObjectID deviceID, IOProcHandle handle) override {
        watch_.stop();
        std::lock_guard lock(lock_);
        if (!isOurs(deviceID, handle)) return kBadObject;
        stopStream();
        callback_ = nullptr;
        handle_ = 0;
        return kNoError;
    }

    OSStatus startDevice(AudioObjectID deviceID, IOProcHandle handle) override {
        {
            std::lock_guard lock(lock_);
            if (!isOurs(deviceID, handle) || !connection_) return kBadObject;
            if (!stream_) {
                try {
                    startStream();
                } catch (const PipeWireError& error) {
                    stopStream();
                    return statusOf(error.code());
                }
            }
        }
        // From here on a server that goes away and comes back gets the same capture back.
        watch_.stop();
        reconnecting_.reset();
        watch_.start();
        return kNoError;
    }

    OSStatus stopDevice(AudioObjectID deviceID, IOProcHandle handle) override {
        watch_.stop();
        std::lock_guard lock(lock_);
        if (!isOurs(deviceID, handle)) return kBadObject;
        if (connection_ && stream_) {
            LoopLock loop(connection_->loop());
            stream_->handOverHeld();
        }
        stopStream();
        return kNoError;
    }

private:
    static bool isRunning(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

    // Needs lock_.
    bool isOurs(AudioObjectID deviceID, IOProcHandle handle) const {
        return deviceID != 0 && deviceID == deviceID_ && handle != 0 && handle == handle_;
    }

    // Needs lock_. Connects and makes the graph around the capture node; its waits give up
    // when `cancellation` (if any) is cancelled. Throws PipeWireError.
    void connect(pipewire::WaitCancellation* cancellation = nullptr) {
        if (!context_) context_ = pipewire::PipeWireContext::make();
        connection_ = std::make_unique<PipeWireConnection>(context_, cancellation);
        LoopLock loop(connection_->loop());
        graph_ = std::make_unique<TapGraph>(*connection_, excluded_);
        graph_->create();
    }

    // Needs lock_ and a connection. Throws PipeWireError.
    void startStream() {
        LoopLock loop(connection_->loop());
        if (!connection_->isUsable() || graph_->isBroken()) {
            throw PipeWireError("Could not open the system audio stream", connection_->isUsable() ? ENODEV : connection_->errorCode());
        }
        stream_ = std::make_unique<CaptureStream>(*connection_, pw_context_get_data_loop(context_->context()),
                                                  graph_->captureNodeId(), graph_->captureNodeSerial(),
                                                  graph_->outputLatencies(), callback_);
        stream_->waitUntilStreaming();
    }

    // Needs lock_. Once it returns, no callback runs.
    void stopStream() {
        if (!connection_ || !stream_) return;
        LoopLock loop(connection_->loop());
        stream_.reset();
    }

    // Needs lock_. Everything goes with the connection, the loop's lock held throughout: what
    // the server still sends our objects then ends with the connection, instead of reaching
    // objects that are gone, where no one would close the descriptors it carries.
    void disconnect() {
        if (!connection_) return;
        LoopLock loop(connection_->loop());
        stream_.reset();
        graph_.reset();
        connection_.reset();
    }

    // The watch's: the server went away (or threw our node or stream out).
    bool isBroken() {
        std::lock_guard lock(lock_);
        if (!connection_) return handle_ != 0;
        LoopLock loop(connection_->loop());
        return !connection_->isUsable() || graph_->isBroken() || !stream_ || stream_->isBroken();
    }

    // The watch's: everything again on a new connection, into the same callback. Its waits
    // (for the server, the session manager's link) are given up when the watch stops, so
    // that a stop of the device is not held up by them.
    bool reconnect() {
        std::lock_guard lock(lock_);
        if (handle_ == 0) return false;
        disconnect();
        try {
            connect(&reconnecting_);
            startStream();
            LoopLock loop(connection_->loop());
            connection_->detachCancellation();
            return true;
        } catch (const PipeWireError&) {
            disconnect();
            return false;
        }
    }

    // Port calls and the watch's reconnecting; never the real-time thread.
    std::mutex lock_;
    AudioObjectID nextObjectID_ = 1;
    IOProcHandle nextHandle_ = 1;
    AudioObjectID tapID_ = 0;
    std::vector<pid_t> excluded_;
    AudioObjectID deviceID_ = 0;
    IOProcHandle handle_ = 0;
    IOCallback callback_;

    std::shared_ptr<pipewire::PipeWireContext> context_;
    std::unique_ptr<PipeWireConnection> connection_;
    // Under the loop lock too.
    std::unique_ptr<TapGraph> graph_;
    std::unique_ptr<CaptureStream> stream_;
    pipewire::WaitCancellation reconnecting_;
    ServerWatch watch_;  // last: stopped before the rest goes
};

}  // namespace

std::unique_ptr<SystemAudioTap> makePipeWireSystemAudioTap(std::shared_ptr<pipewire::PipeWireContext> context) {
    return std::make_unique<PipeWireSystemAudioTap>(std::move(context));
}

}  // namespace quillo
