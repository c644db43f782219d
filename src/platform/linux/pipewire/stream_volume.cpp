/*
 * Undoes what a mixer does to a capture stream or node: mute, volume and channel volumes are read
 * from its Props, and if one is off its full setting, all three are written back. Both overloads
 * share that check and differ in the write, one through stream controls, the other through a Props
 * pod. Props already at full volume cause no write, so the change a restore brings about is not
 * answered with another.
 */
#include "platform/linux/pipewire/stream_volume.h"

#include <spa/param/props.h>
#include <spa/pod/builder.h>
#include <spa/pod/iter.h>

#include <algorithm>
#include <array>
#include <optional>

namespace quillo::pipewire {
namespace {

constexpr uint32_t kMostChannels = 64;

// With Props as they changed: nothing where they are unmuted at full volume, else how many
// channel volumes they carry (to set back to full).
std::optional<uint32_t> channelsToSetBack(const spa_pod* props) {
    if (!props || !spa_pod_is_object_type(props, SPA_TYPE_OBJECT_Props)) return std::nullopt;
    // A property the pod leaves out keeps its default here and so counts as untouched.
    bool mute = false;
    float volume = 1;
    std::array<float, kMostChannels> volumes{};
    uint32_t channels = 0;
    const auto* object = reinterpret_cast<const spa_pod_object*>(props);
    const spa_pod_prop* prop;
    SPA_POD_OBJECT_FOREACH(object, prop) {
        switch (prop->key) {
        case SPA_PROP_mute: spa_pod_get_bool(&prop->value, &mute); break;
        case SPA_PROP_volume: spa_pod_get_float(&prop->value, &volume); break;
        case SPA_PROP_channelVolumes:
            channels = spa_pod_copy_array(&prop->value, SPA_TYPE_Float, volumes.data(), kMostChannels);
            break;
        default: break;
        }
    }
    const bool lowered = std::any_of(volumes.begin(), volumes.begin() + channels, [](float v) { return v != 1.0f; });
    if (!mute && volume == 1.0f && !lowered) return std::nullopt;
    // Zero still asks for a restore: muted Props without channel volumes give 0, not nothing.
    // Channel volumes of 1 and 0.5 give 2.
    return channels;
}

constexpr std::array<float, kMostChannels> kFullVolumes = [] {
    std::array<float, kMostChannels> volumes{};
    volumes.fill(1.0f);
    return volumes;
}();

}  // namespace

void keepUnmutedAtFullVolume(pw_stream* stream, const spa_pod* props) {
    const auto channels = channelsToSetBack(props);
    if (!stream || !channels) return;
    // Stream controls take floats, mute included, so 0 stands for unmuted.
    float unmuted = 0, full = 1;
    pw_stream_set_control(stream, SPA_PROP_mute, 1, &unmuted, SPA_PROP_volume, 1, &full, SPA_PROP_channelVolumes,
                          *channels, kFullVolumes.data(), 0);
}

void keepUnmutedAtFullVolume(pw_node* node, const spa_pod* props) {
    const auto channels = channelsToSetBack(props);
    if (!node || !channels) return;
    // The pod is built in place here; 64 channel volumes take 256 bytes, which leaves ample room
    // for the headers.
    uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const auto* restored = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props, SPA_PROP_mute, SPA_POD_Bool(false), SPA_PROP_volume,
        SPA_POD_Float(1.0f), SPA_PROP_channelVolumes,
        SPA_POD_Array(sizeof(float), SPA_TYPE_Float, *channels, kFullVolumes.data())));
    if (restored) pw_node_set_param(node, SPA_PARAM_Props, 0, restored);
}

}  // namespace quillo::pipewire
