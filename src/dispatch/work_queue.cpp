#include "dispatch/work_queue.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "dispatch/thread_support.h"

namespace quillo {

namespace {

// A fixed set of threads taking jobs from one locked list. Jobs here are short and not
// real-time, so a mutex is the plain answer.
class ThreadPool final : public WorkQueue {
public:
    // Called once, after construction, so that no thread can see a half-built pool.
    void startThreads(Priority priority, const std::string& name, unsigned threadCount) {
        for (unsigned i = 0; i < threadCount; ++i) {
            // The pool lives for the whole process, so its threads are never joined.
            dispatch_detail::startThread([this, priority, name] {
                dispatch_detail::nameCurrentThread(name);
                dispatch_detail::applyPriority(priority);
                work();
            }).detach();
        }
    }

    void async(std::function<void()> work) override {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(work));
        }
        jobAdded_.notify_one();
    }

private:
    [[noreturn]] void work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                jobAdded_.wait(lock, [this] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable jobAdded_;
    std::deque<std::function<void()>> jobs_;
};

unsigned threadsFor(Priority priority) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    switch (priority) {
    case Priority::userInitiated: return std::clamp(cores, 2u, 4u);
    case Priority::utility: return 2;
    case Priority::background: return 2;
    }
    return 2;
}

ThreadPool* makePool(Priority priority, const char* name) {
    // Deliberately never destroyed: jobs may still be queued or running while the process
    // exits, and a destroyed pool would leave its threads on freed memory. For the same
    // reason a pool whose later threads failed to start is abandoned, not deleted.
    auto* pool = new ThreadPool;
    pool->startThreads(priority, name, threadsFor(priority));
    return pool;
}

}  // namespace

WorkQueue& WorkQueue::shared(Priority priority) {
    switch (priority) {
    case Priority::userInitiated: {
        static ThreadPool* const pool = makePool(priority, "quillo.user");
        return *pool;
    }
    case Priority::utility: {
        static ThreadPool* const pool = makePool(priority, "quillo.utility");
        return *pool;
    }
    case Priority::background: break;
    }
    static ThreadPool* const pool = makePool(Priority::background, "quillo.backgrnd");
    return *pool;
}

}  // namespace quillo
