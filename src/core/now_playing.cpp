#include "core/now_playing.h"

#include <chrono>

#include "core/dispatch/completion.h"

namespace quillo::NowPlaying {
namespace {

// How long one lookup may hold its caller, counted from the moment the query was sent.
constexpr std::chrono::milliseconds kAnswerLimit{400};

// The now-playing process as the service reports it (0 included), or nothing when the
// service is missing or silent.
std::optional<int32_t> applicationPid(const Platform& platform) {
    if (!platform.makeMediaRemote) return std::nullopt;
    std::unique_ptr<MediaRemote> remote = platform.makeMediaRemote();
    if (!remote || !remote->load()) return std::nullopt;
    // The completion keeps the shared answer alive, so one that arrives after we gave up
    // writes into state nobody reads any more.
    const Completion<int32_t> answer;
    remote->nowPlayingPid([answer](int32_t pid) { answer.set(pid); });
    const std::optional<int32_t> pid = answer.waitFor(kAnswerLimit);
    remote->unload();
    return pid;
}

}  // namespace

std::optional<std::string> bundleId(const Platform& platform) {
    const std::optional<int32_t> pid = applicationPid(platform);
    if (!pid || *pid <= 0 || !platform.runningApplications) return std::nullopt;
    return platform.runningApplications->bundleId(*pid);
}

}  // namespace quillo::NowPlaying
