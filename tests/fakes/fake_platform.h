// A Platform assembled from fakes, for tests of the capture sources and of the session.
// The test keeps the FakePlatform and reaches each fake through it to script failures and
// drive deliveries; the ports that platform() hands out are bound to these same fakes.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "fakes/fake_audio_input.h"
#include "fakes/fake_screen_audio_stream.h"
#include "fakes/fake_system_audio_tap.h"
#include "platform/platform.h"

namespace quillo::test {

// Answers every request at once, on the caller's thread, with the scripted answer.
class FakeRecordPermission : public RecordPermission {
public:
    void setGranted(bool granted) { granted_ = granted; }
    void request(std::function<void(bool granted)> completion) override {
        ++requests_;
        completion(granted_.load());
    }
    int requests() const { return requests_; }

private:
    std::atomic<bool> granted_{true};
    std::atomic<int> requests_{0};
};

// The recording clock the fakes and the session go by: the real one, except that a test can
// make it stand still for a while and go on from there, as it does while the machine sleeps.
class FakeClock {
public:
    RecordingClock::time_point now() const {
        std::lock_guard lock(mutex_);
        return suspendedAt_ ? *suspendedAt_ : RecordingClock::now() - slept_;
    }
    void suspend() {
        std::lock_guard lock(mutex_);
        if (!suspendedAt_) suspendedAt_ = RecordingClock::now() - slept_;
    }
    void wake() {
        std::lock_guard lock(mutex_);
        if (!suspendedAt_) return;
        slept_ = RecordingClock::now() - *suspendedAt_;
        suspendedAt_.reset();
    }

private:
    mutable std::mutex mutex_;
    std::optional<RecordingClock::time_point> suspendedAt_;
    RecordingClock::duration slept_{0};
};

class FakePlatform {
public:
    FakePlatform();

    FakeAudioInput& microphone() { return *microphone_; }
    FakeSystemAudioTap& systemTap() { return *systemTap_; }
    FakeScreenAudioStream& screenStream() { return *screenStream_; }
    FakeRecordPermission& recordPermission() { return *recordPermission_; }
    FakeClock& clock() { return *clock_; }

    // The microphone, tap, screen stream, permission and clock are the fakes above; the other
    // services (process list, windows, media remote, running applications) are left empty
    // for the test to fill in on the returned value.
    Platform platform() const;

private:
    std::shared_ptr<FakeAudioInput> microphone_;
    std::shared_ptr<FakeSystemAudioTap> systemTap_;
    std::shared_ptr<FakeScreenAudioStream> screenStream_;
    std::shared_ptr<FakeRecordPermission> recordPermission_;
    std::shared_ptr<FakeClock> clock_;
};

}  // namespace quillo::test
