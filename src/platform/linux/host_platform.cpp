// The Linux backends behind every port: PulseAudio for sound (PipeWire's own API for system
// audio where the server is PipeWire), X11 for windows, D-Bus for the now-playing service.
#include "platform/linux/capture_backends.h"
#include "platform/linux/monitor_backends.h"
#include "platform/platform.h"

namespace quillo {

Platform Platform::host() {
    Platform platform;
    platform.makeAudioInput = [] { return makePulseAudioInput(); };
    platform.makeSystemAudioTap = hostSystemAudioTaps();
    platform.makeScreenAudioStream = [] { return makePulseScreenAudioStream(); };
    platform.recordPermission = makeLinuxRecordPermission();
    platform.audioProcessList = makePulseAudioProcessList();
    platform.windowList = makeX11WindowList();
    platform.makeMediaRemote = [] { return makeMprisMediaRemote(); };
    platform.runningApplications = makeLinuxRunningApplications();
    return platform;
}

}  // namespace quillo
