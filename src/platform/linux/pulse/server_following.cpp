/*
 * Callbacks are registered with libpulse here and undone in end(), which reads subscribed_, timer_
 * and pending_ to see what is left to undo, so a second call does nothing. Only subscribe() waits
 * for the server.
 */
#include "platform/linux/pulse/server_following.h"

#include <pulse/rtclock.h>

#include <utility>

namespace quillo::pulse {

void ServerFollowing::subscribe(PulseConnection& connection, pa_subscription_mask_t events,
                                pa_context_subscribe_cb_t onEvent, void* userdata, const char* failure) {
    // Set before the request, so that no event arriving during the wait is missed.
    pa_context_set_subscribe_callback(connection.context(), onEvent, userdata);
    if (!connection.finish(pa_context_subscribe(connection.context(), events, nullptr, nullptr))) {
        pa_context_set_subscribe_callback(connection.context(), nullptr, nullptr);
        throw connection.error(failure);
    }
    subscribed_ = true;
}

void ServerFollowing::repeat(PulseConnection& connection, pa_usec_t period, std::function<void()> tick) {
    tick_ = std::move(tick);
    period_ = period;
    timerContext_ = connection.context();
    timer_ = pa_context_rttime_new(timerContext_, pa_rtclock_now() + period, onTimer, this);
}

void ServerFollowing::onTimer(pa_mainloop_api*, pa_time_event* event, const struct timeval*, void* userdata) {
    auto* self = static_cast<ServerFollowing*>(userdata);
    self->tick_();
    // A time event fires once, so it is re-armed from the tick's end: a 1 s period and a 0.2 s
    // tick start ticks 1.2 s apart. The tick must not call end(), which frees this event.
    pa_context_rttime_restart(self->timerContext_, event, pa_rtclock_now() + self->period_);
}

void ServerFollowing::track(pa_operation* operation) {
    // Finished requests are released when the next is tracked; a null operation only sweeps.
    std::erase_if(pending_, [](pa_operation* op) {
        if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) return false;
        pa_operation_unref(op);
        return true;
    });
    if (operation) pending_.push_back(operation);
}

void ServerFollowing::end(PulseConnection& connection) {
    if (subscribed_) {
        pa_context_set_subscribe_callback(connection.context(), nullptr, nullptr);
        // Not waited for: the unref drops our reference, not the request.
        if (pa_operation* op = pa_context_subscribe(connection.context(), PA_SUBSCRIPTION_MASK_NULL, nullptr, nullptr)) {
            pa_operation_unref(op);
        }
        subscribed_ = false;
    }
    if (timer_) {
        pa_threaded_mainloop_get_api(connection.loop())->time_free(timer_);
        timer_ = nullptr;
    }
    for (pa_operation* op : pending_) {
        pa_operation_cancel(op);
        pa_operation_unref(op);
    }
    pending_.clear();
}

}  // namespace quillo::pulse
