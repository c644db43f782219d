// Holds a library's thread loop locked for a scope, as libpulse and libpipewire both want
// around every call from outside the loop. On the loop's own thread, where every callback
// already holds the lock, it does nothing (libpulse forbids locking there).
#pragma once

namespace quillo {

template <typename Loop, auto lock, auto unlock, auto inThread>
class ScopedLoopLock {
public:
    explicit ScopedLoopLock(Loop* loop) : loop_(inThread(loop) ? nullptr : loop) {
        if (loop_) lock(loop_);
    }
    ~ScopedLoopLock() {
        if (loop_) unlock(loop_);
    }
    ScopedLoopLock(const ScopedLoopLock&) = delete;
    ScopedLoopLock& operator=(const ScopedLoopLock&) = delete;

private:
    Loop* loop_;
};

}  // namespace quillo
