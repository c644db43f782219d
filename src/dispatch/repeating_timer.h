// A timer that calls its handler first after `firstFiring`, then every `period`, on the
// continuous clock. Handlers of one timer never overlap. cancel() never waits: it may be
// called while a handler is waiting for a lock the canceller holds. After cancel()
// returns no new firing starts; a handler already running finishes. Missed firings (a
// handler that ran past the period) are folded into one. A handler that throws ends the process.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "dispatch/work_queue.h"

namespace quillo {

class RepeatingTimer {
public:
    RepeatingTimer(Priority priority, std::chrono::nanoseconds firstFiring, std::chrono::nanoseconds period,
                   std::function<void()> handler);
    // Cancels.
    ~RepeatingTimer();
    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;

    void cancel() noexcept;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace quillo
