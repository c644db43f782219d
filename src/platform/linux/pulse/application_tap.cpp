// System audio over the PulseAudio protocol, application by application: one record stream
// per playing stream (a sink input's own monitor), on whichever output it plays, mixed by the
// engine into one stream on the recording clock. The engine's own, its parent's and the
// parent's helpers' streams are left out, as the tap leaves out processes. This is what a
// plain PulseAudio server offers, and what an application's sandbox that was granted only the
// PulseAudio socket can reach (PipeWire's relay serves sink-input monitors too).
//
// The server's streams are followed by one rule, applied again whenever the server reports a
// change: list the outputs, the clients and the playing streams, then record every stream to be
// recorded on the output it plays on now, and no other. A stream that moved is recorded anew on
// its new output (PulseAudio ends a monitor stream whose input moved); one that ended is let go.
// While nothing plays the mix is silence on time, as a sink's monitor would be.
//
// Everything runs on the connection's loop thread (the server's answers, the streams'
// fragments, the timer), or with its lock held; the callback too. A server that goes away and
// comes back (a desktop restarts a crashed one) is followed again on a new connection, into
// the same mix: the time away is silence of its length.
#include <pulse/pulseaudio.h>

#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "platform/linux/pulse/application_mix.h"
#include "platform/linux/capture_backends.h"
#include "platform/linux/proc/excluded_processes.h"
#include "platform/linux/proc/process_identity.h"
#include "platform/linux/pulse/client_identity.h"
#include "platform/linux/pulse/connection.h"
#include "platform/linux/pulse/record_stream.h"
#include "platform/linux/pulse/server_following.h"
#include "platform/linux/server_watch.h"
#include "platform/linux/tap_objects.h"

namespace quillo {
namespace {

using pulse::LoopLock;
using pulse::PulseConnection;
using pulse::PulseError;
using pulse::RecordStream;

constexpr uint32_t kChannels = 2;
constexpr uint32_t kRate = uint32_t(ApplicationMix::kRate);
// Each stream's fragments: about one microphone block.
constexpr uint32_t kFragmentFrames = kRate * 40 / 1000;
// How long the mix waits for a stream that is late (a fragment's time on its way, and the
// first fragments of a stream, which wait for fresh timing); a stream later than that loses
// what comes after its time was handed on.
constexpr auto kPatience = std::chrono::milliseconds(400);
// How often the mix is handed on while no fragment comes.
constexpr pa_usec_t kDeliveryPeriod = 40000;

// Statuses are negative PA_ERR_* values, so that a message quoting one names the cause.
constexpr OSStatus statusOf(int paError) { return -paError; }
constexpr OSStatus kNoError = 0;
constexpr OSStatus kBadObject = statusOf(PA_ERR_NOENTITY);
constexpr OSStatus kAlreadyExists = statusOf(PA_ERR_EXIST);

bool isRunning(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// One listing of the server, gathered from three answers.
struct Listing {
    struct SinkInput {
        uint32_t sink;
        uint32_t client;
        bool replaysOthers;  // a loopback's, a filter's or a module's own stream
    };
    std::map<uint32_t, SinkInput> sinkInputs;
    std::map<uint32_t, process_identity::ClientDescription> clients;
    std::map<uint32_t, std::string> monitors;  // of each sink
    int pending = 0;
    bool failed = false;
};

class PulseApplicationTap final : public SystemAudioTap {
public:
    PulseApplicationTap() : watch_([this] { return isBroken(); }, [this] { return reconnect(); }) {}
    ~PulseApplicationTap() override {
        watch_.stop();
        MutexLock lock(lock_);
        stopFollowing(false);
        connection_.reset();
    }

    // Any running process can be left out, also one that plays nothing yet. The object is the
    // pid itself.
    std::optional<AudioObjectID> processObject(pid_t pid) override {
        if (pid <= 0 || !isRunning(pid)) return std::nullopt;
        return AudioObjectID(pid);
    }

    OSStatus createProcessTap(const TapDescription& description, AudioObjectID& tapID) override {
        MutexLock lock(lock_);
        if (const OSStatus refused = objects_.checkNewTap()) return refused;
        std::vector<int32_t> excluded;
        for (const AudioObjectID object : description.excludedProcesses) {
            if (object == 0 || object > AudioObjectID(INT32_MAX)) return kBadObject;
            excluded.push_back(int32_t(object));
        }
        excluded_.emplace(std::move(excluded));
        tapID = objects_.madeTap();
        return kNoError;
    }

    OSStatus destroyProcessTap(AudioObjectID tapID) override {
        MutexLock lock(lock_);
        if (const OSStatus refused = objects_.checkTap(tapID)) return refused;
        objects_.removedTap();
        excluded_.reset();
        return kNoError;
    }

    OSStatus createAggregateDevice(const AggregateDeviceDescription&, AudioObjectID& deviceID) override {
        MutexLock lock(lock_);
        if (const OSStatus refused = objects_.checkNewDevice(true)) return refused;
        try {
            connection_ = std::make_unique<PulseConnection>();
        } catch (const PulseError& error) {
            return statusOf(error.code());
        }
        deviceID = objects_.madeDevice();
        return kNoError;
    }

    OSStatus destroyAggregateDevice(AudioObjectID deviceID) override {
        watch_.stop();
        MutexLock lock(lock_);
        if (const OSStatus refused = objects_.checkDevice(deviceID)) return refused;
        stopFollowing(false);
        connection_.reset();
        objects_.removedDevice();
        return kNoError;
    }

    OSStatus createIOProc(AudioObjectID deviceID, IOCallback callback, IOProcHandle& handle) override {
        MutexLock lock(lock_);
        if (const OSStatus refused = objects_.checkNewIOProc(deviceID)) return refused;
        callback_ = std::move(callback);
        handle = objects_.madeIOProc();
        return kNoError;
    }

    OSStatus destroyIOProc(AudioObjectID deviceID, IOProcHandle handle) override {
        watch_.stop();
        MutexLock lock(lock_);
        if (!isOurs(deviceID, handle)) return kBadObject;
        stopFollowing(false);
        callback_ = nullptr;
        objects_.removedIOProc();
        return kNoError;
    }

    OSStatus startDevice(AudioObjectID deviceID, IOProcHandle handle) override {
        {
            MutexLock lock(lock_);
            if (!isOurs(deviceID, handle)) return kBadObject;
            if (following_) return kNoError;
            mix_ = std::make_unique<ApplicationMix>(kPatience, [this](const float* samples, uint32_t frames,
                                                                       RecordingClock::time_point at) {
                deliver(samples, frames, at);
            });
            try {
                startFollowing();
            } catch (const PulseError& error) {
                stopFollowing(false);
                return statusOf(error.code());
            }
        }
        // From here on a server that goes away and comes back is followed again.
        watch_.start();
        return kNoError;
    }

    OSStatus stopDevice(AudioObjectID deviceID, IOProcHandle handle) override {
        watch_.stop();
        MutexLock lock(lock_);
        if (!isOurs(deviceID, handle)) return kBadObject;
        stopFollowing(true);
        return kNoError;
    }

private:
    struct Recorded {
        uint32_t sink;
        uint64_t mixId;
        bool failed = false;
        std::unique_ptr<RecordStream> stream;
    };

    bool isOurs(AudioObjectID deviceID, IOProcHandle handle) const QUILLO_REQUIRES(lock_) {
        return connection_ && objects_.isOurs(deviceID, handle);
    }

    // Needs a mix. Follows the server's streams on the connection, recording those
    // that play already from now on. Throws PulseError.
    void startFollowing() QUILLO_REQUIRES(lock_) {
        LoopLock loop(connection_->loop());
        learnServer();
        const auto events = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SINK |
                                                                PA_SUBSCRIPTION_MASK_CLIENT);
        server_.subscribe(*connection_, events, onServerEvent, this, "Could not follow the applications' sound");
        following_ = true;
        const Listing listing = listNow();
        apply(listing);
        // The mix goes on while nothing plays: silence on time.
        delivery_[0] = TapInputBuffer{};
        server_.repeat(*connection_, kDeliveryPeriod, [this] {
            if (mix_) mix_->deliverUntil(RecordingClock::now());
        });
    }

    // The watch's: the server went away.
    bool isBroken() {
        MutexLock lock(lock_);
        return following_ && (!connection_ || !connection_->isUsable());
    }

    // The watch's: the same following on a new connection, into the same mix.
    bool reconnect() {
        MutexLock lock(lock_);
        if (!mix_ || !objects_.hasIOProc()) return false;
        stopFollowing(false, true);
        connection_.reset();
        try {
            connection_ = std::make_unique<PulseConnection>();
            startFollowing();
            return true;
        } catch (const PulseError&) {
            if (connection_) stopFollowing(false, true);
            // Still following, as far as the watch is concerned: it asks again.
            following_ = true;
            return false;
        }
    }

    // Loop lock held, off the loop thread: whether the server is PipeWire's relay, whose
    // word on its clients' sandbox counts, and the pid it gives for the clients it relays
    // (its own, which says nothing of them).
    void learnServer() {
        onPipeWire_ = connection_->serverName().find("PipeWire") != std::string::npos;
        relayPid_.reset();
        if (!onPipeWire_) return;
        Listing own;
        const uint32_t index = pa_context_get_index(connection_->context());
        own.pending = 1;
        if (!connection_->finish(pa_context_get_client_info(connection_->context(), index, onClient, &own))) {
            throw connection_->error("Could not ask the audio server");
        }
        if (const auto found = own.clients.find(index); found != own.clients.end()) relayPid_ = found->second.serverPid;
    }

    // Loop lock held, off the loop thread: the listing, waited for.
    Listing listNow() {
        Listing listing;
        listing.pending = 3;
        pa_context* context = connection_->context();
        const bool answered = connection_->finish(pa_context_get_sink_info_list(context, onSink, &listing)) &&
                              connection_->finish(pa_context_get_client_info_list(context, onClient, &listing)) &&
                              connection_->finish(pa_context_get_sink_input_info_list(context, onSinkInput, &listing));
        if (!answered || listing.failed) throw connection_->error("Could not list the applications' sound");
        return listing;
    }

    // Loop thread: asks for a listing; its answers apply it. A change reported meanwhile asks
    // again once this one is in.
    void relist() {
        if (!following_) return;
        if (listing_) {
            relistAfter_ = true;
            return;
        }
        relistAfter_ = false;
        listing_ = std::make_unique<Listing>();
        listing_->pending = 3;
        pa_context* context = connection_->context();
        server_.track(pa_context_get_sink_info_list(context, onSinkListed, this));
        server_.track(pa_context_get_client_info_list(context, onClientListed, this));
        server_.track(pa_context_get_sink_input_info_list(context, onSinkInputListed, this));
    }

    static void onServerEvent(pa_context*, pa_subscription_event_type_t, uint32_t, void* userdata) {
        static_cast<PulseApplicationTap*>(userdata)->relist();
    }

    // The answers, into a listing.
    static void onSink(pa_context*, const pa_sink_info* info, int endOfList, void* userdata) {
        auto* listing = static_cast<Listing*>(userdata);
        if (endOfList != 0) return void(listing->failed |= endOfList < 0);
        if (info && info->monitor_source_name) listing->monitors[info->index] = info->monitor_source_name;
    }
    static void onClient(pa_context*, const pa_client_info* info, int endOfList, void* userdata) {
        auto* listing = static_cast<Listing*>(userdata);
        if (endOfList != 0) return void(listing->failed |= endOfList < 0);
        if (info) listing->clients[info->index] = pulse::describedProcess(info->proplist);
    }
    static void onSinkInput(pa_context*, const pa_sink_input_info* info, int endOfList, void* userdata) {
        auto* listing = static_cast<Listing*>(userdata);
        if (endOfList != 0) return void(listing->failed |= endOfList < 0);
        if (!info) return;
        // A stream of a module of the server's own (a loopback, an echo canceller, a combined
        // output: no client plays it) and the playing side of PipeWire's filters replay sound
        // that is recorded already where it entered them.
        const char* linkGroup = pa_proplist_gets(info->proplist, "node.link-group");
        const bool replaysOthers = info->client == PA_INVALID_INDEX || (linkGroup && *linkGroup);
        listing->sinkInputs[info->index] = Listing::SinkInput{info->sink, info->client, replaysOthers};
    }

    // The same for a listing asked for on the loop thread: the last answer applies it.
    template <auto Collect, typename Info>
    static void collectListed(pa_context* context, const Info* info, int endOfList, void* userdata) {
        auto* self = static_cast<PulseApplicationTap*>(userdata);
        if (!self->listing_) return;
        Collect(context, info, endOfList, self->listing_.get());
        if (endOfList == 0 || --self->listing_->pending > 0) return;
        std::unique_ptr<Listing> listing = std::move(self->listing_);
        if (!listing->failed && self->following_) self->apply(*listing);
        if (self->relistAfter_) self->relist();
    }
    static void onSinkListed(pa_context* c, const pa_sink_info* i, int e, void* u) { collectListed<onSink>(c, i, e, u); }
    static void onClientListed(pa_context* c, const pa_client_info* i, int e, void* u) { collectListed<onClient>(c, i, e, u); }
    static void onSinkInputListed(pa_context* c, const pa_sink_input_info* i, int e, void* u) {
        collectListed<onSinkInput>(c, i, e, u);
    }

    // Whether the stream is the sound of an application to record.
    bool isRecorded(const Listing& listing, const Listing::SinkInput& input) const {
        if (input.replaysOthers) return false;
        const auto client = listing.clients.find(input.client);
        // Without its client it cannot be told whose it is: it is decided with the next listing.
        if (client == listing.clients.end()) return false;
        process_identity::ClientDescription description = client->second;
        // What the relay of PipeWire says of a client's sandbox is the server's own finding; on
        // a plain PulseAudio server these keys are whatever the client wrote.
        if (!onPipeWire_) description.portalAppId.reset();
        if (!onPipeWire_ || description.serverPid == relayPid_) description.serverPid.reset();
        return !excluded_->containsClient(process_identity::hostPid(description), description.portalAppId);
    }

    // Records every stream to be recorded on the output it plays on now, and no other.
    void apply(const Listing& listing) {
        const auto now = RecordingClock::now();
        for (auto it = recorded_.begin(); it != recorded_.end();) {
            const auto input = listing.sinkInputs.find(it->first);
            // PulseAudio ends a stream's recording when the stream moves; PipeWire's relay
            // records the stream itself, wherever it plays, so the recording goes on.
            const bool keep = input != listing.sinkInputs.end() && !it->second.failed &&
                              (onPipeWire_ || input->second.sink == it->second.sink) &&
                              isRecorded(listing, input->second);
            if (keep) {
                ++it;
                continue;
            }
            mix_->removeStream(it->second.mixId);
            it = recorded_.erase(it);
        }
        for (const auto& [index, input] : listing.sinkInputs) {
            if (recorded_.contains(index) || !isRecorded(listing, input)) continue;
            const auto monitor = listing.monitors.find(input.sink);
            if (monitor == listing.monitors.end()) continue;
            record(index, input.sink, monitor->second, now);
        }
    }

    void record(uint32_t sinkInput, uint32_t sink, const std::string& monitor, RecordingClock::time_point now) {
        const uint64_t mixId = nextMixId_++;
        pulse::RecordStreamSettings settings;
        settings.name = "Quillo System Audio";
        settings.device = monitor;
        settings.monitorStream = sinkInput;
        settings.sampleSpec = pa_sample_spec{PA_SAMPLE_FLOAT32LE, kRate, kChannels};
        settings.fragmentFrames = kFragmentFrames;
        // Only ever this stream's sound: a stream the server moved would record another's.
        settings.flags = PA_STREAM_DONT_MOVE;
        try {
            auto stream = std::make_unique<RecordStream>(
                *connection_, settings,
                [this, mixId](const void* data, size_t bytes, RecordingClock::time_point capturedAt) {
                    mix_->add(mixId, static_cast<const float*>(data), uint32_t(bytes / (sizeof(float) * kChannels)),
                              kChannels, capturedAt);
                    mix_->deliverUntil(RecordingClock::now());
                },
                [this, sinkInput] { lost(sinkInput); });
            mix_->addStream(mixId, now);
            recorded_[sinkInput] = Recorded{sink, mixId, false, std::move(stream)};
        } catch (const PulseError&) {
            // Refused (the stream ended meanwhile): the next listing decides again.
        }
    }

    // Loop thread: the server ended a stream's recording (its input moved or ended). It is let
    // go with the next listing, outside the stream's own callback.
    void lost(uint32_t sinkInput) {
        if (auto found = recorded_.find(sinkInput); found != recorded_.end()) found->second.failed = true;
        relist();
    }

    void deliver(const float* samples, uint32_t frames, RecordingClock::time_point at) {
        if (!callback_) return;
        delivery_[0] = TapInputBuffer{samples, uint32_t(frames * sizeof(float)), 1, double(kRate), at};
        callback_(delivery_);
    }

    // Ends the following and every stream. With `handOver`, what the streams
    // have sent goes out first (the last moments before a stop); with `keepMix`, the mix stays
    // for the following on a new connection. Once it returns no callback runs.
    void stopFollowing(bool handOver, bool keepMix = false) QUILLO_REQUIRES(lock_) {
        if (!connection_) return;
        LoopLock lock(connection_->loop());
        if (handOver && mix_) {
            for (auto& [index, recorded] : recorded_) {
                if (recorded.stream && recorded.stream->isHealthy()) recorded.stream->takeReceived();
            }
            mix_->flush(RecordingClock::now());
        }
        server_.end(*connection_);
        following_ = false;
        listing_.reset();
        for (auto& [index, recorded] : recorded_) {
            if (mix_) mix_->removeStream(recorded.mixId);
        }
        recorded_.clear();
        if (!keepMix) mix_.reset();
    }

    // Port calls and the watch's reconnecting; never the loop thread.
    Mutex lock_;
    TapObjects objects_ QUILLO_GUARDED_BY(lock_){kBadObject, kAlreadyExists};
    // Made with the tap, and read on the loop thread while its streams are followed.
    std::optional<ExcludedProcesses> excluded_;
    // Replaced only while nothing is followed on it.
    std::unique_ptr<PulseConnection> connection_;
    // From here on: read and written under the loop lock (the loop thread holds it).
    IOCallback callback_;
    std::vector<TapInputBuffer> delivery_ = std::vector<TapInputBuffer>(1);
    bool onPipeWire_ = false;
    std::optional<std::string> relayPid_;
    bool following_ = false;
    std::unique_ptr<Listing> listing_;  // while one is asked for
    bool relistAfter_ = false;
    pulse::ServerFollowing server_;
    std::unique_ptr<ApplicationMix> mix_;
    std::map<uint32_t, Recorded> recorded_;  // by sink input
    uint64_t nextMixId_ = 1;
    ServerWatch watch_;  // last: stopped before the rest goes
};

}  // namespace

std::unique_ptr<SystemAudioTap> makePulseApplicationTap() { return std::make_unique<PulseApplicationTap>(); }

}  // namespace quillo
