// A one-shot completion: set once (later sets are ignored), waited for by one caller.
// The shared state outlives a waiter that gave up, so a late setter does no harm.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace quillo {

template <typename T>
class Completion {
public:
    Completion() : state_(std::make_shared<State>()) {}

    // Returns false when a value was already set.
    bool set(T value) const {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->value) return false;
            state_->value.emplace(std::move(value));
        }
        state_->ready.notify_all();
        return true;
    }

    T wait() const {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return state_->value.has_value(); });
        return *state_->value;
    }

    // nullopt when no value arrived within `limit`.
    template <typename Rep, typename Period>
    std::optional<T> waitFor(std::chrono::duration<Rep, Period> limit) const {
        std::unique_lock lock(state_->mutex);
        if (!state_->ready.wait_for(lock, limit, [&] { return state_->value.has_value(); })) return std::nullopt;
        return state_->value;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable ready;
        std::optional<T> value;
    };
    std::shared_ptr<State> state_;
};

}  // namespace quillo
