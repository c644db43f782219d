// One recording at a time, from start to stop: sources, pause accounting, the watchdog and
// the ticker, the manifest; also recovery of leftover directories, the probe and the
// microphone check.
#pragma once

#include <memory>
#include <string>

#include "core/messages.h"
#include "platform/platform.h"

namespace quillo {

class CaptureSession : public std::enable_shared_from_this<CaptureSession> {
public:
    static std::shared_ptr<CaptureSession> make(Platform platform, EventSink sink);
    ~CaptureSession();

    // Throws CaptureError or PlatformError; writes "started" on success.
    void start(const std::string& sessionId, const std::string& directory);
    void pause();
    void resume();
    void stop();
    void finalizeExisting(const std::string& directory);
    void micCheck();
    void probe();
    // Asks for microphone permission and waits for the answer.
    bool requestRecordPermission();
    // Every block captured so far reaches its track file (the process is about to end).
    void drainTracks();

private:
    CaptureSession(Platform platform, EventSink sink);
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace quillo
