// Holders of the microphone as the PulseAudio server (or pipewire-pulse) sees them: its
// recording streams ("source outputs"). One connection is kept between passes and replaced
// when it fails; every query runs the connection's own main loop for at most
// kPulseQueryLimit, so a wedged server cannot hold the monitor longer than that.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/product.h"
#include "base/thread_annotations.h"
#include "platform/linux/browser_names.h"
#include "platform/linux/monitor_backends.h"
#include "platform/linux/proc/alsa_capture_state.h"
#include "platform/linux/proc/process_identity.h"
#include "platform/linux/pulse/client_identity.h"

namespace quillo {
namespace {

using Clock = std::chrono::steady_clock;

// One recording stream as the server describes it.
struct SourceOutputRecord {
    uint32_t source = PA_INVALID_INDEX;
    uint32_t client = PA_INVALID_INDEX;
    bool corked = false;
    uint32_t rate = 0;
    // PulseAudio's own word that the stream gets only the peaks of what it records.
    bool peakResampled = false;
    // resample.peaks: pipewire-pulse sets it for peak-detect streams, and any client may.
    bool asksForPeaks = false;
    // A module's own stream, of no client (PulseAudio's loopbacks and filters).
    bool ofAModule = false;
    // node.link-group: on PipeWire a loopback's or filter's capture side, in the server or in
    // a process of its own (pw-loopback, a filter-chain); on PulseAudio a client's own word.
    bool inALinkGroup = false;
    process_identity::ClientDescription owner;
};

// One client of the server: what a stream does not say of its process, its client may.
struct ClientRecord {
    process_identity::ClientDescription description;
};

struct SourceRecord {
    bool isMonitor = false;
    pa_source_state_t state = PA_SOURCE_INVALID_STATE;
    uint32_t rate = 0;
};

// What the server says of the client's process: on PipeWire its view of the peer on its
// socket (not where that peer is its own relay of the PulseAudio protocol, which is every
// PulseAudio client's) and the sandbox's app id. On a plain PulseAudio server these keys are
// whatever the client put in its own properties.
struct ServerView {
    bool isPipeWire = false;
    // The pid PipeWire gives for the relay's clients; unknown, no pid it gives is taken.
    std::optional<std::string> relayPid;
};

// What the client says of itself: the stream's word first, its client's where the stream
// says nothing. What the server says of the client is taken from the client object alone:
// a stream's properties are the client's to set.
process_identity::ClientDescription merged(process_identity::ClientDescription stream,
                                           const process_identity::ClientDescription* client,
                                           const ServerView& server) {
    stream.serverPid.reset();
    stream.portalAppId.reset();
    if (!client) return stream;
    const auto fill = [](std::optional<std::string>& value, const std::optional<std::string>& fallback) {
        if (!value) value = fallback;
    };
    fill(stream.processId, client->processId);
    fill(stream.binary, client->binary);
    fill(stream.applicationId, client->applicationId);
    if (server.isPipeWire) {
        if (server.relayPid && client->serverPid != server.relayPid) stream.serverPid = client->serverPid;
        stream.portalAppId = client->portalAppId;
    }
    return stream;
}

// A volume meter (of a mixer, a settings panel) watches a source without using what it
// records: the server hands it the peaks of the sound, not the sound. Only that counts, never
// what a stream says of itself (stream.monitor, resample.peaks: any client may set them and
// still get all of the sound). PulseAudio names the resampler it runs; pipewire-pulse runs
// its peak resampler for resample.peaks, but only where it converts the rate: a stream at its
// source's own rate gets every sample.
bool isLevelMeter(const SourceOutputRecord& output, const SourceRecord* source, bool isPipeWire) {
    if (output.peakResampled) return true;
    return isPipeWire && output.asksForPeaks && source && output.rate != source->rate;
}

// The server's own filters and loopbacks record a source to serve what they make of it (an
// echo canceller's source, a loopback's playback): whoever records or hears that is the
// holder, not the filter.
bool isServersOwnFilter(const SourceOutputRecord& output, bool isPipeWire) {
    return output.ofAModule || (isPipeWire && output.inALinkGroup);
}

// Collects the answers of one list query; `done` once the server sent the end of the list.
template <typename Record>
struct ListAnswer {
    std::vector<std::pair<uint32_t, Record>> items;
    bool done = false;
    bool failed = false;

    void finish(int eol) {
        if (eol < 0) failed = true;
        done = true;
    }
};

void onSourceOutput(pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
    auto* answer = static_cast<ListAnswer<SourceOutputRecord>*>(userdata);
    if (eol != 0 || !info) return answer->finish(eol);
    try {
        SourceOutputRecord record;
        record.source = info->source;
        record.corked = info->corked != 0;
        record.rate = info->sample_spec.rate;
        record.peakResampled = info->resample_method && std::strcmp(info->resample_method, "peaks") == 0;
        record.asksForPeaks = pulse::property(info->proplist, "resample.peaks") == "true";
        record.client = info->client;
        record.ofAModule = info->client == PA_INVALID_INDEX && info->owner_module != PA_INVALID_INDEX;
        record.inALinkGroup = pulse::property(info->proplist, "node.link-group").has_value();
        record.owner = pulse::describedProcess(info->proplist);
        answer->items.emplace_back(info->index, std::move(record));
    } catch (...) {
        answer->failed = true;
    }
}

void onSource(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* answer = static_cast<ListAnswer<SourceRecord>*>(userdata);
    if (eol != 0 || !info) return answer->finish(eol);
    try {
        answer->items.emplace_back(info->index, SourceRecord{.isMonitor = info->monitor_of_sink != PA_INVALID_INDEX,
                                                             .state = info->state,
                                                             .rate = info->sample_spec.rate});
    } catch (...) {
        answer->failed = true;
    }
}

void onClient(pa_context*, const pa_client_info* info, int eol, void* userdata) {
    auto* answer = static_cast<ListAnswer<ClientRecord>*>(userdata);
    if (eol != 0 || !info) return answer->finish(eol);
    try {
        answer->items.emplace_back(info->index, ClientRecord{.description = pulse::describedProcess(info->proplist)});
    } catch (...) {
        answer->failed = true;
    }
}

struct ServerInfoAnswer {
    std::optional<std::string> defaultSource;
    bool isPipeWire = false;
    bool done = false;
};

void onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
    auto* answer = static_cast<ServerInfoAnswer*>(userdata);
    try {
        if (info && info->default_source_name && *info->default_source_name) {
            answer->defaultSource = info->default_source_name;
        }
        // pipewire-pulse calls itself "PulseAudio (on PipeWire 0.3.65)".
        answer->isPipeWire = info && info->server_name && std::strstr(info->server_name, "PipeWire") != nullptr;
    } catch (...) {
    }
    answer->done = true;
}

// An operation handle; a query that gave up cancels its operation so no callback can run
// into answers that no longer exist.
class Operation {
public:
    explicit Operation(pa_operation* operation) : operation_(operation) {}
    ~Operation() {
        if (!operation_) return;
        if (pa_operation_get_state(operation_) == PA_OPERATION_RUNNING) pa_operation_cancel(operation_);
        pa_operation_unref(operation_);
    }
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;
    bool started() const { return operation_ != nullptr; }

private:
    pa_operation* operation_;
};

// A client connection with its own (not threaded) main loop, run only inside a query.
class PulseConnection {
public:
    static std::unique_ptr<PulseConnection> open(Clock::time_point deadline) {
        std::unique_ptr<PulseConnection> connection(new PulseConnection());
        if (!connection->mainloop_) return nullptr;
        pa_proplist* properties = pa_proplist_new();
        pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, product::kName);
        // The product's own identifier: its streams are then left out like any of its processes.
        pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, product::kApplicationId);
        pa_proplist_sets(properties, PA_PROP_APPLICATION_VERSION, product::kVersion);
        connection->context_ =
            pa_context_new_with_proplist(pa_mainloop_get_api(connection->mainloop_), product::kName, properties);
        pa_proplist_free(properties);
        if (!connection->context_) return nullptr;
        if (pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return nullptr;
        pa_context* context = connection->context_;
        if (!connection->runUntil([context] { return pa_context_get_state(context) == PA_CONTEXT_READY; }, deadline))
            return nullptr;
        ServerInfoAnswer server;
        {
            const Operation query(pa_context_get_server_info(context, onServerInfo, &server));
            if (!query.started() || !connection->runUntil([&] { return server.done; }, deadline)) return nullptr;
        }
        connection->isPipeWire_ = server.isPipeWire;
        return connection;
    }

    ~PulseConnection() {
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (mainloop_) pa_mainloop_free(mainloop_);
    }

    pa_context* context() const { return context_; }
    // The server is PipeWire's, through its PulseAudio protocol relay (pipewire-pulse).
    bool isPipeWire() const { return isPipeWire_; }

    // Takes in what arrived since the last query (a server that went away shows up here)
    // without waiting, and tells whether the connection can still be used.
    bool isUsable() {
        pa_mainloop_iterate(mainloop_, 0, nullptr);
        return pa_context_get_state(context_) == PA_CONTEXT_READY;
    }

    // Runs the main loop until `done` holds; false when the connection fails or the
    // deadline passes first.
    bool runUntil(const std::function<bool()>& done, Clock::time_point deadline) {
        for (;;) {
            if (done()) return true;
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) return false;
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            if (pa_mainloop_prepare(mainloop_, static_cast<int>(left)) < 0) return false;
            if (pa_mainloop_poll(mainloop_) < 0) return false;
            if (pa_mainloop_dispatch(mainloop_) < 0) return false;
        }
    }

private:
    PulseConnection() : mainloop_(pa_mainloop_new()) {}

    pa_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    bool isPipeWire_ = false;
};

class PulseAudioProcessList final : public AudioProcessList {
public:
    PulseAudioProcessList(std::filesystem::path alsaRoot, std::filesystem::path procRoot)
        : alsaRoot_(std::move(alsaRoot)), procRoot_(std::move(procRoot)),
          sandboxApplication_(process_identity::ownSandboxApplication()) {}

    std::optional<std::vector<AudioProcess>> processes() override {
        MutexLock guard(lock_);
        const auto deadline = Clock::now() + kPulseQueryLimit;
        PulseConnection* connection = connect(deadline);
        if (!connection) return std::nullopt;

        // The lists are asked at once: one round trip to the server.
        ListAnswer<SourceOutputRecord> outputs;
        ListAnswer<SourceRecord> sources;
        ListAnswer<ClientRecord> clients;
        bool answered = false;
        {
            const Operation outputsQuery(
                pa_context_get_source_output_info_list(connection->context(), onSourceOutput, &outputs));
            const Operation sourcesQuery(pa_context_get_source_info_list(connection->context(), onSource, &sources));
            const Operation clientsQuery(pa_context_get_client_info_list(connection->context(), onClient, &clients));
            answered = outputsQuery.started() && sourcesQuery.started() && clientsQuery.started() &&
                       connection->runUntil([&] { return outputs.done && sources.done && clients.done; }, deadline);
        }
        if (!answered || outputs.failed || sources.failed) {
            connection_.reset();
            return std::nullopt;
        }

        const std::map<uint32_t, SourceRecord> sourcesByIndex(sources.items.begin(), sources.items.end());
        // Without its client a stream still says what it says of itself.
        std::map<uint32_t, ClientRecord> clientsByIndex;
        if (!clients.failed) clientsByIndex.insert(clients.items.begin(), clients.items.end());
        // The engine's own connection comes through the relay too: the pid PipeWire gives for
        // it is the relay's.
        ServerView server{.isPipeWire = connection->isPipeWire(), .relayPid = std::nullopt};
        if (const auto own = clientsByIndex.find(pa_context_get_index(connection->context()));
            server.isPipeWire && own != clientsByIndex.end()) {
            server.relayPid = own->second.description.serverPid;
        }
        // Holders not found at once are looked for in one walk of /proc for the whole pass.
        process_identity::ProcessIndex processIndex(procRoot_);
        std::vector<AudioProcess> list;
        list.reserve(outputs.items.size());
        for (const auto& [index, output] : outputs.items) {
            const auto source = sourcesByIndex.find(output.source);
            // A recorder of a sink's monitor takes the output, not the microphone.
            const bool fromMicrophone = source != sourcesByIndex.end() && !source->second.isMonitor;
            const auto client = clientsByIndex.find(output.client);
            const process_identity::ClientDescription owner =
                merged(output.owner, client == clientsByIndex.end() ? nullptr : &client->second.description, server);
            AudioProcess process;
            const SourceRecord* sourceRecord = source == sourcesByIndex.end() ? nullptr : &source->second;
            process.isRunningInput = fromMicrophone && !output.corked &&
                                     !isLevelMeter(output, sourceRecord, connection->isPipeWire()) &&
                                     !isServersOwnFilter(output, connection->isPipeWire()) &&
                                     !isOfOwnSandbox(owner);
            // Only holders need a pid and a name: finding them costs reads of /proc, and for a
            // claim that fits no process at once the pass's one walk of it. A sandboxed client's own
            // pid counts in its sandbox; only a pid known to be the client's is given, and a
            // holder without one is still a holder.
            if (*process.isRunningInput) {
                process.pid = process_identity::holderPid(owner, processIndex);
                process.bundleId = process_identity::applicationIdentifier(owner, process.pid, procRoot_);
                if (process.bundleId) {
                    if (const auto browser = browser_names::ownerNameOfProgram(*process.bundleId)) {
                        process.ownerName = std::string(*browser);
                    }
                }
            }
            list.push_back(std::move(process));
        }
        return list;
    }

    bool defaultInputIsRunning() override {
        MutexLock guard(lock_);
        const auto deadline = Clock::now() + kPulseQueryLimit;
        PulseConnection* connection = connect(deadline);
        // The question is asked when the server cannot list its streams, most often because
        // there is none: the kernel still knows whether a capture device runs.
        if (!connection) return alsa::anyCaptureRunning(alsaRoot_);

        ServerInfoAnswer server;
        ListAnswer<SourceRecord> source;
        bool answered = false;
        {
            const Operation query(pa_context_get_server_info(connection->context(), onServerInfo, &server));
            answered = query.started() && connection->runUntil([&] { return server.done; }, deadline);
        }
        if (answered && server.defaultSource) {
            const Operation query(pa_context_get_source_info_by_name(connection->context(), server.defaultSource->c_str(),
                                                                     onSource, &source));
            answered = query.started() && connection->runUntil([&] { return source.done; }, deadline);
        }
        if (!answered) {
            connection_.reset();
            return alsa::anyCaptureRunning(alsaRoot_);
        }
        return !source.items.empty() && source.items.front().second.state == PA_SOURCE_RUNNING;
    }

private:
    // The kept connection if it still works, else a new one; nullptr when the server
    // cannot be reached in time.
    PulseConnection* connect(Clock::time_point deadline) QUILLO_REQUIRES(lock_) {
        if (connection_ && !connection_->isUsable()) connection_.reset();
        if (!connection_) connection_ = PulseConnection::open(deadline);
        return connection_.get();
    }

    // Inside the parent application's sandbox, what the server found in it is the engine's or
    // its parent's recording, which records by design (pids cannot tell: ours are the
    // sandbox's numbers). The owner keeps the sandbox's word only where the server gave it.
    bool isOfOwnSandbox(const process_identity::ClientDescription& owner) const {
        return sandboxApplication_ && owner.portalAppId == sandboxApplication_;
    }

    const std::filesystem::path alsaRoot_;
    const std::filesystem::path procRoot_;
    const std::optional<std::string> sandboxApplication_;
    Mutex lock_;  // two monitor loops may overlap for a moment after stop and start
    std::unique_ptr<PulseConnection> connection_ QUILLO_GUARDED_BY(lock_);
};

}  // namespace

std::shared_ptr<AudioProcessList> makePulseAudioProcessList(std::filesystem::path alsaRoot,
                                                            std::filesystem::path procRoot) {
    return std::make_shared<PulseAudioProcessList>(std::move(alsaRoot), std::move(procRoot));
}

}  // namespace quillo
