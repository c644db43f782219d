// Keeps a capture going across a restart of the sound server. Desktops restart their sound
// server when it crashes (and users do, from a terminal): every connection to it ends, and a
// capture that only waited would stay silent for the rest of the meeting. While it runs, a
// thread of its own asks a few times a second whether the capture's connection is broken and,
// when it is, has the capture make everything again on a new one, until that succeeds or the
// watch stops. A server that stays away is asked less and less often: after each reconnect
// that fails the watch waits twice as long, up to a longest wait, and after one that succeeds
// it looks at the usual pace again. The capture's own deliveries resume into the same
// callback; the time the server was away is told by their moments.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace quillo {

struct ServerWatchPacing {
    // How often a capture is looked at while it runs.
    std::chrono::milliseconds period{200};
    // The longest wait after reconnects that failed.
    std::chrono::milliseconds longestWait{2000};
};

class ServerWatch {
public:
    using Pacing = ServerWatchPacing;

    // `isBroken` and `reconnect` run on the watch's thread; `reconnect` says whether the
    // capture runs again. `abandon`, when given, makes a reconnect under way give up at once
    // (its waits for the server); stop() calls it. None of them may wait for the owner's
    // calls to stop().
    ServerWatch(std::function<bool()> isBroken, std::function<bool()> reconnect, std::function<void()> abandon = {},
                Pacing pacing = {});
    // Stops.
    ~ServerWatch();
    ServerWatch(const ServerWatch&) = delete;
    ServerWatch& operator=(const ServerWatch&) = delete;

    void start();
    // Returns once the thread has ended: no reconnect runs after it (one under way is
    // abandoned, and finishes first).
    void stop();

private:
    std::function<bool()> isBroken_;
    std::function<bool()> reconnect_;
    std::function<void()> abandon_;
    const Pacing pacing_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace quillo
