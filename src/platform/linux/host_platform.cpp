// The Linux backends behind every port: PipeWire's own API for sound where the server is
// PipeWire, PulseAudio otherwise, X11 and Wayland for windows, D-Bus for the now-playing
// service.
#include <cstdlib>

#include "platform/linux/capture_backends.h"
#include "platform/linux/monitor_backends.h"
#include "platform/platform.h"

namespace quillo {
namespace {

// libpulse, when SSH_CONNECTION is set (a session with X forwarded over SSH), reads the sound
// server to use from the X root window each time a connection is made, waiting for the X
// server without a limit: a wedged X server would hold the monitor's pass, and any X client
// may write that property and point the engine at a server of its own. The engine's
// connections find the server as on a local desktop (PULSE_SERVER, the client configuration,
// the runtime directory) instead. Done before the engine starts a thread, as every change of
// the environment must be.
void keepSoundServerLookupOffTheXServer() {
    ::unsetenv("SSH_CONNECTION");
}

// libpipewire retargets a process's streams by its environment (a target node, properties,
// whether to link them at all). The parent application's environment, inherited, must not
// move the engine's capture streams: they record where the engine puts them.
void keepCaptureWhereTheEnginePutsIt() {
    for (const char* name : {"PIPEWIRE_NODE", "PIPEWIRE_PROPS", "PIPEWIRE_AUTOCONNECT"}) ::unsetenv(name);
}

}  // namespace

Platform Platform::host() {
    keepSoundServerLookupOffTheXServer();
    keepCaptureWhereTheEnginePutsIt();
    Platform platform;
    CaptureBackends capture = hostCaptureBackends();
    platform.makeAudioInput = std::move(capture.makeAudioInput);
    platform.makeSystemAudioTap = std::move(capture.makeSystemAudioTap);
    platform.makeScreenAudioStream = [] { return makePulseScreenAudioStream(); };
    platform.recordPermission = makeLinuxRecordPermission();
    // Each source keeps its last answer through a pass or two it misses, each on its own.
    platform.audioProcessList = keepingLastAnswer(makePulseAudioProcessList());
    // X11 first: its windows carry the pid the X server knows.
    platform.windowList =
        combineWindowLists({keepingLastAnswer(makeX11WindowList()), keepingLastAnswer(makeWaylandWindowList())});
    platform.makeMediaRemote = [] { return makeMprisMediaRemote(); };
    platform.runningApplications = makeLinuxRunningApplications();
    return platform;
}

}  // namespace quillo
