// The Linux backends of the capture ports, on the PulseAudio protocol (PulseAudio itself or
// PipeWire's pipewire-pulse), and the record permission of a Linux desktop.
#pragma once

#include <functional>
#include <memory>

#include "platform/audio_input.h"
#include "platform/record_permission.h"
#include "platform/screen_audio_stream.h"
#include "platform/system_audio_tap.h"

namespace quillo {

namespace pipewire {
class Capture;
}

// The default source, in its own rate and channel count.
std::unique_ptr<AudioInput> makePulseAudioInput();
// The default input of a PipeWire server, followed as it changes; the microphone's side of
// the given capture (claimed for it already), or of one of its own.
std::unique_ptr<AudioInput> makePipeWireAudioInput(std::shared_ptr<pipewire::Capture> capture = nullptr);
// The monitor of the default sink, following the default sink as it changes.
std::unique_ptr<SystemAudioTap> makePulseSystemAudioTap();
// Every application's output over the PulseAudio protocol, each playing stream recorded on its
// own (a sink input's monitor) and mixed, except the excluded processes.
std::unique_ptr<SystemAudioTap> makePulseApplicationTap();
// Every application's output on a PipeWire server, except the excluded processes; the
// applications' side of the given capture (claimed for it already), or of one of its own.
std::unique_ptr<SystemAudioTap> makePipeWireSystemAudioTap(std::shared_ptr<pipewire::Capture> capture = nullptr);
// The microphone and the system-audio tap that work where the engine runs (see
// host_capture_backends.cpp). A microphone and a tap made one after the other share one
// PipeWire capture: one node, one stream, woken once a graph cycle for both tracks.
struct CaptureBackends {
    std::function<std::unique_ptr<AudioInput>()> makeAudioInput;
    std::function<std::unique_ptr<SystemAudioTap>()> makeSystemAudioTap;
};
CaptureBackends hostCaptureBackends();
// The monitor of one sink over a connection of its own.
std::unique_ptr<ScreenAudioStream> makePulseScreenAudioStream();
// Granted at once: Linux desktops do not ask.
std::shared_ptr<RecordPermission> makeLinuxRecordPermission();

}  // namespace quillo
