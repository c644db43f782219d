// Several window lists as one: the X11 list and the Wayland compositor's on a Wayland desktop.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_monitor_sources.h"
#include "platform/linux/monitor_backends.h"

namespace quillo::test {
namespace {

using Windows = std::optional<std::vector<WindowInfo>>;

WindowInfo window(std::string owner, std::string title, std::optional<int64_t> pid) {
    return WindowInfo{.layer = 0, .ownerName = std::move(owner), .title = std::move(title), .ownerPid = pid};
}

std::string describe(const Windows& windows) {
    if (!windows) return "unavailable";
    std::string text;
    for (const auto& w : windows.value()) {
        text += "(" + w.ownerName.value_or("-") + ", " + w.title.value_or("-") + ", " +
                (w.ownerPid ? std::to_string(*w.ownerPid) : "-") + ") ";
    }
    return text;
}

TEST(CombinedWindowList, ListsEveryListsWindowsAndAWindowBothShowOnce) {
    const WindowInfo x11Firefox = window("firefox", "Meet - weekly sync", 10);
    const WindowInfo waylandChrome = window("google chrome", "Meet - weekly sync", std::nullopt);
    // An XWayland window is an X11 window and a Wayland toplevel; X11 knows its pid.
    const WindowInfo xwaylandFirefox = window("firefox", "Meet - weekly sync", std::nullopt);
    const struct {
        const char* name;
        Windows x11;
        Windows wayland;
        Windows combined;
    } cases[] = {
        {"windows of both", Windows{{x11Firefox}}, Windows{{waylandChrome}}, Windows{{x11Firefox, waylandChrome}}},
        {"one window both show", Windows{{x11Firefox}}, Windows{{xwaylandFirefox, waylandChrome}},
         Windows{{x11Firefox, waylandChrome}}},
        {"two windows of one list alike stay two", std::vector<WindowInfo>{}, Windows{{waylandChrome, waylandChrome}},
         Windows{{waylandChrome, waylandChrome}}},
        {"only X11", Windows{{x11Firefox}}, std::nullopt, Windows{{x11Firefox}}},
        {"only Wayland", std::nullopt, Windows{{waylandChrome}}, Windows{{waylandChrome}}},
        {"neither", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto x11 = std::make_shared<FakeWindowList>();
        x11->setWindows(c.x11);
        auto wayland = std::make_shared<FakeWindowList>();
        wayland->setWindows(c.wayland);
        const Windows combined = combineWindowLists({x11, wayland})->onScreenWindows();
        EXPECT_EQ(combined, c.combined) << describe(combined);
    }
}

}  // namespace
}  // namespace quillo::test
