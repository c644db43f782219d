#include "dispatch/repeating_timer.h"

#include <atomic>

#include "dispatch/thread_support.h"

namespace quillo {

using dispatch_detail::FileDescriptor;

// Each timer has its own thread, which runs the handler itself: that alone keeps firings
// from overlapping. The thread owns a share of this state and frees it when it leaves, so
// cancelling never has to wait for it.
struct RepeatingTimer::State {
    State(std::chrono::nanoseconds firstFiring, std::chrono::nanoseconds period, std::function<void()> work)
        : cancelEvent(dispatch_detail::makeEventFd()),
          timer(dispatch_detail::makeTimerFd(firstFiring, period)),
          handler(std::move(work)) {}

    void cancel() noexcept {
        if (!cancelled.exchange(true, std::memory_order_acq_rel)) dispatch_detail::signalEventFd(cancelEvent.get());
    }

    void fireUntilCancelled() {
        for (;;) {
            if (dispatch_detail::waitReadable(cancelEvent.get(), timer.get())) return;
            // Expirations missed while a handler ran are folded into one firing.
            if (dispatch_detail::readTimerFd(timer.get()) == 0) continue;
            // Checked right before the call, so a cancel that has returned stops every
            // firing not yet begun.
            if (cancelled.load(std::memory_order_acquire)) return;
            handler();
        }
    }

    std::atomic<bool> cancelled{false};
    FileDescriptor cancelEvent;
    FileDescriptor timer;
    std::function<void()> handler;
};

RepeatingTimer::RepeatingTimer(Priority priority, std::chrono::nanoseconds firstFiring, std::chrono::nanoseconds period,
                               std::function<void()> handler)
    : state_(std::make_shared<State>(firstFiring, period, std::move(handler))) {
    dispatch_detail::startThread([state = state_, priority] {
        dispatch_detail::nameCurrentThread("quillo.timer");
        dispatch_detail::applyPriority(priority);
        state->fireUntilCancelled();
    }).detach();
}

RepeatingTimer::~RepeatingTimer() {
    cancel();
}

void RepeatingTimer::cancel() noexcept {
    state_->cancel();
}

}  // namespace quillo
