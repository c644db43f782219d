// A scriptable screen-capture stream for tests: the test sets the displays, makes steps
// fail, drives the sample handler with buffers of its choosing (or keeps it fed from a
// thread), and reads back the calls and the configuration asked for.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/device_clock.h"
#include "fakes/hold_gate.h"
#include "fakes/periodic_feeder.h"
#include "platform/screen_audio_stream.h"

namespace quillo::test {

class FakeScreenAudioStream : public std::enable_shared_from_this<FakeScreenAudioStream> {
public:
    FakeScreenAudioStream() = default;
    ~FakeScreenAudioStream();

    // A port bound to this fake, as Platform::makeScreenAudioStream hands it out (one per
    // fallback start). Releasing the port drops its stream: no more buffers.
    std::unique_ptr<ScreenAudioStream> connect();

    // --- Script. By default there is one display, 1, and every step succeeds.
    void setDisplays(std::vector<uint32_t> displays);
    // With a message the step throws PlatformError(message); an empty one clears the failure.
    void failShareableContent(std::string message);
    void failAddStreamOutput(std::string message);
    void failStartCapture(std::string message);
    // A stream that is slow to start: startCapture waits until released. waitForHeldStart
    // says whether a start is waiting (within the limit).
    void holdStartCapture();
    bool waitForHeldStart(std::chrono::milliseconds limit);
    void releaseStartCapture();

    // --- Drive. Runs the registered handler on the caller's thread, as the delivery thread
    // would; false when no handler runs (none registered, or capture not running). A buffer
    // without a moment of its own is stamped by the stream's clock.
    bool deliver(SampleBuffer buffer, StreamOutputType type);
    // One contiguous buffer holding these float samples.
    bool deliverSamples(const std::vector<float>& samples, StreamOutputType type = StreamOutputType::audio);
    // A stream that keeps delivering: every `period`, `frames` samples of `value` while
    // capture runs. stopFeeding() stalls it.
    void startFeeding(std::chrono::milliseconds period, uint32_t frames, float value);
    void stopFeeding();
    // What stamps the buffers: its speed, a gap, the clock it follows.
    DeviceClock& deviceClock() { return clock_; }

    // --- Observe. Port calls in order: "shareableContent", "createStream(1)",
    // "addStreamOutput(audio)", "startCapture", "stopCapture".
    std::vector<std::string> calls() const;
    std::optional<StreamConfiguration> configuration() const;  // of the last createStream
    bool capturing() const;
    // The thread that released the last port handed out (a default id while none was).
    std::thread::id portReleasedOn() const;

private:
    class Port;
    friend class Port;
    void record(std::string call);
    void disconnect(const Port* port);

    mutable std::recursive_mutex mutex_;  // held while the handler runs
    std::vector<uint32_t> displays_{1};
    std::string contentFailure_;
    std::string addOutputFailure_;
    std::string startFailure_;
    std::vector<std::string> calls_;
    std::optional<StreamConfiguration> configuration_;
    ScreenAudioStream::SampleHandler handler_;
    bool capturing_ = false;
    std::thread::id portReleasedOn_;
    const Port* owner_ = nullptr;  // the port whose handler this is
    DeviceClock clock_;
    PeriodicFeeder feeder_;
    HoldGate startGate_;  // passed without mutex_
};

}  // namespace quillo::test
