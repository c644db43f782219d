/*
 * Wraps libpulse's asynchronous context in calls that block until the server has answered, the
 * connection is lost or a time limit passes. The constructor starts a threaded loop and waits for
 * the context to be ready; later each query gives libpulse a reply on its own stack and hands the
 * operation to finish. Callbacks on the loop thread fill that reply and wake the waiter, which
 * looks at its condition again. Waiting needs the loop lock held and must happen off the loop
 * thread, which has to stay free to run the callbacks.
 */
#include "platform/linux/pulse/connection.h"
#include "base/product.h"

#include <pulse/rtclock.h>


namespace quillo::pulse {

namespace {

struct ServerInfoReply {
    pa_threaded_mainloop* loop;
    bool answered = false;
    ServerDefaults defaults;
    std::string name;
};

void onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
    auto* reply = static_cast<ServerInfoReply*>(userdata);
    if (info) {
        reply->defaults.sinkName = info->default_sink_name ? info->default_sink_name : "";
        reply->defaults.sourceName = info->default_source_name ? info->default_source_name : "";
        reply->name = info->server_name ? info->server_name : "";
    }
    reply->answered = true;
    PulseConnection::wake(reply->loop);
}

struct DeviceInfoReply {
    pa_threaded_mainloop* loop;
    std::optional<DeviceInfo> device;
};

void onSinkInfo(pa_context*, const pa_sink_info* info, int endOfList, void* userdata) {
    auto* reply = static_cast<DeviceInfoReply*>(userdata);
    // A list callback runs once per entry with endOfList 0, then a last time with a nonzero value
    // and no entry. For an unknown sink only that last call comes, and device stays nullopt.
    if (endOfList == 0 && info) {
        reply->device = DeviceInfo{info->index, info->name ? info->name : "", info->sample_spec,
                                   info->monitor_source_name ? info->monitor_source_name : ""};
    }
    PulseConnection::wake(reply->loop);
}

void onSourceInfo(pa_context*, const pa_source_info* info, int endOfList, void* userdata) {
    auto* reply = static_cast<DeviceInfoReply*>(userdata);
    if (endOfList == 0 && info) {
        reply->device = DeviceInfo{info->index, info->name ? info->name : "", info->sample_spec, ""};
    }
    PulseConnection::wake(reply->loop);
}

void onContextState(pa_context*, void* userdata) {
    PulseConnection::wake(static_cast<pa_threaded_mainloop*>(userdata));
}

void onOperationState(pa_operation*, void* userdata) {
    PulseConnection::wake(static_cast<pa_threaded_mainloop*>(userdata));
}

}  // namespace

PulseError::PulseError(const std::string& context, int code)
    : PlatformError(context + ": " + pa_strerror(code)), code_(code) {}

PulseConnection::PulseConnection() {
    try {
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) throw PulseError("Could not create the audio server loop", PA_ERR_INTERNAL);
        pa_threaded_mainloop_set_name(loop_, "quillo-pulse");

        pa_proplist* properties = pa_proplist_new();
        pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, product::kName);
        pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, product::kApplicationId);
        pa_proplist_sets(properties, PA_PROP_APPLICATION_VERSION, product::kVersion);
        context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), product::kName, properties);
        // The context keeps its own copy of the properties, so the list is freed here, before the
        // check below can throw past it.
        pa_proplist_free(properties);
        if (!context_) throw PulseError("Could not create the audio server context", PA_ERR_INTERNAL);
        pa_context_set_state_callback(context_, onContextState, loop_);

        if (pa_threaded_mainloop_start(loop_) < 0) {
            throw PulseError("Could not start the audio server loop", PA_ERR_INTERNAL);
        }
        LoopLock lock(loop_);
        // No autospawn: the engine uses the server the desktop runs, or none.
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            throw error("Could not connect to the audio server");
        }
        // A refused connection leaves the context in a failed state, for which waitStep returns
        // false, so the wait ends then and not at the limit.
        if (!waitUntil([this] { return pa_context_get_state(context_) == PA_CONTEXT_READY; })) {
            throw error("Could not connect to the audio server");
        }
    } catch (...) {
        // No destructor runs for an object whose constructor threw, so the loop and context are
        // freed here. Unwinding has already dropped the LoopLock, as pa_threaded_mainloop_stop
        // requires.
        release();
        throw;
    }
}

PulseConnection::~PulseConnection() { release(); }

void PulseConnection::release() {
    if (context_) {
        {
            LoopLock lock(loop_);
            // The callback goes first, because disconnecting changes the state and would call it.
            // The enclosing block drops the lock before the loop is stopped: stopping joins the
            // loop thread, which may need the lock to finish.
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        context_ = nullptr;
    }
    if (loop_) {
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
    }
}

bool PulseConnection::isUsable() const {
    LoopLock lock(loop_);
    return !wedged_ && context_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
}

int PulseConnection::errorCode() const {
    LoopLock lock(loop_);
    if (wedged_) return PA_ERR_TIMEOUT;
    int code = context_ ? pa_context_errno(context_) : PA_ERR_INTERNAL;
    if (code != PA_OK) return code;
    // A context that went down without a recorded cause, or never came up.
    return (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) ? PA_ERR_UNKNOWN
                                                                             : PA_ERR_CONNECTIONREFUSED;
}

// The alarm's time event signals the loop once the limit has passed, which ends a
// pa_threaded_mainloop_wait that nothing else would end.
pa_time_event* PulseConnection::armAlarm(Alarm& alarm) {
    // The deadline is an absolute time on libpulse's own clock. The event keeps a pointer to
    // alarm, which must therefore live until disarmAlarm has freed the event.
    return pa_context_rttime_new(
        context_, pa_rtclock_now() + std::chrono::duration_cast<std::chrono::microseconds>(waitLimit).count(),
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
            auto* ringing = static_cast<Alarm*>(userdata);
            ringing->rang = true;
            PulseConnection::wake(ringing->loop);
        },
        &alarm);
}

void PulseConnection::disarmAlarm(pa_time_event* event) {
    if (event) pa_threaded_mainloop_get_api(loop_)->time_free(event);
}

bool PulseConnection::waitStep(Alarm& alarm) {
    // Checked before waiting, under the lock: a signal sent while nobody waits is lost, so a wait
    // begun after the alarm rang or the context went down might never return.
    if (alarm.rang || !context_ || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) return false;
    // The wait gives up the lock so that callbacks can run, and holds it again on return. True
    // means only that something woke the loop, so the condition must be tested anew.
    pa_threaded_mainloop_wait(loop_);
    return true;
}

bool PulseConnection::finish(pa_operation* operation) {
    if (!operation) return false;
    pa_operation_set_state_callback(operation, onOperationState, loop_);
    bool done = waitUntil([operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
    // Cancelling guarantees that the callback will not run later, when the reply it points to is
    // gone from the caller's stack.
    if (!done) pa_operation_cancel(operation);
    // An operation also stops running when a disconnect cancels it, so the state is read again:
    // only DONE counts as an answer.
    bool completed = pa_operation_get_state(operation) == PA_OPERATION_DONE;
    pa_operation_set_state_callback(operation, nullptr, nullptr);
    pa_operation_unref(operation);
    return completed;
}

ServerDefaults PulseConnection::serverDefaults() {
    ServerInfoReply reply{loop_, false, {}, {}};
    if (!isUsable() || !finish(pa_context_get_server_info(context_, onServerInfo, &reply)) || !reply.answered) {
        throw error("Could not read the audio server's defaults");
    }
    return reply.defaults;
}

std::string PulseConnection::serverName() {
    ServerInfoReply reply{loop_, false, {}, {}};
    if (!isUsable() || !finish(pa_context_get_server_info(context_, onServerInfo, &reply)) || !reply.answered) {
        throw error("Could not ask the audio server");
    }
    return reply.name;
}

namespace {
// A lookup of one device: nullopt when the server says there is no such device.
template <typename Start>
std::optional<DeviceInfo> lookUp(PulseConnection& connection, Start start, const char* what) {
    DeviceInfoReply reply{connection.loop(), std::nullopt};
    if (!connection.isUsable()) throw connection.error(what);
    // A missing device is an answer too: the operation completes without an entry.
    if (!connection.finish(start(&reply))) throw connection.error(what);
    return reply.device;
}
}  // namespace

std::optional<DeviceInfo> PulseConnection::sinkInfo(const std::string& name) {
    // The request is made only after lookUp has found the connection usable; finish then releases
    // the operation and takes a null one as failure.
    return lookUp(
        *this, [&](DeviceInfoReply* reply) { return pa_context_get_sink_info_by_name(context_, name.c_str(), onSinkInfo, reply); },
        "Could not read the output device");
}

std::optional<DeviceInfo> PulseConnection::sinkInfo(uint32_t index) {
    return lookUp(
        *this, [&](DeviceInfoReply* reply) { return pa_context_get_sink_info_by_index(context_, index, onSinkInfo, reply); },
        "Could not read the output device");
}

std::optional<DeviceInfo> PulseConnection::sourceInfo(const std::string& name) {
    // An unknown name gives nullopt, while a lost connection or a timeout throws.
    return lookUp(
        *this, [&](DeviceInfoReply* reply) { return pa_context_get_source_info_by_name(context_, name.c_str(), onSourceInfo, reply); },
        "Could not read the input device");
}

}  // namespace quillo::pulse
