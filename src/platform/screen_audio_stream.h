// A second, independent route to the system's audio output: a capture stream of one
// display whose audio output is delivered as sample buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/recording_clock.h"

namespace quillo {

struct ShareableContent {
    std::vector<uint32_t> displays;  // empty: no display at all
};

struct StreamConfiguration {
    bool capturesAudio = false;
    bool excludesCurrentProcessAudio = false;
    int width = 0;
    int height = 0;
    double minimumFrameIntervalSeconds = 0;
    int sampleRate = 0;
    int channelCount = 0;
};

enum class StreamOutputType { screen = 0, audio = 1 };

// One sample buffer as the platform hands it over. The data is the samples in the
// configured format (32-bit float, interleaved).
struct SampleBuffer {
    bool hasDataBuffer = false;
    int32_t status = 0;                // of getting the data pointer; non-zero is a failure
    const std::byte* data = nullptr;   // contiguous run at offset 0
    size_t contiguousLength = 0;
    size_t totalLength = 0;
    // The moment on the recording clock the first frame is heard from the output.
    RecordingClock::time_point capturedAt;
};

class ScreenAudioStream {
public:
    // Called on the backend's own delivery thread, never on the stream's caller; like every
    // capture callback it must not block.
    using SampleHandler = std::function<void(const SampleBuffer& buffer, StreamOutputType type)>;

    virtual ~ScreenAudioStream() = default;

    // Throws PlatformError.
    virtual ShareableContent shareableContent() = 0;
    virtual void createStream(uint32_t display, const StreamConfiguration& configuration) = 0;
    // Throws PlatformError.
    virtual void addStreamOutput(StreamOutputType type, SampleHandler handler) = 0;
    // Throws PlatformError; on failure nothing runs.
    virtual void startCapture() = 0;
    // Asks the stream to stop and returns without waiting; after it returns no new sample
    // buffer is handed out.
    virtual void stopCapture() = 0;
};

}  // namespace quillo
