#include "platform/linux/proc/alsa_capture_state.h"

#include <algorithm>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace quillo::alsa {
namespace {

namespace fs = std::filesystem;

// "card3", "pcm0c", "sub1": the prefix and then digits only. The cards' id links
// ("PCH -> card0") and the playback devices ("pcm0p") do not match.
bool isNumbered(std::string_view name, std::string_view prefix, std::string_view suffix = {}) {
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
    const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The subdirectories of `directory` whose names pass `matches`; none when it cannot be read.
template <typename Match, typename Visit>
bool anySubdirectory(const fs::path& directory, Match matches, Visit visit) {
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        if (!matches(it->path().filename().string())) continue;
        if (visit(it->path())) return true;
    }
    return false;
}

// A substream's status: "closed", or "state: RUNNING" followed by its timing.
bool isRunning(const fs::path& status) {
    std::ifstream file(status);
    std::string line;
    // The state is on the first line; the rest is small too, but never needed.
    if (!std::getline(file, line)) return false;
    constexpr std::string_view kState = "state:";
    std::string_view value(line);
    if (!value.starts_with(kState)) return false;
    value.remove_prefix(kState.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) value.remove_suffix(1);
    return value == "RUNNING";
}

}  // namespace

bool anyCaptureRunning(const fs::path& root) {
    try {
        return anySubdirectory(root, [](std::string_view name) { return isNumbered(name, "card"); },
                               [](const fs::path& card) {
            return anySubdirectory(card, [](std::string_view name) { return isNumbered(name, "pcm", "c"); },
                                   [](const fs::path& device) {
                return anySubdirectory(device, [](std::string_view name) { return isNumbered(name, "sub"); },
                                       [](const fs::path& substream) { return isRunning(substream / "status"); });
            });
        });
    } catch (...) {
        return false;  // an allocation failure: no answer, which is "not running"
    }
}

}  // namespace quillo::alsa
