#include "platform/linux/pipewire/connection.h"
#include "base/product.h"

#include <cerrno>
#include <cstring>
#include <mutex>


namespace quillo::pipewire {

namespace {

// Once per process. libpipewire then logs nothing: standard error carries the engine's own
// diagnostics only.
void initializeLibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        pw_init(nullptr, nullptr);
        pw_log_set_level(SPA_LOG_LEVEL_NONE);
    });
}

}  // namespace

PipeWireError::PipeWireError(const std::string& context, int code)
    : PlatformError(context + ": " + std::strerror(code)), code_(code) {}

std::shared_ptr<PipeWireContext> PipeWireContext::make() {
    initializeLibrary();
    std::shared_ptr<PipeWireContext> made(new PipeWireContext());
    made->loop_ = pw_thread_loop_new("quillo-pipewire", nullptr);
    if (!made->loop_) throw PipeWireError("Could not create the audio server loop", errno ? errno : ENOMEM);
    // The real-time configuration: the data thread gets a real-time priority where the
    // system grants one, so that the graph's deadlines hold on a busy machine.
    pw_properties* properties = pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr);
    made->context_ = pw_context_new(pw_thread_loop_get_loop(made->loop_), properties, 0);
    if (!made->context_) throw PipeWireError("Could not create the audio server context", errno ? errno : ENOMEM);
    if (pw_thread_loop_start(made->loop_) < 0) throw PipeWireError("Could not start the audio server loop", EIO);
    return made;
}

PipeWireContext::~PipeWireContext() {
    if (loop_) pw_thread_loop_stop(loop_);
    if (context_) pw_context_destroy(context_);
    if (loop_) pw_thread_loop_destroy(loop_);
}

void WaitCancellation::cancel() {
    cancelled_.store(true);
    // A wait checks the flag with the loop's lock held and releases it only as it waits: the
    // signal, sent with the lock, cannot fall between the two.
    if (pw_thread_loop* loop = loop_.load()) {
        LoopLock lock(loop);
        pw_thread_loop_signal(loop, false);
    }
}

PipeWireConnection::PipeWireConnection(std::shared_ptr<PipeWireContext> context, WaitCancellation* cancellation)
    : context_(std::move(context)), loop_(context_->loop()), cancellation_(cancellation) {
    // Known before any wait checks the flag, so that a cancel() that sets it wakes the wait.
    if (cancellation) cancellation->loop_.store(loop_);
    LoopLock lock(loop_);
    pw_properties* properties = pw_properties_new(PW_KEY_APP_NAME, product::kName, PW_KEY_APP_ID, product::kApplicationId,
                                                  PW_KEY_APP_VERSION, product::kVersion, nullptr);
    core_ = pw_context_connect(context_->context(), properties, 0);
    if (!core_) throw PipeWireError("Could not connect to the audio server", errno ? errno : ECONNREFUSED);
    static const pw_core_events events = [] {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.done = onDone;
        e.error = onError;
        return e;
    }();
    pw_core_add_listener(core_, &coreListener_, &events, this);
    // Connecting succeeds locally; the first answer tells whether the server is there.
    if (!roundTrip()) {
        const int code = errorCode();
        release();
        throw PipeWireError("Could not connect to the audio server", code);
    }
}

PipeWireConnection::~PipeWireConnection() { release(); }

void PipeWireConnection::release() {
    if (!core_) return;
    LoopLock lock(loop_);
    spa_hook_remove(&coreListener_);
    pw_core_disconnect(core_);
    core_ = nullptr;
}

bool PipeWireConnection::roundTrip() {
    if (!isUsable()) return false;
    const int seq = pw_core_sync(core_, PW_ID_CORE, 0);
    if (seq < 0) return false;
    return waitUntil([this, seq] { return lastDone_ == seq; });
}

bool PipeWireConnection::waitStep(const timespec& deadline) {
    timespec until = deadline;
    return pw_thread_loop_timed_wait_full(loop_, &until) == 0;
}

void PipeWireConnection::onDone(void* data, uint32_t id, int seq) {
    auto* self = static_cast<PipeWireConnection*>(data);
    if (id == PW_ID_CORE) self->lastDone_ = seq;
    wake(self->loop_);
}

void PipeWireConnection::onError(void* data, uint32_t id, int, int res, const char*) {
    auto* self = static_cast<PipeWireConnection*>(data);
    // An error on the core itself ends the connection (the server went away, or refused us);
    // an error on one of our objects is that object's business. So is "unknown resource": a
    // request to an object of ours the server has let go of already (one bound just as it
    // went away, such as the client of a short `pactl` call), which the server reports on
    // the core.
    if (id == PW_ID_CORE && res != -ENOENT) self->failure_ = res < 0 ? -res : EPIPE;
    wake(self->loop_);
}

}  // namespace quillo::pipewire
