#include "core/mic_monitor.h"

#include <unistd.h>

#include <algorithm>
#include <thread>

namespace quillo {
namespace {

// The pause between passes. The continuous clock's timer can fail (no file descriptor
// left, say); the loop then keeps its rhythm on the ordinary clock, in short slices so that
// a cancellation still ends it soon. Never throws: nothing may end the loop but a stop.
void sleepBetweenPasses(const CancellationToken& token, std::chrono::nanoseconds pause) noexcept {
    constexpr std::chrono::milliseconds kSlice{50};
    const auto deadline = std::chrono::steady_clock::now() + pause;
    try {
        token.sleepFor(pause);
        return;
    } catch (...) {
    }
    while (!token.isCancelled()) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero()) return;
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, kSlice));
    }
}

}  // namespace

std::shared_ptr<MicMonitor> MicMonitor::make(Platform platform, EventSink sink, std::chrono::nanoseconds pauseBetweenPasses) {
    return std::shared_ptr<MicMonitor>(new MicMonitor(std::move(platform), std::move(sink), pauseBetweenPasses));
}

MicMonitor::MicMonitor(Platform platform, EventSink sink, std::chrono::nanoseconds pauseBetweenPasses)
    : platform_(std::move(platform)), sink_(std::move(sink)), pauseBetweenPasses_(pauseBetweenPasses) {}

void MicMonitor::start() {
    std::lock_guard guard(lock_);
    if (task_) return;
    try {
        // The job holds the monitor weakly: it ends on its own once the monitor is gone.
        task_ = BackgroundJob::start(Priority::utility, [monitor = weak_from_this(), pause = pauseBetweenPasses_](
                                                            const CancellationToken& token) {
            runPollLoop(monitor, pause, token);
        });
    } catch (...) {
        // Best effort: a loop that cannot start (no thread, no descriptor) reports nothing,
        // and the next start tries again.
    }
}

void MicMonitor::stop() {
    std::optional<BackgroundJob> job;
    {
        std::lock_guard guard(lock_);
        job.swap(task_);
    }
    if (job) job->cancel();
}

void MicMonitor::runPollLoop(const std::weak_ptr<MicMonitor>& weakMonitor, std::chrono::nanoseconds pause,
                             const CancellationToken& token) {
    std::optional<MicSnapshot> lastReported;
    while (!token.isCancelled()) {
        {
            // Held for this pass only, never across the sleep.
            const std::shared_ptr<MicMonitor> monitor = weakMonitor.lock();
            if (!monitor) return;
            try {
                MicSnapshot current = monitor->takeSnapshot();
                if (!lastReported || !isSameSnapshot(*lastReported, current)) {
                    // Reported or not (an event that cannot be written is dropped), this is
                    // now the state the parent was told about.
                    lastReported = std::move(current);
                    monitor->report(*lastReported);
                }
            } catch (...) {
                // Best effort: a pass that fails reports nothing and the next one tries again.
            }
        }
        // Each deadline is set after the pass's work; a cancelled sleep ends at once and the
        // loop condition then ends the job.
        sleepBetweenPasses(token, pause);
    }
}

MicSnapshot MicMonitor::takeSnapshot() const {
    // Read afresh every pass: the parent may change while the engine runs.
    return snapshot(platform_.audioProcessList.get(), platform_.windowList.get(), static_cast<int32_t>(getpid()),
                    static_cast<int32_t>(getppid()));
}

void MicMonitor::report(const MicSnapshot& snapshot) const {
    if (sink_) sink_(OutgoingEvent::micStatus(snapshot.inUse, snapshot.owners));
}

}  // namespace quillo
