#include "platform/linux/pipewire/capture.h"

#include <pipewire/pipewire.h>
#include <spa/node/io.h>
#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>

#include "base/product.h"
#include "platform/linux/pipewire/capture_graph.h"
#include "platform/linux/pipewire/cycle_run.h"
#include "platform/linux/pipewire/stream_volume.h"

namespace quillo::pipewire {

namespace {

constexpr uint32_t kRate = uint32_t(Capture::kRate);
constexpr uint32_t kChannels = uint32_t(kCaptureChannels.size());
// The applications' sound is handed on in blocks of about this length, like the sink monitor's
// fragments: fewer blocks for the track writer, and still far inside the watchdog's two seconds.
constexpr uint32_t kApplicationBlockFrames = kRate * 40 / 1000;
// The largest graph cycle, twice.
constexpr uint32_t kHeldFrames = 16384;
// Cycles whose moments are further apart than their lengths say: the graph skipped some.
// (The graph's clock jitters by far less.)
constexpr std::chrono::milliseconds kBreak{2};

// The server's own channel mixer's weights for a stereo output (the centre and every surround
// channel at -3 dB into its side, the LFE at -9 dB into both, nothing normalized), so that a
// 5.1 stream is as loud in the system track as the same stream on stereo speakers; the track
// is the mean of the two sides.
constexpr float kCentre = 0.70710678f;
constexpr float kSurround = 0.70710678f;
constexpr float kLowFrequency = 0.35355339f;

}  // namespace

// Records the capture node, every channel as it is, at 48 kHz. The buffers are split on the
// connection's real-time data thread the moment they come in (a detour through the loop
// thread lost buffers whenever that thread was late): the microphone's channels into blocks of
// its tap's size, the applications' mixed down to one channel into blocks of 40 ms. No
// allocation, no lock of ours, no wait on that thread; the blocks and the callbacks it hands
// them to are made on the loop thread and taken up by the data thread between two cycles.
// Destroying the stream takes it off that thread, so once it is destroyed no callback runs.
class CaptureStream {
public:
    CaptureStream(PipeWireConnection& connection, pw_data_loop* dataLoop, const CaptureGraph& graph)
        : connection_(connection), dataLoop_(dataLoop), graph_(graph), captureNodeId_(graph.captureNodeId()) {
        pw_properties* properties = pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_NAME, "Quillo Capture",
            PW_KEY_NODE_NAME, "quillo-capture-stream", PW_KEY_APP_NAME, product::kName,
            PW_KEY_APP_ID, product::kApplicationId, PW_KEY_STREAM_CAPTURE_SINK, "true", PW_KEY_NODE_WANT_DRIVER, "true",
            PW_KEY_NODE_DONT_RECONNECT, "true",
            // Only ever our node: a mixer that moved it, or a session manager that fell back
            // to the default input, would put the microphone into the system track.
            "node.dont-move", "true", "node.dont-fallback", "true", nullptr);
        pw_properties_setf(properties, PW_KEY_TARGET_OBJECT, "%u", graph.captureNodeSerial());
        addNothingRestored(properties);
        stream_ = pw_stream_new(connection_.core(), "Quillo Capture", properties);
        if (!stream_) throw PipeWireError("Could not open the capture stream", errno ? errno : EIO);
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

        // The node's channels, planar, as they are: the server converts nothing but the rate.
        uint8_t buffer[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        spa_audio_info_raw format{};
        format.format = SPA_AUDIO_FORMAT_F32P;
        format.rate = kRate;
        format.channels = kChannels;
        const spa_audio_channel positions[] = {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR,  SPA_AUDIO_CHANNEL_FC,
                                               SPA_AUDIO_CHANNEL_LFE, SPA_AUDIO_CHANNEL_RL, SPA_AUDIO_CHANNEL_RR,
                                               SPA_AUDIO_CHANNEL_SL, SPA_AUDIO_CHANNEL_SR, SPA_AUDIO_CHANNEL_FLC,
                                               SPA_AUDIO_CHANNEL_FRC};
        static_assert(std::size(positions) == kChannels);
        std::copy(std::begin(positions), std::end(positions), format.position);
        const spa_pod* parameters[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &format)};
        const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                        PW_STREAM_FLAG_DONT_RECONNECT | PW_STREAM_FLAG_RT_PROCESS);
        const int connected = pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY, flags, parameters, 1);
        if (connected < 0) {
            release();
            throw PipeWireError("Could not open the capture stream", -connected);
        }
    }

    ~CaptureStream() { release(); }
    CaptureStream(const CaptureStream&) = delete;
    CaptureStream& operator=(const CaptureStream&) = delete;

    // The server threw the stream out (or it never got linked). Loop lock held.
    bool isBroken() const { return state_ == PW_STREAM_STATE_ERROR || state_ == PW_STREAM_STATE_UNCONNECTED; }

    // Loop lock held, off the loop thread: waits (bounded) until the stream runs, linked to
    // the node and streaming, or through a first cycle already. Paused is not enough: a stream
    // is paused before anything links it, and one the session manager never links would start
    // and never deliver. Throws PipeWireError.
    void waitUntilStreaming() {
        const bool settled = connection_.waitUntil([this] {
            return state_ == PW_STREAM_STATE_STREAMING || state_ == PW_STREAM_STATE_ERROR ||
                   cycled_.load(std::memory_order_relaxed);
        });
        if (!settled) throw connection_.error("Could not open the capture stream");
        if (state_ == PW_STREAM_STATE_ERROR) throw PipeWireError("Could not open the capture stream", EIO);
    }

    // Loop lock held, off the data thread. From the next block on, the microphone's blocks of
    // `frames` frames go to `tap` (while `delivering`) and the applications' to `callback`;
    // what was gathered for the ones before goes to them first. Once it returns, no callback
    // given before runs any more.
    void setSinks(bool delivering, uint32_t frames, AudioInput::TapBlock tap, SystemAudioTap::IOCallback callback) {
        auto sinks = std::make_unique<Sinks>();
        if (delivering && tap && frames > 0) {
            sinks->microphoneBlock = PcmBuffer::make(Capture::microphoneFormat(), frames);
            if (sinks->microphoneBlock) sinks->microphone = std::move(tap);
        }
        sinks->applications = std::move(callback);
        Sinks* next = sinks.get();
        runOnDataThread([this, next] {
            handOverHeld(true, true);
            current_ = next;
        });
        sinks_ = std::move(sinks);  // the one before is no longer in use
    }

    // Loop lock held, off the data thread: hands over what is held and gathered now, of the
    // microphone or the applications (the last moments before a pause or a stop).
    void handOver(bool microphone, bool applications) {
        runOnDataThread([this, microphone, applications] { handOverHeld(microphone, applications); });
    }

private:
    // What the data thread hands the blocks to; never changes once it is in use.
    struct Sinks {
        std::unique_ptr<PcmBuffer> microphoneBlock;
        AudioInput::TapBlock microphone;  // empty: the microphone's channels are not handed on
        SystemAudioTap::IOCallback applications;
    };

    void release() {
        if (!stream_) return;
        spa_hook_remove(&listener_);
        pw_stream_destroy(stream_);
        stream_ = nullptr;
    }

    // Runs `work` on the data thread, between two cycles, and returns once it has run.
    template <typename Work>
    void runOnDataThread(Work work) {
        pw_data_loop_invoke(dataLoop_, [](spa_loop*, bool, uint32_t, const void*, size_t, void* data) {
            (*static_cast<Work*>(data))();
            return 0;
        }, 0, nullptr, 0, true, &work);
    }

    static void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
        auto* self = static_cast<CaptureStream*>(data);
        self->state_ = state;
        PipeWireConnection::wake(self->connection_.loop());
    }

    static void onParamChanged(void* data, uint32_t id, const spa_pod* parameter) {
        if (id == SPA_PARAM_Props) keepUnmutedAtFullVolume(static_cast<CaptureStream*>(data)->stream_, parameter);
    }

    // The graph's position, shared with the driver: where the cycle's times are.
    static void onIoChanged(void* data, uint32_t id, void* area, uint32_t size) {
        auto* self = static_cast<CaptureStream*>(data);
        if (id != SPA_IO_Position) return;
        self->position_.store(area && size >= sizeof(spa_io_position) ? static_cast<spa_io_position*>(area) : nullptr,
                              std::memory_order_release);
    }

    // Real-time thread. A buffer goes out when the next cycle shows which cycle it was of
    // (see CycleRun).
    static void onProcess(void* data) {
        auto* self = static_cast<CaptureStream*>(data);
        self->cycled_.store(true, std::memory_order_relaxed);
        pw_time time{};
        const bool timed = pw_stream_get_time_n(self->stream_, &time, sizeof time) >= 0 && time.now > 0 && time.rate.denom > 0;
        self->noteCycle(timed ? &time : nullptr);
        self->readLatencies();
        while (pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_)) {
            const float* planes[kChannels];
            if (const uint32_t frames = framesIn(*buffer->buffer, planes)) {
                self->run_.add(planes, frames, self->cycleMoment(timed ? &time : nullptr, frames),
                               [self](const float* const* held, uint32_t count, RecordingClock::time_point at) {
                                   self->deliver(held, count, at);
                               });
            }
            pw_stream_queue_buffer(self->stream_, buffer);
        }
    }

    // Real-time thread: the frames a buffer holds in every channel, and where; 0 when it is
    // not of the node's shape.
    static uint32_t framesIn(const spa_buffer& buffer, const float** planes) {
        if (buffer.n_datas < kChannels) return 0;
        uint32_t frames = UINT32_MAX;
        for (uint32_t c = 0; c < kChannels; ++c) {
            const spa_data& plane = buffer.datas[c];
            if (!plane.data || !plane.chunk) return 0;
            const uint32_t offset = std::min(plane.chunk->offset, plane.maxsize);
            frames = std::min(frames, std::min(plane.chunk->size, plane.maxsize - offset) / uint32_t(sizeof(float)));
            planes[c] = reinterpret_cast<const float*>(static_cast<const uint8_t*>(plane.data) + offset);
        }
        return frames;
    }

    // Real-time thread: keeps the starts of the last cycles this stream saw.
    void noteCycle(const pw_time* time) {
        if (!time || time->now == cycles_[0]) return;
        std::copy_backward(cycles_.begin(), cycles_.end() - 1, cycles_.end());
        cycles_[0] = time->now;
    }

    // Real-time thread: what the devices report of their latency, for this cycle. A frame the
    // node took in was heard the driving output's latency later (the tap's contract: where it
    // is heard), and spoken into the microphone the input's latency before (with several
    // outputs in use, the streams of all of them are one graph, which one of them drives: its
    // latency is taken, since the cycles run on its clock).
    void readLatencies() {
        const spa_io_position* position = position_.load(std::memory_order_acquire);
        heardAfter_ = spokenBefore_ = std::chrono::nanoseconds::zero();
        if (!position || position->clock.rate.num != 1) return;
        const uint64_t quantum = position->clock.duration;
        const uint32_t rate = position->clock.rate.denom;
        if (position->clock.id != captureNodeId_) heardAfter_ = graph_.outputLatencies().of(position->clock.id, quantum, rate);
        spokenBefore_ = graph_.microphoneLatency().in(quantum, rate);
        // A device that reports nonsense places nothing seconds away.
        if (heardAfter_ > std::chrono::seconds(2) || heardAfter_ < std::chrono::nanoseconds::zero()) heardAfter_ = {};
        if (spokenBefore_ > std::chrono::seconds(2) || spokenBefore_ < std::chrono::nanoseconds::zero()) spokenBefore_ = {};
    }

    // The one timing rule of both tracks: when the node took in this buffer's first frame.
    // The buffer comes from our capture node's monitor, which (as measured against a stream
    // that plays into the graph, on this server) hands a cycle's sound on two cycles later while
    // the node follows a driver, as it does (it has the lowest priority of all drivers), and one
    // cycle later when it drives: so it was taken in at the start (on the monotonic clock, which
    // is the recording clock) of the cycle that many cycles back, less the delay our stream
    // reports. When those cycles were not all seen (the stream missed one), as many buffers of
    // this length before this cycle; the frames just taken when the stream tells nothing.
    RecordingClock::time_point cycleMoment(const pw_time* time, size_t bufferFrames) const {
        const RecordingClock::time_point now = RecordingClock::now();
        const auto bufferLength = durationOfFrames(double(bufferFrames), kRate);
        if (!time) return now - bufferLength;
        const auto cycle = RecordingClock::fromNanoseconds(time->now);
        const auto delay = std::chrono::nanoseconds(time->delay * int64_t(time->rate.num) * 1'000'000'000 / int64_t(time->rate.denom));
        if (cycle > now || delay < std::chrono::nanoseconds::zero() || delay > std::chrono::seconds(2)) return now - bufferLength;
        const spa_io_position* position = position_.load(std::memory_order_acquire);
        const size_t lag = position && position->clock.id == captureNodeId_ ? 1 : 2;
        if (cycles_[0] == time->now && cycles_[lag] > 0) {
            const auto taken = RecordingClock::fromNanoseconds(cycles_[lag]);
            // Cycles back to back: they span no more than that many cycles of up to twice
            // this buffer's length (the graph's cycle may change length in between).
            if (cycle - taken <= 2 * int64_t(lag) * bufferLength) return taken - delay;
        }
        return cycle - int64_t(lag) * bufferLength - delay;
    }

    // Real-time thread: a run of frames the node took in from `at` on, to both sides.
    void deliver(const float* const* planes, uint32_t frames, RecordingClock::time_point at) {
        if (!current_ || frames == 0) return;
        if (current_->microphone) {
            const float* microphone[] = {planes[kMicrophoneLeft], planes[kMicrophoneRight]};
            gatherMicrophone(microphone, frames, at - spokenBefore_);
        }
        if (current_->applications) gatherApplications(planes, frames, at + heardAfter_);
    }

    // Adds the frames to the block being gathered and hands every full block over, with the
    // moment of its first frame. Frames that do not follow on from the block (the graph
    // skipped cycles) end the block being gathered first, so every block is one unbroken
    // stretch of sound.
    void gatherMicrophone(const float* const* planes, uint32_t frames, RecordingClock::time_point capturedAt) {
        PcmBuffer& block = *current_->microphoneBlock;
        if (microphoneGathered_ > 0 && !followsOn(microphoneAt_, microphoneGathered_, capturedAt)) handOverMicrophone();
        uint32_t done = 0;
        while (done < frames) {
            if (microphoneGathered_ == 0) microphoneAt_ = capturedAt + durationOfFrames(double(done), kRate);
            const uint32_t count = std::min(frames - done, block.frameCapacity() - microphoneGathered_);
            for (uint32_t c = 0; c < 2; ++c) std::copy_n(planes[c] + done, count, block.floatChannel(c) + microphoneGathered_);
            microphoneGathered_ += count;
            done += count;
            if (microphoneGathered_ == block.frameCapacity()) handOverMicrophone();
        }
    }

    void gatherApplications(const float* const* planes, uint32_t frames, RecordingClock::time_point heardAt) {
        if (applicationsGathered_ > 0 && !followsOn(applicationsAt_, applicationsGathered_, heardAt)) handOverApplications();
        uint32_t done = 0;
        while (done < frames) {
            if (applicationsGathered_ == 0) applicationsAt_ = heardAt + durationOfFrames(double(done), kRate);
            const uint32_t count = std::min(frames - done, kApplicationBlockFrames - applicationsGathered_);
            float* mono = applicationsBlock_.data() + applicationsGathered_;
            for (uint32_t i = done; i < done + count; ++i) {
                const float sides = planes[0][i] + planes[1][i] + kSurround * (planes[4][i] + planes[5][i] + planes[6][i] + planes[7][i]);
                *mono++ = 0.5f * sides + kCentre * planes[2][i] + kLowFrequency * planes[3][i];
            }
            applicationsGathered_ += count;
            done += count;
            if (applicationsGathered_ == kApplicationBlockFrames) handOverApplications();
        }
    }

    static bool followsOn(RecordingClock::time_point blockAt, uint32_t gathered, RecordingClock::time_point at) {
        const auto expected = blockAt + durationOfFrames(double(gathered), kRate);
        return !(at - expected > kBreak || expected - at > kBreak);
    }

    void handOverMicrophone() {
        if (microphoneGathered_ == 0) return;
        if (current_ && current_->microphone) {
            current_->microphoneBlock->setFrameLength(microphoneGathered_);
            current_->microphone(*current_->microphoneBlock, microphoneAt_);
        }
        microphoneGathered_ = 0;
    }

    void handOverApplications() {
        if (applicationsGathered_ == 0) return;
        if (current_ && current_->applications) {
            delivery_[0] = TapInputBuffer{applicationsBlock_.data(), uint32_t(applicationsGathered_ * sizeof(float)), 1,
                                          double(kRate), applicationsAt_};
            current_->applications(delivery_);
        }
        applicationsGathered_ = 0;
    }

    // Data thread: what is held and gathered goes out now.
    void handOverHeld(bool microphone, bool applications) {
        run_.flush([this](const float* const* held, uint32_t count, RecordingClock::time_point at) { deliver(held, count, at); });
        if (microphone) handOverMicrophone();
        if (applications) handOverApplications();
    }

    PipeWireConnection& connection_;
    pw_data_loop* dataLoop_;
    const CaptureGraph& graph_;  // outlives the stream
    const uint32_t captureNodeId_;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
    pw_stream_state state_ = PW_STREAM_STATE_UNCONNECTED;
    std::unique_ptr<Sinks> sinks_;  // loop thread: the data thread's current ones
    std::atomic<bool> cycled_{false};  // the data thread has run a cycle of the stream
    std::atomic<spa_io_position*> position_{nullptr};
    // Real-time thread only, allocated up front.
    Sinks* current_ = nullptr;
    std::array<int64_t, 3> cycles_{};  // starts of the last cycles seen, newest first
    std::chrono::nanoseconds heardAfter_{0};
    std::chrono::nanoseconds spokenBefore_{0};
    CycleRun run_{kChannels, 1, kHeldFrames, double(kRate)};
    uint32_t microphoneGathered_ = 0;
    RecordingClock::time_point microphoneAt_;  // of the microphone block's first frame
    std::vector<float> applicationsBlock_ = std::vector<float>(kApplicationBlockFrames);
    uint32_t applicationsGathered_ = 0;
    RecordingClock::time_point applicationsAt_;  // of applicationsBlock_'s first frame
    std::vector<TapInputBuffer> delivery_ = std::vector<TapInputBuffer>(1);
};

Capture::Capture(std::shared_ptr<PipeWireContext> context)
    : context_(std::move(context)),
      watch_([this] { return isBroken(); }, [this] { return reconnect(); }, [this] { reconnecting_.cancel(); }) {}

Capture::~Capture() {
    watch_.stop();
    std::lock_guard lock(lock_);
    disconnect();
}

bool Capture::isConnectedNow() {
    std::unique_lock lock(lock_, std::try_to_lock);
    if (!lock.owns_lock() || !connection_) return false;
    LoopLock loop(connection_->loop());
    return connection_->isUsable();
}

// --- The microphone.

bool Capture::prepareMicrophone() {
    {
        std::lock_guard lock(lock_);
        if (!microphoneEngaged_) {
            microphoneEngaged_ = true;
            ++generation_;
        }
        try {
            connect();
        } catch (const PlatformError&) {
            // No sound server means no microphone, which is what the capture reports.
            return false;
        }
        LoopLock loop(connection_->loop());
        if (!graph_->waitForMicrophone()) return false;
    }
    startWatching();
    return true;
}

void Capture::setMicrophoneTap(uint32_t frames, AudioInput::TapBlock tap) {
    std::lock_guard lock(lock_);
    microphoneFrames_ = frames;
    microphoneTap_ = std::move(tap);
    applySinks();
}

void Capture::setMicrophoneRunning(bool running) {
    std::lock_guard lock(lock_);
    if (!running) {
        wanted_.microphone = false;
        if (!connection_) return;
        LoopLock loop(connection_->loop());
        // What was captured before the pause goes out now, as a last, shorter block.
        graph_->recordMicrophone(false);
        stream_->handOver(true, false);
        applySinks();
        return;
    }
    if (!connection_) {
        // The watch is making the capture again and links the input once it is there: a
        // resume is not held up for as long as the server takes to come back.
        if (watching_ && microphoneEngaged_) {
            wanted_.microphone = true;
            return;
        }
        try {
            microphoneEngaged_ = true;
            connect();
        } catch (const PlatformError&) {
            throw PipeWireError("Could not start the microphone", ENODEV);
        }
    }
    LoopLock loop(connection_->loop());
    if (!graph_->hasMicrophone()) throw PipeWireError("Could not start the microphone", ENODEV);
    wanted_.microphone = true;
    graph_->recordMicrophone(true);
    applySinks();
}

void Capture::releaseMicrophone() {
    {
        std::lock_guard lock(lock_);
        wanted_.microphone = false;
        microphoneTap_ = nullptr;
        microphoneFrames_ = 0;
        if (connection_) {
            LoopLock loop(connection_->loop());
            graph_->recordMicrophone(false);
            applySinks();
        }
        if (microphoneEngaged_) {
            microphoneEngaged_ = false;
            ++generation_;
        }
        disconnectWhenUnused();
    }
    stopWatchingWhenUnused();
}

// --- The applications.

void Capture::attachApplications(std::vector<pid_t> excluded) {
    {
        std::lock_guard lock(lock_);
        excluded_ = std::move(excluded);
        if (!applicationsEngaged_) {
            applicationsEngaged_ = true;
            ++generation_;
        }
        try {
            connect();
        } catch (...) {
            applicationsEngaged_ = false;
            disconnectWhenUnused();
            throw;
        }
    }
    startWatching();
}

void Capture::setApplicationsCallback(SystemAudioTap::IOCallback callback) {
    std::lock_guard lock(lock_);
    applicationsCallback_ = std::move(callback);
    applySinks();
}

void Capture::startApplications() {
    std::lock_guard lock(lock_);
    if (!connection_) throw PipeWireError("Could not open the capture stream", ENOTCONN);
    LoopLock loop(connection_->loop());
    if (!connection_->isUsable() || graph_->isBroken()) {
        throw PipeWireError("Could not open the capture stream", connection_->isUsable() ? ENODEV : connection_->errorCode());
    }
    wanted_.applications = excluded_;
    graph_->recordApplications(ExcludedProcesses(std::vector<int32_t>(excluded_.begin(), excluded_.end())));
    applySinks();
    stream_->waitUntilStreaming();
}

void Capture::stopApplications() {
    std::lock_guard lock(lock_);
    wanted_.applications.reset();
    if (!connection_) return;
    LoopLock loop(connection_->loop());
    // What was played before the stop goes out now.
    stream_->handOver(false, true);
    graph_->recordApplications(std::nullopt);
}

void Capture::releaseApplications() {
    {
        std::lock_guard lock(lock_);
        wanted_.applications.reset();
        applicationsCallback_ = nullptr;
        if (connection_) {
            LoopLock loop(connection_->loop());
            graph_->recordApplications(std::nullopt);
            applySinks();
        }
        if (applicationsEngaged_) {
            applicationsEngaged_ = false;
            ++generation_;
        }
        disconnectWhenUnused();
    }
    stopWatchingWhenUnused();
}

// --- The connection.

void Capture::connect() {
    if (connection_) return;
    if (!context_) context_ = PipeWireContext::make();
    auto connection = std::make_unique<PipeWireConnection>(context_);
    std::unique_ptr<CaptureGraph> graph;
    std::unique_ptr<CaptureStream> stream;
    {
        LoopLock loop(connection->loop());
        try {
            graph = std::make_unique<CaptureGraph>(*connection);
            graph->create();
            stream = std::make_unique<CaptureStream>(*connection, pw_context_get_data_loop(context_->context()), *graph);
        } catch (...) {
            stream.reset();
            graph.reset();
            throw;
        }
    }
    install(std::move(connection), std::move(graph), std::move(stream));
}

void Capture::install(std::unique_ptr<PipeWireConnection> connection, std::unique_ptr<CaptureGraph> graph,
                      std::unique_ptr<CaptureStream> stream) {
    connection_ = std::move(connection);
    graph_ = std::move(graph);
    stream_ = std::move(stream);
    LoopLock loop(connection_->loop());
    graph_->recordMicrophone(wanted_.microphone);
    if (wanted_.applications) {
        graph_->recordApplications(ExcludedProcesses(std::vector<int32_t>(wanted_.applications->begin(), wanted_.applications->end())));
    }
    applySinks();
}

void Capture::applySinks() {
    if (!stream_) return;
    LoopLock loop(connection_->loop());
    stream_->setSinks(wanted_.microphone, microphoneFrames_, microphoneTap_, applicationsCallback_);
}

void Capture::disconnectWhenUnused() {
    if (!microphoneEngaged_ && !applicationsEngaged_) disconnect();
}

void Capture::disconnect() {
    if (!connection_) return;
    LoopLock loop(connection_->loop());
    stream_.reset();
    graph_.reset();
    connection_.reset();
}

void Capture::startWatching() {
    std::lock_guard guard(watchLock_);
    if (watching_) return;
    reconnecting_.reset();
    watch_.start();
    watching_ = true;
}

void Capture::stopWatchingWhenUnused() {
    std::lock_guard guard(watchLock_);
    {
        std::lock_guard lock(lock_);
        if (microphoneEngaged_ || applicationsEngaged_ || !watching_) return;
    }
    watch_.stop();
    watching_ = false;
}

bool Capture::isBroken() {
    std::lock_guard lock(lock_);
    if (!microphoneEngaged_ && !applicationsEngaged_) return false;
    if (!connection_) return true;
    LoopLock loop(connection_->loop());
    return !connection_->isUsable() || graph_->isBroken() || !stream_ || stream_->isBroken();
}

// Everything again on a new connection, as the sides want it by the time it is there. The
// waits for the server and the session manager happen without lock_, so that a pause or a
// resume meanwhile is not held up, and the watch's stop gives them up.
bool Capture::reconnect() {
    std::shared_ptr<PipeWireContext> context;
    uint64_t generation;
    {
        std::lock_guard lock(lock_);
        if (!microphoneEngaged_ && !applicationsEngaged_) return false;
        disconnect();
        try {
            if (!context_) context_ = PipeWireContext::make();
        } catch (const PlatformError&) {
            return false;
        }
        context = context_;
        generation = generation_;
    }

    std::unique_ptr<PipeWireConnection> connection;
    std::unique_ptr<CaptureGraph> graph;
    std::unique_ptr<CaptureStream> stream;
    try {
        connection = std::make_unique<PipeWireConnection>(context, &reconnecting_);
        LoopLock loop(connection->loop());
        graph = std::make_unique<CaptureGraph>(*connection);
        graph->create();
        stream = std::make_unique<CaptureStream>(*connection, pw_context_get_data_loop(context->context()), *graph);
    } catch (const PlatformError&) {
    }

    std::lock_guard lock(lock_);
    if (!stream || generation != generation_ || connection_) {
        // Given up, or no longer wanted as it was: what was made goes, with its connection.
        if (connection) {
            LoopLock loop(connection->loop());
            stream.reset();
            graph.reset();
            connection.reset();
        }
        return connection_ != nullptr;
    }
    {
        LoopLock loop(connection->loop());
        connection->detachCancellation();
    }
    install(std::move(connection), std::move(graph), std::move(stream));
    return true;
}

}  // namespace quillo::pipewire
