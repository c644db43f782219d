// Records the way the engine does for a fixed time, with the system-audio tap named on the
// command line: "pipewire" (every application's output, what the engine uses on PipeWire) or
// "monitor" (the default sink's monitor, what it uses on a plain PulseAudio server). For
// comparing their cost on one server in one run:
//   record_with_tap pipewire|monitor DIRECTORY SECONDS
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
        std::fprintf(stderr, "usage: %s pipewire|monitor DIRECTORY SECONDS\n", argv[0]);
        return 2;
    }
    const std::string backend = argv[1];
    Platform platform = Platform::host();
    if (backend == "monitor") {
        platform.makeSystemAudioTap = [] { return makePulseSystemAudioTap(); };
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
