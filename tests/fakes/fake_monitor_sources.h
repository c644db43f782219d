// Stand-ins for the monitor's and the now-playing lookup's sources, for the rules a real
// machine cannot show on cue: an unavailable process list, a missing window server, a
// now-playing service that is absent, answers 0 or answers too late.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/messages.h"
#include "platform/audio_process_list.h"
#include "platform/media_remote.h"
#include "platform/window_list.h"

namespace quillo::test {

// The list a test sets; each processes() call is counted so a test can wait for passes.
class FakeAudioProcessList : public AudioProcessList {
public:
    // nullopt makes the list unavailable.
    void setProcesses(std::optional<std::vector<AudioProcess>> processes);
    void setDefaultInputRunning(bool running);

    std::optional<std::vector<AudioProcess>> processes() override;
    bool defaultInputIsRunning() override;

    int queries() const;
    // Waits until processes() has been called `count` times in all.
    bool waitForQueries(int count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
    // Runs `action` once, on the thread of the next processes() call, before it answers.
    void runOnNextQuery(std::function<void()> action);

private:
    mutable std::mutex mutex_;
    std::function<void()> nextQueryAction_;
    mutable std::condition_variable queried_;
    std::optional<std::vector<AudioProcess>> processes_ = std::vector<AudioProcess>{};
    bool defaultInputRunning_ = false;
    int queries_ = 0;
};

class FakeWindowList : public WindowList {
public:
    // nullopt makes the window list unavailable.
    void setWindows(std::optional<std::vector<WindowInfo>> windows);
    std::optional<std::vector<WindowInfo>> onScreenWindows() override;

private:
    std::mutex mutex_;
    std::optional<std::vector<WindowInfo>> windows_ = std::vector<WindowInfo>{};
};

// What every FakeMediaRemote made from the same script does, and what they saw.
struct MediaRemoteScript {
    bool loads = true;
    // The pid the completion receives; nullopt: the completion never runs.
    std::optional<int32_t> answer;
    // The identifier the application declares to the service, passed on with the pid.
    std::optional<std::string> declaredIdentifier;
    // How long after the query the completion runs (on a thread of its own).
    std::chrono::milliseconds answerDelay{0};

    std::mutex mutex;
    std::condition_variable answered;
    int queries = 0;
    int unloads = 0;
    int answersDelivered = 0;
};

class FakeMediaRemote : public MediaRemote {
public:
    explicit FakeMediaRemote(std::shared_ptr<MediaRemoteScript> script) : script_(std::move(script)) {}
    bool load() override;
    void nowPlaying(Completion completion) override;
    void unload() override;

private:
    std::shared_ptr<MediaRemoteScript> script_;
};

// A process that has no identifier of its own goes by the one it declared to the
// now-playing service, as on a platform that keeps none for every process.
class FakeRunningApplications : public RunningApplications {
public:
    void set(int32_t pid, std::optional<std::string> bundleId);
    std::optional<std::string> bundleId(int32_t pid, const std::optional<std::string>& declared) override;

private:
    std::mutex mutex_;
    std::map<int32_t, std::optional<std::string>> applications_;
};

// Collects the events a component writes, from any thread.
class EventRecorder {
public:
    EventSink sink();
    std::vector<OutgoingEvent> events() const;
    // Waits until at least `count` events have arrived.
    bool waitForEvents(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

private:
    struct Shared {
        mutable std::mutex mutex;
        mutable std::condition_variable arrived;
        std::vector<OutgoingEvent> events;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace quillo::test
