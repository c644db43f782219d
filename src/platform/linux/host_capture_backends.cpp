// Which capture backends the desktop's sound server gets. Applications play through the
// PulseAudio protocol either way; when the server behind it is PipeWire (pipewire-pulse says
// so in its name), the microphone and the system audio are both recorded through PipeWire's
// own API, timed by the one graph they come from. A PipeWire daemon that runs beside a plain
// PulseAudio server (for screen sharing only) carries no application's sound, so it is the
// server's own word that decides, not whether PipeWire can be reached.
#include <mutex>
#include <optional>
#include <string>

#include "platform/linux/capture_backends.h"
#include "platform/linux/pipewire_connection.h"
#include "platform/linux/pulse_connection.h"

namespace quillo {

namespace {

// Shared by every capture the platform makes: the answer, once a server gave one, and the
// PipeWire context, which takes tens of milliseconds to make.
class HostCapture {
public:
    std::unique_ptr<SystemAudioTap> makeTap() {
        std::lock_guard lock(lock_);
        if (!onPipeWire()) return makePulseSystemAudioTap();
        return makePipeWireSystemAudioTap(context_);
    }

    std::unique_ptr<AudioInput> makeInput() {
        std::lock_guard lock(lock_);
        if (!onPipeWire()) return makePulseAudioInput();
        return makePipeWireAudioInput(context_);
    }

private:
    // Needs lock_. Asks the server once it answers; makes the shared context.
    bool onPipeWire() {
        if (!isPipeWire_) isPipeWire_ = askServer();
        if (!isPipeWire_.value_or(false)) return false;
        if (!context_) {
            try {
                context_ = pipewire::PipeWireContext::make();
            } catch (const PlatformError&) {
                // Each capture makes its own then, and reports why it cannot.
            }
        }
        return true;
    }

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

CaptureBackends hostCaptureBackends() {
    auto host = std::make_shared<HostCapture>();
    return CaptureBackends{[host] { return host->makeInput(); }, [host] { return host->makeTap(); }};
}

}  // namespace quillo
