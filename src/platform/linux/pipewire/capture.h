// The engine's capture on a PipeWire server, both tracks at once: one connection, the capture
// graph (a node of ours that the server mixes every application's output into, and the default
// input into ports of its own) and one stream that records that node. The graph wakes the
// engine once a cycle for both tracks, and both are timed by one reading of the cycle's clock:
// a frame of the cycle the node took in was spoken into the microphone the input's latency
// before, and is heard from the output the output's latency after.
//
// The microphone's backend and the system-audio tap's each hold one side. Either side makes
// the connection when it needs one; it stays while a side is held. A server that goes away and
// comes back gets the capture back, on a new connection, as the sides want it then (a paused
// microphone stays unlinked); the time away is told by the blocks' moments.
//
// Every port call may come from any thread but the data thread, which only delivers: the
// microphone's blocks of the tap's size and the applications' mono blocks of 40 ms, each with
// the moment of its first frame, through callbacks that must not block.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/audio_input.h"
#include "platform/linux/pipewire/connection.h"
#include "platform/linux/server_watch.h"
#include "platform/system_audio_tap.h"

namespace quillo::pipewire {

class CaptureGraph;
class CaptureStream;

class Capture {
public:
    static constexpr double kRate = 48000;
    // The microphone's blocks: the default input's left and right, at the stream's rate.
    static AudioFormat microphoneFormat() { return AudioFormat::standard(kRate, 2); }

    // Without a context it makes its own when it connects. Nothing is made yet.
    explicit Capture(std::shared_ptr<PipeWireContext> context);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // A backend holds a side until it gives it back; false when it is held already.
    bool claimMicrophone() { return !microphoneClaimed_.exchange(true); }
    bool claimApplications() { return !applicationsClaimed_.exchange(true); }
    void unclaimMicrophone() { microphoneClaimed_.store(false); }
    void unclaimApplications() { applicationsClaimed_.store(false); }

    // Connected to a server that answers now; false also while another call holds the
    // capture (it does not wait for it).
    bool isConnectedNow();

    // --- The microphone.

    // Connects (when not yet) and waits (bounded) until the default input is known; false
    // when there is none (no server, no input).
    bool prepareMicrophone();
    // Blocks of `frames` frames go to `tap` from now on; none with an empty tap.
    void setMicrophoneTap(uint32_t frames, AudioInput::TapBlock tap);
    // Links the default input, or hands over what was gathered of it and unlinks it (no
    // microphone shows in use on the desktop then). Throws PlatformError when starting and
    // there is no input.
    void setMicrophoneRunning(bool running);
    // Unlinks the input and lets go of the tap; the connection goes when nothing else holds it.
    void releaseMicrophone();

    // --- The applications.

    // Connects (when not yet); the `excluded` processes' streams are left out. Throws
    // PipeWireError.
    void attachApplications(std::vector<pid_t> excluded);
    // The applications' blocks go to `callback` from now on; none with an empty one.
    void setApplicationsCallback(SystemAudioTap::IOCallback callback);
    // Links every application and waits (bounded) until the stream runs: a stream the
    // session manager never links fails to start. Throws PipeWireError.
    void startApplications();
    // Hands over what was gathered of them, and unlinks them.
    void stopApplications();
    // Lets go of the callback; the connection goes when nothing else holds it.
    void releaseApplications();

private:
    // What the graph and the stream are to do; a reconnect makes them so again.
    struct Wanted {
        bool microphone = false;  // the input linked
        std::optional<std::vector<pid_t>> applications;  // linked, but these processes'
    };

    // Needs lock_. Connects, makes the graph and the stream, when there are none. Throws
    // PipeWireError.
    void connect();
    // Needs lock_. Takes a new connection with its graph and stream, as wanted.
    void install(std::unique_ptr<PipeWireConnection> connection, std::unique_ptr<CaptureGraph> graph,
                 std::unique_ptr<CaptureStream> stream);
    // Needs lock_. The stream's callbacks as wanted.
    void applySinks();
    // Needs lock_. Drops the connection when no side holds it any more.
    void disconnectWhenUnused();
    // Needs lock_. Everything goes, the stream first, with the loop's lock held throughout.
    void disconnect();
    // Without lock_: the watch runs while a side holds the connection.
    void startWatching();
    void stopWatchingWhenUnused();
    // The watch's.
    bool isBroken();
    bool reconnect();

    std::shared_ptr<PipeWireContext> context_;
    std::atomic<bool> microphoneClaimed_{false};
    std::atomic<bool> applicationsClaimed_{false};

    // Port calls and the watch's reconnecting; never the data thread.
    std::mutex lock_;
    Wanted wanted_;
    bool microphoneEngaged_ = false;    // prepared: the connection stays for it
    bool applicationsEngaged_ = false;  // attached: likewise
    uint32_t microphoneFrames_ = 0;
    AudioInput::TapBlock microphoneTap_;
    std::vector<pid_t> excluded_;
    SystemAudioTap::IOCallback applicationsCallback_;
    // Changes whenever what the connection is for changes: a reconnect made for an earlier
    // one is not installed.
    uint64_t generation_ = 0;
    std::unique_ptr<PipeWireConnection> connection_;
    std::unique_ptr<CaptureGraph> graph_;    // under the loop lock too
    std::unique_ptr<CaptureStream> stream_;  // under the loop lock too
    WaitCancellation reconnecting_;
    std::mutex watchLock_;  // taken before lock_, never after
    std::atomic<bool> watching_{false};  // changed under watchLock_
    ServerWatch watch_;  // last: stopped before the rest goes
};

}  // namespace quillo::pipewire
