// The private sound server of scripts/sound-server, for tests: PulseAudio, or PipeWire when
// QUILLO_SOUND_SERVER is "pipewire". Devices: sink "speakers" (48 kHz, the default sink),
// sink "micsink" (44.1 kHz stereo) and source "mic" on its monitor (the default source).
//
// start() points this process at the server (PULSE_SERVER, XDG_RUNTIME_DIR, PULSE_COOKIE),
// so libpulse, the engine started as a child and the tools below all use it.
#pragma once

#include "support/shared_server.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace quillo::test {

class SoundServer {
public:
    // A paplay started by play(); the server owns it and ends it at stop() at the latest.
    class Playback {
    public:
        struct Child;
        explicit Playback(std::shared_ptr<Child> child) : child_(std::move(child)) {}
        // Waits until the whole file has been played; false if it could not be.
        bool wait();
        void stop();

    private:
        std::shared_ptr<Child> child_;
    };

    SoundServer() = default;
    ~SoundServer();
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    // Throws std::runtime_error when the server does not come up.
    void start();
    // Ends playbacks, stops the server and restores the environment. Safe to repeat.
    void stop();
    // The server dies on the spot (SIGKILL), as a crashing one would; stop() still cleans up.
    void kill();
    // The server dies and the session starts it again `downFor` later, with its devices and
    // defaults, as a desktop session restarts a crashed one. What played is gone with it.
    // Throws std::runtime_error when it does not come back.
    void restart(std::chrono::milliseconds downFor);
    // The server stops answering without going away (SIGSTOP), as a wedged one would.
    void freeze();
    void thaw();
    // All of the server stands still, PipeWire's graph and session manager too: no device
    // runs, no stream is served.
    void freezeEverything();
    void thawEverything();
    // PipeWire's session manager stands still while the server runs: streams are made, but
    // nothing links a new one.
    void freezeSessionManager();
    void thawSessionManager();

    // The last lines of each server process's log: for a failing test.
    std::string diagnostics() const;

    bool isPipeWire() const { return pipeWire_; }
    // The virtual microphone's rate (micsink and mic), which players into micsink use too.
    int microphoneRate() const { return pipeWire_ ? 48000 : 44100; }
    const std::filesystem::path& directory() const { return directory_; }

    // Ends every playback started so far (a server shared by several tests stays quiet for
    // the next one).
    void stopPlaybacks();
    // Plays a sound file into a sink, in the background; with no sink named, into the
    // default one, and the server moves it when the default changes.
    Playback play(const std::string& sink, const std::filesystem::path& soundFile);
    // A stereo sine tone of the given length, in the background.
    Playback playTone(const std::string& sink, double frequency, double seconds);
    // Loads a null sink (48 kHz stereo unless asked otherwise); returns its module index.
    uint32_t loadNullSink(const std::string& name, int rate = 48000);
    void unloadModule(uint32_t module);
    // Makes a sink the default and waits until the server says it is.
    void setDefaultSink(const std::string& name);
    std::string defaultSink() const;
    // What the server reports as a sink's latency (PulseAudio's `pactl list sinks`); -1 when
    // it has no such sink.
    int64_t sinkLatencyMicroseconds(const std::string& sink) const;

private:
    std::vector<std::pair<pid_t, std::string>> serverProcesses() const;
    void signalServer(int signal, bool everything = false);
    void signalProcess(const std::string& name, int signal);

    std::filesystem::path directory_;
    bool pipeWire_ = false;
    bool frozen_ = false;
    std::vector<std::shared_ptr<Playback::Child>> playbacks_;
    std::vector<std::shared_ptr<Playback::Child>> keepers_;  // readers that keep added sinks rendering
    std::vector<std::pair<std::string, std::optional<std::string>>> savedEnvironment_;
    int tones_ = 0;
};

// One server for every test of a binary.
using SoundServerEnvironment = SharedServerEnvironment<SoundServer>;

}  // namespace quillo::test
