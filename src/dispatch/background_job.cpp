#include "dispatch/background_job.h"

#include <atomic>

#include "dispatch/thread_support.h"

namespace quillo {

using dispatch_detail::FileDescriptor;

// Shared by the handle, the job's thread and every token. The eventfd is set once on
// cancellation and never cleared, so every sleep from then on returns at once.
struct CancellationToken::State {
    State() : cancelEvent(dispatch_detail::makeEventFd()) {}

    void cancel() noexcept {
        if (!cancelled.exchange(true, std::memory_order_acq_rel)) dispatch_detail::signalEventFd(cancelEvent.get());
    }

    std::atomic<bool> cancelled{false};
    FileDescriptor cancelEvent;
};

bool CancellationToken::isCancelled() const noexcept {
    return state_->cancelled.load(std::memory_order_acquire);
}

bool CancellationToken::sleepFor(std::chrono::nanoseconds duration) const {
    if (isCancelled()) return false;
    if (duration <= std::chrono::nanoseconds::zero()) return true;
    // A timer per sleep: tokens may be shared between threads, each with its own sleep.
    const FileDescriptor timer = dispatch_detail::makeTimerFd(duration, std::chrono::nanoseconds::zero());
    for (;;) {
        if (dispatch_detail::waitReadable(state_->cancelEvent.get(), timer.get())) return false;
        if (dispatch_detail::readTimerFd(timer.get()) > 0) return !isCancelled();
    }
}

BackgroundJob BackgroundJob::start(Priority priority, std::function<void(const CancellationToken&)> body) {
    auto state = std::make_shared<CancellationToken::State>();
    dispatch_detail::startThread([token = CancellationToken(state), priority, body = std::move(body)] {
        dispatch_detail::nameCurrentThread("quillo.job");
        dispatch_detail::applyPriority(priority);
        try {
            body(token);
        } catch (...) {
            // A job is best effort: its failure ends the job, never the process.
        }
    }).detach();
    return BackgroundJob(std::move(state));
}

void BackgroundJob::cancel() const noexcept {
    state_->cancel();
}

bool BackgroundJob::isCancelled() const noexcept {
    return state_->cancelled.load(std::memory_order_acquire);
}

}  // namespace quillo
