/*
 * Picks a client's process details out of a PulseAudio property list, with describedProcess
 * reading each key through property so that missing and empty values look the same.
 */
#include "platform/linux/pulse/client_identity.h"

namespace quillo::pulse {

std::optional<std::string> property(const pa_proplist* properties, const char* key) {
    const char* value = properties ? pa_proplist_gets(properties, key) : nullptr;
    if (!value || !*value) return std::nullopt;
    // Copied, since the pointer from pa_proplist_gets belongs to the list.
    return std::string(value);
}

process_identity::ClientDescription describedProcess(const pa_proplist* properties) {
    return process_identity::ClientDescription{
        .processId = property(properties, PA_PROP_APPLICATION_PROCESS_ID),
        .binary = property(properties, PA_PROP_APPLICATION_PROCESS_BINARY),
        .applicationId = property(properties, PA_PROP_APPLICATION_ID),
        .serverPid = property(properties, "pipewire.sec.pid"),
        .portalAppId = property(properties, "pipewire.access.portal.app_id"),
    };
}

}  // namespace quillo::pulse
