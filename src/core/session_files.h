// The files of a recording's directory: the captures write the tracks, the mix reads them.
#pragma once

#include <string_view>

namespace quillo::session_files {

inline constexpr std::string_view kMicTrack = "mic.caf";
inline constexpr std::string_view kSystemTrack = "system.caf";
inline constexpr std::string_view kMix = "mix.m4a";

}  // namespace quillo::session_files
