// Cost of CAFWriter::write on the capture thread for one 2048-frame mono block: the clone
// (one allocation, one copy) and the lock-free hand-over to the writer's queue. The disk
// work happens on the queue's own thread and is not part of the figure.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "core/caf_writer.h"

namespace {

using namespace quillo;

constexpr uint32_t blockFrames = 2048;
// Writes per timed burst: a few hundred milliseconds of audio, as a capture thread
// produces it; the queue is drained between bursts so that it never grows without bound.
constexpr int burst = 16;

void BM_CAFWriterWrite(benchmark::State& state) {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillo-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        state.SkipWithError("no scratch directory");
        return;
    }
    const std::filesystem::path directory = pattern;
    const AudioFormat format = AudioFormat::standard(48000, 1);
    auto block = PcmBuffer::make(format, blockFrames);
    block->setFrameLength(blockFrames);
    for (uint32_t i = 0; i < blockFrames; ++i) block->floatChannel(0)[i] = float(std::sin(i * 0.05));

    auto writer = CAFWriter::make(directory / "mic.caf");
    writer->open(format);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < burst; ++i) writer->write(*block, RecordingClock::now());
        const auto elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        // Untimed: let the queue catch up, and start the file afresh so it stays small.
        writer->close();
        writer->open(format);
    }
    writer->close();
    state.counters["writes"] = benchmark::Counter(double(state.iterations()) * burst);
    state.counters["per_write"] =
        benchmark::Counter(double(state.iterations()) * burst, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    std::filesystem::remove_all(directory);
}
BENCHMARK(BM_CAFWriterWrite)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
