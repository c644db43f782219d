/*
 * Builds one fake for each device and a Platform whose factories connect to them, with the devices
 * and the recording clock all reading one shared FakeClock.
 */
#include "fakes/fake_platform.h"

namespace quillo::test {

FakePlatform::FakePlatform()
    : microphone_(std::make_shared<FakeAudioInput>()),
      systemTap_(std::make_shared<FakeSystemAudioTap>()),
      screenStream_(std::make_shared<FakeScreenAudioStream>()),
      recordPermission_(std::make_shared<FakeRecordPermission>()),
      clock_(std::make_shared<FakeClock>()) {
    const auto now = [clock = clock_] { return clock->now(); };
    microphone_->deviceClock().setClock(now);
    systemTap_->deviceClock().setClock(now);
    screenStream_->deviceClock().setClock(now);
}

Platform FakePlatform::platform() const {
    Platform platform;
    // The lambdas share ownership of the fakes, so the Platform stays usable after the
    // FakePlatform is gone; each call makes a new port on the same device.
    platform.makeAudioInput = [microphone = microphone_] { return microphone->connect(); };
    platform.makeSystemAudioTap = [tap = systemTap_] { return tap->connect(); };
    platform.makeScreenAudioStream = [stream = screenStream_] { return stream->connect(); };
    platform.recordPermission = recordPermission_;
    platform.recordingClock = [clock = clock_] { return clock->now(); };
    return platform;
}

}  // namespace quillo::test
