// The engine's errors. Every failure is thrown as one of two types, both std::exception,
// whose what() is the user-facing text that reaches the parent: CaptureError, the engine's own
// cases, and PlatformError, a failure of the system or a library with its text.
#pragma once

#include <stdexcept>
#include <string>

#include "base/platform_error.h"

namespace quillo {

class CaptureError : public std::exception {
public:
    enum class Kind { tapFailed, microphoneUnavailable, encodeFailed, missingSession, alreadyRecording };

    static CaptureError tapFailed(std::string detail) { return CaptureError(Kind::tapFailed, "System audio capture failed. " + detail); }
    static CaptureError microphoneUnavailable() { return CaptureError(Kind::microphoneUnavailable, "The microphone is not available."); }
    static CaptureError encodeFailed() { return CaptureError(Kind::encodeFailed, "Could not encode the recording."); }
    static CaptureError missingSession() { return CaptureError(Kind::missingSession, "There is no recording in progress."); }
    static CaptureError alreadyRecording() { return CaptureError(Kind::alreadyRecording, "A recording is already in progress."); }

    Kind kind() const { return kind_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    CaptureError(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}
    Kind kind_;
    std::string description_;
};

}  // namespace quillo
