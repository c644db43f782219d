// The engine's capture streams (and the capture node) record at full volume, unmuted, as the engine sets them: a
// user who mutes one in a mixer (thinking it a playback stream, or by a slip) would silence a
// track for good, since the session manager would also restore the mute into every later
// recording. The streams ask the session manager not to restore anything of theirs, and put
// back whatever a mixer changes.
#pragma once

#include <pipewire/pipewire.h>

namespace quillo::pipewire {

// Properties for a capture stream of the engine's: nothing restored from an earlier recording.
inline void addNothingRestored(pw_properties* properties) {
    pw_properties_set(properties, "state.restore-props", "false");
    pw_properties_set(properties, "state.restore-target", "false");
}

// With a stream's or a node's Props as they changed (loop thread): sets mute, volume and the
// channels' volumes back where a mixer moved them.
void keepUnmutedAtFullVolume(pw_stream* stream, const spa_pod* props);
void keepUnmutedAtFullVolume(pw_node* node, const spa_pod* props);

}  // namespace quillo::pipewire
