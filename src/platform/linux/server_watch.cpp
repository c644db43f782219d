#include "platform/linux/server_watch.h"

#include <algorithm>

namespace quillo {

ServerWatch::ServerWatch(std::function<bool()> isBroken, std::function<bool()> reconnect, std::function<void()> abandon,
                         Pacing pacing)
    : isBroken_(std::move(isBroken)), reconnect_(std::move(reconnect)), abandon_(std::move(abandon)), pacing_(pacing) {}

ServerWatch::~ServerWatch() { stop(); }

void ServerWatch::start() {
    stop();
    stopping_ = false;
    try {
        thread_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            std::chrono::milliseconds wait = pacing_.period;
            while (!wake_.wait_for(lock, wait, [this] { return stopping_; })) {
                lock.unlock();
                if (!isBroken_()) {
                    wait = pacing_.period;
                } else if (reconnect_()) {
                    wait = pacing_.period;
                } else {
                    // A server that is not back yet is not asked five times a second for ever.
                    wait = std::min(2 * wait, std::max(pacing_.longestWait, pacing_.period));
                }
                lock.lock();
            }
        });
    } catch (const std::system_error&) {
        // Without a thread the capture is simply not brought back; the watchdog sees it stall.
    }
}

void ServerWatch::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        if (abandon_) abandon_();
        thread_.join();
    }
}

}  // namespace quillo
