// A source's last answer, kept through a few passes in which the source cannot answer.
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/linux/monitor_backends.h"

namespace quillo {
namespace {

// The last answer and how many passes in a row have failed since.
template <typename Answer>
class LastAnswer {
public:
    // The fresh answer where there is one; else the last one, while it may still stand.
    std::optional<Answer> take(std::optional<Answer> fresh) {
        std::lock_guard guard(mutex_);
        if (fresh) {
            kept_ = fresh;
            failedPasses_ = 0;
            return fresh;
        }
        if (kept_ && failedPasses_ < kPassesAnAnswerIsKept) {
            ++failedPasses_;
            return kept_;
        }
        kept_.reset();
        return std::nullopt;
    }

private:
    std::mutex mutex_;  // two monitor loops may overlap for a moment after stop and start
    std::optional<Answer> kept_;
    int failedPasses_ = 0;
};

class KeptWindowList final : public WindowList {
public:
    explicit KeptWindowList(std::shared_ptr<WindowList> list) : list_(std::move(list)) {}
    std::optional<std::vector<WindowInfo>> onScreenWindows() override { return last_.take(list_->onScreenWindows()); }

private:
    const std::shared_ptr<WindowList> list_;
    LastAnswer<std::vector<WindowInfo>> last_;
};

class KeptAudioProcessList final : public AudioProcessList {
public:
    explicit KeptAudioProcessList(std::shared_ptr<AudioProcessList> list) : list_(std::move(list)) {}
    std::optional<std::vector<AudioProcess>> processes() override { return last_.take(list_->processes()); }
    bool defaultInputIsRunning() override { return list_->defaultInputIsRunning(); }

private:
    const std::shared_ptr<AudioProcessList> list_;
    LastAnswer<std::vector<AudioProcess>> last_;
};

}  // namespace

std::shared_ptr<WindowList> keepingLastAnswer(std::shared_ptr<WindowList> list) {
    return std::make_shared<KeptWindowList>(std::move(list));
}

std::shared_ptr<AudioProcessList> keepingLastAnswer(std::shared_ptr<AudioProcessList> list) {
    return std::make_shared<KeptAudioProcessList>(std::move(list));
}

}  // namespace quillo
