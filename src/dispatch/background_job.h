// A detached background job with cooperative cancellation. Dropping the handle neither
// joins nor cancels; cancel() returns at once and wakes the job's sleeps. A body that
// throws ends its job and nothing else; whoever waits for the job must learn of its end
// on every path.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "dispatch/work_queue.h"

namespace quillo {

// What the job's body sees of its own cancellation.
class CancellationToken {
public:
    bool isCancelled() const noexcept;
    // Sleeps on the continuous clock (it counts through suspend). Returns false when the
    // sleep was cut short by cancellation (also when cancelled before it began).
    bool sleepFor(std::chrono::nanoseconds duration) const;

private:
    friend class BackgroundJob;
    struct State;
    explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

class BackgroundJob {
public:
    // Starts `body` on a new detached thread at the given priority.
    static BackgroundJob start(Priority priority, std::function<void(const CancellationToken&)> body);

    void cancel() const noexcept;
    bool isCancelled() const noexcept;

private:
    explicit BackgroundJob(std::shared_ptr<CancellationToken::State> state) : state_(std::move(state)) {}
    std::shared_ptr<CancellationToken::State> state_;
};

}  // namespace quillo
