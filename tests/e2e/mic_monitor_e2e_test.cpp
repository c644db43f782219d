// Who holds the microphone, asked of real servers: the private sound server's recording
// streams (PulseAudio, or PipeWire with QUILLO_SOUND_SERVER=pipewire) and real browser-like
// windows on a private X server with a real window manager.
#include <pulse/pulseaudio.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "core/mic_monitor.h"
#include "fakes/fake_monitor_sources.h"
#include "platform/linux/monitor_backends.h"
#include "platform/linux/proc/process_identity.h"
#include "support/e2e.h"
#include "support/mute_x_relay.h"
#include "support/scoped_environment.h"
#include "support/sound_server.h"
#include "support/spawned_program.h"
#include "support/x_server.h"

namespace quillo::test {
namespace {

using namespace std::chrono_literals;

const auto* const soundServerEnvironment = SoundServerEnvironment::install();
const auto* const xServerEnvironment = XServerEnvironment::install();

bool hasOwnerWithPid(const std::vector<MicOwner>& owners, pid_t pid) {
    for (const auto& owner : owners) {
        if (owner.pid == pid) return true;
    }
    return false;
}

// A recorder of one source, with the short fragments that make its stream show at once.
std::unique_ptr<SpawnedProgram> record(const std::string& source, const ScratchDirectory& scratch) {
    return std::make_unique<SpawnedProgram>(std::vector<std::string>{
        "parecord", "--latency-msec=20", "--device=" + source, "--file-format=wav", (scratch.path() / (source + ".wav")).string()});
}

// The server has a recording stream of this process.
bool serverHasStreamOf(pid_t pid) {
    const std::string wanted = "application.process.id = \"" + std::to_string(pid) + "\"";
    return commandOutput("pactl list source-outputs 2>/dev/null").find(wanted) != std::string::npos;
}

// The one stream `list` shows beyond `before` (compared as running or not, pid, identifier);
// nullopt while there is none or more than one.
std::optional<AudioProcess> addedStream(const std::vector<AudioProcess>& before, AudioProcessList& list) {
    const auto key = [](const AudioProcess& p) { return std::tuple(p.isRunningInput, p.pid, p.bundleId); };
    const auto now = list.processes();
    if (!now || now->size() != before.size() + 1) return std::nullopt;
    std::multiset<decltype(key(before.front()))> earlier;
    for (const auto& process : before) earlier.insert(key(process));
    std::optional<AudioProcess> added;
    for (const auto& process : *now) {
        if (const auto known = earlier.find(key(process)); known != earlier.end()) {
            earlier.erase(known);
        } else if (added) {
            return std::nullopt;
        } else {
            added = process;
        }
    }
    return added;
}

// A recording stream of this process on the private server, shaped as a volume meter
// (peak detection) or paused (corked) when asked, at a rate of its own (a meter's 25 Hz
// unless told) and with properties of its own.
using StreamProperties = std::vector<std::pair<std::string, std::string>>;
class OwnRecordStream {
public:
    OwnRecordStream(const std::string& source, bool peakDetect, bool corked, uint32_t rate = 25,
                    const StreamProperties& properties = {})
        : mainloop_(pa_threaded_mainloop_new()) {
        pa_threaded_mainloop_start(mainloop_);
        pa_threaded_mainloop_lock(mainloop_);
        context_ = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), "quillo-test-meter");
        pa_context_set_state_callback(context_, &signalLoop, mainloop_);
        pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
        waitFor([&] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) ||
                             pa_context_get_state(context_) == PA_CONTEXT_READY; });
        if (pa_context_get_state(context_) == PA_CONTEXT_READY) {
            const pa_sample_spec spec{.format = PA_SAMPLE_FLOAT32LE, .rate = rate, .channels = 1};
            pa_proplist* list = pa_proplist_new();
            for (const auto& [key, value] : properties) pa_proplist_sets(list, key.c_str(), value.c_str());
            stream_ = pa_stream_new_with_proplist(context_, peakDetect ? "Peak detect" : "Recording", &spec, nullptr, list);
            pa_proplist_free(list);
            pa_stream_set_state_callback(stream_, &signalLoop, mainloop_);
            pa_stream_set_read_callback(stream_, &dropData, nullptr);
            // Fragments of 40 ms: one frame at a meter's 25 Hz.
            const pa_buffer_attr attributes{.maxlength = static_cast<uint32_t>(-1), .tlength = 0, .prebuf = 0,
                                            .minreq = 0, .fragsize = static_cast<uint32_t>(sizeof(float) * (rate / 25))};
            auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY |
                                                        (peakDetect ? PA_STREAM_PEAK_DETECT : 0) |
                                                        (corked ? PA_STREAM_START_CORKED : 0));
            pa_stream_connect_record(stream_, source.c_str(), &attributes, flags);
            waitFor([&] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)) ||
                                 pa_stream_get_state(stream_) == PA_STREAM_READY; });
            ready_ = pa_stream_get_state(stream_) == PA_STREAM_READY;
        }
        pa_threaded_mainloop_unlock(mainloop_);
    }
    ~OwnRecordStream() {
        pa_threaded_mainloop_stop(mainloop_);
        if (stream_) {
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        pa_threaded_mainloop_free(mainloop_);
    }
    bool ready() const { return ready_; }

private:
    static void signalLoop(pa_context*, void* mainloop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(mainloop), 0); }
    static void signalLoop(pa_stream*, void* mainloop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(mainloop), 0); }
    static void dropData(pa_stream* stream, size_t, void*) {
        const void* data = nullptr;
        size_t bytes = 0;
        while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) pa_stream_drop(stream);
    }
    template <typename Condition>
    void waitFor(Condition condition) {
        while (!condition()) pa_threaded_mainloop_wait(mainloop_);
    }

    pa_threaded_mainloop* mainloop_;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    bool ready_ = false;
};

class MicHolders : public ::testing::Test {
protected:
    std::shared_ptr<AudioProcessList> processes = makePulseAudioProcessList();
    std::shared_ptr<WindowList> windows = makeX11WindowList();
    ScratchDirectory scratch;
};

TEST_F(MicHolders, MonitorReportsARecorderOfTheMicrophoneWhileItRecords) {
    Platform platform;
    platform.audioProcessList = processes;
    platform.windowList = windows;
    EventRecorder recorder;
    const auto monitor = MicMonitor::make(platform, recorder.sink());
    monitor->start();
    ASSERT_TRUE(recorder.waitForEvents(1));
    EXPECT_EQ(recorder.events()[0].micInUse, false);
    EXPECT_EQ(recorder.events()[0].owners, std::vector<MicOwner>{});

    auto recording = record("mic", scratch);
    // One pass a second, and a fresh stream needs a moment to be set up.
    ASSERT_TRUE(recorder.waitForEvents(2, 5s)) << "no report of the recorder";
    const OutgoingEvent holding = recorder.events()[1];
    EXPECT_EQ(holding.micInUse, true);
    ASSERT_TRUE(holding.owners);
    ASSERT_EQ(holding.owners->size(), 1u);
    EXPECT_EQ(holding.owners->front().pid, recording->pid());
    EXPECT_FALSE(holding.owners->front().bundleId.empty()) << "the binary's name at least";

    recording->terminate();
    ASSERT_TRUE(recorder.waitForEvents(3, 5s)) << "no report of the recorder's end";
    EXPECT_EQ(recorder.events()[2].micInUse, false);
    EXPECT_EQ(recorder.events()[2].owners, std::vector<MicOwner>{});
    monitor->stop();
}

TEST_F(MicHolders, RecorderOfTheOutputIsNoHolder) {
    auto recording = record("speakers.monitor", scratch);
    ASSERT_TRUE(eventually([&] { return serverHasStreamOf(recording->pid()); }));
    const MicSnapshot snapshot = MicMonitor::snapshot(processes.get(), windows.get(), getpid(), getppid());
    EXPECT_FALSE(hasOwnerWithPid(snapshot.owners, recording->pid()));
}

// Only holders carry their pid: finding a stream's process costs reads of /proc, and a walk
// of all of it for a claim no process fits, on every pass. A volume meter is no holder when
// the server makes it one, by resampling what it records to its peaks; what a stream says of
// itself (properties any client may set) does not make it one.
TEST_F(MicHolders, OnlyAnOpenRecordingOfAnInputRunsInputAndOnlyHoldersCarryAPid) {
    const uint32_t microphoneRate = static_cast<uint32_t>(SoundServerEnvironment::server().microphoneRate());
    const struct {
        const char* name;
        const char* source;
        bool peakDetect;
        bool corked;
        bool runningInput;
        uint32_t rate = 25;
        StreamProperties properties = {};
    } cases[] = {
        {"a recorder of the microphone", "mic", false, false, true},
        {"a volume meter of the microphone", "mic", true, false, false},
        {"a paused recorder of the microphone", "mic", false, true, false},
        {"a recorder of the output", "speakers.monitor", false, false, false},
        {"a recorder that calls itself a monitor stream", "mic", false, false, true, microphoneRate,
         {{"stream.monitor", "true"}}},
        {"a recorder that claims peak resampling", "mic", false, false, true, microphoneRate,
         {{"resample.peaks", "true"}}},
        {"a peak detector at the microphone's own rate, which gets all of it", "mic", true, false, true, microphoneRate},
    };
    const auto baseline = processes->processes();
    ASSERT_TRUE(baseline);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(eventually([&] { return processes->processes()->size() == baseline->size(); }))
            << "the last case's stream lingers";
        const OwnRecordStream stream(c.source, c.peakDetect, c.corked, c.rate, c.properties);
        ASSERT_TRUE(stream.ready());
        // pipewire-pulse may list a stream a moment before it links and starts it: its
        // listing counts once it settles, and must stay so.
        std::optional<AudioProcess> listed;
        EXPECT_TRUE(eventually([&] {
            listed = addedStream(*baseline, *processes);
            return listed && listed->isRunningInput == c.runningInput;
        })) << "listed: " << (listed ? (listed->isRunningInput.value_or(false) ? "running input" : "not running input") : "no");
        for (int listing = 0; listed && listing < 3; ++listing) {
            std::this_thread::sleep_for(100ms);
            listed = addedStream(*baseline, *processes);
            ASSERT_TRUE(listed);
            EXPECT_EQ(listed->isRunningInput, c.runningInput);
            EXPECT_EQ(listed->pid, c.runningInput ? std::optional<int32_t>(getpid()) : std::nullopt);
        }
    }
}

// A holder whose claimed pid no process of /proc has is looked for in all of /proc; with
// several such holders a pass walks /proc once, not once for each. Here a /proc in which no
// recorder is to be found, watched for the reads of its directory.
TEST_F(MicHolders, HoldersNotFoundInProcCostOneWalkOfItAPass) {
    const auto proc = scratch.path() / "proc";
    std::filesystem::create_directories(proc);
    const auto list = makePulseAudioProcessList("/proc/asound", proc);
    const auto baseline = list->processes();
    ASSERT_TRUE(baseline);
    std::vector<std::unique_ptr<SpawnedProgram>> recorders;
    for (int i = 0; i < 3; ++i) {
        recorders.push_back(std::make_unique<SpawnedProgram>(std::vector<std::string>{
            "parecord", "--latency-msec=20", "--device=mic", "--file-format=wav",
            (scratch.path() / ("unfound" + std::to_string(i) + ".wav")).string()}));
    }
    const auto runningHolders = [&] {
        const auto now = list->processes();
        return now ? std::count_if(now->begin(), now->end(), [](const AudioProcess& p) { return p.isRunningInput == true; })
                   : 0;
    };
    const auto before = std::count_if(baseline->begin(), baseline->end(), [](const AudioProcess& p) { return p.isRunningInput == true; });
    ASSERT_TRUE(eventually([&] { return runningHolders() == before + 3; }));

    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Closes watched too: the kernel merges an event into an identical one not yet read.
    ASSERT_GE(inotify_add_watch(watch, proc.c_str(), IN_OPEN | IN_CLOSE_NOWRITE), 0);
    ASSERT_EQ(runningHolders(), before + 3);
    int walks = 0;
    alignas(inotify_event) char events[4096];
    for (ssize_t got; (got = ::read(watch, events, sizeof events)) > 0;) {
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            if ((event->mask & IN_OPEN) && (event->mask & IN_ISDIR) && event->len == 0) ++walks;  // the directory itself
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    ::close(watch);
    EXPECT_EQ(walks, 1);
}

TEST_F(MicHolders, DefaultInputRunsOnlyWhileRecorded) {
    EXPECT_TRUE(eventually([&] { return !processes->defaultInputIsRunning(); }));
    auto recording = record("mic", scratch);
    EXPECT_TRUE(eventually([&] { return processes->defaultInputIsRunning(); }));
    recording->terminate();
    EXPECT_TRUE(eventually([&] { return !processes->defaultInputIsRunning(); }));
}

// Without a server the list is unavailable, and whether input runs is the kernel's answer:
// here a copy of /proc/asound with one sound card, recording or not.
TEST_F(MicHolders, UnreachableServerMakesTheListUnavailableAndAsksTheKernel) {
    const std::string saved = std::getenv("PULSE_SERVER") ? std::getenv("PULSE_SERVER") : "";
    setenv("PULSE_SERVER", "unix:/nonexistent/quillo/pulse/native", 1);
    const auto asound = scratch.path() / "asound";
    std::filesystem::create_directories(asound / "card0/pcm0c/sub0");
    for (const bool recording : {false, true}) {
        SCOPED_TRACE(recording ? "the card records" : "the card is idle");
        std::ofstream(asound / "card0/pcm0c/sub0/status") << (recording ? "state: RUNNING\nowner_pid   : 4242\n" : "closed\n");
        const auto unreachable = makePulseAudioProcessList(asound);
        EXPECT_FALSE(unreachable->processes().has_value());
        EXPECT_EQ(unreachable->defaultInputIsRunning(), recording);
    }
    setenv("PULSE_SERVER", saved.c_str(), 1);
}

TEST_F(MicHolders, WedgedServerHoldsAQueryOnlyBrieflyAndIsRejoinedAfterwards) {
    ASSERT_TRUE(processes->processes()) << "a working connection first";
    SoundServerEnvironment::server().freeze();
    const auto began = std::chrono::steady_clock::now();
    const auto answer = processes->processes();
    const auto took = std::chrono::steady_clock::now() - began;
    SoundServerEnvironment::server().thaw();
    EXPECT_FALSE(answer.has_value());
    EXPECT_LT(took, 2s) << "a hang guard, not a timing claim";
    EXPECT_TRUE(eventually([&] { return processes->processes().has_value(); }));
}

TEST_F(MicHolders, EngineNeverListsItsOwnRecording) {
    EngineProcess engine;
    engine.send(command("mic-monitor-start"));
    const auto first = engine.waitForEvent("mic-status");
    ASSERT_TRUE(first) << "no first mic-status";
    EXPECT_EQ((*first)["micInUse"], false);

    engine.send(command("start", scratch.path() / "own"));
    ASSERT_TRUE(engine.waitForEvent("started")) << "the engine could not record";
    // Someone else joins on the microphone, so the monitor has something to report.
    auto recording = record("mic", scratch);
    const auto sawRecorder = waitForEventWhere(engine, "mic-status", [&](const nlohmann::json& status) {
        bool recorder = false;
        for (const auto& owner : status["owners"]) {
            EXPECT_NE(owner["pid"], engine.pid()) << status.dump();
            recorder = recorder || owner["pid"] == recording->pid();
        }
        return recorder;
    }, 6s);
    EXPECT_TRUE(sawRecorder) << "the other recorder was never reported";
    engine.send(command("quit"));
    EXPECT_TRUE(engine.waitForExit());
}

// An X server that greets a client and then reads nothing more from it (stopped, wedged,
// or a link that died) must not hold a window query: every call ends within its limit, on a
// fresh connection as on one made before.
TEST_F(MicHolders, WindowQueriesEndWhenTheXServerStopsReadingAfterItsGreeting) {
    std::optional<MuteXRelay> relay(std::in_place, XServerEnvironment::server().display());
    ScopedEnvironment environment;
    environment.set("DISPLAY", relay->display());
    const auto list = makeX11WindowList();
    std::atomic<int> answered = 0;
    std::atomic<bool> anyWindows = false;
    std::thread asking([&] {
        for (int call = 0; call < 3; ++call) {
            if (list->onScreenWindows()) anyWindows = true;
            ++answered;
        }
    });
    // A hang guard: each call ends within 0.3 s.
    EXPECT_TRUE(eventually([&] { return answered == 3; }, 20s)) << answered << " of 3 calls ended";
    relay.reset();  // what still waits on the relay sees the server go
    asking.join();
    EXPECT_FALSE(anyWindows);
}

// A recorder in a pid namespace of its own, as a Flatpak app runs: it tells the server its
// pid inside (1), which is an unrelated process here. Run on both servers.
class SandboxedHoldersOnBothServers : public MicHolders {};

// The first child of `pid`, once it has one.
std::optional<pid_t> childOf(pid_t pid) {
    std::optional<pid_t> child;
    eventually([&] {
        std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
        pid_t first = 0;
        if (children >> first && first > 0) child = first;
        return child.has_value();
    });
    return child;
}

TEST_F(SandboxedHoldersOnBothServers, RecorderInItsOwnPidNamespaceIsListedUnderItsHostPid) {
    const SpawnedProgram sandbox({"unshare", "--pid", "--fork", "--kill-child", "--mount-proc", "parecord",
                                  "--latency-msec=20", "--device=mic", "--file-format=wav",
                                  (scratch.path() / "sandboxed.wav").string()});
    const std::optional<pid_t> recorder = childOf(sandbox.pid());
    ASSERT_TRUE(recorder) << "the recorder did not start";
    const MicOwner expected{.pid = *recorder, .bundleId = "pacat"};
    std::vector<MicOwner> owners;
    EXPECT_TRUE(eventually([&] {
        owners = MicMonitor::snapshot(processes.get(), windows.get(), getpid(), getppid()).owners;
        return std::find(owners.begin(), owners.end(), expected) != owners.end();
    })) << "not listed under its host pid " << *recorder;
    EXPECT_FALSE(hasOwnerWithPid(owners, 1)) << "the pid it has inside its namespace";
}

// The engine itself in a pid namespace of its own, with its own /proc, as inside a Flatpak
// app's sandbox: no other process is in sight. Recorders on the host still hold the
// microphone: one over the PulseAudio protocol, whose pid nobody can check (pid 0), and on
// PipeWire a native one, whose pid the server checked. The engine's own recording is still
// no holder.
TEST_F(SandboxedHoldersOnBothServers, EngineInAPidNamespaceOfItsOwnReportsTheRecordersItCannotSee) {
    const bool pipeWire = SoundServerEnvironment::server().isPipeWire();
    EngineProcess engine({"--pid", "--fork", "--kill-child", "--mount-proc", QUILLO_BINARY}, "/usr/bin/unshare");
    engine.send(command("mic-monitor-start"));
    const auto first = engine.waitForEvent("mic-status");
    ASSERT_TRUE(first) << "no first mic-status";
    EXPECT_EQ((*first)["micInUse"], false);
    engine.send(command("start", scratch.path() / "own"));
    ASSERT_TRUE(engine.waitForEvent("started")) << "the engine could not record";

    auto relayed = record("mic", scratch);
    std::optional<SpawnedProgram> native;
    std::vector<MicOwner> expected{{0, "pacat"}};
    if (pipeWire) {
        native.emplace(std::vector<std::string>{"pw-record", "--target", "mic", (scratch.path() / "native.wav").string()});
        expected.push_back({native->pid(), "pw-cat"});  // pw-record is pw-cat by another name
    }
    std::vector<MicOwner> owners;
    bool inUse = false;
    waitForEventWhere(engine, "mic-status", [&](const nlohmann::json& status) {
        inUse = status["micInUse"].get<bool>();
        owners = micOwners(status);
        return inUse && owners == expected;
    }, 15s);
    std::string listed;
    for (const auto& owner : owners) listed += "(" + std::to_string(owner.pid) + ", " + owner.bundleId + ") ";
    EXPECT_TRUE(inUse);
    EXPECT_EQ(owners, expected) << listed;
    engine.send(command("quit"));
    EXPECT_TRUE(engine.waitForExit());
}

// The server's own filters record the microphone to serve what they make of it: an echo
// canceller its clean source, a loopback its playback. Whoever records that is a holder, the
// filter is not. Run on both servers.
class ServerFiltersOnBothServers : public MicHolders {};

TEST_F(ServerFiltersOnBothServers, FiltersOfTheMicrophoneAreNoHolders) {
    const bool pipeWire = SoundServerEnvironment::server().isPipeWire();
    const struct {
        const char* name;
        bool onPulseAudio;
        // Starts the filter; returns the source its consumer records.
        std::function<std::string(std::optional<uint32_t>& module, std::unique_ptr<SpawnedProgram>& process)> start;
    } cases[] = {
        {"the server's echo canceller", true,
         [](std::optional<uint32_t>& module, std::unique_ptr<SpawnedProgram>&) {
             std::unique_ptr<FILE, int (*)(FILE*)> load(
                 popen("pactl load-module module-echo-cancel source_name=quillo_echo_cancel sink_name=quillo_echo_sink "
                       "source_master=mic sink_master=speakers aec_method=null",
                       "r"),
                 pclose);
             unsigned index = 0;
             if (load && fscanf(load.get(), "%u", &index) == 1) module = index;
             return std::string("quillo_echo_cancel");
         }},
        {"a loopback of the microphone in a process of its own", false,
         [](std::optional<uint32_t>&, std::unique_ptr<SpawnedProgram>& process) {
             process = std::make_unique<SpawnedProgram>(
                 std::vector<std::string>{"pw-loopback", "--capture-props=target.object=mic"});
             return std::string("mic");
         }},
    };
    const auto baseline = processes->processes();
    ASSERT_TRUE(baseline);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.onPulseAudio && !pipeWire) continue;
        std::optional<uint32_t> module;
        std::unique_ptr<SpawnedProgram> filter;
        const std::string output = c.start(module, filter);
        ASSERT_TRUE(module || filter) << "the filter did not start";
        {
            auto recording = record(output, scratch);
            // The filter's stream on the microphone and the recorder's.
            ASSERT_TRUE(eventually([&] { return processes->processes()->size() == baseline->size() + 2; }));
            const MicOwner recorder{.pid = recording->pid(), .bundleId = "pacat"};
            const auto snapshot = [&] {
                return MicMonitor::snapshot(processes.get(), windows.get(), getpid(), getppid()).owners;
            };
            EXPECT_TRUE(eventually([&] { return hasOwnerWithPid(snapshot(), recording->pid()); }));
            // The filter runs while its output is recorded, and may start a moment later.
            for (int pass = 0; pass < 10; ++pass) {
                const std::vector<MicOwner> owners = snapshot();
                EXPECT_EQ(owners, std::vector{recorder})
                    << "listed " << owners.size() << ", the first " << (owners.empty() ? "" : owners.front().bundleId);
                if (owners != std::vector{recorder}) break;
                std::this_thread::sleep_for(100ms);
            }
        }
        if (module) SoundServerEnvironment::server().unloadModule(*module);
        filter.reset();
        ASSERT_TRUE(eventually([&] { return processes->processes()->size() == baseline->size(); }))
            << "the filter's streams linger";
    }
}

// A client says what it likes of itself: another running process's pid and executable, and
// on a plain PulseAudio server even the keys PipeWire sets for its clients. Where the server
// tells which process is on the other end, that decides; a client's word never makes another
// process a holder where it does. Run on both servers.
class ClientClaimsOnBothServers : public MicHolders {
protected:
    MicSnapshot snapshot() { return MicMonitor::snapshot(processes.get(), windows.get(), getpid(), getppid()); }

    // A bystander whose pid and executable the recorders claim.
    const SpawnedProgram victim{{"sleep", "600"}};
};

TEST_F(ClientClaimsOnBothServers, PipeWireKeysAPulseAudioClientSetsItselfAreNotTheServersWord) {
    // libpulse puts PULSE_PROP into the client's own properties, as any client may.
    const SpawnedProgram recorder({"env", "PULSE_PROP=pipewire.sec.pid=" + std::to_string(victim.pid()) +
                                              " application.process.binary=sleep",
                                   "parecord", "--latency-msec=20", "--device=mic", "--file-format=wav",
                                   (scratch.path() / "claims.wav").string()});
    ASSERT_TRUE(eventually([&] { return serverHasStreamOf(recorder.pid()); }));
    EXPECT_FALSE(hasOwnerWithPid(snapshot().owners, victim.pid()));
}

TEST_F(ClientClaimsOnBothServers, ServerCheckedPidOutweighsClaimsOnPipeWire) {
    if (!SoundServerEnvironment::server().isPipeWire()) GTEST_SKIP() << "only PipeWire tells its clients' pids";
    // A native PipeWire client: the server saw its pid on its own socket; its stream claims another.
    const SpawnedProgram recorder({"pw-record", "--target", "mic",
                                   "--properties={ application.process.id=" + std::to_string(victim.pid()) +
                                       " application.process.binary=sleep }",
                                   (scratch.path() / "native.wav").string()});
    std::vector<MicOwner> owners;
    EXPECT_TRUE(eventually([&] { return hasOwnerWithPid(owners = snapshot().owners, recorder.pid()); }))
        << "not listed under the pid the server saw";
    EXPECT_FALSE(hasOwnerWithPid(owners, victim.pid()));
}

// libpulse, when SSH_CONNECTION is set, reads the sound server to use from the X root
// window (a PULSE_SERVER property any X client may set) each time a connection is made, and
// waits for the X server without a limit. The engine finds its sound server without that.
TEST_F(ClientClaimsOnBothServers, EngineFindsItsSoundServerWithoutAskingTheXServer) {
    const struct {
        const char* name;
        bool wedgedXServer;
    } cases[] = {
        {"the root window names another sound server", false},
        {"the X server does not answer", true},
    };
    XServer& x = XServerEnvironment::server();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto recording = record("mic", scratch);
        ASSERT_TRUE(eventually([&] { return serverHasStreamOf(recording->pid()); }));
        ASSERT_TRUE(x.setRootText("PULSE_SERVER", "unix:/nonexistent/quillo/pulse/native"));
        std::optional<EngineProcess> engine;
        {
            // The default server is the one in XDG_RUNTIME_DIR, the test's own.
            ScopedEnvironment environment;
            environment.set("SSH_CONNECTION", "192.0.2.1 50000 192.0.2.2 22").set("PULSE_SERVER", std::nullopt);
            if (c.wedgedXServer) x.freeze();
            engine.emplace();
        }
        engine->send(command("mic-monitor-start"));
        const bool listed = bool(waitForEventWhere(engine.value(), "mic-status", [&](const nlohmann::json& status) {
            const auto owners = micOwners(status);
            return std::any_of(owners.begin(), owners.end(), [&](const MicOwner& owner) { return owner.pid == recording->pid(); });
        }, 8s));
        x.thaw();
        x.setRootText("PULSE_SERVER", std::nullopt);
        EXPECT_TRUE(listed) << "the recorder was never reported";
    }
}

// Windows that look like browsers: xterm takes any window class and title, and a copy of it
// named "firefox" runs as a browser of the table.
class BrowserWindowsOneBrowserAtATime : public ::testing::Test {
protected:
    BrowserWindowsOneBrowserAtATime() { std::filesystem::copy_file("/usr/bin/xterm", browser); }

    std::unique_ptr<SpawnedProgram> openWindow(const std::string& windowClass, const std::string& title,
                                               bool iconic = false, bool asBrowser = true) {
        std::vector<std::string> arguments{asBrowser ? browser.string() : "xterm", "-class", windowClass, "-T", title};
        if (iconic) arguments.push_back("-iconic");
        return std::make_unique<SpawnedProgram>(arguments);
    }

    MicSnapshot snapshot() { return MicMonitor::snapshot(processes.get(), windows.get(), getpid(), getppid()); }

    std::shared_ptr<AudioProcessList> processes = makePulseAudioProcessList();
    std::shared_ptr<WindowList> windows = makeX11WindowList();
    const ScratchDirectory scratch;
    const std::filesystem::path browser = scratch.path() / "firefox";
};

TEST_F(BrowserWindowsOneBrowserAtATime, MeetingWindowsOfKnownBrowsersHoldTheMicrophone) {
    const struct {
        const char* windowClass;
        const char* title;
        bool iconic;
        std::optional<std::string> bundleId;
    } cases[] = {
        {"firefox", "Meet - weekly sync", false, "org.mozilla.firefox"},
        {"firefox", "Meet - weekly sync \u2014 Mozilla Firefox", false, "org.mozilla.firefox"},
        {"Google-chrome", "Standup - Google Meet - Google Chrome", false, "com.google.Chrome"},
        {"firefox-esr", "Team sync meet", false, "org.mozilla.firefox"},
        {"Vivaldi-stable", "abc-defg-hij - meet.google.com - Vivaldi", false, "com.vivaldi.Vivaldi"},
        {"Chromium-browser", "Meet - weekly sync - Chromium", false, "org.chromium.Chromium"},
        {"firefox", "Meeting notes", false, std::nullopt},
        {"firefox", "Google Meet \u2014 Mozilla Firefox", false, std::nullopt},
        {"Chrome", "Meet - weekly sync", false, std::nullopt},
        {"firefox", "Meet - weekly sync", true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.windowClass) + " / " + c.title + (c.iconic ? " (iconic)" : ""));
        const auto window = openWindow(c.windowClass, c.title, c.iconic);
        const auto pid = window->pid();
        if (c.bundleId) {
            const MicOwner expected{.pid = pid, .bundleId = *c.bundleId};
            EXPECT_TRUE(eventually([&] {
                const auto owners = snapshot().owners;
                return std::find(owners.begin(), owners.end(), expected) != owners.end();
            })) << "never listed";
        } else {
            using State = XServer::WindowState;
            ASSERT_TRUE(XServerEnvironment::server().waitForWindowOf(pid, c.iconic ? State::managed : State::viewable));
            std::this_thread::sleep_for(100ms);  // let the window manager settle its state
            EXPECT_FALSE(hasOwnerWithPid(snapshot().owners, pid));
        }
    }
}

// Any client may give its window a title of a megabyte. A browser's window with one, made of
// "google meet" with a combining accent on the t (so no occurrence is a whole word), must not
// hold up the monitor: it reports at once and goes on noticing what changes.
TEST_F(BrowserWindowsOneBrowserAtATime, MonitorKeepsItsRhythmWithAHugeTitleOpen) {
    std::string hugeTitle;
    while (hugeTitle.size() < (1u << 20)) hugeTitle += "google meet\u0301 ";
    const auto hostile = openWindow("firefox", "placeholder");
    ASSERT_TRUE(XServerEnvironment::server().waitForWindowOf(hostile->pid(), XServer::WindowState::viewable));
    ASSERT_TRUE(XServerEnvironment::server().setTitleOf(hostile->pid(), hugeTitle));

    Platform platform;
    platform.audioProcessList = processes;
    platform.windowList = windows;
    EventRecorder recorder;
    const auto monitor = MicMonitor::make(platform, recorder.sink());
    monitor->start();
    // Hang guards only: a pass is due every second.
    ASSERT_TRUE(recorder.waitForEvents(1, 10s)) << "the first pass never ended";
    ASSERT_TRUE(recorder.events()[0].owners);
    EXPECT_FALSE(hasOwnerWithPid(*recorder.events()[0].owners, hostile->pid()));

    const auto meeting = openWindow("firefox", "Meet - weekly sync");
    ASSERT_TRUE(recorder.waitForEvents(2, 10s)) << "the meeting window was never reported";
    ASSERT_TRUE(recorder.events()[1].owners);
    EXPECT_TRUE(hasOwnerWithPid(*recorder.events()[1].owners, meeting->pid()));
    EXPECT_FALSE(hasOwnerWithPid(*recorder.events()[1].owners, hostile->pid()));
    monitor->stop();
}

// A loaded machine may hold a server past a query's deadline now and then. The engine's
// answer must not turn over for that: with the sound server or the X server wedged for a
// pass, it keeps reporting the holder it saw, and says nothing new once the server is back.
TEST_F(BrowserWindowsOneBrowserAtATime, EngineKeepsItsAnswerThroughABrieflyWedgedServer) {
    const struct {
        const char* name;
        bool windowHolds;  // the holder is a meeting window; else a recorder of the microphone
    } cases[] = {
        {"the sound server", false},
        {"the X server", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto holder = c.windowHolds ? openWindow("firefox", "Meet - weekly sync") : record("mic", scratch);
        EngineProcess engine;
        engine.send(command("mic-monitor-start"));
        const auto holds = [&](const nlohmann::json& status) {
            for (const auto& owner : status["owners"]) {
                if (owner["pid"] == holder->pid()) return status["micInUse"] == true;
            }
            return false;
        };
        ASSERT_TRUE(waitForEventWhere(engine, "mic-status", holds, 10s)) << "the holder was never reported";

        // Long enough for a pass (one a second) to miss its 300 ms deadline whenever it
        // falls, too short for three to.
        if (c.windowHolds) XServerEnvironment::server().freeze();
        else SoundServerEnvironment::server().freeze();
        std::this_thread::sleep_for(1500ms);
        XServerEnvironment::server().thaw();
        SoundServerEnvironment::server().thaw();
        // Whatever the engine says meanwhile and after (a hang guard more than a wait: nothing
        // is to come), it still names the holder.
        std::vector<nlohmann::json> said;
        engine.waitForEvent("no-such-event", 2s, &said);
        for (const auto& status : said) EXPECT_TRUE(holds(status)) << status.dump();
        engine.send(command("quit"));
        EXPECT_TRUE(engine.waitForExit());
    }
}

// A browser on the microphone is named by its executable (it sets no identifier of its own),
// its meeting window by its window class. The parent must see one application: here a real
// recorder run as "firefox-esr" and a window of class "firefox-esr".
TEST_F(BrowserWindowsOneBrowserAtATime, BrowserOnTheMicrophoneAndItsMeetingWindowShareOneIdentifier) {
    const auto recorder = scratch.path() / "firefox-esr";
    std::filesystem::copy_file("/usr/bin/pacat", recorder);
    const SpawnedProgram recording({recorder.string(), "--record", "--latency-msec=20", "--device=mic",
                                    "--file-format=wav", (scratch.path() / "call.wav").string()});
    const auto window = openWindow("firefox-esr", "Meet - weekly sync");
    const MicOwner fromStream{.pid = recording.pid(), .bundleId = "org.mozilla.firefox"};
    const MicOwner fromWindow{.pid = window->pid(), .bundleId = "org.mozilla.firefox"};
    std::vector<MicOwner> owners;
    EXPECT_TRUE(eventually([&] {
        owners = snapshot().owners;
        return std::find(owners.begin(), owners.end(), fromStream) != owners.end() &&
               std::find(owners.begin(), owners.end(), fromWindow) != owners.end();
    })) << "listed: " << owners.size() << " holders";
    for (const auto& owner : owners) {
        if (owner.pid == recording.pid() || owner.pid == window->pid()) {
            EXPECT_EQ(owner.bundleId, "org.mozilla.firefox");
        }
    }
}

// Chromium itself (Debian's), on a local page with a meeting's title that takes the
// microphone: its audio service records under the executable's name "chromium", its window
// is of class "Chromium". The engine reports both as Chromium, each with its process.
TEST_F(BrowserWindowsOneBrowserAtATime, ChromiumInAMeetingIsReportedAsChromiumWithItsProcesses) {
    const auto page = scratch.path() / "meet.html";
    std::ofstream(page) << "<!doctype html><title>Meet - abc-defg-hij</title><script>"
                           "navigator.mediaDevices.getUserMedia({audio: true}).then(s => { window.held = s; });"
                           "</script>\n";
    // As root Chromium runs only without its sandbox; the machine has no network.
    const SpawnedProgram chromium({"env", "XDG_CACHE_HOME=" + (scratch.path() / "cache").string(), "chromium",
                                   "--no-sandbox", "--no-first-run", "--disable-background-networking",
                                   "--disable-component-update", "--disable-sync", "--disable-gpu",
                                   "--ozone-platform=x11", "--use-fake-ui-for-media-stream",
                                   "--user-data-dir=" + (scratch.path() / "profile").string(), "file://" + page.string()});
    const auto isChromiumsOwn = [&](int32_t pid) {
        for (std::optional<int32_t> at = pid; at && *at > 1; at = process_identity::parentPid(*at)) {
            if (*at == chromium.pid()) return true;
        }
        return false;
    };

    EngineProcess engine;
    engine.send(command("mic-monitor-start"));
    const MicOwner window{.pid = chromium.pid(), .bundleId = "org.chromium.Chromium"};
    std::vector<MicOwner> owners;
    bool recordingListed = false;
    // A hang guard: Chromium starts slowly.
    waitForEventWhere(engine, "mic-status", [&](const nlohmann::json& status) {
        owners = micOwners(status);
        recordingListed = std::any_of(owners.begin(), owners.end(), [&](const MicOwner& owner) {
            return owner.pid != chromium.pid() && owner.bundleId == "org.chromium.Chromium" && isChromiumsOwn(owner.pid);
        });
        return recordingListed && std::find(owners.begin(), owners.end(), window) != owners.end();
    }, 60s);
    std::string listed;
    for (const auto& owner : owners) listed += "(" + std::to_string(owner.pid) + ", " + owner.bundleId + ") ";
    EXPECT_TRUE(std::find(owners.begin(), owners.end(), window) != owners.end()) << "the meeting window: " << listed;
    EXPECT_TRUE(recordingListed) << "the recording of Chromium's audio process: " << listed;
    for (const auto& owner : owners) EXPECT_EQ(owner.bundleId, "org.chromium.Chromium") << listed;
    engine.send(command("quit"));
    EXPECT_TRUE(engine.waitForExit());
}

// A window's _NET_WM_PID is whatever its client writes: a Flatpak browser writes its pid in
// its sandbox (often 2, a kernel thread here). The X server knows which process each client
// is; a window's pid is that process, and only when it runs a browser of the table.
TEST_F(BrowserWindowsOneBrowserAtATime, WindowsPidIsTheClientTheXServerSeesAndOnlyABrowser) {
    const struct {
        const char* name;
        bool asBrowser;
        std::optional<uint32_t> claimedPid;
        bool pidKept;
    } cases[] = {
        {"a browser that names its pid in its sandbox", true, 2, true},
        {"a browser that names another process", true, static_cast<uint32_t>(getpid()), true},
        {"a program that is no browser", false, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto window = openWindow("firefox", "Meet - weekly sync", false, c.asBrowser);
        ASSERT_TRUE(XServerEnvironment::server().waitForWindowOf(window->pid(), XServer::WindowState::viewable));
        if (c.claimedPid) {
            ASSERT_TRUE(XServerEnvironment::server().setPidPropertyOf(window->pid(), *c.claimedPid));
        }
        const MicOwner expected{.pid = c.pidKept ? window->pid() : 0, .bundleId = "org.mozilla.firefox"};
        std::vector<MicOwner> owners;
        EXPECT_TRUE(eventually([&] { return (owners = snapshot().owners) == std::vector{expected}; }))
            << "listed: " << (owners.empty() ? 0 : owners.front().pid);
    }
}

// Any client may write the root window's client list, millions of windows long. The list is
// read in part and the time limit kept while asking after each window: a meeting window at
// its head is still reported.
TEST_F(BrowserWindowsOneBrowserAtATime, ClientListOfAQuarterMillionWindowsIsReadInPart) {
    XServer& x = XServerEnvironment::server();
    const auto meeting = openWindow("firefox", "Meet - weekly sync");
    ASSERT_TRUE(x.waitForWindowOf(meeting->pid(), XServer::WindowState::viewable));
    const std::vector<uint32_t> managersList = x.clientList();
    std::vector<uint32_t> hostile(250'000);
    for (uint32_t i = 0; i < hostile.size(); ++i) hostile[i] = i + 1;  // no window has such an id
    hostile.front() = x.windowOf(meeting->pid());
    ASSERT_TRUE(x.writeClientList(hostile));
    const MicOwner expected{.pid = meeting->pid(), .bundleId = "org.mozilla.firefox"};
    EXPECT_TRUE(eventually([&] { return snapshot().owners == std::vector{expected}; }));
    x.writeClientList(managersList);
}

TEST_F(BrowserWindowsOneBrowserAtATime, NoDisplayMeansNoWindows) {
    const struct {
        const char* name;
        std::optional<std::string> display;
    } cases[] = {
        {"no DISPLAY", std::nullopt},
        // The server has one screen: ":N.1" names none.
        {"a screen the server does not have", XServerEnvironment::server().display() + ".1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnvironment environment;
        environment.set("DISPLAY", c.display);
        const auto headless = makeX11WindowList();
        EXPECT_FALSE(headless->onScreenWindows().has_value());
    }
    EXPECT_TRUE(windows->onScreenWindows().has_value());
}

}  // namespace
}  // namespace quillo::test
