#include "core/mic_monitor.h"

#include <unistd.h>

namespace quillo {

std::shared_ptr<MicMonitor> MicMonitor::make(Platform platform, EventSink sink, std::chrono::nanoseconds pauseBetweenPasses) {
    return std::shared_ptr<MicMonitor>(new MicMonitor(std::move(platform), std::move(sink), pauseBetweenPasses));
}

MicMonitor::MicMonitor(Platform platform, EventSink sink, std::chrono::nanoseconds pauseBetweenPasses)
    : platform_(std::move(platform)), sink_(std::move(sink)), pauseBetweenPasses_(pauseBetweenPasses) {}

void MicMonitor::start() {
    std::lock_guard guard(lock_);
    if (task_) return;
    // The job holds the monitor weakly: it ends on its own once the monitor is gone.
    task_ = BackgroundJob::start(Priority::utility,
                                 [monitor = weak_from_this(), pause = pauseBetweenPasses_](const CancellationToken& token) {
                                     runPollLoop(monitor, pause, token);
                                 });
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
        token.sleepFor(pause);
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
