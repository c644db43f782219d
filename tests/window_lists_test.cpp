// Several window lists as one (the X11 list and the Wayland compositor's on a Wayland
// desktop), and a list's last answer kept through passes it misses.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_monitor_sources.h"
#include "platform/linux/monitor_backends.h"

namespace quillo::test {
namespace {

using Windows = std::optional<std::vector<WindowInfo>>;

// Fixes the layer at 0, so cases differ only in owner, title and pid. A pid of nullopt stands for
// a list that cannot tell the process.
WindowInfo window(std::string owner, std::string title, std::optional<int64_t> pid) {
    return WindowInfo{.layer = 0, .ownerName = std::move(owner), .title = std::move(title), .ownerPid = pid};
}

// Text for failure messages only. A list that is unavailable says so, while an empty one gives an
// empty string; a missing field shows as "-".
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
    // Shares its title with x11Firefox, so the first case fails if windows are matched by title
    // without the owner.
    const WindowInfo waylandChrome = window("google chrome", "Meet - weekly sync", std::nullopt);
    // An XWayland window is an X11 window and a Wayland toplevel; X11 knows its pid.
    const WindowInfo xwaylandFirefox = window("firefox", "Meet - weekly sync", std::nullopt);
    // The expected lists compare element by element, so order counts: X11's windows come first. In
    // the second case xwaylandFirefox agrees with x11Firefox in owner and title but has no pid;
    // one entry must remain, the one with pid 10. Duplicates go only across lists, so two equal
    // windows from Wayland alone both stay.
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

// A source's answer stands through two passes it cannot answer; the third makes it
// unavailable, and a fresh answer counts at once.
TEST(KeptAnswers, LastAnswerStandsThroughTwoFailedPasses) {
    const WindowInfo a = window("firefox", "Meet - weekly sync", 10);
    const WindowInfo b = window("google chrome", "Meet - weekly sync", 20);
    // The two are not interchangeable: none is a pass that failed, while empty is a successful
    // answer that replaces the one kept.
    const Windows none = std::nullopt;
    const Windows empty = std::vector<WindowInfo>{};
    // Both vectors need the same length, since the loop indexes kept by the passes of answers. In
    // the second case, counting passes from 0, failures fall at 1, 3, 4 and 5. The answer b at
    // pass 2 restarts the count, so pass 4 still gives b and only pass 5 gives none; without the
    // restart, pass 4 would be the third failure.
    const struct {
        const char* name;
        std::vector<Windows> answers;  // what the source answers, pass by pass
        std::vector<Windows> kept;     // what the kept list answers
    } cases[] = {
        {"two failed passes, then a third", {Windows{{a}}, none, none, none, none},
         {Windows{{a}}, Windows{{a}}, Windows{{a}}, none, none}},
        {"a fresh answer counts at once and restarts the count", {Windows{{a}}, none, Windows{{b}}, none, none, none},
         {Windows{{a}}, Windows{{a}}, Windows{{b}}, Windows{{b}}, Windows{{b}}, none}},
        {"nothing to keep before a first answer", {none, Windows{{a}}}, {none, Windows{{a}}}},
        {"an empty list is an answer", {Windows{{a}}, empty, none}, {Windows{{a}}, empty, empty}},
        {"after a third failed pass, the answer comes back with the source", {Windows{{a}}, none, none, none, Windows{{a}}},
         {Windows{{a}}, Windows{{a}}, Windows{{a}}, none, Windows{{a}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = std::make_shared<FakeWindowList>();
        // The wrapper and the test share one source, so each setWindows below changes what the
        // next pass finds.
        const auto kept = keepingLastAnswer(std::shared_ptr<WindowList>(source));
        for (size_t pass = 0; pass < c.answers.size(); ++pass) {
            source->setWindows(c.answers[pass]);
            // One call is one pass. Asking twice here would use up the kept answer too early.
            const Windows answer = kept->onScreenWindows();
            EXPECT_EQ(answer, c.kept[pass]) << "pass " << pass << ": " << describe(answer);
        }
    }
}

TEST(KeptAnswers, ProcessListKeepsItsLastListAndAsksTheDefaultInputAsItIs) {
    auto source = std::make_shared<FakeAudioProcessList>();
    const auto kept = keepingLastAnswer(std::shared_ptr<AudioProcessList>(source));
    const std::vector<AudioProcess> holders{AudioProcess{.isRunningInput = true, .pid = 300, .bundleId = "us.zoom.xos"}};
    source->setProcesses(holders);
    source->setDefaultInputRunning(true);
    // This successful call gives the list something to keep; without it the first failure would
    // already be unavailable.
    ASSERT_TRUE(kept->processes());
    source->setProcesses(std::nullopt);
    for (int pass = 0; pass < kPassesAnAnswerIsKept; ++pass) {
        const auto answer = kept->processes();
        // Stops the test before an absent answer is dereferenced below.
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->size(), 1u);
        EXPECT_EQ(answer->front().pid, 300);
    }
    EXPECT_FALSE(kept->processes());
    // The process list has just run out, yet this still answers true, and the change to false
    // shows on the very next call: nothing is kept for it.
    EXPECT_TRUE(kept->defaultInputIsRunning());
    source->setDefaultInputRunning(false);
    EXPECT_FALSE(kept->defaultInputIsRunning());
}

}  // namespace
}  // namespace quillo::test
