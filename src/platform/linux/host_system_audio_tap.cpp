// Which system-audio tap the desktop's sound server gets. Applications play through the
// PulseAudio protocol either way; when the server behind it is PipeWire (pipewire-pulse says
// so in its name), the tap records each application's output itself. A PipeWire daemon that
// runs beside a plain PulseAudio server (for screen sharing only) carries no application's
// sound, so it is the server's own word that decides, not whether PipeWire can be reached.
#include <string>

#include "platform/linux/capture_backends.h"
#include "platform/linux/pipewire_connection.h"
#include "platform/linux/pulse_connection.h"

namespace quillo {

namespace {

bool soundServerIsPipeWire() {
    try {
        pulse::PulseConnection server;
        pulse::LoopLock lock(server.loop());
        return server.serverName().find("PipeWire") != std::string::npos;
    } catch (const PlatformError&) {
    }
    // No PulseAudio protocol at all: PipeWire's own is the only way left.
    try {
        pipewire::PipeWireConnection server;
        return true;
    } catch (const PlatformError&) {
        return false;
    }
}

}  // namespace

std::unique_ptr<SystemAudioTap> makeHostSystemAudioTap() {
    return soundServerIsPipeWire() ? makePipeWireSystemAudioTap() : makePulseSystemAudioTap();
}

}  // namespace quillo
