// The kernel's own view of capture: ALSA's substreams under /proc/asound. It needs no sound
// server, so it still answers when none can be reached.
#pragma once

#include <filesystem>

namespace quillo::alsa {

inline const std::filesystem::path kProcAsound = "/proc/asound";

// Whether any capture substream of any sound card is running (its status reads
// "state: RUNNING"); false when there are no cards or nothing can be read. `root` is the
// /proc/asound tree to read.
bool anyCaptureRunning(const std::filesystem::path& root = kProcAsound);

}  // namespace quillo::alsa
