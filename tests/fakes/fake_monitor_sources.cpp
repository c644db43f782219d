/*
 * Plays back what a test has scripted and counts the questions, so that the test can wait for the
 * code under test to reach a certain point. The list fakes copy their answer under a mutex at the
 * moment of the query. Waiters sleep on a condition variable that is notified after the count or
 * the event list has changed. The delayed now-playing answer and the event sink share ownership of
 * their state, because they may outlive the object that made them.
 */
#include "fakes/fake_monitor_sources.h"

#include <thread>

namespace quillo::test {

void FakeAudioProcessList::setProcesses(std::optional<std::vector<AudioProcess>> processes) {
    std::lock_guard lock(mutex_);
    processes_ = std::move(processes);
}

void FakeAudioProcessList::setDefaultInputRunning(bool running) {
    std::lock_guard lock(mutex_);
    defaultInputRunning_ = running;
}

void FakeAudioProcessList::runOnNextQuery(std::function<void()> action) {
    std::lock_guard lock(mutex_);
    nextQueryAction_ = std::move(action);
}

std::optional<std::vector<AudioProcess>> FakeAudioProcessList::processes() {
    std::function<void()> action;
    {
        std::lock_guard lock(mutex_);
        // Swapping with an empty function takes the action out, so it runs once, and lets it run
        // unlocked: it may call setProcesses(), which takes the same non-recursive mutex, and this
        // very query then returns the new list.
        action.swap(nextQueryAction_);
    }
    if (action) action();
    std::optional<std::vector<AudioProcess>> answer;
    {
        std::lock_guard lock(mutex_);
        answer = processes_;
        // Counted together with taking the answer, so a waiter that sees the count reach 2 knows
        // that two answers have been taken.
        ++queries_;
    }
    queried_.notify_all();
    return answer;
}

bool FakeAudioProcessList::defaultInputIsRunning() {
    std::lock_guard lock(mutex_);
    return defaultInputRunning_;
}

int FakeAudioProcessList::queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
}

bool FakeAudioProcessList::waitForQueries(int count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return queried_.wait_for(lock, limit, [&] { return queries_ >= count; });
}

void FakeWindowList::setWindows(std::optional<std::vector<WindowInfo>> windows) {
    std::lock_guard lock(mutex_);
    windows_ = std::move(windows);
}

std::optional<std::vector<WindowInfo>> FakeWindowList::onScreenWindows() {
    std::lock_guard lock(mutex_);
    return windows_;
}

bool FakeMediaRemote::load() {
    return script_->loads;
}

void FakeMediaRemote::nowPlaying(Completion completion) {
    std::optional<int32_t> answer;
    std::optional<std::string> declared;
    std::chrono::milliseconds delay{};
    {
        std::lock_guard lock(script_->mutex);
        ++script_->queries;
        answer = script_->answer;
        declared = script_->declaredIdentifier;
        delay = script_->answerDelay;
    }
    if (!answer) return;
    // Holds the script, not `this`, so the remote may be destroyed while the delay runs.
    std::thread([script = script_, completion = std::move(completion), pid = *answer, declared, delay] {
        std::this_thread::sleep_for(delay);
        completion(NowPlayingApplication{.pid = pid, .declaredIdentifier = declared});
        {
            std::lock_guard lock(script->mutex);
            // Raised after the completion has returned, so whoever sees the new count finds its
            // effects in place.
            ++script->answersDelivered;
        }
        script->answered.notify_all();
    }).detach();
}

void FakeMediaRemote::unload() {
    std::lock_guard lock(script_->mutex);
    ++script_->unloads;
}

void FakeRunningApplications::set(int32_t pid, std::optional<std::string> bundleId) {
    std::lock_guard lock(mutex_);
    applications_[pid] = std::move(bundleId);
}

std::optional<std::string> FakeRunningApplications::bundleId(int32_t pid, const std::optional<std::string>& declared) {
    std::lock_guard lock(mutex_);
    const auto found = applications_.find(pid);
    if (found == applications_.end()) return std::nullopt;  // no such process
    // After set(42, nullopt), pid 42 asked with declared "a.b" answers "a.b", while an unlisted
    // pid gets nullopt whatever was declared.
    return found->second ? found->second : declared;
}

EventSink EventRecorder::sink() {
    return [shared = shared_](const OutgoingEvent& event) {
        {
            std::lock_guard lock(shared->mutex);
            shared->events.push_back(event);
        }
        shared->arrived.notify_all();
    };
}

std::vector<OutgoingEvent> EventRecorder::events() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->events;
}

bool EventRecorder::waitForEvents(size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(shared_->mutex);
    return shared_->arrived.wait_for(lock, limit, [&] { return shared_->events.size() >= count; });
}

}  // namespace quillo::test
