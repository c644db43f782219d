// Browser windows on a Wayland desktop, asked of a real compositor: headless sway (which
// lists its toplevels through wlr-foreign-toplevel-management) with foot terminals as the
// windows, whose app ids and titles the tests set. With the private sound server, since
// windows count only when the sound server answers, and the private X server for the
// windows XWayland would show.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/mic_monitor.h"
#include "platform/linux/monitor_backends.h"
#include "support/e2e.h"
#include "support/scoped_environment.h"
#include "support/sound_server.h"
#include "support/spawned_program.h"
#include "support/wayland_compositor.h"
#include "support/x_server.h"

namespace quillo::test {
namespace {

using namespace std::chrono_literals;

const auto* const soundServerEnvironment = SoundServerEnvironment::install();
const auto* const xServerEnvironment = XServerEnvironment::install();
const auto* const compositorEnvironment = WaylandCompositorEnvironment::install();

constexpr const char* kMeeting = "Meet - abc-defg-hij";

// The owners of the next "mic-status" the engine reports within `limit`, as (pid, bundleId).
std::optional<std::pair<bool, std::vector<MicOwner>>> nextStatus(EngineProcess& engine,
                                                                 std::chrono::milliseconds limit = 10s) {
    const auto status = engine.waitForEvent("mic-status", limit);
    if (!status) return std::nullopt;
    return std::pair((*status)["micInUse"].get<bool>(), micOwners(*status));
}

class WaylandWindowsOneBrowserAtATime : public ::testing::Test {
protected:
    WaylandCompositor& compositor() { return WaylandCompositorEnvironment::server(); }

    MicSnapshot snapshot() { return MicMonitor::snapshot(processes.get(), windows.get(), getpid(), getppid()); }

    // Waits until the compositor lists this many windows.
    bool waitForWindows(size_t count) {
        return eventually([&] {
            const auto list = windows->onScreenWindows();
            return list && list->size() == count;
        });
    }

    std::shared_ptr<AudioProcessList> processes = makePulseAudioProcessList();
    std::shared_ptr<WindowList> windows = makeWaylandWindowList();
};

// The whole road, through the engine: a browser's meeting window on a Wayland desktop holds
// the microphone, and lets go of it when its title changes.
TEST_F(WaylandWindowsOneBrowserAtATime, MeetingWindowIsReportedUntilItsTitleChanges) {
    EngineProcess engine;
    engine.send(command("mic-monitor-start"));
    const auto first = nextStatus(engine);
    ASSERT_TRUE(first) << "no first mic-status";
    EXPECT_EQ(*first, std::pair(false, std::vector<MicOwner>{}));

    const auto window = compositor().openWindow("firefox", kMeeting);
    const auto meeting = nextStatus(engine);
    ASSERT_TRUE(meeting) << "the meeting window was never reported";
    EXPECT_TRUE(meeting->first);
    ASSERT_EQ(meeting->second.size(), 1u);
    EXPECT_EQ(meeting->second.front().bundleId, "org.mozilla.firefox");

    ASSERT_TRUE(window->setTitle("Inbox - Mozilla Firefox"));
    const auto over = nextStatus(engine);
    ASSERT_TRUE(over) << "the changed title was never reported";
    EXPECT_EQ(*over, std::pair(false, std::vector<MicOwner>{}));
    engine.send(command("quit"));
    EXPECT_TRUE(engine.waitForExit());
}

// A window's app id names its browser the way window classes do on X11, Flatpak app ids
// included; the title goes without the browser's suffix.
TEST_F(WaylandWindowsOneBrowserAtATime, AppIdsOfBrowsersGoByTheTable) {
    const struct {
        const char* appId;
        const char* title;
        std::optional<std::string> bundleId;
    } cases[] = {
        {"firefox", kMeeting, "org.mozilla.firefox"},
        {"org.mozilla.firefox", "Meet - weekly sync \u2014 Mozilla Firefox", "org.mozilla.firefox"},
        {"firefox-esr", kMeeting, "org.mozilla.firefox"},
        {"google-chrome", "Standup - Google Meet - Google Chrome", "com.google.Chrome"},
        {"brave-browser", kMeeting, "com.brave.Browser"},
        {"microsoft-edge", kMeeting, "com.microsoft.edgemac"},
        {"com.microsoft.Edge", kMeeting, "com.microsoft.edgemac"},
        {"app.zen_browser.zen", kMeeting, "app.zen-browser.zen"},
        {"vivaldi-stable", kMeeting, "com.vivaldi.Vivaldi"},
        {"chromium", kMeeting, "org.chromium.Chromium"},
        {"org.chromium.Chromium", "Meet - weekly sync - Chromium", "org.chromium.Chromium"},
        {"foot", kMeeting, std::nullopt},
        {"firefox", "Google Meet \u2014 Mozilla Firefox", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.appId) + " / " + c.title);
        ASSERT_TRUE(waitForWindows(0)) << "the last case's window lingers";
        const auto window = compositor().openWindow(c.appId, c.title);
        ASSERT_TRUE(waitForWindows(1));
        std::vector<std::string> bundleIds;
        for (const MicOwner& owner : snapshot().owners) bundleIds.push_back(owner.bundleId);
        EXPECT_EQ(bundleIds, c.bundleId ? std::vector{*c.bundleId} : std::vector<std::string>{});
    }
}

// No protocol here tells a window's pid. A browser's window is its process's where only one
// such process runs (here foot, run as "firefox"); with two, neither is certain.
TEST_F(WaylandWindowsOneBrowserAtATime, BrowsersWindowIsItsProcessWhereOnlyOneRuns) {
    const auto browser = compositor().openWindow("firefox", kMeeting, "firefox");
    ASSERT_TRUE(waitForWindows(1));
    EXPECT_EQ(snapshot().owners, (std::vector<MicOwner>{{browser->pid(), "org.mozilla.firefox"}}));

    const auto secondBrowser = compositor().openWindow("firefox", "Meet - weekly sync", "firefox");
    ASSERT_TRUE(waitForWindows(2));
    EXPECT_EQ(snapshot().owners, (std::vector<MicOwner>{{0, "org.mozilla.firefox"}}));
}

TEST_F(WaylandWindowsOneBrowserAtATime, WedgedCompositorHoldsAQueryOnlyBrieflyAndIsRejoinedAfterwards) {
    const auto window = compositor().openWindow("firefox", kMeeting);
    ASSERT_TRUE(waitForWindows(1));
    const struct {
        const char* name;
        bool freshList;
    } cases[] = {
        {"a list that keeps its connection", false},
        {"a list that connects while the compositor is wedged", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::shared_ptr<WindowList> asked = c.freshList ? makeWaylandWindowList() : windows;
        compositor().freeze();
        const auto began = std::chrono::steady_clock::now();
        const auto answer = asked->onScreenWindows();
        const auto took = std::chrono::steady_clock::now() - began;
        compositor().thaw();
        EXPECT_FALSE(answer.has_value());
        EXPECT_LT(took, 2s) << "a hang guard, not a timing claim";
        EXPECT_TRUE(eventually([&] {
            const auto list = asked->onScreenWindows();
            return list && list->size() == 1;
        })) << "not rejoined";
    }
}

TEST_F(WaylandWindowsOneBrowserAtATime, NoCompositorMeansNoWindows) {
    const struct {
        const char* name;
        std::optional<std::string> display;
    } cases[] = {
        {"no WAYLAND_DISPLAY", std::nullopt},
        {"a socket that is not there", "/nonexistent/quillo/wayland-0"},
        {"a name without XDG_RUNTIME_DIR", "wayland-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnvironment environment;
        environment.set("WAYLAND_DISPLAY", c.display).set("XDG_RUNTIME_DIR", std::nullopt);
        EXPECT_FALSE(makeWaylandWindowList()->onScreenWindows().has_value());
    }
    EXPECT_TRUE(windows->onScreenWindows().has_value());
}

// On a Wayland desktop X11 windows (XWayland's) and Wayland ones are one list: here a
// browser's meeting window on each, through the engine.
TEST_F(WaylandWindowsOneBrowserAtATime, X11AndWaylandWindowsAreOneList) {
    const ScratchDirectory scratch;
    const auto browser = scratch.path() / "firefox";
    std::filesystem::copy_file("/usr/bin/xterm", browser);
    const SpawnedProgram x11Window({browser.string(), "-class", "firefox", "-T", "Meet - weekly sync"});
    const auto waylandWindow = compositor().openWindow("google-chrome", kMeeting);

    EngineProcess engine;
    engine.send(command("mic-monitor-start"));
    const std::vector<MicOwner> both{{0, "com.google.Chrome"}, {x11Window.pid(), "org.mozilla.firefox"}};
    std::vector<MicOwner> owners;
    const auto status = waitForEventWhere(engine, "mic-status", [&](const nlohmann::json& status) {
        return (owners = micOwners(status)) == both;
    }, 10s);
    ASSERT_TRUE(status) << "never both windows; the last status named " << owners.size();
    EXPECT_EQ((*status)["micInUse"], true);
    engine.send(command("quit"));
    EXPECT_TRUE(engine.waitForExit());
}

}  // namespace
}  // namespace quillo::test
