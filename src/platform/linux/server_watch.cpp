#include "platform/linux/server_watch.h"

namespace quillo {

ServerWatch::ServerWatch(std::function<bool()> isBroken, std::function<bool()> reconnect)
    : isBroken_(std::move(isBroken)), reconnect_(std::move(reconnect)) {}

ServerWatch::~ServerWatch() { stop(); }

void ServerWatch::start() {
    stop();
    stopping_ = false;
    try {
        thread_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            while (!wake_.wait_for(lock, kPeriod, [this] { return stopping_; })) {
                lock.unlock();
                if (isBroken_()) reconnect_();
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
    if (thread_.joinable()) thread_.join();
}

}  // namespace quillo
