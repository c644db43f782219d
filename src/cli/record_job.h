// The one-shot "record" job: one recording of a fixed hour into a named directory.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/capture_session.h"

namespace quillo {

// The recording's identifier: the directory's own name. Trailing slashes do not count
// ("meetings/weekly/" is "weekly"); the root stays "/"; an empty path names the current
// directory.
inline std::string sessionIdForDirectory(std::string_view directory) {
    if (directory.empty()) return std::filesystem::current_path().filename().string();
    const size_t last = directory.find_last_not_of('/');
    if (last == std::string_view::npos) return "/";
    const std::string_view trimmed = directory.substr(0, last + 1);
    const size_t slash = trimmed.find_last_of('/');
    return std::string(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
}

// Starts a recording into `directory`, keeps it running for one hour on the clock that
// counts through suspend, then stops it. A failed start is written as one "error" event.
void runRecordJob(CaptureSession& session, const std::string& directory);

}  // namespace quillo
