#include "platform/linux/pipewire/stream_volume.h"

#include <spa/param/props.h>
#include <spa/pod/iter.h>

#include <algorithm>
#include <array>

namespace quillo::pipewire {

void keepUnmutedAtFullVolume(pw_stream* stream, const spa_pod* props) {
    if (!stream || !props || !spa_pod_is_object_type(props, SPA_TYPE_OBJECT_Props)) return;
    constexpr uint32_t kMostChannels = 64;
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
    if (!mute && volume == 1.0f && !lowered) return;
    float unmuted = 0, full = 1;
    std::array<float, kMostChannels> fullVolumes;
    fullVolumes.fill(1.0f);
    pw_stream_set_control(stream, SPA_PROP_mute, 1, &unmuted, SPA_PROP_volume, 1, &full, SPA_PROP_channelVolumes,
                          channels, fullVolumes.data(), 0);
}

}  // namespace quillo::pipewire
