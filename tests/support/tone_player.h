// A sine tone played by this very process (not a child) through a playback stream of its
// own, the way an application plays its own sounds: the stream carries this process's pid.
#pragma once

#include <memory>
#include <string>

namespace quillo::test {

class TonePlayer {
public:
    // Starts playing at once into `sink` (stereo float at `rate`) until destroyed. Throws
    // std::runtime_error when the server does not take the stream.
    TonePlayer(const std::string& sink, double frequency, double amplitude = 0.5, int rate = 48000);
    ~TonePlayer();
    TonePlayer(const TonePlayer&) = delete;
    TonePlayer& operator=(const TonePlayer&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillo::test
