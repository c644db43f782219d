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

#include "platform/linux/capture_backends.h"
#include "platform/linux/pulse/connection.h"
#include "platform/linux/pulse/record_stream.h"
#include "platform/linux/pulse/server_following.h"
#include "platform/linux/tap_objects.h"

namespace quillo {
namespace {

using pulse::LoopLock;
using pulse::PulseConnection;
using pulse::PulseError;
using pulse::RecordStream;

constexpr uint32_t kChannels = 2;
// About one microphone block: fewer wake-ups, and still far inside the watchdog's 2 s.
constexpr uint32_t kFragmentMilliseconds = 40;
constexpr pa_usec_t kRecheckPeriod = 1000000;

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

    // The tap stands for nothing of its own: the monitor takes everything.
    OSStatus createProcessTap(const TapDescription&, AudioObjectID& tapID) override {
        if (const OSStatus refused = objects_.checkNewTap()) return refused;
        tapID = objects_.madeTap();
        return kNoError;
    }

    OSStatus destroyProcessTap(AudioObjectID tapID) override {
        if (const OSStatus refused = objects_.checkTap(tapID)) return refused;
        objects_.removedTap();
        return kNoError;
    }

    OSStatus createAggregateDevice(const AggregateDeviceDescription&, AudioObjectID& deviceID) override {
        if (const OSStatus refused = objects_.checkNewDevice(false)) return refused;
        try {
            connection_ = std::make_unique<PulseConnection>();
        } catch (const PulseError& error) {
            return statusOf(error.code());
        }
        deviceID = objects_.madeDevice();
        return kNoError;
    }

    OSStatus destroyAggregateDevice(AudioObjectID deviceID) override {
        if (const OSStatus refused = objects_.checkDevice(deviceID)) return refused;
        stopFollowing();
        connection_.reset();
        objects_.removedDevice();
        return kNoError;
    }

    OSStatus createIOProc(AudioObjectID deviceID, IOCallback callback, IOProcHandle& handle) override {
        if (const OSStatus refused = objects_.checkNewIOProc(deviceID)) return refused;
        // No stream runs yet, so nothing reads the callback while it is stored.
        callback_ = std::move(callback);
        handle = objects_.madeIOProc();
        return kNoError;
    }

    OSStatus destroyIOProc(AudioObjectID deviceID, IOProcHandle handle) override {
        if (!isOurs(deviceID, handle)) return kBadObject;
        stopFollowing();
        callback_ = nullptr;
        objects_.removedIOProc();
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
            server_.subscribe(*connection_,
                              static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK),
                              onServerEvent, this, "Could not follow the output device");
        } catch (const PulseError& error) {
            stream_.reset();
            return statusOf(error.code());
        }
        following_ = true;
        // Besides every event, the default is asked for once a second: PipeWire's session
        // manager may settle a new default after the last event that announced a change, and
        // the engine would otherwise stay on the old output until the next one.
        server_.repeat(*connection_, kRecheckPeriod, [this] { followDefaultSink(); });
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
        return connection_ && objects_.isOurs(deviceID, handle);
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
        server_.end(*connection_);
        following_ = false;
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

    void followDefaultSink() {
        if (!following_) return;
        server_.track(pa_context_get_server_info(connection_->context(), onDefaults, this));
    }

    static void onDefaults(pa_context* context, const pa_server_info* info, void* userdata) {
        auto* self = static_cast<PulseSystemAudioTap*>(userdata);
        if (!info || !info->default_sink_name || !self->following_) return;
        if (self->isCapturing(info->default_sink_name)) return;
        self->server_.track(pa_context_get_sink_info_by_name(context, info->default_sink_name, onDefaultSink, self));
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

    TapObjects objects_{kBadObject, kAlreadyExists};

    std::unique_ptr<PulseConnection> connection_;
    // From here on: read and written under the loop lock (the loop thread holds it).
    IOCallback callback_;
    std::vector<TapInputBuffer> delivery_ = std::vector<TapInputBuffer>(1);
    bool following_ = false;
    pulse::ServerFollowing server_;  // the server's events, the recheck and the lookups
    std::string sinkName_;
    std::unique_ptr<RecordStream> stream_;
};

}  // namespace

std::unique_ptr<SystemAudioTap> makePulseSystemAudioTap() { return std::make_unique<PulseSystemAudioTap>(); }

}  // namespace quillo
