#pragma once

#include <functional>

namespace quillo {

// The user's permission to record from the microphone.
class RecordPermission {
public:
    virtual ~RecordPermission() = default;
    // The completion runs exactly once, on any thread, possibly before request returns.
    virtual void request(std::function<void(bool granted)> completion) = 0;
};

}  // namespace quillo
