// One microphone-holder snapshot, as the monitor takes it every second, against the real
// private sound server and X server: the recording streams of the server and the windows
// of the window manager, with one recorder of the microphone and a few windows open.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/mic_monitor.h"
#include "platform/linux/monitor_backends.h"
#include "support/scratch_directory.h"
#include "support/sound_server.h"
#include "support/spawned_program.h"
#include "support/x_server.h"

namespace {

using namespace quillo;

struct Sources {
    std::shared_ptr<AudioProcessList> processes = makePulseAudioProcessList();
    std::shared_ptr<WindowList> windows = makeX11WindowList();
};

Sources& sources() {
    static Sources shared;
    return shared;
}

void BM_Snapshot(benchmark::State& state) {
    auto& s = sources();
    for (auto _ : state) {
        benchmark::DoNotOptimize(MicMonitor::snapshot(s.processes.get(), s.windows.get(), getpid(), getppid()));
    }
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMicrosecond);

void BM_AudioProcessList(benchmark::State& state) {
    auto& s = sources();
    for (auto _ : state) benchmark::DoNotOptimize(s.processes->processes());
}
BENCHMARK(BM_AudioProcessList)->Unit(benchmark::kMicrosecond);

void BM_WindowList(benchmark::State& state) {
    auto& s = sources();
    for (auto _ : state) benchmark::DoNotOptimize(s.windows->onScreenWindows());
}
BENCHMARK(BM_WindowList)->Unit(benchmark::kMicrosecond);

// A title any client could set: "google meet" with a combining accent on the t, repeated
// to the given size, so that every occurrence is a candidate the rules must turn down.
std::string hugeTitle(size_t size) {
    std::string title;
    while (title.size() < size) title += "google meet\u0301 ";
    return title;
}

// The title rules alone, on such titles of 4 KiB to 1 MiB: the cost must grow with the
// length, not with its square.
void BM_HugeTitleRules(benchmark::State& state) {
    const std::string title = hugeTitle(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(MicMonitor::isMeetingWindowTitle(title));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * title.size()));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_HugeTitleRules)->RangeMultiplier(4)->Range(4 << 10, 1 << 20)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

quillo::test::XServer* benchXServer = nullptr;

// One snapshot while a Firefox-classed window carries a 1 MiB title (both _NET_WM_NAME and
// WM_NAME). Runs last: the window stays open once made.
void BM_SnapshotWithHugeTitle(benchmark::State& state) {
    static std::unique_ptr<quillo::test::SpawnedProgram> window;
    if (!window) {
        window = std::make_unique<quillo::test::SpawnedProgram>(
            std::vector<std::string>{"xterm", "-class", "firefox", "-T", "placeholder"});
        if (!benchXServer->waitForWindowOf(window->pid(), quillo::test::XServer::WindowState::viewable,
                                           std::chrono::seconds(5)) ||
            !benchXServer->setTitleOf(window->pid(), hugeTitle(1 << 20))) {
            state.SkipWithError("could not open the window");
            return;
        }
    }
    auto& s = sources();
    for (auto _ : state) {
        benchmark::DoNotOptimize(MicMonitor::snapshot(s.processes.get(), s.windows.get(), getpid(), getppid()));
    }
}
BENCHMARK(BM_SnapshotWithHugeTitle)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    quillo::test::SoundServer soundServer;
    quillo::test::XServer xServer;
    benchXServer = &xServer;
    try {
        soundServer.start();
        xServer.start();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "mic_monitor_bench: %s\n", error.what());
        return 1;
    }
    {
        // What a machine in a meeting shows: a call recording the microphone, a browser
        // with the meeting and a few other windows.
        using quillo::test::SpawnedProgram;
        const quillo::test::ScratchDirectory scratch;
        std::vector<std::unique_ptr<SpawnedProgram>> programs;
        programs.push_back(std::make_unique<SpawnedProgram>(std::vector<std::string>{
            "parecord", "--latency-msec=20", "--device=mic", (scratch.path() / "call.wav").string()}));
        programs.push_back(std::make_unique<SpawnedProgram>(
            std::vector<std::string>{"xterm", "-class", "firefox", "-T", "Meet - weekly sync \u2014 Mozilla Firefox"}));
        for (const char* title : {"Terminal", "Notes", "Mail", "Calendar"}) {
            programs.push_back(std::make_unique<SpawnedProgram>(std::vector<std::string>{"xterm", "-T", title}));
        }
        for (const auto& program : programs) {
            xServer.waitForWindowOf(program->pid(), quillo::test::XServer::WindowState::viewable, std::chrono::seconds(5));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the recorder's stream settles
        const auto snapshot = MicMonitor::snapshot(sources().processes.get(), sources().windows.get(), getpid(), getppid());
        std::fprintf(stderr, "holders while measuring: %zu\n", snapshot.owners.size());
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    xServer.stop();
    soundServer.stop();
    return 0;
}
