// The moments of a PulseAudio record stream's fragments: counted from one to the next, steered
// by the server's reports, and counted afresh when the stream has lost time, as it does after
// a stall, an overrun, a suspend or a move.
#include "platform/linux/pulse/fragment_clock.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

#include <gtest/gtest.h>

namespace quillo::pulse {
namespace {

using namespace std::chrono_literals;

constexpr double kRate = 48000;
constexpr size_t kFrames = 1920;  // 40 ms
constexpr auto kFragment = 40ms;

double milliseconds(RecordingClock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

// A stream of 40 ms fragments, each read 50 ms after its first frame was captured. The
// server's reports are off by up to `reportsOff` either way. At fragment 100 something
// happens: the sound from there on was captured `shift` later than the count says (sound
// lost, or a source of another latency), and the reader is held up for `held` (the fragments
// then come in a burst, during which the server's reports may stand still: they count what
// it held as latency, measured before the burst). Each fragment's moment is compared with
// when it was really captured: before the event, and from `settled` fragments after it on.
TEST(FragmentClockTest, FragmentsAreCountedAndCountedAfreshWhenTheStreamLostTime) {
    struct Case {
        const char* name;
        RecordingClock::duration reportsOff;
        RecordingClock::duration shift;
        RecordingClock::duration held;
        RecordingClock::duration staleReports;  // how far off the reports of fragments 150 and 151 are
        bool reportsStandStillInTheBurst;
        int settled;    // fragments after the event until moments are right again
        double within;  // milliseconds, before the event and once settled
    };
    // (The count follows the reports by a few hundredths of their difference per fragment, so
    // reports off either way move it by a little.)
    const Case cases[] = {
        {"steady, reports a few milliseconds off either way", 6ms, 0ms, 0ms, 0ms, false, 0, 2},
        {"two reports 80 ms off", 3ms, 0ms, 0ms, 80ms, false, 0, 2},
        {"the reader held up for half a second, nothing lost", 2ms, 0ms, 500ms, 0ms, false, 0, 3},
        {"the reader held up, the reports standing still in the burst", 2ms, 0ms, 500ms, 0ms, true, 0, 3},
        {"a suspend: half a second lost while no fragment came", 2ms, 500ms, 0ms, 0ms, false, 0, 3},
        {"70 ms lost, the next fragment a little late", 2ms, 70ms, 0ms, 0ms, false, 10, 3},
        {"moved to a source whose sound comes 100 ms later", 2ms, -100ms, 0ms, 0ms, false, 10, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FragmentClock clock(kRate, kFragment);
        const auto start = RecordingClock::now();
        const auto capturedAt = [&](int fragment) { return start + fragment * kFragment + (fragment >= 100 ? c.shift : 0ms); };
        const auto heldUntil = capturedAt(100) + 50ms + c.held;
        double worstBefore = 0, worstAfter = 0;
        for (int fragment = 0; fragment < 300; ++fragment) {
            const auto captured = capturedAt(fragment);
            const bool inBurst = fragment >= 100 && captured + 50ms < heldUntil;
            const auto read = inBurst ? heldUntil : captured + 50ms;
            auto reportOff = std::chrono::duration_cast<RecordingClock::duration>(c.reportsOff * std::sin(2.1 * fragment));
            if (fragment == 150 || fragment == 151) reportOff += c.staleReports;
            const auto reported = (inBurst && c.reportsStandStillInTheBurst ? capturedAt(100) : captured) + reportOff;
            std::optional<RecordingClock::time_point> moment = clock.take(kFrames, reported, read);
            // Counted afresh: the fragment is taken again, on a fresh report where the server
            // has one (with a burst waiting, the reader goes on at once).
            if (!moment) moment = clock.take(kFrames, inBurst ? reported : captured + reportOff, inBurst ? read : read + 20ms);
            ASSERT_TRUE(moment);
            const double off = std::fabs(milliseconds(*moment - captured));
            if (fragment < 100) worstBefore = std::max(worstBefore, off);
            if (fragment >= 100 + c.settled) worstAfter = std::max(worstAfter, off);
        }
        EXPECT_LT(worstBefore, c.within);
        EXPECT_LT(worstAfter, c.within);
    }
}

}  // namespace
}  // namespace quillo::pulse
