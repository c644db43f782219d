// A point in a fake's step where the test can hold the caller: while held, pass() waits
// until released, and the test can wait until someone is waiting there.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quillo::test {

class HoldGate {
public:
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        changed_.notify_all();
    }
    // Whether a caller is waiting at the gate (within the limit).
    bool waitForHeld(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return waiting_ > 0; });
    }
    // Called by the fake's step: returns at once unless held.
    void pass() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !held_; });
        --waiting_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    int waiting_ = 0;
};

}  // namespace quillo::test
