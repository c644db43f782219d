// The windows of several window servers as one list: on a Wayland desktop the compositor's
// own toplevels and the X11 windows of XWayland.
#include <algorithm>
#include <cstddef>
#include <future>
#include <system_error>
#include <utility>

#include "platform/linux/monitor_backends.h"

namespace quillo {
namespace {

using Answer = std::optional<std::vector<WindowInfo>>;

bool isSameWindow(const WindowInfo& a, const WindowInfo& b) {
    return a.ownerName == b.ownerName && a.title == b.title;
}

class CombinedWindowList final : public WindowList {
public:
    explicit CombinedWindowList(std::vector<std::shared_ptr<WindowList>> lists) : lists_(std::move(lists)) {}

    std::optional<std::vector<WindowInfo>> onScreenWindows() override {
        // Each list bounds its own wait; asked at once, a pass waits for the slowest of them.
        std::vector<std::future<Answer>> pending;
        for (size_t i = 1; i < lists_.size(); ++i) {
            const auto ask = [list = lists_[i]] { return list->onScreenWindows(); };
            try {
                pending.push_back(std::async(std::launch::async, ask));
            } catch (const std::system_error&) {
                pending.push_back(std::async(std::launch::deferred, ask));  // no thread: in turn
            }
        }
        std::vector<Answer> answers;
        answers.reserve(lists_.size());
        if (!lists_.empty()) answers.push_back(lists_.front()->onScreenWindows());
        for (auto& answer : pending) answers.push_back(answer.get());

        std::optional<std::vector<WindowInfo>> combined;
        for (Answer& answer : answers) {
            if (!answer) continue;
            if (!combined) combined.emplace();
            const size_t earlier = combined->size();
            for (WindowInfo& window : *answer) {
                const auto first = combined->begin();
                const auto last = first + static_cast<std::ptrdiff_t>(earlier);
                if (std::none_of(first, last, [&](const WindowInfo& seen) { return isSameWindow(seen, window); })) {
                    combined->push_back(std::move(window));
                }
            }
        }
        return combined;
    }

private:
    const std::vector<std::shared_ptr<WindowList>> lists_;
};

}  // namespace

std::shared_ptr<WindowList> combineWindowLists(std::vector<std::shared_ptr<WindowList>> lists) {
    return std::make_shared<CombinedWindowList>(std::move(lists));
}

}  // namespace quillo
