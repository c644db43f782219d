// Shared pools of worker threads by priority, for short jobs that need not run in order.
// As on a serial queue, a job that throws ends the process.
#pragma once

#include <functional>

namespace quillo {

enum class Priority { userInitiated, utility, background };

class WorkQueue {
public:
    // The process-wide queue of a priority (created on first use, never destroyed).
    static WorkQueue& shared(Priority priority);
    virtual void async(std::function<void()> work) = 0;
protected:
    ~WorkQueue() = default;
};

}  // namespace quillo
