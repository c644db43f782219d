#include "platform/linux/pipewire/capture_graph.h"
#include "platform/linux/pipewire/stream_volume.h"

#include <pipewire/extensions/metadata.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/latency-utils.h>
#include <spa/utils/json.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/product.h"
#include "platform/linux/proc/process_identity.h"

namespace quillo::pipewire {
namespace {

// The applications' channels each go to a port of their own; the recording stream takes the
// node's channels as they are and mixes them down itself, with the coefficients the server's
// own channel mixer uses for a stereo output (see the capture's stream), so that a 5.1 stream is
// as loud in the system track as the same stream on stereo speakers.
constexpr const char* kNodePositions = "FL,FR,FC,LFE,RL,RR,SL,SR,FLC,FRC";
constexpr size_t kLeft = 0, kRight = 1;

std::optional<size_t> applicationChannel(std::string_view channel) {
    const auto found = std::find(kCaptureChannels.begin(), kCaptureChannels.begin() + kApplicationChannels, channel);
    if (found == kCaptureChannels.begin() + kApplicationChannels) return std::nullopt;
    return size_t(found - kCaptureChannels.begin());
}

std::optional<size_t> captureChannel(std::string_view channel) {
    const auto found = std::find(kCaptureChannels.begin(), kCaptureChannels.end(), channel);
    if (found == kCaptureChannels.end()) return std::nullopt;
    return size_t(found - kCaptureChannels.begin());
}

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

std::optional<std::string> optionalTextIn(const spa_dict* properties, const char* key) {
    const char* text = properties ? spa_dict_lookup(properties, key) : nullptr;
    if (!text || !*text) return std::nullopt;
    return std::string(text);
}

// The "name" of a metadata value such as {"name":"mic"}; empty when it has none.
std::string nameInJson(const char* value) {
    if (!value) return "";
    spa_json outer, object;
    spa_json_init(&outer, value, strlen(value));
    if (spa_json_enter_object(&outer, &object) <= 0) return "";
    char key[64];
    while (spa_json_get_string(&object, key, sizeof key) > 0) {
        char name[512];
        if (std::string_view(key) == "name") return spa_json_get_string(&object, name, sizeof name) > 0 ? name : "";
        const char* skipped;
        if (spa_json_next(&object, &skipped) <= 0) break;
    }
    return "";
}

// The server's relay of the PulseAudio protocol connects once for each of its clients, so
// the peer the server checked is the relay: the pid it gives for them is the relay's own.
// The relay marks those connections; the mark counts only where the peer really runs the
// relay (pipewire-pulse is PipeWire's own executable, under either name).
bool isRelayed(const spa_dict* properties, std::optional<uint32_t> securityPid) {
    if (textIn(properties, PW_KEY_CLIENT_API) != "pipewire-pulse" || !securityPid) return false;
    const auto executable = process_identity::executableName(int32_t(*securityPid));
    return executable == "pipewire-pulse" || executable == "pipewire";
}

// The side a channel our node has no port of goes to. A stream's ports carry the channels of
// the device it plays on (the server mixes its own channels down to them); mono and unknown
// channels go to both sides.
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

}  // namespace

static_assert(std::atomic<float>::is_always_lock_free && std::atomic<int64_t>::is_always_lock_free);

void DeviceLatency::set(float quanta, int64_t frames, int64_t nanoseconds) noexcept {
    quanta_.store(quanta, std::memory_order_relaxed);
    frames_.store(frames, std::memory_order_relaxed);
    nanoseconds_.store(nanoseconds, std::memory_order_relaxed);
}

std::chrono::nanoseconds DeviceLatency::in(uint64_t quantum, uint32_t rate) const noexcept {
    if (rate == 0) return std::chrono::nanoseconds::zero();
    const double frames = double(quanta_.load(std::memory_order_relaxed)) * double(quantum) +
                          double(frames_.load(std::memory_order_relaxed));
    return std::chrono::nanoseconds(nanoseconds_.load(std::memory_order_relaxed) + std::llround(frames * 1e9 / rate));
}

void OutputLatencies::set(uint32_t node, float quanta, int64_t frames, int64_t nanoseconds) noexcept {
    Output* slot = nullptr;
    for (Output& output : outputs_) {
        if (output.node.load(std::memory_order_relaxed) == node) slot = &output;
    }
    const bool isNew = !slot;
    for (Output& output : outputs_) {
        if (!slot && output.node.load(std::memory_order_relaxed) == UINT32_MAX) slot = &output;
    }
    if (!slot) return;
    slot->latency.set(quanta, frames, nanoseconds);
    if (isNew) slot->node.store(node, std::memory_order_release);
}

void OutputLatencies::erase(uint32_t node) noexcept {
    for (Output& output : outputs_) {
        if (output.node.load(std::memory_order_relaxed) == node) output.node.store(UINT32_MAX, std::memory_order_release);
    }
}

std::chrono::nanoseconds OutputLatencies::of(uint32_t node, uint64_t quantum, uint32_t rate) const noexcept {
    if (node == UINT32_MAX) return std::chrono::nanoseconds::zero();
    for (const Output& output : outputs_) {
        if (output.node.load(std::memory_order_acquire) == node) return output.latency.in(quantum, rate);
    }
    return std::chrono::nanoseconds::zero();
}

class CaptureGraph::Impl {
public:
    explicit Impl(PipeWireConnection& connection) : connection_(connection) {}

    ~Impl() {
        // Links first (they refer to the node), then what we follow, then the node.
        links_.clear();
        microphoneLinks_.clear();
        latencyPorts_.clear();
        nodes_.clear();
        devices_.clear();
        clients_.clear();
        if (metadata_) spa_hook_remove(&metadataListener_);
        metadata_.reset();
        if (registry_) {
            spa_hook_remove(&registryListener_);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
        }
        if (captureNode_) {
            spa_hook_remove(&captureNodeParamsListener_);
            spa_hook_remove(&captureNodeListener_);
        }
        captureNode_.reset();
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Creates the capture node and waits (bounded) until the server has it with all its
    // input ports. Throws PipeWireError.
    void create() {
        pw_properties* properties = pw_properties_new(
            PW_KEY_FACTORY_NAME, "support.null-audio-sink", PW_KEY_MEDIA_CLASS, "Stream/Input/Audio",
            PW_KEY_NODE_NAME, "quillo-capture", PW_KEY_NODE_DESCRIPTION, "Quillo",
            PW_KEY_NODE_VIRTUAL, "true", PW_KEY_APP_NAME, product::kName, PW_KEY_APP_ID, product::kApplicationId,
            PW_KEY_AUDIO_CHANNELS, "10", SPA_KEY_AUDIO_POSITION, kNodePositions, PW_KEY_OBJECT_LINGER, "false",
            // It follows whatever drives what it records, or the driver our recording stream is
            // given; it never drives a device the user hears. (The null sink can drive, whatever
            // it is told: the lowest priority keeps every real device first.)
            PW_KEY_NODE_DRIVER, "false", PW_KEY_PRIORITY_DRIVER, "1",
            // What it records is linked by us alone: the session manager links nothing into it.
            PW_KEY_NODE_AUTOCONNECT, "false", nullptr);
        addNothingRestored(properties);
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
        // A mixer lists the node as a recording stream: a mute there would silence both tracks.
        static const pw_node_events paramEvents = [] {
            pw_node_events events{};
            events.version = PW_VERSION_NODE_EVENTS;
            events.param = onCaptureNodeProps;
            return events;
        }();
        pw_proxy_add_object_listener(captureNode_.get(), &captureNodeParamsListener_, &paramEvents, this);
        uint32_t props = SPA_PARAM_Props;
        pw_node_subscribe_params(reinterpret_cast<pw_node*>(captureNode_.get()), &props, 1);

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

    // The server has our node and all its input ports.
    bool isReady() const {
        return captureNodeId_ && captureNodeSerial_ &&
               std::all_of(inputPorts_.begin(), inputPorts_.end(), [](const auto& port) { return port.has_value(); });
    }
    uint32_t captureNodeSerial() const { return captureNodeSerial_.value_or(SPA_ID_INVALID); }
    uint32_t captureNodeId() const { return captureNodeId_.value_or(SPA_ID_INVALID); }
    bool isBroken() const { return failed_ != 0; }
    const OutputLatencies& outputLatencies() const { return latencies_; }
    const DeviceLatency& microphoneLatency() const { return microphoneLatency_; }

    void recordApplications(std::optional<ExcludedProcesses> excluded) {
        excluded_ = std::move(excluded);
        for (auto& [id, node] : nodes_) node->linked = false;
        links_.clear();
        for (auto& [id, node] : nodes_) update(*node);
    }

    void recordMicrophone(bool linked) {
        microphoneWanted_ = linked;
        relinkMicrophone();
    }

    bool hasMicrophone() const { return microphoneDevice() != nullptr; }

    bool waitForMicrophone() {
        // Every global, and the metadata's values, are in once two round trips are done: the
        // metadata is bound when its global arrives.
        if (!connection_.roundTrip() || !connection_.roundTrip()) return false;
        if (!metadata_ || defaultSource_.empty()) return false;
        return connection_.waitUntil([this] { return microphoneDevice() != nullptr; });
    }

private:
    // A followed object is its own listener's data: the hook goes with it.
    struct Client {
        Impl* graph;
        uint32_t id;
        Proxy proxy;
        spa_hook listener{};
        bool known = false;  // its properties have arrived
        // Its process on this host, where that is certain, and the sandboxed application
        // the server found it to be.
        std::optional<int32_t> hostPid;
        std::optional<std::string> verifiedApplication;
        ~Client() {
            if (proxy) spa_hook_remove(&listener);
        }
    };

    struct Port {
        uint32_t id;
        std::string channel;
        bool isMonitor = false;
    };

    // An application's output stream.
    struct Node {
        Impl* graph;
        uint32_t id;
        Proxy proxy;
        spa_hook listener{};
        uint32_t clientId = SPA_ID_INVALID;
        bool known = false;  // its properties have arrived
        bool isFilterOutput = false;
        bool linked = false;
        std::vector<Port> ports;
        ~Node() {
            if (proxy) spa_hook_remove(&listener);
        }
    };

    // A device: a source, or a sink (its monitor may be the default input).
    struct Device {
        std::string name;
        bool isSink = false;
        std::vector<Port> outputs;  // output ports; a sink's are its monitor's
    };

    struct Link {
        Proxy proxy;
        uint32_t node;
        uint32_t port;
    };

    // A device's port, followed for the latency it reports.
    struct LatencyPort {
        Impl* graph;
        uint32_t node;
        bool ofMicrophone;  // a port of the default input (else of an output)
        Proxy proxy;
        spa_hook listener{};
        ~LatencyPort() {
            if (proxy) spa_hook_remove(&listener);
        }
    };

    // --- The capture node.

    static void onCaptureNodeBound(void* data, uint32_t globalId) {
        auto* self = static_cast<Impl*>(data);
        self->captureNodeId_ = globalId;
        PipeWireConnection::wake(self->connection_.loop());
    }

    static void onCaptureNodeProps(void* data, int, uint32_t id, uint32_t, uint32_t, const spa_pod* parameter) {
        auto* self = static_cast<Impl*>(data);
        if (id == SPA_PARAM_Props) keepUnmutedAtFullVolume(reinterpret_cast<pw_node*>(self->captureNode_.get()), parameter);
    }

    static void onCaptureNodeRemoved(void* data) {
        auto* self = static_cast<Impl*>(data);
        self->failed_ = ENODEV;
        PipeWireConnection::wake(self->connection_.loop());
    }

    static void onCaptureNodeError(void* data, int, int res, const char*) {
        auto* self = static_cast<Impl*>(data);
        self->failed_ = res < 0 ? -res : EIO;
        PipeWireConnection::wake(self->connection_.loop());
    }

    // --- The registry.

    static void onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* properties) {
        auto* self = static_cast<Impl*>(data);
        const std::string_view kind(type ? type : "");
        if (kind == PW_TYPE_INTERFACE_Client) {
            self->followClient(id);
        } else if (kind == PW_TYPE_INTERFACE_Node) {
            const std::string mediaClass = textIn(properties, PW_KEY_MEDIA_CLASS);
            if (self->captureNodeId_ == id) {
                self->captureNodeSerial_ = numberIn(properties, PW_KEY_OBJECT_SERIAL);
            } else if (mediaClass == "Stream/Output/Audio") {
                self->followNode(id, numberIn(properties, PW_KEY_CLIENT_ID).value_or(SPA_ID_INVALID));
            } else if (mediaClass.starts_with("Audio/Sink") || mediaClass.starts_with("Audio/Source") ||
                       mediaClass.starts_with("Audio/Duplex")) {
                self->devices_[id] = Device{textIn(properties, PW_KEY_NODE_NAME), mediaClass.starts_with("Audio/Sink"), {}};
            }
        } else if (kind == PW_TYPE_INTERFACE_Port) {
            self->addPort(id, properties);
        } else if (kind == PW_TYPE_INTERFACE_Metadata && textIn(properties, PW_KEY_METADATA_NAME) == "default") {
            self->followDefaults(id);
        }
        PipeWireConnection::wake(self->connection_.loop());
    }

    static void onGlobalRemoved(void* data, uint32_t id) {
        auto* self = static_cast<Impl*>(data);
        if (self->latencyPorts_.erase(id) > 0) {
            if (self->microphoneLatencyPort_ == id) {
                self->microphoneLatencyPort_.reset();
                self->microphoneLatency_.clear();
            }
        }
        if (self->devices_.erase(id) > 0) {
            std::erase_if(self->latencyPorts_, [id](const auto& port) { return port.second->node == id; });
            self->latencies_.erase(id);
        }
        for (auto& [deviceId, device] : self->devices_) {
            std::erase_if(device.outputs, [id](const Port& port) { return port.id == id; });
        }
        self->clients_.erase(id);
        if (self->nodes_.erase(id) > 0) std::erase_if(self->links_, [id](const auto& link) { return link->node == id; });
        for (auto& [nodeId, node] : self->nodes_) {
            if (std::erase_if(node->ports, [id](const Port& port) { return port.id == id; }) > 0) {
                std::erase_if(self->links_, [id](const auto& link) { return link->port == id; });
            }
        }
        // The session manager set our node's port configuration again: its ports are made
        // anew. Every link went with the old ones; they are made again once all the new ports
        // are there (see addPort).
        if (std::find(self->inputPorts_.begin(), self->inputPorts_.end(), id) != self->inputPorts_.end()) {
            for (auto& port : self->inputPorts_) port.reset();
            self->links_.clear();
            self->microphoneLinks_.clear();
            self->microphoneLinkedTo_.clear();
            for (auto& [nodeId, node] : self->nodes_) node->linked = false;
        }
        if (self->metadataId_ == id) {
            spa_hook_remove(&self->metadataListener_);
            self->metadata_.reset();
            self->metadataId_.reset();
        }
        self->relinkMicrophone();
        PipeWireConnection::wake(self->connection_.loop());
    }

    // Binds the registry's object `id` and hands its events to `owner`; null where the server
    // refuses.
    Proxy bind(uint32_t id, const char* type, uint32_t version, spa_hook& listener, const void* events, void* owner) {
        Proxy proxy(static_cast<pw_proxy*>(pw_registry_bind(registry_, id, type, version, 0)));
        if (proxy) pw_proxy_add_object_listener(proxy.get(), &listener, events, owner);
        return proxy;
    }

    void followClient(uint32_t id) {
        static const pw_client_events events = [] {
            pw_client_events e{};
            e.version = PW_VERSION_CLIENT_EVENTS;
            e.info = onClientInfo;
            return e;
        }();
        auto client = std::make_unique<Client>();
        client->graph = this;
        client->id = id;
        client->proxy = bind(id, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT, client->listener, &events, client.get());
        if (client->proxy) clients_[id] = std::move(client);
    }

    void followNode(uint32_t id, uint32_t clientId) {
        static const pw_node_events events = [] {
            pw_node_events e{};
            e.version = PW_VERSION_NODE_EVENTS;
            e.info = onNodeInfo;
            return e;
        }();
        auto node = std::make_unique<Node>();
        node->graph = this;
        node->id = id;
        node->clientId = clientId;
        node->proxy = bind(id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, node->listener, &events, node.get());
        if (node->proxy) nodes_[id] = std::move(node);
    }

    static void onClientInfo(void* data, const pw_client_info* info) {
        auto& client = *static_cast<Client*>(data);
        if (!info || !(info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS)) return;
        client.known = true;
        // The pid the server checked, else (for the relay's clients) the one the client
        // claims, resolved to this host's as the microphone monitor does.
        const std::optional<uint32_t> securityPid = numberIn(info->props, PW_KEY_SEC_PID);
        process_identity::ClientDescription description{
            .processId = optionalTextIn(info->props, PW_KEY_APP_PROCESS_ID),
            .binary = optionalTextIn(info->props, PW_KEY_APP_PROCESS_BINARY),
            .applicationId = optionalTextIn(info->props, PW_KEY_APP_ID),
            .serverPid = optionalTextIn(info->props, PW_KEY_SEC_PID),
            .portalAppId = optionalTextIn(info->props, "pipewire.access.portal.app_id"),
        };
        if (isRelayed(info->props, securityPid)) description.serverPid.reset();
        client.hostPid = process_identity::hostPid(description);
        client.verifiedApplication = description.portalAppId;
        for (auto& [id, node] : client.graph->nodes_) {
            if (node->clientId == client.id) client.graph->update(*node);
        }
    }

    static void onNodeInfo(void* data, const pw_node_info* info) {
        auto& node = *static_cast<Node*>(data);
        if (!info || !(info->change_mask & PW_NODE_CHANGE_MASK_PROPS)) return;
        node.known = true;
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
            if (const auto index = captureChannel(channel)) inputPorts_[*index] = id;
            // What appeared before our node was complete is linked now.
            if (isReady()) {
                for (auto& [nodeId, node] : nodes_) update(*node);
                relinkMicrophone();
            }
            return;
        }
        if (const auto device = devices_.find(*nodeId); device != devices_.end()) {
            if (direction == "in") {
                if (device->second.isSink) followLatencyPort(id, *nodeId, false);
            } else {
                device->second.outputs.push_back(Port{id, channel, textIn(properties, PW_KEY_PORT_MONITOR) == "true"});
                relinkMicrophone();
            }
            return;
        }
        auto found = nodes_.find(*nodeId);
        if (found == nodes_.end() || direction != "out") return;
        Node& node = *found->second;
        node.ports.push_back(Port{id, channel});
        if (node.linked) link(node, node.ports.back());
    }

    // --- Latencies.

    // What a device's port reports of its latency, kept up to date.
    void followLatencyPort(uint32_t id, uint32_t node, bool ofMicrophone) {
        auto port = std::make_unique<LatencyPort>();
        port->graph = this;
        port->node = node;
        port->ofMicrophone = ofMicrophone;
        static const pw_port_events events = [] {
            pw_port_events e{};
            e.version = PW_VERSION_PORT_EVENTS;
            e.param = onLatencyParam;
            return e;
        }();
        port->proxy = bind(id, PW_TYPE_INTERFACE_Port, PW_VERSION_PORT, port->listener, &events, port.get());
        if (!port->proxy) return;
        uint32_t latency = SPA_PARAM_Latency;
        pw_port_subscribe_params(reinterpret_cast<pw_port*>(port->proxy.get()), &latency, 1);
        latencyPorts_[id] = std::move(port);
    }

    static void onLatencyParam(void* data, int, uint32_t id, uint32_t, uint32_t, const spa_pod* parameter) {
        auto& port = *static_cast<LatencyPort*>(data);
        spa_latency_info latency{};
        if (id != SPA_PARAM_Latency || !parameter || spa_latency_parse(parameter, &latency) < 0) return;
        // A playback port's latency is the one towards the device (its input direction), a
        // capture port's the one from the device (its output direction); the middle of the
        // range, as a stream reckons its delay.
        const float quanta = (latency.min_quantum + latency.max_quantum) / 2;
        const int64_t frames = (int64_t(latency.min_rate) + latency.max_rate) / 2;
        const int64_t nanoseconds = (latency.min_ns + latency.max_ns) / 2;
        if (port.ofMicrophone && latency.direction == SPA_DIRECTION_OUTPUT) {
            port.graph->microphoneLatency_.set(quanta, frames, nanoseconds);
        } else if (!port.ofMicrophone && latency.direction == SPA_DIRECTION_INPUT) {
            port.graph->latencies_.set(port.node, quanta, frames, nanoseconds);
        }
    }

    // --- The applications.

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
        if (!excluded_ || !node.known || node.isFilterOutput) return false;
        auto client = clients_.find(node.clientId);
        // Without its client's identity it cannot be told whether it is ours; it is
        // decided once that arrives (right after the node, as a rule).
        if (client == clients_.end() || !client->second->known) return false;
        // A stream's own word on its process is its client's to set: only what is known of
        // the client counts.
        return !excluded_->containsClient(client->second->hostPid, client->second->verifiedApplication);
    }

    void link(const Node& node, const Port& port) {
        if (const auto index = applicationChannel(port.channel)) {
            links_.push_back(createLink(node.id, port.id, *inputPorts_[*index]));
        } else {
            const Side side = sideOf(port.channel);
            if (side != Side::right) links_.push_back(createLink(node.id, port.id, *inputPorts_[kLeft]));
            if (side != Side::left) links_.push_back(createLink(node.id, port.id, *inputPorts_[kRight]));
        }
        // A link the server refuses (its port went away meanwhile) is simply not there.
        std::erase_if(links_, [](const auto& made) { return !made; });
    }

    std::unique_ptr<Link> createLink(uint32_t nodeId, uint32_t portId, uint32_t inputPort) {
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
        if (!link->proxy) return nullptr;
        return link;
    }

    // --- The microphone.

    void followDefaults(uint32_t id) {
        if (metadata_) return;
        static const pw_metadata_events events = [] {
            pw_metadata_events e{};
            e.version = PW_VERSION_METADATA_EVENTS;
            e.property = onDefault;
            return e;
        }();
        metadata_ = bind(id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, metadataListener_, &events, this);
        if (metadata_) metadataId_ = id;
    }

    static int onDefault(void* data, uint32_t subject, const char* key, const char*, const char* value) {
        auto* self = static_cast<Impl*>(data);
        if (subject != PW_ID_CORE) return 0;
        // A null key clears every value.
        if (!key || std::string_view(key) == "default.audio.source") {
            self->defaultSource_ = key ? nameInJson(value) : "";
            self->relinkMicrophone();
            PipeWireConnection::wake(self->connection_.loop());
        }
        return 0;
    }

    // The device the default input is, with the ports to record; null while there is none.
    const Device* microphoneDevice() const {
        if (defaultSource_.empty()) return nullptr;
        for (const auto& [id, device] : devices_) {
            if (device.name != defaultSource_) continue;
            // A sink stands for its monitor, a source for what it captures.
            const bool isSink = device.isSink;
            const bool hasPorts = std::any_of(device.outputs.begin(), device.outputs.end(),
                                              [isSink](const Port& port) { return port.isMonitor == isSink; });
            return hasPorts ? &device : nullptr;
        }
        return nullptr;
    }

    std::optional<uint32_t> microphoneDeviceId() const {
        const Device* device = microphoneDevice();
        if (!device) return std::nullopt;
        for (const auto& [id, each] : devices_) {
            if (&each == device) return id;
        }
        return std::nullopt;
    }

    // Links the default input's ports to the microphone's, as wanted: the links to another
    // device (the default changed) or to ports that went away go, the missing ones are made.
    void relinkMicrophone() {
        std::vector<std::pair<uint32_t, uint32_t>> wanted;  // (device port, our port)
        const std::optional<uint32_t> deviceId = microphoneDeviceId();
        if (microphoneWanted_ && isReady() && deviceId) {
            const Device& device = devices_.at(*deviceId);
            for (const Port& port : device.outputs) {
                if (port.isMonitor != device.isSink) continue;
                const Side side = sideOf(port.channel);
                if (side != Side::right) wanted.emplace_back(port.id, *inputPorts_[kMicrophoneLeft]);
                if (side != Side::left) wanted.emplace_back(port.id, *inputPorts_[kMicrophoneRight]);
            }
        }
        if (wanted != microphoneLinkedTo_ || microphoneLinkedDevice_ != deviceId) {
            microphoneLinks_.clear();
            microphoneLinkedTo_.clear();
            for (const auto& [port, input] : wanted) {
                if (auto link = createLink(*deviceId, port, input)) {
                    microphoneLinks_.push_back(std::move(link));
                    microphoneLinkedTo_.emplace_back(port, input);
                }
            }
            microphoneLinkedDevice_ = deviceId;
        }
        followMicrophoneLatency(deviceId);
    }

    // The latency the default input reports, from its first recorded port.
    void followMicrophoneLatency(std::optional<uint32_t> deviceId) {
        std::optional<uint32_t> port;
        if (deviceId) {
            const Device& device = devices_.at(*deviceId);
            for (const Port& each : device.outputs) {
                if (each.isMonitor == device.isSink) {
                    port = each.id;
                    break;
                }
            }
        }
        if (port == microphoneLatencyPort_) return;
        if (microphoneLatencyPort_) latencyPorts_.erase(*microphoneLatencyPort_);
        microphoneLatency_.clear();
        microphoneLatencyPort_ = port;
        if (port) followLatencyPort(*port, *deviceId, true);
    }

    PipeWireConnection& connection_;
    Proxy captureNode_;
    spa_hook captureNodeListener_{};
    spa_hook captureNodeParamsListener_{};
    std::optional<uint32_t> captureNodeId_;
    std::optional<uint32_t> captureNodeSerial_;
    std::array<std::optional<uint32_t>, kCaptureChannels.size()> inputPorts_;
    int failed_ = 0;  // errno value once the node failed or went away

    pw_registry* registry_ = nullptr;
    spa_hook registryListener_{};
    std::map<uint32_t, std::unique_ptr<Client>> clients_;
    std::map<uint32_t, std::unique_ptr<Node>> nodes_;
    std::map<uint32_t, Device> devices_;
    std::map<uint32_t, std::unique_ptr<LatencyPort>> latencyPorts_;
    OutputLatencies latencies_;

    std::optional<ExcludedProcesses> excluded_;  // none: no application is recorded
    std::vector<std::unique_ptr<Link>> links_;

    Proxy metadata_;
    std::optional<uint32_t> metadataId_;
    spa_hook metadataListener_{};
    std::string defaultSource_;  // the node the default input is
    bool microphoneWanted_ = false;
    std::vector<std::unique_ptr<Link>> microphoneLinks_;
    std::vector<std::pair<uint32_t, uint32_t>> microphoneLinkedTo_;
    std::optional<uint32_t> microphoneLinkedDevice_;
    std::optional<uint32_t> microphoneLatencyPort_;
    DeviceLatency microphoneLatency_;
};

CaptureGraph::CaptureGraph(PipeWireConnection& connection) : impl_(std::make_unique<Impl>(connection)) {}
CaptureGraph::~CaptureGraph() = default;
void CaptureGraph::create() { impl_->create(); }
bool CaptureGraph::isReady() const { return impl_->isReady(); }
bool CaptureGraph::isBroken() const { return impl_->isBroken(); }
uint32_t CaptureGraph::captureNodeId() const { return impl_->captureNodeId(); }
uint32_t CaptureGraph::captureNodeSerial() const { return impl_->captureNodeSerial(); }
void CaptureGraph::recordApplications(std::optional<ExcludedProcesses> excluded) { impl_->recordApplications(std::move(excluded)); }
void CaptureGraph::recordMicrophone(bool linked) { impl_->recordMicrophone(linked); }
bool CaptureGraph::waitForMicrophone() { return impl_->waitForMicrophone(); }
bool CaptureGraph::hasMicrophone() const { return impl_->hasMicrophone(); }
const OutputLatencies& CaptureGraph::outputLatencies() const { return impl_->outputLatencies(); }
const DeviceLatency& CaptureGraph::microphoneLatency() const { return impl_->microphoneLatency(); }

}  // namespace quillo::pipewire
