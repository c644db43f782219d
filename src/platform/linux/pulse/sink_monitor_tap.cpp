// System audio: a record stream on the monitor of the default sink, in the process-tap
// shape the engine drives. The "tap" and the "aggregate device" are bookkeeping around one
// server connection; the input callback receives each fragment of the monitor stream.
//
// The stream is pinned to its sink (PA_STREAM_DONT_MOVE): an orphaned record stream would
// otherwise be moved to the default source, a microphone. Instead the tap follows the
// default sink itself: when the default changes (a headset connects mid-call) or the sink
// goes away, it reopens the monitor stream on the new default sink, and deliveries go on
// into the same callback, each with the moment it was captured, so that the track keeps time
// with the microphone's across the change.
#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include <pulse/rtclock.h>

#include "platform/linux/capture_backends.h"
#include "platform/linux/pulse/connection.h"
#include "platform/linux/pulse/record_stream.h"

namespace quillo {
namespace {

using pulse::LoopLock;
using pulse::PulseConnection;
using pulse::PulseError;
using pulse::RecordStream;

constexpr uint32_t kChannels = 2;
// About one microphone block: fewer wake-ups, and still far inside the watchdog's 2 s.
constexpr uint32_t kFragmentMilliseconds = 40;

// Statuses are negative PA_ERR_* values, so that a message quoting one names the cause.
constexpr OSStatus statusOf(int paError) { return -paError; }
constexpr OSStatus kNoError = 0;
constexpr OSStatus kBadObject = statusOf(PA_ERR_NOENTITY);
constexpr OSStatus kAlreadyExists = statusOf(PA_ERR_EXIST);

class PulseSystemAudioTap final : public SystemAudioTap {
public:
    ~PulseSystemAudioTap() override {
        stopFollowing();
        connection_.reset();
    }

    // A sink monitor carries the mix of every client; it cannot leave single processes
    // out, so no process has an object to exclude.
    std::optional<AudioObjectID> processObject(pid_t) override { return std::nullopt; }

    OSStatus createProcessTap(const TapDescription& description, AudioObjectID& tapID) override {
        if (tapID_ != 0) return kAlreadyExists;
        tapDescription_ = description;
        tapID_ = tapID = nextObjectID_++;
        return kNoError;
    }

    OSStatus destroyProcessTap(AudioObjectID tapID) override {
        if (tapID == 0 || tapID != tapID_) return kBadObject;
        tapID_ = 0;
        return kNoError;
    }

    OSStatus createAggregateDevice(const AggregateDeviceDescription& description, AudioObjectID& deviceID) override {
        if (deviceID_ != 0) return kAlreadyExists;
        try {
            connection_ = std::make_unique<PulseConnection>();
        } catch (const PulseError& error) {
            return statusOf(error.code());
        }
        deviceID_ = deviceID = nextObjectID_++;
        return kNoError;
    }

    OSStatus destroyAggregateDevice(AudioObjectID deviceID) override {
        if (deviceID == 0 || deviceID != deviceID_) return kBadObject;
        stopFollowing();
        connection_.reset();
        deviceID_ = 0;
        return kNoError;
    }

    OSStatus createIOProc(AudioObjectID deviceID, IOCallback callback, IOProcHandle& handle) override {
        if (deviceID == 0 || deviceID != deviceID_) return kBadObject;
        if (handle_ != 0) return kAlreadyExists;
        // No stream runs yet, so nothing reads the callback while it is stored.
        callback_ = std::move(callback);
        handle_ = handle = nextHandle_++;
        return kNoError;
    }

    OSStatus destroyIOProc(AudioObjectID deviceID, IOProcHandle handle) override {
        if (!isOurs(deviceID, handle)) return kBadObject;
        stopFollowing();
        callback_ = nullptr;
        handle_ = 0;
        return kNoError;
    }

    OSStatus startDevice(AudioObjectID deviceID, IOProcHandle handle) override {
        if (!isOurs(deviceID, handle)) return kBadObject;
        LoopLock lock(connection_->loop());
        if (following_) return kNoError;
        try {
            std::string sinkName = connection_->serverDefaults().sinkName;
            std::optional<pulse::DeviceInfo> sink;
            if (!sinkName.empty()) sink = connection_->sinkInfo(sinkName);
            if (!sink) return statusOf(PA_ERR_NOENTITY);
            openMonitor(*sink);
            stream_->waitUntilReady();
            // Learn of changes to the default sink and of sinks going away.
            pa_context_set_subscribe_callback(connection_->context(), onServerEvent, this);
            if (!connection_->finish(pa_context_subscribe(
                    connection_->context(),
                    static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK),
                    [](pa_context*, int, void* loop) { PulseConnection::wake(static_cast<pa_threaded_mainloop*>(loop)); },
                    connection_->loop()))) {
                throw connection_->error("Could not follow the output device");
            }
        } catch (const PulseError& error) {
            pa_context_set_subscribe_callback(connection_->context(), nullptr, nullptr);
            stream_.reset();
            return statusOf(error.code());
        }
        following_ = true;
        armRecheck();
        return kNoError;
    }

    OSStatus stopDevice(AudioObjectID deviceID, IOProcHandle handle) override {
        if (!isOurs(deviceID, handle)) return kBadObject;
        {
            // What the server has sent goes out before the stream does: the last moments
            // before a stop.
            LoopLock lock(connection_->loop());
            if (stream_ && stream_->isHealthy()) stream_->takeReceived();
        }
        stopFollowing();
        return kNoError;
    }

private:
    bool isOurs(AudioObjectID deviceID, IOProcHandle handle) const {
        return connection_ && deviceID != 0 && deviceID == deviceID_ && handle != 0 && handle == handle_;
    }

    // Loop lock held, or on the loop thread. Replaces the stream; does not wait.
    void openMonitor(const pulse::DeviceInfo& sink) {
        stream_.reset();
        sinkName_ = sink.name;
        delivery_[0] = TapInputBuffer{nullptr, 0, kChannels, static_cast<double>(sink.sampleSpec.rate), {}};

        pulse::RecordStreamSettings settings;
        settings.name = "Quillo System Audio";
        settings.device = sink.monitorSourceName;
        settings.sampleSpec = pa_sample_spec{PA_SAMPLE_FLOAT32LE, sink.sampleSpec.rate, kChannels};
        settings.fragmentFrames = sink.sampleSpec.rate * kFragmentMilliseconds / 1000;
        settings.flags = PA_STREAM_DONT_MOVE;
        stream_ = std::make_unique<RecordStream>(
            *connection_, settings,
            [this](const void* data, size_t bytes, RecordingClock::time_point capturedAt) { deliver(data, bytes, capturedAt); },
            [this] { followDefaultSink(); });
    }

    // Loop thread: one fragment is one callback, its samples untouched. The time no stream
    // delivered (a new monitor stream may need a second or two for its first fragment) is
    // told by the fragments' moments; the track fills it.
    void deliver(const void* data, size_t bytes, RecordingClock::time_point capturedAt) {
        if (!callback_) return;
        delivery_[0].data = data;
        delivery_[0].byteSize = static_cast<uint32_t>(bytes);
        delivery_[0].capturedAt = capturedAt;
        callback_(delivery_);
    }

    // Ends the following and the stream. Once it returns no callback runs.
    void stopFollowing() {
        if (!connection_) return;
        LoopLock lock(connection_->loop());
        if (following_) {
            pa_context_set_subscribe_callback(connection_->context(), nullptr, nullptr);
            if (pa_operation* op = pa_context_subscribe(connection_->context(), PA_SUBSCRIPTION_MASK_NULL, nullptr, nullptr)) {
                pa_operation_unref(op);
            }
            following_ = false;
        }
        if (recheck_) {
            pa_threaded_mainloop_get_api(connection_->loop())->time_free(recheck_);
            recheck_ = nullptr;
        }
        for (pa_operation* op : lookups_) {
            pa_operation_cancel(op);
            pa_operation_unref(op);
        }
        lookups_.clear();
        stream_.reset();
        sinkName_.clear();
    }

    // The following runs on the loop thread, chained through the server's answers: an
    // event asks which sink is the default, the answer asks for that sink's monitor, and
    // that answer reopens the stream. Nothing here waits.

    static void onServerEvent(pa_context*, pa_subscription_event_type_t event, uint32_t, void* userdata) {
        // Every server or sink event asks again which sink is the default (an answer that
        // names the sink already captured costs nothing more): PipeWire's session manager
        // may settle a new default only after the event that announced the change.
        const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SERVER || facility == PA_SUBSCRIPTION_EVENT_SINK) {
            static_cast<PulseSystemAudioTap*>(userdata)->followDefaultSink();
        }
    }

    // Besides every event, the default is asked for once a second: PipeWire's session
    // manager may settle a new default after the last event that announced a change, and
    // the engine would otherwise stay on the old output until the next one.
    void armRecheck() {
        static constexpr pa_usec_t kRecheckPeriod = 1000000;
        recheck_ = pa_context_rttime_new(connection_->context(), pa_rtclock_now() + kRecheckPeriod,
                                         [](pa_mainloop_api*, pa_time_event* event, const struct timeval*, void* userdata) {
                                             auto* self = static_cast<PulseSystemAudioTap*>(userdata);
                                             self->followDefaultSink();
                                             pa_context_rttime_restart(self->connection_->context(), event,
                                                                       pa_rtclock_now() + kRecheckPeriod);
                                         },
                                         this);
    }

    void followDefaultSink() {
        if (!following_) return;
        track(pa_context_get_server_info(connection_->context(), onDefaults, this));
    }

    static void onDefaults(pa_context* context, const pa_server_info* info, void* userdata) {
        auto* self = static_cast<PulseSystemAudioTap*>(userdata);
        if (!info || !info->default_sink_name || !self->following_) return;
        if (self->isCapturing(info->default_sink_name)) return;
        self->track(pa_context_get_sink_info_by_name(context, info->default_sink_name, onDefaultSink, self));
    }

    static void onDefaultSink(pa_context*, const pa_sink_info* info, int endOfList, void* userdata) {
        auto* self = static_cast<PulseSystemAudioTap*>(userdata);
        if (endOfList != 0 || !info || !info->name || !info->monitor_source_name || !self->following_) return;
        if (self->isCapturing(info->name)) return;
        pulse::DeviceInfo sink{info->index, info->name, info->sample_spec, info->monitor_source_name};
        try {
            self->openMonitor(sink);
        } catch (const PulseError&) {
            // The server refused; the next change of the default tries again, and the
            // watchdog takes over if none comes.
            self->stream_.reset();
        }
    }

    bool isCapturing(const char* sinkName) const {
        return stream_ && stream_->isHealthy() && sinkName_ == sinkName;
    }

    // Keeps a pending lookup so that stopping can cancel it before its answer arrives.
    void track(pa_operation* operation) {
        std::erase_if(lookups_, [](pa_operation* op) {
            if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) return false;
            pa_operation_unref(op);
            return true;
        });
        if (operation) lookups_.push_back(operation);
    }

    AudioObjectID nextObjectID_ = 1;
    IOProcHandle nextHandle_ = 1;
    AudioObjectID tapID_ = 0;
    TapDescription tapDescription_;
    AudioObjectID deviceID_ = 0;
    IOProcHandle handle_ = 0;

    std::unique_ptr<PulseConnection> connection_;
    // From here on: read and written under the loop lock (the loop thread holds it).
    IOCallback callback_;
    std::vector<TapInputBuffer> delivery_ = std::vector<TapInputBuffer>(1);
    bool following_ = false;
    pa_time_event* recheck_ = nullptr;
    std::vector<pa_operation*> lookups_;
    std::string sinkName_;
    std::unique_ptr<RecordStream> stream_;
};

}  // namespace

std::unique_ptr<SystemAudioTap> makePulseSystemAudioTap() { return std::make_unique<PulseSystemAudioTap>(); }

}  // namespace quillo
