// System audio on PipeWire: the output of every application, on whichever device it plays,
// except the excluded processes, in the process-tap shape the engine drives.
//
//   tap               the set of application streams to record: every node of media class
//                     "Stream/Output/Audio" but those of the excluded processes and the output
//                     sides of the server's own filters
//   aggregate device  the engine's capture node (see Capture): every port of those streams is
//                     linked to it, so that the server mixes them and converts their rates
//   IO proc           the capture's stream, which hands the applications' sound, mixed down to
//                     one channel at 48 kHz, to the callback in blocks of 40 ms; it wants a
//                     driver, so it delivers silence on time while nothing plays
//
// Streams are never moved or re-routed: ours are extra links beside the ones to the device the
// user hears. Everything lives on the capture's connection: the server removes it when that
// connection ends, also when the process is killed.
#include <cerrno>
#include <csignal>
#include <memory>
#include <vector>

#include "platform/linux/capture_backends.h"
#include "platform/linux/pipewire/capture.h"
#include "platform/linux/tap_objects.h"

namespace quillo {
namespace {

using pipewire::PipeWireError;

// Statuses are negative errno values, so that a message quoting one names the cause.
constexpr OSStatus statusOf(int errnoValue) { return -errnoValue; }
constexpr OSStatus kNoError = 0;
constexpr OSStatus kBadObject = statusOf(ENOENT);
constexpr OSStatus kAlreadyExists = statusOf(EEXIST);

class PipeWireSystemAudioTap final : public SystemAudioTap {
public:
    explicit PipeWireSystemAudioTap(std::shared_ptr<pipewire::Capture> capture) : capture_(std::move(capture)) {}
    ~PipeWireSystemAudioTap() override {
        capture_->releaseApplications();
        capture_->unclaimApplications();
    }

    // Any running process can be left out, also one that has not opened a stream yet: its
    // streams are left out from the moment they appear. The object is the pid itself.
    std::optional<AudioObjectID> processObject(pid_t pid) override {
        if (pid <= 0 || !(::kill(pid, 0) == 0 || errno == EPERM)) return std::nullopt;
        return AudioObjectID(pid);
    }

    OSStatus createProcessTap(const TapDescription& description, AudioObjectID& tapID) override {
        if (const OSStatus refused = objects_.checkNewTap()) return refused;
        std::vector<pid_t> excluded;
        for (const AudioObjectID object : description.excludedProcesses) {
            if (object == 0 || object > AudioObjectID(INT32_MAX)) return kBadObject;
            excluded.push_back(pid_t(object));
        }
        excluded_ = std::move(excluded);
        tapID = objects_.madeTap();
        return kNoError;
    }

    OSStatus destroyProcessTap(AudioObjectID tapID) override {
        if (const OSStatus refused = objects_.checkTap(tapID)) return refused;
        objects_.removedTap();
        excluded_.clear();
        return kNoError;
    }

    OSStatus createAggregateDevice(const AggregateDeviceDescription&, AudioObjectID& deviceID) override {
        if (const OSStatus refused = objects_.checkNewDevice(true)) return refused;
        try {
            capture_->attachApplications(excluded_);
        } catch (const PipeWireError& error) {
            return statusOf(error.code());
        }
        deviceID = objects_.madeDevice();
        return kNoError;
    }

    OSStatus destroyAggregateDevice(AudioObjectID deviceID) override {
        if (const OSStatus refused = objects_.checkDevice(deviceID)) return refused;
        capture_->releaseApplications();
        objects_.removedDevice();
        return kNoError;
    }

    OSStatus createIOProc(AudioObjectID deviceID, IOCallback callback, IOProcHandle& handle) override {
        if (const OSStatus refused = objects_.checkNewIOProc(deviceID)) return refused;
        capture_->setApplicationsCallback(std::move(callback));
        handle = objects_.madeIOProc();
        return kNoError;
    }

    OSStatus destroyIOProc(AudioObjectID deviceID, IOProcHandle handle) override {
        if (const OSStatus refused = objects_.checkIOProc(deviceID, handle)) return refused;
        capture_->stopApplications();
        capture_->setApplicationsCallback(nullptr);
        objects_.removedIOProc();
        return kNoError;
    }

    OSStatus startDevice(AudioObjectID deviceID, IOProcHandle handle) override {
        if (const OSStatus refused = objects_.checkIOProc(deviceID, handle)) return refused;
        try {
            capture_->startApplications();
        } catch (const PipeWireError& error) {
            capture_->stopApplications();
            return statusOf(error.code());
        }
        return kNoError;
    }

    OSStatus stopDevice(AudioObjectID deviceID, IOProcHandle handle) override {
        if (const OSStatus refused = objects_.checkIOProc(deviceID, handle)) return refused;
        capture_->stopApplications();
        return kNoError;
    }

private:
    std::shared_ptr<pipewire::Capture> capture_;
    // The engine's session calls one at a time.
    TapObjects objects_{kBadObject, kAlreadyExists};
    std::vector<pid_t> excluded_;
};

}  // namespace

std::unique_ptr<SystemAudioTap> makePipeWireSystemAudioTap(std::shared_ptr<pipewire::Capture> capture) {
    if (!capture) {
        capture = std::make_shared<pipewire::Capture>(nullptr);
        capture->claimApplications();
    }
    return std::make_unique<PipeWireSystemAudioTap>(std::move(capture));
}

}  // namespace quillo
