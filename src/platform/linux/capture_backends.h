// The Linux backends of the capture ports, on the PulseAudio protocol (PulseAudio itself or
// PipeWire's pipewire-pulse), and the record permission of a Linux desktop.
#pragma once

#include <memory>

#include "platform/audio_input.h"
#include "platform/record_permission.h"
#include "platform/screen_audio_stream.h"
#include "platform/system_audio_tap.h"

namespace quillo {

// The default source, in its own rate and channel count.
std::unique_ptr<AudioInput> makePulseAudioInput();
// The monitor of the default sink, following the default sink as it changes.
std::unique_ptr<SystemAudioTap> makePulseSystemAudioTap();
// Every application's output on a PipeWire server, except the excluded processes.
std::unique_ptr<SystemAudioTap> makePipeWireSystemAudioTap();
// The tap for the sound server the desktop runs: PipeWire's own when the server is PipeWire,
// the sink monitor on a plain PulseAudio server.
std::unique_ptr<SystemAudioTap> makeHostSystemAudioTap();
// The monitor of one sink over a connection of its own.
std::unique_ptr<ScreenAudioStream> makePulseScreenAudioStream();
// Granted at once: Linux desktops do not ask.
std::shared_ptr<RecordPermission> makeLinuxRecordPermission();

}  // namespace quillo
