// How long "stop" takes to answer "stopped" after recordings of different lengths, with the
// mix made while recording. A real hour takes an hour, so the microphone and the system tap
// are fakes of the ports that deliver their blocks (speech-like tones) faster than real time,
// at a pace the live mix can follow; everything else is the engine's own: the session, the
// track writers on disk, the live mix, the encoder.
//   stop_after_long_recording DIRECTORY SPEED MINUTES...
// prints, for each length, the time from stop() to its "stopped" event and the process's
// peak memory so far.
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/capture_session.h"
#include "fakes/fake_platform.h"

namespace {

using namespace quillo;
using Clock = std::chrono::steady_clock;

constexpr double kRate = 48000;
constexpr uint32_t kSystemFrames = 1920;  // 40 ms, like the taps' blocks

// A few tones whose loudness changes every 0.3 s: something for the encoder to work on.
std::vector<float> systemBlock(uint64_t first) {
    std::vector<float> samples(size_t(kSystemFrames) * 2);
    for (uint32_t i = 0; i < kSystemFrames; ++i) {
        const double t = double(first + i) / kRate;
        const double level = 0.1 + 0.2 * std::fabs(std::sin(t * M_PI / 0.3));
        const float sample = float(level * (std::sin(2 * M_PI * 220 * t) + 0.5 * std::sin(2 * M_PI * 1330 * t)));
        samples[2 * i] = samples[2 * i + 1] = sample;
    }
    return samples;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s DIRECTORY SPEED MINUTES...\n", argv[0]);
        return 2;
    }
    const std::filesystem::path directory = argv[1];
    const double speed = std::stod(argv[2]);
    test::FakePlatform fakes;
    std::chrono::nanoseconds stopTook{};
    auto session = CaptureSession::make(fakes.platform(), [&](const OutgoingEvent& event) {
        if (event.type == "stopped" || event.type == "error") std::printf("  %s", event.type.c_str());
    });

    for (int argument = 3; argument < argc; ++argument) {
        const double minutes = std::stod(argv[argument]);
        session->start("bench", (directory / ("minutes-" + std::string(argv[argument]))).string());
        const auto began = Clock::now();
        uint64_t micFrames = 0;
        uint64_t systemFrames = 0;
        const auto total = uint64_t(minutes * 60 * kRate);
        while (micFrames < total) {
            fakes.microphone().deliverTone(330, 0.2f);
            micFrames += 2048;
            while (systemFrames < micFrames) {
                fakes.systemTap().deliverInterleaved(systemBlock(systemFrames), 2, kRate);
                systemFrames += kSystemFrames;
            }
            // At `speed` times real time.
            std::this_thread::sleep_until(began + std::chrono::duration<double>(double(micFrames) / kRate / speed));
        }
        const auto stopping = Clock::now();
        session->stop();
        stopTook = Clock::now() - stopping;
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::printf(" after %.0f min: stop took %.0f ms, peak RSS %.1f MB\n", minutes,
                    std::chrono::duration<double, std::milli>(stopTook).count(), usage.ru_maxrss / 1024.0);
        std::fflush(stdout);
    }
    return 0;
}
