// What a capture that follows the server's changes keeps on its connection: the subscription to
// the server's events, a timer that fires again and again, and the requests still waiting for
// an answer. end() lets go of them all, so that none of their callbacks runs after it.
//
// Every call with the connection's loop lock held, or on its loop thread; subscribe() off it.
#pragma once

#include <pulse/pulseaudio.h>

#include <functional>
#include <vector>

#include "platform/linux/pulse/connection.h"

namespace quillo::pulse {

class ServerFollowing {
public:
    ServerFollowing() = default;
    ServerFollowing(const ServerFollowing&) = delete;
    ServerFollowing& operator=(const ServerFollowing&) = delete;

    // Hands the server's `events` to `onEvent` and waits until the server takes the request.
    // Throws PulseError with `failure` as its context.
    void subscribe(PulseConnection& connection, pa_subscription_mask_t events, pa_context_subscribe_cb_t onEvent,
                   void* userdata, const char* failure);
    // Runs `tick` on the loop thread every `period`, the first time one period from now.
    void repeat(PulseConnection& connection, pa_usec_t period, std::function<void()> tick);
    // Keeps a request until its answer is in, so that end() can cancel it before.
    void track(pa_operation* operation);
    // Unsubscribes, stops the timer and cancels every request still pending. Before the
    // connection goes.
    void end(PulseConnection& connection);

private:
    static void onTimer(pa_mainloop_api*, pa_time_event* event, const struct timeval*, void* userdata);

    bool subscribed_ = false;
    pa_context* timerContext_ = nullptr;
    pa_time_event* timer_ = nullptr;
    pa_usec_t period_ = 0;
    std::function<void()> tick_;
    std::vector<pa_operation*> pending_;
};

}  // namespace quillo::pulse
