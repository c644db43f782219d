/*
 * Runs a delivery on a thread of its own at fixed moments of the steady clock, until the flag set
 * by stop() ends the wait.
 */
#include "fakes/periodic_feeder.h"

namespace quillo::test {

void PeriodicFeeder::start(std::chrono::nanoseconds period, std::function<void()> deliver) {
    stop();
    stopping_ = false;
    thread_ = std::thread([this, period, deliver = std::move(deliver)] {
        std::unique_lock lock(mutex_);
        auto next = std::chrono::steady_clock::now() + period;
        while (!wake_.wait_until(lock, next, [this] { return stopping_; })) {
            // Unlocked while delivering, so stop() can set the flag meanwhile; its join then waits
            // this delivery out.
            lock.unlock();
            deliver();
            lock.lock();
            next += period;
        }
    });
}

void PeriodicFeeder::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

}  // namespace quillo::test
