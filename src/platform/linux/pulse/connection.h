// One connection to the PulseAudio server (PulseAudio itself or PipeWire's pipewire-pulse):
// a threaded main loop and its context, owned together.
//
// Threading: every libpulse call happens with the loop locked (LoopLock). Callbacks run on
// the loop's own thread with the lock already held; they copy what they were given and
// signal. Waits happen only on other threads, with the lock held exactly once (the lock is
// recursive, but a wait releases one level only), and every wait is bounded, so a wedged
// server holds a caller for at most waitLimit.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/platform_error.h"
#include "platform/linux/loop_lock.h"

namespace quillo::pulse {

// A failure reported by the server or libpulse: what() is "<context>: <pa_strerror>", and
// code() the PA_ERR_* value, which the process-tap shape turns into a negative status.
class PulseError : public PlatformError {
public:
    PulseError(const std::string& context, int code);
    int code() const { return code_; }

private:
    int code_;
};

using LoopLock = ScopedLoopLock<pa_threaded_mainloop, pa_threaded_mainloop_lock, pa_threaded_mainloop_unlock,
                                pa_threaded_mainloop_in_thread>;

struct ServerDefaults {
    std::string sinkName;    // empty: the server has no default sink
    std::string sourceName;  // empty: no default source
};

struct DeviceInfo {
    uint32_t index = PA_INVALID_INDEX;
    std::string name;
    pa_sample_spec sampleSpec{};
    std::string monitorSourceName;  // sinks only
};

class PulseConnection {
public:
    static constexpr std::chrono::milliseconds waitLimit{2000};

    // Connects to the server the environment names (PULSE_SERVER, else the user's own)
    // and waits until the context is ready. Never spawns a server. Throws PulseError.
    PulseConnection();
    // Not on the loop thread. Streams of this connection must be gone already.
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }

    // Any thread; takes the loop lock for the moment it reads.
    // The context is connected and no wait on it has run out.
    bool isUsable() const;
    // The cause of the last failure, as a PA_ERR_* value.
    int errorCode() const;
    PulseError error(const std::string& context) const { return PulseError(context, errorCode()); }

    // The following need the loop lock held once, off the loop thread.

    // Waits until finished() holds, the connection breaks or waitLimit passes; returns
    // finished(). A wait that runs out marks the connection broken (the server is wedged),
    // so later waits fail at once instead of adding up.
    template <typename Predicate>
    bool waitUntil(Predicate finished);
    // Takes over the reference to `operation` and waits for it to complete; cancels it
    // when the wait fails. False when it did not complete.
    bool finish(pa_operation* operation);

    // Bounded queries; throw PulseError when the server does not answer.
    ServerDefaults serverDefaults();
    // How the server names itself: "pulseaudio", or "PulseAudio (on PipeWire 0.3.65)".
    std::string serverName();
    // nullopt when there is no such device.
    std::optional<DeviceInfo> sinkInfo(const std::string& name);
    std::optional<DeviceInfo> sinkInfo(uint32_t index);
    std::optional<DeviceInfo> sourceInfo(const std::string& name);

    // Wakes every wait on the loop; callbacks call it once they have copied what they got.
    static void wake(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

private:
    struct Alarm;
    bool waitStep(Alarm& alarm);
    pa_time_event* armAlarm(Alarm& alarm);
    void disarmAlarm(pa_time_event* event);
    void release();

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool wedged_ = false;  // under the loop lock
};

struct PulseConnection::Alarm {
    pa_threaded_mainloop* loop;
    bool rang = false;
};

template <typename Predicate>
bool PulseConnection::waitUntil(Predicate finished) {
    if (finished()) return true;
    if (!isUsable() || pa_threaded_mainloop_in_thread(loop_)) return false;
    Alarm alarm{loop_, false};
    pa_time_event* event = armAlarm(alarm);
    bool done = false;
    while (!(done = finished()) && waitStep(alarm)) {
    }
    disarmAlarm(event);
    if (!done && alarm.rang) wedged_ = true;
    return done;
}

}  // namespace quillo::pulse
