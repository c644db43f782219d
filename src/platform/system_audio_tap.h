// System audio output as a process tap: a tap over all processes but a few, carried by a
// private aggregate device whose input callback receives what the system plays. Keeps the
// platform's status codes, since they appear in the engine's messages.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "base/recording_clock.h"

namespace quillo {

using AudioObjectID = uint32_t;
using OSStatus = int32_t;
using IOProcHandle = uint64_t;  // 0 means none

struct TapDescription {
    std::vector<AudioObjectID> excludedProcesses;
    std::string name;
    bool isPrivate = false;
    std::string uuid;  // the tap's own identifier, referred to by the aggregate device
};

struct AggregateDeviceDescription {
    std::string name;
    std::string uid;
    bool isPrivate = false;
    bool tapAutoStart = false;
    std::string tapUid;  // the one sub-tap
    bool drift = false;
};

// The first buffer of one input callback: interleaved 32-bit float samples.
struct TapInputBuffer {
    const void* data = nullptr;  // nullptr: the buffer carries nothing
    uint32_t byteSize = 0;
    uint32_t channelCount = 0;
    double sampleRate = 0;  // the device's rate for this delivery
    // The moment on the recording clock the first frame is heard from the output it plays
    // on (the output's latency included).
    RecordingClock::time_point capturedAt;
};

class SystemAudioTap {
public:
    // Real-time thread. `buffers` is empty when the list holds no buffer.
    using IOCallback = std::function<void(const std::vector<TapInputBuffer>& buffers)>;

    virtual ~SystemAudioTap() = default;

    // The audio object that stands for a process, if the platform has one.
    virtual std::optional<AudioObjectID> processObject(pid_t pid) = 0;
    virtual OSStatus createProcessTap(const TapDescription& description, AudioObjectID& tapID) = 0;
    virtual OSStatus destroyProcessTap(AudioObjectID tapID) = 0;
    virtual OSStatus createAggregateDevice(const AggregateDeviceDescription& description, AudioObjectID& deviceID) = 0;
    virtual OSStatus destroyAggregateDevice(AudioObjectID deviceID) = 0;
    virtual OSStatus createIOProc(AudioObjectID deviceID, IOCallback callback, IOProcHandle& handle) = 0;
    // After it returns, the callback is not running and will not run again.
    virtual OSStatus destroyIOProc(AudioObjectID deviceID, IOProcHandle handle) = 0;
    virtual OSStatus startDevice(AudioObjectID deviceID, IOProcHandle handle) = 0;
    virtual OSStatus stopDevice(AudioObjectID deviceID, IOProcHandle handle) = 0;
};

}  // namespace quillo
