// Whether a capture device runs, read from the kernel's /proc/asound without a sound server,
// on small copies of that tree: a machine here has no sound card to show a busy one.
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/proc/alsa_capture_state.h"
#include "support/scratch_directory.h"

namespace quillo::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRunning =
    "state: RUNNING\nowner_pid   : 4242\ntrigger_time: 1234.567890123\ntstamp      : 1240.000000000\n"
    "delay       : 441\navail       : 441\navail_max   : 882\n-----\nhw_ptr      : 262144\nappl_ptr    : 261703\n";

TEST(AlsaCaptureState, RunsWhenAnyCaptureSubstreamRuns) {
    // Each case: the status files of a tree (path under the root, content).
    using Tree = std::vector<std::pair<std::string, std::string>>;
    const struct {
        const char* name;
        Tree files;
        bool running;
        bool rootExists = true;
    } cases[] = {
        {"no ALSA at all", {}, false, false},
        {"no sound card", {}, false},
        {"a capture substream running", {{"card0/pcm0c/sub0/status", kRunning}}, true},
        {"every substream closed",
         {{"card0/pcm0c/sub0/status", "closed\n"}, {"card0/pcm0p/sub0/status", "closed\n"}}, false},
        {"only playback running", {{"card0/pcm0p/sub0/status", kRunning}, {"card0/pcm0c/sub0/status", "closed\n"}}, false},
        {"capture opened but not started", {{"card0/pcm0c/sub0/status", "state: PREPARED\nowner_pid   : 4242\n"}}, false},
        {"capture paused", {{"card0/pcm0c/sub0/status", "state: PAUSED\n"}}, false},
        {"the second substream of the second card's third device",
         {{"card0/pcm0c/sub0/status", "closed\n"}, {"card1/pcm0c/sub0/status", "closed\n"},
          {"card1/pcm2c/sub0/status", "closed\n"}, {"card1/pcm2c/sub1/status", kRunning}},
         true},
        {"a running capture's status elsewhere than a card",
         {{"cards/pcm0c/sub0/status", kRunning}, {"card0/pcm0c/subs/status", kRunning},
          {"card0/pcmXc/sub0/status", kRunning}},
         false},
        {"a substream without a status", {{"card0/pcm0c/sub0/info", "card: 0\n"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ScratchDirectory scratch;
        const fs::path root = scratch.path() / "asound";
        if (c.rootExists) fs::create_directories(root);
        for (const auto& [path, content] : c.files) {
            fs::create_directories((root / path).parent_path());
            std::ofstream(root / path) << content;
        }
        // The id of each card is a link to its numbered directory; the card is still one.
        if (fs::exists(root / "card0")) fs::create_directory_symlink("card0", root / "PCH");
        EXPECT_EQ(alsa::anyCaptureRunning(root), c.running);
    }
}

}  // namespace
}  // namespace quillo::test
