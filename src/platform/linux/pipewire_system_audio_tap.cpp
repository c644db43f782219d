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
#include <spa/param/audio/format-utils.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/capture_backends.h"
#include "platform/linux/pipewire_connection.h"

namespace quillo {
namespace {

using pipewire::LoopLock;
using pipewire::PipeWireConnection;
using pipewire::PipeWireError;

constexpr uint32_t kChannels = 2;
constexpr uint32_t kRate = 48000;
// The graph runs in steps of a few milliseconds (as small as its most demanding client asks
// for); the callback gets them gathered into blocks of about this length, like the sink
// monitor's fragments: fewer blocks for the track writer, and still far inside the
// watchdog's two seconds.
constexpr uint32_t kBlockFrames = kRate * 40 / 1000;

// Statuses are negative errno values, so that a message quoting one names the cause.
constexpr OSStatus statusOf(int errnoValue) { return -errnoValue; }
constexpr OSStatus kNoError = 0;
constexpr OSStatus kBadObject = statusOf(ENOENT);
constexpr OSStatus kAlreadyExists = statusOf(EEXIST);

std::optional<uint32_t> numberIn(const spa_dict* properties, const char* key) {
    const char* text = properties ? spa_dict_lookup(properties, key) : nullptr;
    if (!text) return std::nullopt;
    uint32_t value = 0;
    const std::string_view view(text);
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    if (error != std::errc() || end != view.data() + view.size()) return std::nullopt;
    return value;
}

std::string textIn(const spa_dict* properties, const char* key) {
    const char* text = properties ? spa_dict_lookup(properties, key) : nullptr;
    return text ? text : "";
}

// The side of our stereo node a channel of an application's port goes to. A stream's ports
// carry the channels of the device it plays on (the server mixes its own channels down to
// them), so on a stereo device these are FL and FR; mono, centre and unknown channels go to
// both sides.
enum class Side { left, right, both };

Side sideOf(std::string_view channel) {
    static constexpr std::string_view left[] = {"FL", "SL", "RL", "FLC", "RLC", "FLW", "FLH", "TFL", "TRL", "TSL", "TFLC", "BLC", "LLFE"};
    static constexpr std::string_view right[] = {"FR", "SR", "RR", "FRC", "RRC", "FRW", "FRH", "TFR", "TRR", "TSR", "TFRC", "BRC", "RLFE"};
    if (std::find(std::begin(left), std::end(left), channel) != std::end(left)) return Side::left;
    if (std::find(std::begin(right), std::end(right), channel) != std::end(right)) return Side::right;
    if (channel.substr(0, 3) == "AUX") {
        unsigned index = 0;
        const auto digits = channel.substr(3);
        if (std::from_chars(digits.data(), digits.data() + digits.size(), index).ec == std::errc()) {
            return index % 2 == 0 ? Side::left : Side::right;
        }
    }
    return Side::both;
}

// A proxy of ours and the listener on it, destroyed together.
struct ProxyDeleter {
    void operator()(pw_proxy* proxy) const { pw_proxy_destroy(proxy); }
};
using Proxy = std::unique_ptr<pw_proxy, ProxyDeleter>;

// The graph around the tap: the server's clients, application streams and their ports as
// far as the tap needs them, our capture node, and the links from one to the other.
// Everything runs on the loop thread, or with the loop lock held.
class TapGraph {
public:
    TapGraph(PipeWireConnection& connection, std::vector<pid_t> excluded)
        : connection_(connection), excluded_(std::move(excluded)) {}

    ~TapGraph() {
        // Links first (they refer to the node), then what we follow, then the node.
        links_.clear();
        nodes_.clear();
        clients_.clear();
        if (registry_) {
            spa_hook_remove(&registryListener_);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
        }
        if (captureNode_) spa_hook_remove(&captureNodeListener_);
        captureNode_.reset();
    }
    TapGraph(const TapGraph&) = delete;
    TapGraph& operator=(const TapGraph&) = delete;

    // Creates the capture node and waits (bounded) until the server has it with its two
    // input ports. Throws PipeWireError.
    void create() {
        pw_properties* properties = pw_properties_new(
            PW_KEY_FACTORY_NAME, "support.null-audio-sink", PW_KEY_MEDIA_CLASS, "Stream/Input/Audio",
            PW_KEY_NODE_NAME, "quillo-system-audio-tap", PW_KEY_NODE_DESCRIPTION, "Quillo System Audio",
            PW_KEY_NODE_VIRTUAL, "true", PW_KEY_APP_NAME, "Quillo", PW_KEY_APP_ID, "app.quillo.capture",
            PW_KEY_AUDIO_CHANNELS, "2", SPA_KEY_AUDIO_POSITION, "FL,FR", PW_KEY_OBJECT_LINGER, "false",
            // It follows whatever drives the streams it mixes, or the driver our recording
            // stream is given; it never drives a device the user hears.
            PW_KEY_NODE_DRIVER, "false", nullptr);
        captureNode_.reset(static_cast<pw_proxy*>(pw_core_create_object(connection_.core(), "adapter",
                                                                        PW_TYPE_INTERFACE_Node, PW_VERSION_NODE,
                                                                        &properties->dict, 0)));
        pw_properties_free(properties);
        if (!captureNode_) throw PipeWireError("Could not create the capture node", errno ? errno : EIO);
        static const pw_proxy_events nodeEvents = [] {
            pw_proxy_events events{};
            events.version = PW_VERSION_PROXY_EVENTS;
            events.bound = onCaptureNodeBound;
            events.removed = onCaptureNodeRemoved;
            events.error = onCaptureNodeError;
            return events;
        }();
        pw_proxy_add_listener(captureNode_.get(), &captureNodeListener_, &nodeEvents, this);

        registry_ = pw_core_get_registry(connection_.core(), PW_VERSION_REGISTRY, 0);
        if (!registry_) throw PipeWireError("Could not follow the audio graph", errno ? errno : EIO);
        static const pw_registry_events registryEvents = [] {
            pw_registry_events events{};
            events.version = PW_VERSION_REGISTRY_EVENTS;
            events.global = onGlobal;
            events.global_remove = onGlobalRemoved;
            return events;
        }();
        pw_registry_add_listener(registry_, &registryListener_, &registryEvents, this);

        if (!connection_.waitUntil([this] { return failed_ != 0 || isReady(); })) {
            throw connection_.error("Could not create the capture node");
        }
        if (failed_ != 0) throw PipeWireError("Could not create the capture node", failed_);
    }

    // The server has our node and both its input ports.
    bool isReady() const { return captureNodeId_ && captureNodeSerial_ && inputPorts_[0] && inputPorts_[1]; }
    uint32_t captureNodeSerial() const { return captureNodeSerial_.value_or(SPA_ID_INVALID); }
    bool isBroken() const { return failed_ != 0; }

private:
    // A followed object is its own listener's data: the hook goes with it.
    struct Client {
        TapGraph* graph;
        uint32_t id;
        Proxy proxy;
        spa_hook listener{};
        bool known = false;  // its properties have arrived
        std::optional<uint32_t> processId;
        std::optional<uint32_t> securityPid;
        ~Client() {
            if (proxy) spa_hook_remove(&listener);
        }
    };

    struct Port {
        uint32_t id;
        std::string channel;
    };

    struct Node {
        TapGraph* graph;
        uint32_t id;
        Proxy proxy;
        spa_hook listener{};
        uint32_t clientId = SPA_ID_INVALID;
        bool known = false;  // its properties have arrived
        std::optional<uint32_t> processId;
        bool isFilterOutput = false;
        bool linked = false;
        std::vector<Port> ports;
        ~Node() {
            if (proxy) spa_hook_remove(&listener);
        }
    };

    struct Link {
        Proxy proxy;
        uint32_t node;
        uint32_t port;
    };

    // --- The capture node.

    static void onCaptureNodeBound(void* data, uint32_t globalId) {
        auto* self = static_cast<TapGraph*>(data);
        self->captureNodeId_ = globalId;
        PipeWireConnection::wake(self->connection_.loop());
    }

    static void onCaptureNodeRemoved(void* data) {
        auto* self = static_cast<TapGraph*>(data);
        self->failed_ = ENODEV;
        PipeWireConnection::wake(self->connection_.loop());
    }

    static void onCaptureNodeError(void* data, int, int res, const char*) {
        auto* self = static_cast<TapGraph*>(data);
        self->failed_ = res < 0 ? -res : EIO;
        PipeWireConnection::wake(self->connection_.loop());
    }

    // --- The registry.

    static void onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* properties) {
        auto* self = static_cast<TapGraph*>(data);
        const std::string_view kind(type ? type : "");
        if (kind == PW_TYPE_INTERFACE_Client) {
            self->followClient(id);
        } else if (kind == PW_TYPE_INTERFACE_Node) {
            if (self->captureNodeId_ == id) {
                self->captureNodeSerial_ = numberIn(properties, PW_KEY_OBJECT_SERIAL);
            } else if (textIn(properties, PW_KEY_MEDIA_CLASS) == "Stream/Output/Audio") {
                self->followNode(id, numberIn(properties, PW_KEY_CLIENT_ID).value_or(SPA_ID_INVALID));
            }
        } else if (kind == PW_TYPE_INTERFACE_Port) {
            self->addPort(id, properties);
        }
        PipeWireConnection::wake(self->connection_.loop());
    }

    static void onGlobalRemoved(void* data, uint32_t id) {
        auto* self = static_cast<TapGraph*>(data);
        self->clients_.erase(id);
        if (self->nodes_.erase(id) > 0) std::erase_if(self->links_, [id](const auto& link) { return link->node == id; });
        for (auto& [nodeId, node] : self->nodes_) {
            if (std::erase_if(node->ports, [id](const Port& port) { return port.id == id; }) > 0) {
                std::erase_if(self->links_, [id](const auto& link) { return link->port == id; });
            }
        }
        for (auto& port : self->inputPorts_) {
            if (port == id) {
                port.reset();
                self->failed_ = ENODEV;
            }
        }
    }

    void followClient(uint32_t id) {
        auto client = std::make_unique<Client>();
        client->graph = this;
        client->id = id;
        client->proxy.reset(static_cast<pw_proxy*>(pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT, 0)));
        if (!client->proxy) return;
        static const pw_client_events events = [] {
            pw_client_events e{};
            e.version = PW_VERSION_CLIENT_EVENTS;
            e.info = onClientInfo;
            return e;
        }();
        pw_client_add_listener(reinterpret_cast<pw_client*>(client->proxy.get()), &client->listener, &events, client.get());
        clients_[id] = std::move(client);
    }

    void followNode(uint32_t id, uint32_t clientId) {
        auto node = std::make_unique<Node>();
        node->graph = this;
        node->id = id;
        node->clientId = clientId;
        node->proxy.reset(static_cast<pw_proxy*>(pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0)));
        if (!node->proxy) return;
        static const pw_node_events events = [] {
            pw_node_events e{};
            e.version = PW_VERSION_NODE_EVENTS;
            e.info = onNodeInfo;
            return e;
        }();
        pw_node_add_listener(reinterpret_cast<pw_node*>(node->proxy.get()), &node->listener, &events, node.get());
        nodes_[id] = std::move(node);
    }

    static void onClientInfo(void* data, const pw_client_info* info) {
        auto& client = *static_cast<Client*>(data);
        if (!info || !(info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS)) return;
        client.known = true;
        client.processId = numberIn(info->props, PW_KEY_APP_PROCESS_ID);
        client.securityPid = numberIn(info->props, PW_KEY_SEC_PID);
        for (auto& [id, node] : client.graph->nodes_) {
            if (node->clientId == client.id) client.graph->update(*node);
        }
    }

    static void onNodeInfo(void* data, const pw_node_info* info) {
        auto& node = *static_cast<Node*>(data);
        if (!info || !(info->change_mask & PW_NODE_CHANGE_MASK_PROPS)) return;
        node.known = true;
        node.processId = numberIn(info->props, PW_KEY_APP_PROCESS_ID);
        // The playing side of a loopback, filter chain or echo canceller replays streams
        // that are recorded already where they entered it.
        node.isFilterOutput = !textIn(info->props, PW_KEY_NODE_LINK_GROUP).empty();
        node.graph->update(node);
    }

    void addPort(uint32_t id, const spa_dict* properties) {
        const auto nodeId = numberIn(properties, PW_KEY_NODE_ID);
        const std::string direction = textIn(properties, PW_KEY_PORT_DIRECTION);
        const std::string channel = textIn(properties, PW_KEY_AUDIO_CHANNEL);
        if (!nodeId) return;
        if (nodeId == captureNodeId_ && direction == "in") {
            if (channel == "FL") inputPorts_[0] = id;
            if (channel == "FR") inputPorts_[1] = id;
            // Streams that appeared before our node was complete are linked now.
            if (isReady()) {
                for (auto& [nodeId, node] : nodes_) update(*node);
            }
            return;
        }
        auto found = nodes_.find(*nodeId);
        if (found == nodes_.end() || direction != "out") return;
        Node& node = *found->second;
        node.ports.push_back(Port{id, channel});
        if (node.linked) link(node, node.ports.back());
    }

    // Links a node's ports when it is to be recorded, and unlinks it when it no longer is.
    void update(Node& node) {
        const bool wanted = isReady() && isRecorded(node);
        if (wanted == node.linked) return;
        node.linked = wanted;
        if (!wanted) {
            std::erase_if(links_, [&node](const auto& link) { return link->node == node.id; });
            return;
        }
        for (const Port& port : node.ports) link(node, port);
    }

    bool isRecorded(const Node& node) const {
        if (!node.known || node.isFilterOutput) return false;
        auto client = clients_.find(node.clientId);
        // Without its client's identity it cannot be told whether it is ours; it is
        // decided once that arrives (right after the node, as a rule).
        if (client == clients_.end() || !client->second->known) return false;
        for (const std::optional<uint32_t>& pid : {node.processId, client->second->processId, client->second->securityPid}) {
            if (pid && std::find(excluded_.begin(), excluded_.end(), pid_t(*pid)) != excluded_.end()) return false;
        }
        return true;
    }

    void link(const Node& node, const Port& port) {
        switch (sideOf(port.channel)) {
        case Side::left: createLink(node.id, port.id, *inputPorts_[0]); break;
        case Side::right: createLink(node.id, port.id, *inputPorts_[1]); break;
        case Side::both:
            createLink(node.id, port.id, *inputPorts_[0]);
            createLink(node.id, port.id, *inputPorts_[1]);
            break;
        }
    }

    void createLink(uint32_t nodeId, uint32_t portId, uint32_t inputPort) {
        pw_properties* properties = pw_properties_new(PW_KEY_OBJECT_LINGER, "false", nullptr);
        pw_properties_setf(properties, PW_KEY_LINK_OUTPUT_NODE, "%u", nodeId);
        pw_properties_setf(properties, PW_KEY_LINK_OUTPUT_PORT, "%u", portId);
        pw_properties_setf(properties, PW_KEY_LINK_INPUT_NODE, "%u", *captureNodeId_);
        pw_properties_setf(properties, PW_KEY_LINK_INPUT_PORT, "%u", inputPort);
        auto link = std::make_unique<Link>();
        link->node = nodeId;
        link->port = portId;
        link->proxy.reset(static_cast<pw_proxy*>(pw_core_create_object(connection_.core(), "link-factory",
                                                                       PW_TYPE_INTERFACE_Link, PW_VERSION_LINK,
                                                                       &properties->dict, 0)));
        pw_properties_free(properties);
        // A link the server refuses (its port went away meanwhile) is simply not there.
        if (link->proxy) links_.push_back(std::move(link));
    }

    PipeWireConnection& connection_;
    const std::vector<pid_t> excluded_;
    Proxy captureNode_;
    spa_hook captureNodeListener_{};
    std::optional<uint32_t> captureNodeId_;
    std::optional<uint32_t> captureNodeSerial_;
    std::array<std::optional<uint32_t>, kChannels> inputPorts_;
    int failed_ = 0;  // errno value once the node failed or went away

    pw_registry* registry_ = nullptr;
    spa_hook registryListener_{};
    std::map<uint32_t, std::unique_ptr<Client>> clients_;
    std::map<uint32_t, std::unique_ptr<Node>> nodes_;
    std::vector<std::unique_ptr<Link>> links_;
};

// Records the capture node as interleaved stereo float at 48 kHz. Buffers are handed to the
// callback on the server connection's real-time data thread the moment they are filled (a
// detour through the loop thread lost buffers whenever that thread was late); destroying the
// stream takes it off that thread, so once it is destroyed no callback runs.
class CaptureStream {
public:
    CaptureStream(PipeWireConnection& connection, uint32_t nodeSerial, SystemAudioTap::IOCallback callback)
        : connection_(connection), callback_(std::move(callback)) {
        pw_properties* properties = pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_NAME, "Quillo System Audio",
            PW_KEY_NODE_NAME, "quillo-system-audio", PW_KEY_APP_NAME, "Quillo", PW_KEY_APP_ID, "app.quillo.capture",
            PW_KEY_STREAM_CAPTURE_SINK, "true", PW_KEY_NODE_WANT_DRIVER, "true", PW_KEY_NODE_DONT_RECONNECT, "true",
            nullptr);
        pw_properties_setf(properties, PW_KEY_TARGET_OBJECT, "%u", nodeSerial);
        stream_ = pw_stream_new(connection_.core(), "Quillo System Audio", properties);
        if (!stream_) throw PipeWireError("Could not open the system audio stream", errno ? errno : EIO);
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = onStateChanged;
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

    // Waits (bounded) until the server has linked the stream to the node. Throws PipeWireError.
    void waitUntilConnected() {
        const bool settled = connection_.waitUntil([this] {
            return state_ == PW_STREAM_STATE_PAUSED || state_ == PW_STREAM_STATE_STREAMING || state_ == PW_STREAM_STATE_ERROR;
        });
        if (!settled) throw connection_.error("Could not open the system audio stream");
        if (state_ == PW_STREAM_STATE_ERROR) throw PipeWireError("Could not open the system audio stream", EIO);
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

    // Real-time thread: no allocation, no lock of ours, no wait.
    static void onProcess(void* data) {
        auto* self = static_cast<CaptureStream*>(data);
        const auto now = std::chrono::steady_clock::now();
        const auto capturedAt = self->cycleCapturedAt(now);
        while (pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_)) {
            const spa_data& samples = buffer->buffer->datas[0];
            if (samples.data && samples.chunk) {
                const uint32_t offset = std::min(samples.chunk->offset, samples.maxsize);
                const uint32_t size = std::min(samples.chunk->size, samples.maxsize - offset);
                self->gather(reinterpret_cast<const float*>(static_cast<const uint8_t*>(samples.data) + offset),
                             size / (sizeof(float) * kChannels), now, capturedAt);
            }
            pw_stream_queue_buffer(self->stream_, buffer);
        }
    }

    // When the graph took in this cycle's first frame: the cycle's start (on the monotonic
    // clock, as steady_clock) less the delay the stream reports; now when it tells nothing.
    std::chrono::steady_clock::time_point cycleCapturedAt(std::chrono::steady_clock::time_point now) const {
        pw_time time{};
        if (pw_stream_get_time_n(stream_, &time, sizeof time) < 0 || time.now <= 0 || time.rate.denom == 0) return now;
        const auto cycle = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(time.now));
        const auto delay = std::chrono::nanoseconds(time.delay * int64_t(time.rate.num) * 1'000'000'000 / int64_t(time.rate.denom));
        if (cycle > now || delay < std::chrono::nanoseconds::zero() || delay > std::chrono::seconds(2)) return now;
        return cycle - delay;
    }

    // Adds the frames to the block being gathered and hands every full block over, with the
    // age of its first frame.
    void gather(const float* frames, size_t count, std::chrono::steady_clock::time_point now,
                std::chrono::steady_clock::time_point capturedAt) {
        size_t taken = 0;
        while (count > 0) {
            if (gathered_ == 0) blockCapturedAt_ = capturedAt + std::chrono::nanoseconds(int64_t(taken) * 1'000'000'000 / int64_t(kRate));
            const size_t take = std::min<size_t>(count, kBlockFrames - gathered_);
            std::copy_n(frames, take * kChannels, block_.begin() + std::ptrdiff_t(gathered_ * kChannels));
            gathered_ += take;
            frames += take * kChannels;
            count -= take;
            taken += take;
            if (gathered_ == kBlockFrames) {
                delivery_[0] = TapInputBuffer{block_.data(), uint32_t(kBlockFrames * kChannels * sizeof(float)), kChannels, kRate,
                                              std::chrono::duration_cast<std::chrono::nanoseconds>(now - blockCapturedAt_)};
                if (callback_) callback_(delivery_);
                gathered_ = 0;
            }
        }
    }

    PipeWireConnection& connection_;
    SystemAudioTap::IOCallback callback_;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
    pw_stream_state state_ = PW_STREAM_STATE_UNCONNECTED;
    // Real-time thread only, allocated up front.
    std::vector<float> block_ = std::vector<float>(kBlockFrames * kChannels);
    size_t gathered_ = 0;
    std::chrono::steady_clock::time_point blockCapturedAt_;  // of block_'s first frame
    std::vector<TapInputBuffer> delivery_ = std::vector<TapInputBuffer>(1);
};

class PipeWireSystemAudioTap final : public SystemAudioTap {
public:
    // Without a context the tap makes its own when it connects.
    explicit PipeWireSystemAudioTap(std::shared_ptr<pipewire::PipeWireContext> context) : context_(std::move(context)) {}
    ~PipeWireSystemAudioTap() override { disconnect(); }

    // Any running process can be left out, also one that has not opened a stream yet: its
    // streams are left out from the moment they appear. The object is the pid itself.
    std::optional<AudioObjectID> processObject(pid_t pid) override {
        if (pid <= 0 || !isRunning(pid)) return std::nullopt;
        return AudioObjectID(pid);
    }

    OSStatus createProcessTap(const TapDescription& description, AudioObjectID& tapID) override {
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
        if (tapID == 0 || tapID != tapID_) return kBadObject;
        tapID_ = 0;
        excluded_.clear();
        return kNoError;
    }

    OSStatus createAggregateDevice(const AggregateDeviceDescription&, AudioObjectID& deviceID) override {
        if (deviceID_ != 0) return kAlreadyExists;
        if (tapID_ == 0) return kBadObject;
        try {
            if (!context_) context_ = pipewire::PipeWireContext::make();
            connection_ = std::make_unique<PipeWireConnection>(context_);
            LoopLock lock(connection_->loop());
            graph_ = std::make_unique<TapGraph>(*connection_, excluded_);
            graph_->create();
        } catch (const PipeWireError& error) {
            disconnect();
            return statusOf(error.code());
        }
        deviceID_ = deviceID = nextObjectID_++;
        return kNoError;
    }

    OSStatus destroyAggregateDevice(AudioObjectID deviceID) override {
        if (deviceID == 0 || deviceID != deviceID_) return kBadObject;
        disconnect();
        deviceID_ = 0;
        return kNoError;
    }

    OSStatus createIOProc(AudioObjectID deviceID, IOCallback callback, IOProcHandle& handle) override {
        if (deviceID == 0 || deviceID != deviceID_) return kBadObject;
        if (handle_ != 0) return kAlreadyExists;
        callback_ = std::move(callback);
        handle_ = handle = nextHandle_++;
        return kNoError;
    }

    OSStatus destroyIOProc(AudioObjectID deviceID, IOProcHandle handle) override {
        if (!isOurs(deviceID, handle)) return kBadObject;
        stopStream();
        callback_ = nullptr;
        handle_ = 0;
        return kNoError;
    }

    OSStatus startDevice(AudioObjectID deviceID, IOProcHandle handle) override {
        if (!isOurs(deviceID, handle)) return kBadObject;
        LoopLock lock(connection_->loop());
        if (stream_) return kNoError;
        if (!connection_->isUsable() || graph_->isBroken()) return statusOf(connection_->isUsable() ? ENODEV : connection_->errorCode());
        try {
            stream_ = std::make_unique<CaptureStream>(*connection_, graph_->captureNodeSerial(), callback_);
            stream_->waitUntilConnected();
        } catch (const PipeWireError& error) {
            stream_.reset();
            return statusOf(error.code());
        }
        return kNoError;
    }

    OSStatus stopDevice(AudioObjectID deviceID, IOProcHandle handle) override {
        if (!isOurs(deviceID, handle)) return kBadObject;
        stopStream();
        return kNoError;
    }

private:
    static bool isRunning(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

    bool isOurs(AudioObjectID deviceID, IOProcHandle handle) const {
        return connection_ && deviceID != 0 && deviceID == deviceID_ && handle != 0 && handle == handle_;
    }

    // Once it returns, no callback runs.
    void stopStream() {
        if (!connection_ || !stream_) return;
        LoopLock lock(connection_->loop());
        stream_.reset();
    }

    void disconnect() {
        if (connection_) {
            LoopLock lock(connection_->loop());
            stream_.reset();
            graph_.reset();
        }
        connection_.reset();
    }

    AudioObjectID nextObjectID_ = 1;
    IOProcHandle nextHandle_ = 1;
    AudioObjectID tapID_ = 0;
    std::vector<pid_t> excluded_;
    AudioObjectID deviceID_ = 0;
    IOProcHandle handle_ = 0;
    IOCallback callback_;

    std::shared_ptr<pipewire::PipeWireContext> context_;
    std::unique_ptr<PipeWireConnection> connection_;
    // Under the loop lock.
    std::unique_ptr<TapGraph> graph_;
    std::unique_ptr<CaptureStream> stream_;
};

}  // namespace

std::unique_ptr<SystemAudioTap> makePipeWireSystemAudioTap(std::shared_ptr<pipewire::PipeWireContext> context) {
    return std::make_unique<PipeWireSystemAudioTap>(std::move(context));
}

}  // namespace quillo
