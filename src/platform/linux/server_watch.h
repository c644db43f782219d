// Keeps a capture going across a restart of the sound server. Desktops restart their sound
// server when it crashes (and users do, from a terminal): every connection to it ends, and a
// capture that only waited would stay silent for the rest of the meeting. While it runs, a
// thread of its own asks a few times a second whether the capture's connection is broken and,
// when it is, has the capture make everything again on a new one, until that succeeds or the
// watch stops. The capture's own deliveries resume into the same callback; the time the server
// was away is told by their moments.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace quillo {

class ServerWatch {
public:
    static constexpr std::chrono::milliseconds kPeriod{200};

    // `isBroken` and `reconnect` run on the watch's thread; `reconnect` says whether the
    // capture runs again. Neither may wait for the owner's calls to stop().
    ServerWatch(std::function<bool()> isBroken, std::function<bool()> reconnect);
    // Stops.
    ~ServerWatch();
    ServerWatch(const ServerWatch&) = delete;
    ServerWatch& operator=(const ServerWatch&) = delete;

    void start();
    // Returns once the thread has ended: no reconnect runs after it (one under way finishes
    // first, within its own bounded waits).
    void stop();

private:
    std::function<bool()> isBroken_;
    std::function<bool()> reconnect_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace quillo
