// A thread that runs one delivery every period until stopped, standing in for a device that
// keeps producing blocks; stopping it is a device that stalls. It keeps to its schedule (a
// late delivery is followed by an early one), as a device's clock does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace quillo::test {

class PeriodicFeeder {
public:
    PeriodicFeeder() = default;
    ~PeriodicFeeder() { stop(); }
    PeriodicFeeder(const PeriodicFeeder&) = delete;
    PeriodicFeeder& operator=(const PeriodicFeeder&) = delete;

    // Replaces a running feed. `deliver` runs on the feeder's thread.
    void start(std::chrono::nanoseconds period, std::function<void()> deliver);
    // Returns once the thread has ended; no delivery runs after it.
    void stop();

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace quillo::test
