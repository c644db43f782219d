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
class PipeWireContext;
}

// The default source, in its own rate and channel count.
std::unique_ptr<AudioInput> makePulseAudioInput();
// The default source of a PipeWire server, followed as it changes; on the given context, or
// on one of its own.
std::unique_ptr<AudioInput> makePipeWireAudioInput(std::shared_ptr<pipewire::PipeWireContext> context = nullptr);
// The monitor of the default sink, following the default sink as it changes.
std::unique_ptr<SystemAudioTap> makePulseSystemAudioTap();
// Every application's output over the PulseAudio protocol, each playing stream recorded on its
// own (a sink input's monitor) and mixed, except the excluded processes.
std::unique_ptr<SystemAudioTap> makePulseApplicationTap();
// Every application's output on a PipeWire server, except the excluded processes; on the
// given process-side context, or on one of its own.
std::unique_ptr<SystemAudioTap> makePipeWireSystemAudioTap(std::shared_ptr<pipewire::PipeWireContext> context = nullptr);
// The microphone and the system-audio tap for the sound server the desktop runs: PipeWire's
// own API for both when the server is PipeWire, the PulseAudio protocol on a plain PulseAudio
// server (the sink monitor for the tap). They learn which once a server has answered, and
// share one PipeWire context.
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
