// The Linux backends of the microphone-usage monitor and the now-playing lookup.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/audio_process_list.h"
#include "platform/media_remote.h"
#include "platform/window_list.h"

namespace quillo {

// How long one query may hold the monitor's pass when a server is wedged.
inline constexpr std::chrono::milliseconds kPulseQueryLimit{300};
inline constexpr std::chrono::milliseconds kX11QueryLimit{300};
inline constexpr std::chrono::milliseconds kWaylandQueryLimit{300};
// The MPRIS conversation ends by then and answers with what it has, so the answer is in
// before the lookup's own 0.4 s run out.
inline constexpr std::chrono::milliseconds kMprisQueryLimit{340};

// Recording streams of the PulseAudio (or pipewire-pulse) server. Each call is bounded:
// processes() and defaultInputIsRunning() give up after kPulseQueryLimit each. When the
// server does not answer, whether input runs is read from the kernel's capture devices
// under `alsaRoot` (/proc/asound). Holders' processes are looked for in `procRoot`.
std::shared_ptr<AudioProcessList> makePulseAudioProcessList(std::filesystem::path alsaRoot = "/proc/asound",
                                                            std::filesystem::path procRoot = "/proc");

// Top-level client windows of the X server ($DISPLAY) through EWMH; bounded by kX11QueryLimit.
std::shared_ptr<WindowList> makeX11WindowList();

// Toplevel windows of the Wayland compositor ($WAYLAND_DISPLAY) through
// ext-foreign-toplevel-list-v1 or wlr-foreign-toplevel-management-unstable-v1; unavailable
// where the compositor offers neither. Bounded by kWaylandQueryLimit.
std::shared_ptr<WindowList> makeWaylandWindowList();

// The windows of several lists as one, asked at once (a pass waits for the slowest list, not
// for their sum); unavailable only when every list is. A window a later list shows with the
// same owner and title as one of an earlier list is that window seen twice (an XWayland
// window is both an X11 window and a Wayland toplevel) and is left out.
std::shared_ptr<WindowList> combineWindowLists(std::vector<std::shared_ptr<WindowList>> lists);

// The list's last answer stands through up to kPassesAnAnswerIsKept passes in a row in which
// the list cannot answer (a query past its deadline on a loaded machine, a connection being
// made anew), so that one slow pass does not turn the monitor's answer over and back; the
// next failed pass makes the list unavailable. Each call is one pass.
inline constexpr int kPassesAnAnswerIsKept = 2;
std::shared_ptr<WindowList> keepingLastAnswer(std::shared_ptr<WindowList> list);
std::shared_ptr<AudioProcessList> keepingLastAnswer(std::shared_ptr<AudioProcessList> list);

// The MPRIS player that is playing, on the D-Bus session bus.
std::unique_ptr<MediaRemote> makeMprisMediaRemote();

// An application identifier for a pid: Flatpak app id, the desktop entry the player declared,
// executable name.
std::shared_ptr<RunningApplications> makeLinuxRunningApplications();

}  // namespace quillo
