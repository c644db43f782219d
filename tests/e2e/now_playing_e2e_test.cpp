// The now-playing lookup against a private D-Bus session bus with real MPRIS players of the
// tests' own, through the lookup itself and through the engine's "now-playing-bundle".
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/now_playing.h"
#include "platform/linux/monitor_backends.h"
#include "support/engine_process.h"
#include "support/session_bus.h"
#include "support/spawned_program.h"

namespace quillo::test {
namespace {

using namespace std::chrono_literals;

const auto* const sessionBusEnvironment = SessionBusEnvironment::install();

struct PlayerOptions {
    std::string status = "Playing";
    std::optional<std::string> desktopEntry;
    bool silent = false;
    int delayMs = 0;  // how late it answers
};

// A player that owns its name on the bus once this returns.
std::unique_ptr<SpawnedProgram> startPlayer(const std::string& name, const PlayerOptions& options) {
    std::vector<std::string> arguments{QUILLO_MPRIS_TEST_PLAYER, "--name", name, "--status", options.status};
    if (options.desktopEntry) {
        arguments.push_back("--desktop-entry");
        arguments.push_back(*options.desktopEntry);
    }
    if (options.silent) arguments.push_back("--silent");
    if (options.delayMs > 0) {
        arguments.push_back("--delay-ms");
        arguments.push_back(std::to_string(options.delayMs));
    }
    auto player = std::make_unique<SpawnedProgram>(arguments, SpawnedProgram::Options{.captureOutput = true});
    EXPECT_EQ(player->readLine(10s), "ready") << "the player did not come up";
    return player;
}

Platform nowPlayingPlatform() {
    Platform platform;
    platform.makeMediaRemote = [] { return makeMprisMediaRemote(); };
    platform.runningApplications = makeLinuxRunningApplications();
    return platform;
}

// What the engine's sub-command writes, as JSON.
nlohmann::json engineAnswer() {
    EngineProcess engine({"now-playing-bundle"});
    const auto lines = engine.readAll(10s);
    EXPECT_EQ(engine.waitForExit(), 0);
    if (lines.size() != 1) {
        ADD_FAILURE() << "expected one line, got " << lines.size();
        return nullptr;
    }
    return nlohmann::json::parse(lines.front(), nullptr, false);
}

nlohmann::json nowPlayingEvent(const std::optional<std::string>& bundleId) {
    nlohmann::json event{{"type", "now-playing"}};
    if (bundleId) event["message"] = *bundleId;  // the event carries the identifier as its message
    return event;
}

// Both ways of asking, with a generous guard against a lookup that hangs.
void expectAnswer(const std::optional<std::string>& expected) {
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(NowPlaying::bundleId(nowPlayingPlatform()), expected);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s) << "a hang guard, not a timing claim";
    EXPECT_EQ(engineAnswer(), nowPlayingEvent(expected));
}

TEST(NowPlayingLookup, NamesThePlayerThatPlays) {
    const std::string executable = std::filesystem::path(QUILLO_MPRIS_TEST_PLAYER).filename().string();
    const struct {
        const char* name;
        PlayerOptions options;
        std::optional<std::string> expected;
    } cases[] = {
        {"by its desktop entry", {.desktopEntry = "org.example.Tunes"}, "org.example.Tunes"},
        {"by its executable when it has no desktop entry", {}, executable},
        {"nothing while it is paused", {.status = "Paused", .desktopEntry = "org.example.Tunes"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto player = startPlayer("quillotest", c.options);
        expectAnswer(c.expected);
    }
}

TEST(NowPlayingLookup, SilentPlayerDoesNotHideOneThatPlays) {
    const auto silent = startPlayer("hung", {.desktopEntry = std::nullopt, .silent = true});
    {
        SCOPED_TRACE("only the silent player");
        expectAnswer(std::nullopt);
    }
    const auto playing = startPlayer("quillotest", {.desktopEntry = "org.example.Tunes"});
    SCOPED_TRACE("a playing player beside it");
    expectAnswer("org.example.Tunes");
}

// With several players playing, the one whose bus name sorts first is the answer, whichever
// replies first.
TEST(NowPlayingLookup, SeveralPlayingPlayersAnswerByTheFirstBusName) {
    const struct {
        const char* name;
        int firstDelayMs;
        int secondDelayMs;
    } cases[] = {
        {"the first by name answers last", 150, 0},
        {"the first by name answers first", 0, 150},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto first = startPlayer("aaa", {.desktopEntry = "org.example.First", .delayMs = c.firstDelayMs});
        const auto second = startPlayer("zzz", {.desktopEntry = "org.example.Second", .delayMs = c.secondDelayMs});
        expectAnswer("org.example.First");
    }
}

// The player's desktop entry is asked with its status, in the one conversation the time
// limit bounds: a player slow to answer anything is still named by it.
TEST(NowPlayingLookup, SlowPlayerIsStillNamedByItsDesktopEntry) {
    const auto player = startPlayer("quillotest", {.desktopEntry = "org.example.Tunes", .delayMs = 200});
    expectAnswer("org.example.Tunes");
}

TEST(NowPlayingLookup, NoSessionBusMeansNoAnswer) {
    const ScopedBusAddress missing("unix:path=/nonexistent/quillo/bus");
    expectAnswer(std::nullopt);
}

}  // namespace
}  // namespace quillo::test
