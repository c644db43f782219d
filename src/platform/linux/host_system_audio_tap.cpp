// Which system-audio tap the desktop's sound server gets. Applications play through the
// PulseAudio protocol either way; when the server behind it is PipeWire (pipewire-pulse says
// so in its name), the tap records each application's output itself. A PipeWire daemon that
// runs beside a plain PulseAudio server (for screen sharing only) carries no application's
// sound, so it is the server's own word that decides, not whether PipeWire can be reached.
#include <mutex>
#include <optional>
#include <string>

#include "platform/linux/capture_backends.h"
#include "platform/linux/pipewire_connection.h"
#include "platform/linux/pulse_connection.h"

namespace quillo {

namespace {

// Shared by every tap the platform makes: the answer, once a server gave one, and the
// PipeWire context, which takes tens of milliseconds to make.
class HostSystemAudio {
public:
    std::unique_ptr<SystemAudioTap> makeTap() {
        std::lock_guard lock(lock_);
        if (!isPipeWire_) isPipeWire_ = askServer();
        if (!isPipeWire_.value_or(false)) return makePulseSystemAudioTap();
        if (!context_) {
            try {
                context_ = pipewire::PipeWireContext::make();
            } catch (const PlatformError&) {
                // The tap makes its own then, and reports why it cannot.
            }
        }
        return makePipeWireSystemAudioTap(context_);
    }

private:
    // nullopt while no server answers at all: asked again next time.
    std::optional<bool> askServer() {
        try {
            pulse::PulseConnection server;
            pulse::LoopLock lock(server.loop());
            return server.serverName().find("PipeWire") != std::string::npos;
        } catch (const PlatformError&) {
        }
        // No PulseAudio protocol at all: PipeWire's own is the only way left.
        try {
            auto context = pipewire::PipeWireContext::make();
            pipewire::PipeWireConnection server(context);
            context_ = std::move(context);
            return true;
        } catch (const PlatformError&) {
            return std::nullopt;
        }
    }

    std::mutex lock_;
    std::optional<bool> isPipeWire_;
    std::shared_ptr<pipewire::PipeWireContext> context_;
};

}  // namespace

std::function<std::unique_ptr<SystemAudioTap>()> hostSystemAudioTaps() {
    return [host = std::make_shared<HostSystemAudio>()] { return host->makeTap(); };
}

}  // namespace quillo
