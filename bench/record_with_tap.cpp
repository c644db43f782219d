// Records the way the engine does for a fixed time, with the system-audio tap named on the
// command line: "pipewire" (every application's output through PipeWire's own API, what the
// engine uses on PipeWire), "applications" (every application's stream over the PulseAudio
// protocol, what it uses on a plain PulseAudio server or in a sandbox that has only that
// socket) or "monitor" (the default sink's monitor, the last resort). For comparing their
// cost on one server in one run:
//   record_with_tap pipewire|applications|monitor DIRECTORY SECONDS
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "core/capture_session.h"
#include "platform/linux/capture_backends.h"

int main(int argc, char** argv) {
    using namespace quillo;
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s pipewire|applications|monitor DIRECTORY SECONDS\n", argv[0]);
        return 2;
    }
    const std::string backend = argv[1];
    Platform platform = Platform::host();
    if (backend == "monitor") {
        platform.makeSystemAudioTap = [] { return makePulseSystemAudioTap(); };
    } else if (backend == "applications") {
        platform.makeSystemAudioTap = [] { return makePulseApplicationTap(); };
    } else {
        platform.makeSystemAudioTap = [] { return makePipeWireSystemAudioTap(); };
    }
    auto session = CaptureSession::make(platform, [](const OutgoingEvent&) {});
    try {
        session->start("bench", argv[2]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "start failed: %s\n", error.what());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(std::stod(argv[3])));
    // As at the end of input: every block reaches its file, no mix is made.
    session->drainTracks();
    _exit(0);
}
