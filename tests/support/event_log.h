// The events a session writes, in order, with a way to wait for one: what a session's tests
// read instead of a parent process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/messages.h"

namespace quillo::test {

// Events the session writes, in order, with a way to wait for one.
class EventLog {
public:
    EventSink sink() {
        return [this](const OutgoingEvent& event) {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
            changed_.notify_all();
        };
    }
    std::optional<OutgoingEvent> waitFor(const std::string& type, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return waitFor(type, [](const OutgoingEvent&) { return true; }, limit);
    }
    // The next event of `type` that `matches` (a tick that hears the tap, say); once found,
    // the events before it count as read.
    std::optional<OutgoingEvent> waitFor(const std::string& type, const std::function<bool(const OutgoingEvent&)>& matches,
                                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        std::optional<OutgoingEvent> found;
        changed_.wait_for(lock, limit, [&] {
            for (size_t i = consumed_; i < events_.size(); ++i) {
                if (events_[i].type == type && matches(events_[i])) {
                    found = events_[i];
                    consumed_ = i + 1;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // The events written so far count as read: the next wait is for one written after.
    void skipWritten() {
        std::lock_guard lock(mutex_);
        consumed_ = events_.size();
    }
    std::vector<OutgoingEvent> all() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> types() {
        std::vector<std::string> types;
        for (const auto& event : all()) types.push_back(event.type);
        return types;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<OutgoingEvent> events_;
    size_t consumed_ = 0;
};

}  // namespace quillo::test
