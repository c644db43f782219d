#include "dispatch/serial_queue.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "dispatch/thread_support.h"

namespace quillo {

using dispatch_detail::FileDescriptor;

// Producers push onto a lock-free stack (newest first); the worker takes the whole stack
// in one exchange and reverses it, which restores the order jobs were queued in. Only
// the worker ever removes nodes, so the exchange cannot suffer from ABA.
struct SerialQueue::State {
    State(std::string name, std::chrono::milliseconds deferral)
        : label(std::move(name)), deferralLimit(deferral), wakeUp(dispatch_detail::makeEventFd()) {}

    ~State() {
        // Jobs can only be left here if they were queued after the queue was destroyed.
        Job* job = pushed.exchange(nullptr, std::memory_order_acquire);
        while (job) delete std::exchange(job, job->next_.load(std::memory_order_relaxed));
    }

    void push(Job* job, bool wake) noexcept {
        Job* newest = pushed.load(std::memory_order_relaxed);
        do {
            job->next_.store(newest, std::memory_order_relaxed);
        } while (!pushed.compare_exchange_weak(newest, job, std::memory_order_release, std::memory_order_relaxed));
        // Only the push onto an empty stack needs to wake the worker: a non-empty stack
        // means an earlier push has woken it, or will, and it has not taken the stack since.
        // (A deferred push may leave a non-empty stack unsignalled; the worker's bounded
        // wait picks it up.)
        if (wake && (!newest || deferralLimit.count() > 0)) dispatch_detail::signalEventFd(wakeUp.get());
    }

    // Returns the queued jobs oldest first, or nullptr when there are none.
    Job* takeAll() noexcept {
        Job* newestFirst = pushed.exchange(nullptr, std::memory_order_acquire);
        Job* oldestFirst = nullptr;
        while (newestFirst) {
            Job* next = newestFirst->next_.load(std::memory_order_relaxed);
            newestFirst->next_.store(oldestFirst, std::memory_order_relaxed);
            oldestFirst = std::exchange(newestFirst, next);
        }
        return oldestFirst;
    }

    void work() {
        dispatch_detail::nameCurrentThread(label);
        for (;;) {
            // Read the flag before taking the stack: every job queued before the owner
            // asked to stop is then seen by this take.
            const bool stopRequested = stopping.load(std::memory_order_acquire);
            Job* job = takeAll();
            if (!job) {
                if (stopRequested) return;
                // Clear the wake-up before the next take, so that a push made after
                // this point leaves it set.
                // With deferred jobs possible, never sleep longer than they may wait.
                dispatch_detail::waitReadableFor(wakeUp.get(), deferralLimit.count() > 0 ? int(deferralLimit.count()) : -1);
                dispatch_detail::drainEventFd(wakeUp.get());
                continue;
            }
            while (job) {
                Job* next = job->next_.load(std::memory_order_relaxed);
                job->run();
                delete job;
                job = next;
            }
        }
    }

    const std::string label;
    const std::chrono::milliseconds deferralLimit;
    std::atomic<Job*> pushed{nullptr};
    std::atomic<bool> stopping{false};
    FileDescriptor wakeUp;
    std::thread worker;
};

namespace {

class FunctionJob final : public SerialQueue::Job {
public:
    explicit FunctionJob(std::function<void()> work) : work_(std::move(work)) {}
    void run() override { work_(); }

private:
    std::function<void()> work_;
};

// The outcome lives on the waiting caller's stack, so that the caller, not the worker,
// drops the last reference to a thrown exception: the worker touches nothing of it after
// the notification.
struct SyncOutcome {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::exception_ptr failure;
};

class SyncJob final : public SerialQueue::Job {
public:
    SyncJob(const std::function<void()>& work, SyncOutcome& outcome) : work_(work), outcome_(outcome) {}
    void run() override {
        std::exception_ptr failure;
        try {
            work_();
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard lock(outcome_.mutex);
        outcome_.failure = std::move(failure);
        outcome_.done = true;
        // Notified under the lock: the caller may destroy the outcome as soon as it sees `done`.
        outcome_.finished.notify_one();
    }

private:
    const std::function<void()>& work_;
    SyncOutcome& outcome_;
};

}  // namespace

SerialQueue::SerialQueue(std::string label, std::chrono::milliseconds deferralLimit)
    : state_(std::make_shared<State>(std::move(label), deferralLimit)) {
    state_->worker = dispatch_detail::startThread([state = state_] { state->work(); });
}

SerialQueue::~SerialQueue() {
    state_->stopping.store(true, std::memory_order_release);
    dispatch_detail::signalEventFd(state_->wakeUp.get());
    if (state_->worker.get_id() == std::this_thread::get_id()) {
        // A job dropped the last reference: the worker cannot join itself. It finishes the
        // jobs still queued and exits on its own, holding the state until then.
        state_->worker.detach();
    } else {
        state_->worker.join();
    }
}

void SerialQueue::async(std::unique_ptr<Job> job) noexcept {
    if (job) state_->push(job.release(), true);
}

void SerialQueue::asyncDeferred(std::unique_ptr<Job> job) noexcept {
    if (job) state_->push(job.release(), state_->deferralLimit.count() == 0);
}

void SerialQueue::async(std::function<void()> work) {
    async(std::make_unique<FunctionJob>(std::move(work)));
}

void SerialQueue::sync(const std::function<void()>& work) {
    if (state_->worker.get_id() == std::this_thread::get_id())
        throw std::logic_error("sync() called from a job of the same queue would wait for itself");
    SyncOutcome outcome;
    async(std::make_unique<SyncJob>(work, outcome));
    std::unique_lock lock(outcome.mutex);
    outcome.finished.wait(lock, [&] { return outcome.done; });
    if (outcome.failure) std::rethrow_exception(std::exchange(outcome.failure, nullptr));
}

const std::string& SerialQueue::label() const {
    return state_->label;
}

}  // namespace quillo
