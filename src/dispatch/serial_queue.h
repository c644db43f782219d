// A serial queue: one worker thread runs jobs one at a time, first in first out.
// async() never takes a lock or waits (a lock-free list and an eventfd wake-up), so it may
// be called from a real-time capture thread; a job can carry its payload inline so that
// queueing it costs one allocation. A job that throws ends the process, as an exception
// leaving any thread does: catch inside the job, or use sync() to carry the error back.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace quillo {

class SerialQueue {
public:
    // A unit of work. Subclass it to carry data in the same allocation as the job.
    class Job {
    public:
        virtual ~Job() = default;
        virtual void run() = 0;
    private:
        friend class SerialQueue;
        std::atomic<Job*> next_{nullptr};
    };

    // With a deferral limit, jobs queued with asyncDeferred() wait for at most that long
    // (or for the next job that wakes the worker) and then run together: a producer at
    // audio rate hands blocks over without waking a thread for each.
    explicit SerialQueue(std::string label, std::chrono::milliseconds deferralLimit = std::chrono::milliseconds(0));
    // Runs every job already queued, then ends the worker. If the last reference is
    // dropped on the worker itself, the worker is detached instead of joined.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(std::unique_ptr<Job> job) noexcept;
    // Queues without waking the worker (lock-free, no system call). Without a deferral
    // limit this is async().
    void asyncDeferred(std::unique_ptr<Job> job) noexcept;
    void async(std::function<void()> work);
    // Runs `work` on the queue after every job queued before it, and waits for it.
    // Exceptions thrown by `work` are rethrown to the caller. Calling it from a job of the
    // same queue would wait forever, so that throws std::logic_error instead.
    void sync(const std::function<void()>& work);

    const std::string& label() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace quillo
