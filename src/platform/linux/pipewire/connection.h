// Connections to the PipeWire server through its native protocol: a process-side context with
// its thread loop, shared, and per connection a core.
//
// Threading follows PulseConnection: every libpipewire call happens with the loop locked
// (LoopLock); callbacks run on the loop's own thread with the lock already held, copy what
// they were given and signal. Waits happen only on other threads and are bounded, so a
// wedged server holds a caller for at most waitLimit.
#pragma once

#include <pipewire/pipewire.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "base/platform_error.h"
#include "platform/linux/loop_lock.h"

namespace quillo::pipewire {

// A failure of the server or of libpipewire: what() is "<context>: <strerror>", code() the
// errno value, which the process-tap shape turns into a negative status.
class PipeWireError : public PlatformError {
public:
    PipeWireError(const std::string& context, int code);
    int code() const { return code_; }

private:
    int code_;
};

using LoopLock = ScopedLoopLock<pw_thread_loop, pw_thread_loop_lock, pw_thread_loop_unlock, pw_thread_loop_in_thread>;

// What a process needs once to speak to PipeWire: a thread loop and a context with its
// configuration and modules loaded (the costly part, tens of milliseconds). Connections share
// it; it ends when the last of them and its owner let go of it.
class PipeWireContext {
public:
    // Throws PipeWireError.
    static std::shared_ptr<PipeWireContext> make();
    // Not on the loop thread.
    ~PipeWireContext();
    PipeWireContext(const PipeWireContext&) = delete;
    PipeWireContext& operator=(const PipeWireContext&) = delete;

    pw_thread_loop* loop() const { return loop_; }
    pw_context* context() const { return context_; }

private:
    PipeWireContext() = default;
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
};

// Gives up, from another thread, the waits of the connections made with it (a reconnect
// that a stop no longer wants): once cancel() has run, their waits return false at once, one
// under way is woken, and the connections count as broken. Until reset(). The connections
// must all be of one context, which outlives this.
class WaitCancellation {
public:
    // Any thread but the loop's.
    void cancel();
    // Only while no connection waits with it.
    void reset() { cancelled_.store(false); }
    bool isCancelled() const { return cancelled_.load(); }

private:
    friend class PipeWireConnection;
    std::atomic<bool> cancelled_{false};
    std::atomic<pw_thread_loop*> loop_{nullptr};  // whose waits cancel() wakes
};

// One connection to the server; what is made on it lives no longer than it.
class PipeWireConnection {
public:
    static constexpr std::chrono::milliseconds waitLimit{2000};

    // Connects to the server the environment names (PIPEWIRE_REMOTE, else the user's own)
    // and makes one round trip, so that the server is known to answer. Its waits give up
    // when `cancellation` (if any) is cancelled. Throws PipeWireError.
    explicit PipeWireConnection(std::shared_ptr<PipeWireContext> context, WaitCancellation* cancellation = nullptr);
    // Not on the loop thread. Everything made on this connection must be gone already.
    ~PipeWireConnection();
    PipeWireConnection(const PipeWireConnection&) = delete;
    PipeWireConnection& operator=(const PipeWireConnection&) = delete;

    pw_thread_loop* loop() const { return loop_; }
    pw_core* core() const { return core_; }

    // The following need the loop lock (or run on the loop thread).

    // The connection is up and no wait on it has run out or been given up.
    bool isUsable() const { return core_ && failure_ == 0; }
    // From now on its waits no longer heed the cancellation it was made with.
    void detachCancellation() { cancellation_ = nullptr; }
    // The cause of the failure, as an errno value.
    int errorCode() const { return failure_ != 0 ? failure_ : EIO; }
    PipeWireError error(const std::string& context) const { return PipeWireError(context, errorCode()); }

    // Off the loop thread, lock held once: waits until finished() holds, the connection
    // breaks or waitLimit passes; returns finished(). A wait that runs out marks the
    // connection broken (the server is wedged), so that later waits fail at once.
    template <typename Predicate>
    bool waitUntil(Predicate finished);
    // A round trip: every request sent before it has been handled by the server when it
    // returns true.
    bool roundTrip();

    // Wakes every wait on the loop; callbacks call it once they have taken what they got.
    static void wake(pw_thread_loop* loop) { pw_thread_loop_signal(loop, false); }

private:
    static void onDone(void* data, uint32_t id, int seq);
    static void onError(void* data, uint32_t id, int seq, int res, const char* message);
    bool waitStep(const timespec& deadline);
    void release();

    std::shared_ptr<PipeWireContext> context_;
    pw_thread_loop* loop_ = nullptr;
    pw_core* core_ = nullptr;
    spa_hook coreListener_{};
    int lastDone_ = -1;
    int failure_ = 0;  // errno value once the connection is broken
    const WaitCancellation* cancellation_ = nullptr;
};

template <typename Predicate>
bool PipeWireConnection::waitUntil(Predicate finished) {
    if (finished()) return true;
    if (!isUsable() || pw_thread_loop_in_thread(loop_)) return false;
    timespec deadline{};
    pw_thread_loop_get_time(loop_, &deadline, std::chrono::nanoseconds(waitLimit).count());
    bool done = false;
    while (!(done = finished()) && isUsable()) {
        if (cancellation_ && cancellation_->isCancelled()) {
            failure_ = ECANCELED;
            break;
        }
        if (!waitStep(deadline)) {
            done = finished();
            if (!done) failure_ = ETIMEDOUT;
            break;
        }
    }
    return done;
}

}  // namespace quillo::pipewire
