// The watch that brings a capture back after its sound server went away: a server that stays
// away is asked less and less often, and stopping the watch gives up a reconnect under way.
#include "platform/linux/server_watch.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace quillo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ServerWatchTest, AServerThatStaysAwayIsAskedLessAndLessOften) {
    std::mutex mutex;
    std::condition_variable tried;
    std::vector<Clock::time_point> attempts;
    const ServerWatch::Pacing pacing{.period = 50ms, .longestWait = 2000ms};
    ServerWatch watch(
        [] { return true; },
        [&] {
            std::lock_guard lock(mutex);
            attempts.push_back(Clock::now());
            tried.notify_all();
            return false;
        },
        {}, pacing);
    watch.start();
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(tried.wait_for(lock, 20s, [&] { return attempts.size() >= 4; }));
    }
    watch.stop();
    ASSERT_GE(attempts.size(), 4u);
    // After each reconnect that failed, twice the wait before it: 100, 200, 400 ms.
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_GE(attempts[i] - attempts[i - 1], pacing.period * (2 << (i - 1))) << "after the try " << i;
    }
}

TEST(ServerWatchTest, StopGivesUpAReconnectUnderWay) {
    std::mutex mutex;
    std::condition_variable changed;
    bool reconnecting = false;
    bool abandoned = false;
    bool gaveUp = false;
    ServerWatch watch(
        [] { return true; },
        [&] {
            // A reconnect that waits for a server that does not answer, as long as it is let.
            std::unique_lock lock(mutex);
            reconnecting = true;
            changed.notify_all();
            gaveUp = changed.wait_for(lock, 30s, [&] { return abandoned; });
            return false;
        },
        [&] {
            std::lock_guard lock(mutex);
            abandoned = true;
            changed.notify_all();
        });
    watch.start();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return reconnecting; }));
    }
    watch.stop();
    std::lock_guard lock(mutex);
    EXPECT_TRUE(gaveUp) << "stop waited for the reconnect to run out";
}

}  // namespace
}  // namespace quillo
