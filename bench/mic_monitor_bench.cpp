// One microphone-holder snapshot, as the monitor takes it every second, against the real
// private sound server, X server and Wayland compositor (headless sway): the recording
// streams of the server and the windows of both, with one recorder of the microphone and a
// few windows open on each.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/canonical_text.h"
#include "core/mic_monitor.h"
#include "platform/linux/monitor_backends.h"
#include "platform/linux/proc/process_identity.h"
#include "support/scratch_directory.h"
#include "support/sound_server.h"
#include "support/spawned_program.h"
#include "support/wayland_compositor.h"
#include "support/x_server.h"

namespace {

using namespace quillo;

struct Sources {
    std::shared_ptr<AudioProcessList> processes = makePulseAudioProcessList();
    std::shared_ptr<WindowList> windows = makeX11WindowList();
    std::shared_ptr<WindowList> waylandWindows = makeWaylandWindowList();
    // As the engine asks: both window servers at once.
    std::shared_ptr<WindowList> allWindows = combineWindowLists({windows, waylandWindows});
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

void BM_SnapshotX11AndWayland(benchmark::State& state) {
    auto& s = sources();
    for (auto _ : state) {
        benchmark::DoNotOptimize(MicMonitor::snapshot(s.processes.get(), s.allWindows.get(), getpid(), getppid()));
    }
}
BENCHMARK(BM_SnapshotX11AndWayland)->Unit(benchmark::kMicrosecond);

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

// One round trip to the compositor and the list; its browser window (app id "firefox") makes
// it look for the browser's process in /proc.
void BM_WaylandWindowList(benchmark::State& state) {
    auto& s = sources();
    for (auto _ : state) benchmark::DoNotOptimize(s.waylandWindows->onScreenWindows());
}
BENCHMARK(BM_WaylandWindowList)->Unit(benchmark::kMicrosecond);

// That look alone: a walk of /proc, reading each process's executable.
void BM_SoleBrowserProcesses(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(process_identity::soleBrowserProcesses());
}
BENCHMARK(BM_SoleBrowserProcesses)->Unit(benchmark::kMicrosecond);

// What the list once did for every recording stream on every pass, holder or not, when the
// pid a client claims fits no process: a walk of /proc.
void BM_ClaimThatFitsNoProcess(benchmark::State& state) {
    const process_identity::ClientDescription client{.processId = "99999999", .binary = "pacat"};
    for (auto _ : state) benchmark::DoNotOptimize(process_identity::hostPid(client));
}
BENCHMARK(BM_ClaimThatFitsNoProcess)->Unit(benchmark::kMicrosecond);

// A pass with `range(0)` recorders of the microphone that claim a pid no process has (a
// client may claim any): each such holder is looked for in /proc by its innermost pid.
void BM_AudioProcessListWithUnfoundHolders(benchmark::State& state) {
    const quillo::test::ScratchDirectory scratch;
    std::vector<std::unique_ptr<quillo::test::SpawnedProgram>> recorders;
    for (int64_t i = 0; i < state.range(0); ++i) {
        recorders.push_back(std::make_unique<quillo::test::SpawnedProgram>(std::vector<std::string>{
            "env", "PULSE_PROP=application.process.id=99999999", "parecord", "--latency-msec=20", "--device=mic",
            (scratch.path() / ("unfound" + std::to_string(i) + ".wav")).string()}));
    }
    const auto list = makePulseAudioProcessList();
    const auto unfound = [&] {
        const auto processes = list->processes();
        int64_t count = 0;
        for (const auto& process : processes.value_or(std::vector<AudioProcess>{})) {
            if (process.isRunningInput == true && !process.pid) ++count;
        }
        return count;
    };
    for (int i = 0; i < 250 && unfound() < state.range(0); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (unfound() != state.range(0)) state.SkipWithError("the recorders did not show");
    for (auto _ : state) benchmark::DoNotOptimize(list->processes());
}
BENCHMARK(BM_AudioProcessListWithUnfoundHolders)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

// An identifier a client sets: two classes of combining marks in the order normalisation
// must reverse, `size` bytes of them.
std::string hostileIdentifier(size_t size) {
    std::string identifier = "com.example.";
    while (identifier.size() < size) identifier += "\u0301\u0316";
    return identifier;
}

// Normalising such an identifier whole, as every text rule once did: the cost grows with the
// square of the length.
void BM_NormaliseHostileIdentifier(benchmark::State& state) {
    const std::string identifier = hostileIdentifier(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(canonical::nfc(identifier));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_NormaliseHostileIdentifier)->RangeMultiplier(4)->Range(1 << 10, 64 << 10)->Complexity(benchmark::oNSquared)
    ->Unit(benchmark::kMillisecond);

// The attribution with one holder named so: the identifier is cut first, whatever its size.
void BM_SnapshotWithHostileIdentifier(benchmark::State& state) {
    struct OneHolder final : AudioProcessList {
        std::vector<AudioProcess> list;
        std::optional<std::vector<AudioProcess>> processes() override { return list; }
        bool defaultInputIsRunning() override { return true; }
    } holder;
    holder.list = {AudioProcess{.isRunningInput = true, .pid = 4242,
                                .bundleId = hostileIdentifier(static_cast<size_t>(state.range(0)))}};
    for (auto _ : state) benchmark::DoNotOptimize(MicMonitor::snapshot(&holder, nullptr, getpid(), getppid()));
}
BENCHMARK(BM_SnapshotWithHostileIdentifier)->RangeMultiplier(16)->Range(1 << 10, 1 << 20)->Unit(benchmark::kMicrosecond);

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
    quillo::test::WaylandCompositor compositor;
    benchXServer = &xServer;
    try {
        soundServer.start();
        xServer.start();
        compositor.start();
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
        // And the same on the Wayland side: a native browser window and a few others.
        std::vector<std::unique_ptr<quillo::test::WaylandCompositor::Window>> waylandWindows;
        waylandWindows.push_back(compositor.openWindow("firefox", "Standup - Google Meet \u2014 Mozilla Firefox"));
        for (const char* title : {"Terminal", "Notes", "Mail"}) waylandWindows.push_back(compositor.openWindow("foot", title));
        for (int i = 0; i < 250; ++i) {
            const auto listed = sources().waylandWindows->onScreenWindows();
            if (listed && listed->size() == waylandWindows.size()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the recorder's stream settles
        const auto snapshot = MicMonitor::snapshot(sources().processes.get(), sources().windows.get(), getpid(), getppid());
        const auto both = MicMonitor::snapshot(sources().processes.get(), sources().allWindows.get(), getpid(), getppid());
        std::fprintf(stderr, "holders while measuring: %zu (with the Wayland windows: %zu)\n", snapshot.owners.size(),
                     both.owners.size());
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    compositor.stop();
    xServer.stop();
    soundServer.stop();
    return 0;
}
