// Linux desktops have no microphone prompt: every request is granted, asynchronously, as
// the platform's own permission request would answer.
#include <thread>

#include "platform/linux/capture_backends.h"

namespace quillo {
namespace {

class LinuxRecordPermission final : public RecordPermission {
public:
    void request(std::function<void(bool granted)> completion) override {
        std::thread([completion = std::move(completion)] { completion(true); }).detach();
    }
};

}  // namespace

std::shared_ptr<RecordPermission> makeLinuxRecordPermission() { return std::make_shared<LinuxRecordPermission>(); }

}  // namespace quillo
