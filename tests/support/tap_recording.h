// A system-audio tap backend driven through its port as the engine drives it, whose callback
// keeps every frame it receives, mixed down to mono as the engine does.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "platform/system_audio_tap.h"

namespace quillo::test {

class TapRecording {
public:
    static constexpr int kRate = 48000;

    // The tap of `backend`, leaving out `excluded`; `beforeStart` runs once the device is
    // made, before it starts.
    explicit TapRecording(std::unique_ptr<SystemAudioTap> backend, std::vector<pid_t> excluded = {},
                          const std::function<void()>& beforeStart = {});
    ~TapRecording();
    TapRecording(const TapRecording&) = delete;
    TapRecording& operator=(const TapRecording&) = delete;

    size_t frames();
    // The frames received from `from` on.
    std::vector<float> since(size_t from);
    // Waits until `seconds` more have arrived; returns them.
    std::vector<float> next(double seconds);
    // Deliveries not of the shape the port promises (48 kHz float, whole frames).
    int misshapen();
    // The moments at which clicks (a loud frame after at least half a second of quiet) are
    // heard, as the deliveries that hold them say.
    std::vector<RecordingClock::time_point> clickMoments();

private:
    void take(const std::vector<TapInputBuffer>& buffers);

    std::unique_ptr<SystemAudioTap> tap_;
    AudioObjectID tapID_ = 0;
    AudioObjectID deviceID_ = 0;
    IOProcHandle handle_ = 0;
    std::mutex mutex_;
    std::vector<float> mono_;
    std::vector<std::pair<size_t, RecordingClock::time_point>> deliveries_;  // where each begins in mono_, and its moment
    int misshapen_ = 0;
};

}  // namespace quillo::test
