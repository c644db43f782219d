#include "core/now_playing.h"

#include <chrono>
#include <utility>

#include "dispatch/completion.h"

namespace quillo::NowPlaying {
namespace {

// How long one lookup may hold its caller, counted from the moment the query was sent.
constexpr std::chrono::milliseconds kAnswerLimit{400};

// The now-playing application as the service reports it (pid 0 included), or nothing when
// the service is missing or silent.
std::optional<NowPlayingApplication> nowPlayingApplication(const Platform& platform) {
    if (!platform.makeMediaRemote) return std::nullopt;
    std::unique_ptr<MediaRemote> remote = platform.makeMediaRemote();
    if (!remote || !remote->load()) return std::nullopt;
    // The completion keeps the shared answer alive, so one that arrives after we gave up
    // writes into state nobody reads any more.
    const Completion<NowPlayingApplication> answer;
    remote->nowPlaying([answer](NowPlayingApplication application) { answer.set(std::move(application)); });
    std::optional<NowPlayingApplication> application = answer.waitFor(kAnswerLimit);
    remote->unload();
    return application;
}

}  // namespace

std::optional<std::string> bundleId(const Platform& platform) {
    // Everything the service says comes with its one answer: nothing more is asked of it
    // after the wait, so the limit bounds the whole lookup.
    const std::optional<NowPlayingApplication> application = nowPlayingApplication(platform);
    if (!application || application->pid <= 0 || !platform.runningApplications) return std::nullopt;
    return platform.runningApplications->bundleId(application->pid, application->declaredIdentifier);
}

}  // namespace quillo::NowPlaying
