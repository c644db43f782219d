// The objects of the process-tap shape a Linux backend hands out: one tap, one aggregate device
// (made after the tap, where the backend needs one) and one IOProc on the device, each with an
// id of its own. Only the bookkeeping and the answers it gives; what each object stands for is
// the backend's. Not thread-safe: the backend's own lock guards it.
#pragma once

#include "platform/system_audio_tap.h"

namespace quillo {

class TapObjects {
public:
    static constexpr OSStatus kNoError = 0;

    // The statuses to answer with, in the backend's own words: an id that is not ours, an
    // object made twice.
    TapObjects(OSStatus noSuchObject, OSStatus alreadyExists)
        : noSuchObject_(noSuchObject), alreadyExists_(alreadyExists) {}

    // Each check answers kNoError where the call may go ahead, else the status to return.
    OSStatus checkNewTap() const { return tap_ != 0 ? alreadyExists_ : kNoError; }
    OSStatus checkTap(AudioObjectID tap) const { return tap != 0 && tap == tap_ ? kNoError : noSuchObject_; }
    // With `needsTap`, a device is made only over a tap.
    OSStatus checkNewDevice(bool needsTap) const {
        if (device_ != 0) return alreadyExists_;
        return needsTap && tap_ == 0 ? noSuchObject_ : kNoError;
    }
    OSStatus checkDevice(AudioObjectID device) const {
        return device != 0 && device == device_ ? kNoError : noSuchObject_;
    }
    OSStatus checkNewIOProc(AudioObjectID device) const {
        if (const OSStatus status = checkDevice(device)) return status;
        return ioProc_ != 0 ? alreadyExists_ : kNoError;
    }
    OSStatus checkIOProc(AudioObjectID device, IOProcHandle ioProc) const {
        return isOurs(device, ioProc) ? kNoError : noSuchObject_;
    }
    bool isOurs(AudioObjectID device, IOProcHandle ioProc) const {
        return checkDevice(device) == kNoError && ioProc != 0 && ioProc == ioProc_;
    }

    // Once the backend has made or let go of an object. The made ones return the new id.
    AudioObjectID madeTap() { return tap_ = nextObject_++; }
    void removedTap() { tap_ = 0; }
    AudioObjectID madeDevice() { return device_ = nextObject_++; }
    void removedDevice() { device_ = 0; }
    IOProcHandle madeIOProc() { return ioProc_ = nextIOProc_++; }
    void removedIOProc() { ioProc_ = 0; }

    bool hasIOProc() const { return ioProc_ != 0; }

private:
    const OSStatus noSuchObject_;
    const OSStatus alreadyExists_;
    AudioObjectID nextObject_ = 1;
    IOProcHandle nextIOProc_ = 1;
    AudioObjectID tap_ = 0;
    AudioObjectID device_ = 0;
    IOProcHandle ioProc_ = 0;
};

}  // namespace quillo
