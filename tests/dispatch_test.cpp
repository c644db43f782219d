/*
 * Exercises the dispatch layer's queues, timer, completion, background jobs and wall clock on real
 * threads and real time, with no fake clock. Results come back to the test thread through a
 * queue's sync, a Completion copied into the job, or shared state that the test polls. The serial
 * queue tests that capture locals by reference need a sync or the queue's destructor to finish
 * those jobs before the locals are read. Work that may outlive its test holds its state by copy or
 * shared pointer instead.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "dispatch/background_job.h"
#include "dispatch/completion.h"
#include "dispatch/continuous_clock.h"
#include "dispatch/repeating_timer.h"
#include "dispatch/serial_queue.h"
#include "dispatch/work_queue.h"

namespace quillo {
namespace {

using namespace std::chrono_literals;

// Generous on purpose: these bound a hang, they do not measure speed.
constexpr auto patience = 20s;

// Checks before it looks at the deadline, so a condition that already holds returns without
// sleeping. The predicate runs on the caller's thread and must release any lock before it returns,
// or the handler it waits for could not make progress during the sleep.
template <typename Predicate>
bool eventually(Predicate predicate) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Appends (producer, sequence) to a log only the queue's worker touches.
using Log = std::vector<std::pair<int, int>>;

// Keeps a reference to the log, which must therefore outlive the job. Appending takes no lock
// because jobs of one serial queue run one after another.
class RecordJob final : public SerialQueue::Job {
public:
    RecordJob(Log& log, int producer, int sequence) : log_(log), entry_(producer, sequence) {}
    void run() override { log_.push_back(entry_); }

private:
    Log& log_;
    std::pair<int, int> entry_;
};

TEST(DispatchSerialQueueTest, KeepsEachProducersOrder) {
    constexpr int producers = 4;
    constexpr int jobsEach = 5000;
    SerialQueue queue("order");
    Log log;
    std::vector<std::thread> threads;
    for (int producer = 0; producer < producers; ++producer) {
        threads.emplace_back([&, producer] {
            for (int sequence = 0; sequence < jobsEach; ++sequence) {
                // Half the producers queue payload jobs, half plain functions.
                if (producer % 2 == 0)
                    queue.async(std::make_unique<RecordJob>(log, producer, sequence));
                else
                    queue.async([&log, producer, sequence] { log.emplace_back(producer, sequence); });
            }
        });
    }
    // Every job must be queued before the sync below. Otherwise the copy could be taken while
    // producers are still adding, and the size would fall short of 4 * 5000 = 20000.
    for (auto& thread : threads) thread.join();

    Log seen;
    queue.sync([&] { seen = log; });
    ASSERT_EQ(seen.size(), static_cast<size_t>(producers * jobsEach));
    // Holds the sequence number due next from each producer. Producers may interleave freely:
    // (0,0), (1,0), (0,1) passes, but (0,1) ahead of (0,0) fails because 1 is not 0. Together with
    // the size check this also rules out lost and repeated jobs.
    std::array<int, producers> next{};
    for (const auto& [producer, sequence] : seen) ASSERT_EQ(sequence, next[producer]++) << "producer " << producer;
}

TEST(DispatchSerialQueueTest, SyncWaitsForEarlierJobsAndRethrows) {
    SerialQueue queue("sync");
    int done = 0;  // touched only on the worker until sync returns
    // Keeps the worker busy so that the increments are likely still waiting when sync is called; a
    // sync that overtook them would see fewer than 100.
    queue.async([] { std::this_thread::sleep_for(20ms); });
    for (int i = 0; i < 100; ++i) queue.async([&done] { ++done; });
    int seen = -1;
    queue.sync([&] { seen = done; });
    EXPECT_EQ(seen, 100);

    try {
        queue.sync([] { throw std::runtime_error("disk full"); });
        FAIL() << "sync did not rethrow";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "disk full");
    }

    // The queue goes on after a failed job, and refuses to wait for itself.
    bool refused = false;
    // The inner sync would wait for a job that cannot start until the outer one ends, so it has to
    // throw. Catching it inside the job lets the outer sync return normally.
    queue.sync([&] {
        try {
            queue.sync([] {});
        } catch (const std::logic_error&) {
            refused = true;
        }
    });
    EXPECT_TRUE(refused);
}

TEST(DispatchSerialQueueTest, DestructorRunsQueuedJobs) {
    // Declared outside the block because the queued jobs still write to it while the queue is
    // being destroyed.
    int done = 0;
    {
        SerialQueue queue("drain");
        queue.async([] { std::this_thread::sleep_for(30ms); });
        for (int i = 0; i < 50; ++i) queue.async([&done] { ++done; });
    }
    EXPECT_EQ(done, 50);
}

TEST(DispatchSerialQueueTest, JobMayDropTheLastReference) {
    auto queue = std::make_shared<SerialQueue>("self");
    std::weak_ptr<SerialQueue> watch = queue;
    Completion<bool> gate, released, laterJobRan;
    // Holds the worker until the test has given up its own reference. Without the gate the second
    // job could drop `keep` first, and the queue would then be destroyed on the test's thread,
    // which is not the case under test.
    queue->async([gate] { gate.wait(); });
    queue->async([keep = queue, released]() mutable {
        keep.reset();  // the last reference: the queue is destroyed on its own worker
        released.set(true);
    });
    queue->async([laterJobRan] { laterJobRan.set(true); });
    queue.reset();
    gate.set(true);

    EXPECT_TRUE(released.waitFor(patience));
    EXPECT_TRUE(laterJobRan.waitFor(patience)) << "jobs queued before the destruction must still run";
    EXPECT_TRUE(watch.expired());
}

TEST(DispatchSerialQueueTest, DeferredJobsRunWithoutAWakeUpAndInOrder) {
    SerialQueue queue("deferred", 50ms);
    std::mutex mutex;
    std::vector<int> order;
    auto record = [&](int n) {
        return [&, n] {
            std::lock_guard lock(mutex);
            order.push_back(n);
        };
    };
    auto deferred = [&](int n) {
        struct Recording final : SerialQueue::Job {
            std::function<void()> work;
            void run() override { work(); }
        };
        auto job = std::make_unique<Recording>();
        job->work = record(n);
        queue.asyncDeferred(std::move(job));
    };
    deferred(1);
    deferred(2);
    // Nothing wakes the worker: the jobs still run, within about the deferral limit.
    for (int i = 0; i < 200; ++i) {
        {
            // Locked for the check alone: the jobs need this mutex to record themselves, so it
            // must be free during the sleep. The loop allows at least 200 * 5 ms = 1 s, against a
            // limit of 50 ms.
            std::lock_guard lock(mutex);
            if (order.size() == 2) break;
        }
        std::this_thread::sleep_for(5ms);
    }
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(order.size(), 2u) << "deferred jobs must not wait for another wake-up";
    }
    deferred(3);
    queue.async(record(4));  // wakes the worker: 3 runs with it, before it
    queue.sync([] {});
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(DispatchWorkQueueTest, EachPriorityRunsJobsConcurrently) {
    for (Priority priority : {Priority::userInitiated, Priority::utility, Priority::background}) {
        // Two jobs that each wait for the other can only both finish on two threads at once.
        Completion<bool> firstArrived, secondArrived, firstDone, secondDone;
        auto& queue = WorkQueue::shared(priority);
        // Copies of a Completion share one state, so a value set on the job's copy reaches the
        // other job and the test.
        queue.async([=] {
            firstArrived.set(true);
            firstDone.set(secondArrived.waitFor(patience).has_value());
        });
        queue.async([=] {
            secondArrived.set(true);
            secondDone.set(firstArrived.waitFor(patience).has_value());
        });
        // Waits longer than the jobs do, so a failure is reported rather than timed out. On a
        // single thread the first job would give up after 20 s and set false; the second would
        // then find the first's arrival and set true.
        EXPECT_EQ(firstDone.waitFor(2 * patience), true) << static_cast<int>(priority);
        EXPECT_EQ(secondDone.waitFor(2 * patience), true) << static_cast<int>(priority);
    }
}

// Held by the handlers, so a firing still running after the test returns touches live memory.
struct Firings {
    // Guards `count` only; the two atomics are updated outside it so that overlapping firings are
    // not serialized by the lock and hidden.
    std::mutex mutex;
    int count = 0;
    std::atomic<int> running{0};
    std::atomic<int> mostRunningAtOnce{0};
};

TEST(DispatchRepeatingTimerTest, FiresFirstThenPeriodicallyWithoutOverlap) {
    auto distant = std::make_shared<Firings>();
    RepeatingTimer notYet(Priority::utility, 1h, 1ms, [distant] {
        std::lock_guard lock(distant->mutex);
        ++distant->count;
    });

    auto firings = std::make_shared<Firings>();
    RepeatingTimer timer(Priority::userInitiated, 10ms, 2ms, [firings] {
        const int running = ++firings->running;
        int most = firings->mostRunningAtOnce.load();
        // Raises the maximum without a lock. A failed exchange reloads `most`, so the comparison
        // is made again with the current value. One firing alone stores 1; a second one
        // overlapping it would see `running` at 2 and store 2, failing the check below.
        while (running > most && !firings->mostRunningAtOnce.compare_exchange_weak(most, running)) {
        }
        std::this_thread::sleep_for(5ms);  // longer than the period
        --firings->running;
        std::lock_guard lock(firings->mutex);
        ++firings->count;
    });

    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(firings->mutex);
        return firings->count >= 5;
    }));
    EXPECT_EQ(firings->mostRunningAtOnce.load(), 1);
    std::lock_guard lock(distant->mutex);
    EXPECT_EQ(distant->count, 0) << "the period must not replace the first delay";
}

TEST(DispatchRepeatingTimerTest, CancelUnderTheHandlersLockNeitherWaitsNorLetsNewFiringsStart) {
    auto firings = std::make_shared<Firings>();
    RepeatingTimer timer(Priority::userInitiated, 1ms, 1ms, [firings] {
        std::lock_guard lock(firings->mutex);
        ++firings->count;
    });
    // Proves the timer is repeating first, so that a count standing still later is due to the
    // cancel.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(firings->mutex);
        return firings->count >= 3;
    }));

    int countAtCancel = 0;
    {
        std::lock_guard lock(firings->mutex);
        std::this_thread::sleep_for(5ms);  // lets a firing start and block on this lock
        timer.cancel();                    // would deadlock if it waited for that firing
        countAtCancel = firings->count;
    }
    // Room for about 50 periods of 1 ms: a timer that went on would soon exceed the one extra
    // firing allowed.
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(firings->mutex);
    // Only the firing that had already begun, blocked on the lock, may still count.
    EXPECT_LE(firings->count, countAtCancel + 1);
}

TEST(DispatchCompletionTest, KeepsTheFirstValueAndSurvivesALateSet) {
    Completion<int> once;
    EXPECT_TRUE(once.set(1));
    EXPECT_FALSE(once.set(2));
    EXPECT_EQ(once.wait(), 1);

    // Lives outside the block so that it can be joined after `gaveUp` is gone; the thread's own
    // copy keeps the shared state alive for the late set.
    std::thread lateSetter;
    {
        Completion<int> gaveUp;
        EXPECT_FALSE(gaveUp.waitFor(1ms).has_value());
        lateSetter = std::thread([gaveUp] {
            std::this_thread::sleep_for(10ms);
            gaveUp.set(3);
        });
    }  // the waiter's side is gone before the value arrives
    lateSetter.join();
}

struct SleepOutcome {
    bool firstSleepCompleted;
    bool laterSleepCompleted;
    bool sawCancellation;
};

TEST(DispatchBackgroundJobTest, CancelCutsALongSleepShort) {
    Completion<bool> asleep;
    Completion<SleepOutcome> outcome;
    BackgroundJob job = BackgroundJob::start(Priority::background, [=](const CancellationToken& token) {
        asleep.set(true);
        const bool first = token.sleepFor(1h);
        // Starts after the cancellation, and must also return false at once: an hour's sleep would
        // outlast the test's patience.
        const bool later = token.sleepFor(1h);
        outcome.set({first, later, token.isCancelled()});
    });
    // Makes sure the body has started. The cancel may still land just before the first sleep or
    // during it, and both must cut it short.
    asleep.wait();
    EXPECT_FALSE(job.isCancelled());
    job.cancel();
    EXPECT_TRUE(job.isCancelled());

    const auto result = outcome.waitFor(patience);
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->firstSleepCompleted);
    EXPECT_FALSE(result->laterSleepCompleted);
    EXPECT_TRUE(result->sawCancellation);
}

TEST(DispatchBackgroundJobTest, DroppingTheHandleLetsTheJobFinish) {
    Completion<SleepOutcome> outcome;
    Completion<ContinuousClock::duration> slept;
    BackgroundJob::start(Priority::utility, [=](const CancellationToken& token) {
        const auto before = ContinuousClock::now();
        const bool completed = token.sleepFor(20ms);
        // Set before `outcome`, so once the outcome has arrived the wait for this value below
        // returns immediately.
        slept.set(ContinuousClock::now() - before);
        outcome.set({completed, completed, token.isCancelled()});
    });  // the handle is dropped at once

    const auto result = outcome.waitFor(patience);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->firstSleepCompleted);
    EXPECT_FALSE(result->sawCancellation);
    EXPECT_GE(slept.wait(), 20ms) << "a sleep that was not cancelled must not end early";
}

// A job that fails ends by itself; the process and the other jobs go on.
TEST(DispatchBackgroundJobTest, ThrowingBodyEndsOnlyItsJob) {
    // The second throws an int, which a handler for std::exception alone would not catch.
    const std::function<void()> failures[] = {
        [] { throw std::runtime_error("a failing timer"); },
        [] { throw 7; },
    };
    for (const auto& fail : failures) {
        // Moved into the body, which leaves the test only the weak pointer; it expires once the
        // body has been destroyed.
        auto held = std::make_shared<int>(0);
        std::weak_ptr<int> watch = held;
        BackgroundJob::start(Priority::utility, [held = std::move(held), fail](const CancellationToken&) { fail(); });
        // The body (and what it holds) is released once the job has ended.
        const auto giveUp = std::chrono::steady_clock::now() + patience;
        while (!watch.expired() && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(watch.expired());
    }
    Completion<bool> later;
    BackgroundJob::start(Priority::utility, [=](const CancellationToken&) { later.set(true); });
    EXPECT_EQ(later.waitFor(patience), true);
}

TEST(DispatchClockTest, WallClockCountsSecondsSinceTheEpoch) {
    // std::time drops the fraction, so readings up to a second apart are normal, such as 1000.9
    // against 1000; the tolerance of 2 also leaves room for a delay between the two calls.
    EXPECT_NEAR(wallClockSeconds(), static_cast<double>(std::time(nullptr)), 2.0);
}

}  // namespace
}  // namespace quillo
