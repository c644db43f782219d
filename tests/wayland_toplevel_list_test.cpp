// The Wayland window list on the standard protocol, ext-foreign-toplevel-list-v1, which no
// compositor of this system offers (sway 1.7 offers wlroots' own, which the end-to-end tests
// use): a stand-in compositor's toplevel list offers it, over real libwayland on both sides.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/linux/monitor_backends.h"
#include "support/scoped_environment.h"
#include "support/scratch_directory.h"
#include "support/toplevel_list_server.h"

namespace quillo::test {
namespace {

using ::testing::UnorderedElementsAreArray;
using Named = std::pair<std::optional<std::string>, std::optional<std::string>>;  // owner name, title

// The windows' owners and titles; nullopt when the list is unavailable. (A pid is given only
// where one browser process runs on this machine, which is not the test's to say.)
std::optional<std::vector<Named>> listed(WindowList& windows) {
    const auto list = windows.onScreenWindows();
    if (!list) return std::nullopt;
    std::vector<Named> named;
    for (const WindowInfo& window : *list) {
        EXPECT_EQ(window.layer, 0);
        named.emplace_back(window.ownerName, window.title);
    }
    return named;
}

class WaylandToplevelList : public ::testing::Test {
protected:
    const ScratchDirectory scratch;
    ScopedEnvironment environment;
};

TEST_F(WaylandToplevelList, FollowsTheToplevelsOfTheStandardList) {
    ToplevelListServer server(scratch.path() / "wayland-ext");
    environment.set("WAYLAND_DISPLAY", server.socket().string());
    const auto windows = makeWaylandWindowList();
    EXPECT_EQ(listed(*windows), std::vector<Named>{}) << "a compositor without windows";

    const int meeting = server.addToplevel("org.mozilla.firefox", "Meet - abc-defg-hij \u2014 Mozilla Firefox");
    server.addToplevel("foot", "~");
    const std::vector<Named> both{{"firefox", "Meet - abc-defg-hij"}, {"foot", "~"}};
    EXPECT_THAT(listed(*windows).value_or(std::vector<Named>{}), UnorderedElementsAreArray(both));
    EXPECT_THAT(listed(*makeWaylandWindowList()).value_or(std::vector<Named>{}), UnorderedElementsAreArray(both))
        << "a list made later learns the toplevels that exist";

    server.setTitle(meeting, "Inbox");
    EXPECT_THAT(listed(*windows).value_or(std::vector<Named>{}),
                UnorderedElementsAreArray(std::vector<Named>{{"firefox", "Inbox"}, {"foot", "~"}}));
    server.close(meeting);
    EXPECT_EQ(listed(*windows), (std::vector<Named>{{"foot", "~"}}));
}

// GNOME's compositor lists no toplevels to an ordinary client, nor KDE's to one it has not
// granted its own protocol: no list, as with no compositor.
TEST_F(WaylandToplevelList, CompositorThatListsNoToplevelsGivesNoList) {
    const ToplevelListServer server(scratch.path() / "wayland-none", false);
    environment.set("WAYLAND_DISPLAY", server.socket().string());
    EXPECT_EQ(listed(*makeWaylandWindowList()), std::nullopt);
}

}  // namespace
}  // namespace quillo::test
