// What a PulseAudio server's property list says of a client's process, in the words the
// process identity rules take.
#pragma once

#include <pulse/proplist.h>

#include <optional>
#include <string>

#include "platform/linux/proc/process_identity.h"

namespace quillo::pulse {

// A property's value; nullopt when absent or empty.
std::optional<std::string> property(const pa_proplist* properties, const char* key);

// Each value as the server gives it: what the client claims (its pid, executable,
// application id) and, on PipeWire's relay, what the server says (pipewire.sec.pid, the
// sandbox's application id). Whose word counts is the caller's to decide.
process_identity::ClientDescription describedProcess(const pa_proplist* properties);

}  // namespace quillo::pulse
