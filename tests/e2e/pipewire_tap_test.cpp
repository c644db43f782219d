// The PipeWire tap against a private PipeWire server (QUILLO_SOUND_SERVER=pipewire; skipped on
// PulseAudio): every application's output on every device, except the excluded processes,
// reaches the callback as stereo float at 48 kHz, at the right speed and level.
#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/linux/capture_backends.h"
#include "support/audio_analysis.h"
#include "support/e2e.h"
#include "support/sound_server.h"
#include "support/spawned_program.h"
#include "support/tap_recording.h"
#include "support/tone_player.h"

namespace quillo::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;

const auto* const soundServerEnvironment = SoundServerEnvironment::install();

SoundServer& server() { return SoundServerEnvironment::server(); }

constexpr int kRate = 48000;

// What the server holds, as pw-dump tells it.
json serverObjects() { return json::parse(commandOutput("pw-dump 2>/dev/null"), nullptr, false); }

// The server's objects of one kind ("Node", "Link") whose properties say `key` = `value`.
size_t objectsWith(const json& objects, const std::string& kind, const std::string& key, const std::string& value) {
    size_t count = 0;
    if (!objects.is_array()) return 0;
    for (const auto& object : objects) {
        if (object.value("type", "").find(kind) == std::string::npos) continue;
        const auto properties = object.value("/info/props"_json_pointer, json::object());
        const auto found = properties.find(key);
        if (found != properties.end() && (found->is_string() ? found->get<std::string>() : found->dump()) == value) ++count;
    }
    return count;
}

// The id of the first object of one kind whose properties say `key` = `value`; 0 when none.
uint32_t objectIdOf(const json& objects, const std::string& kind, const std::string& key, const std::string& value) {
    if (!objects.is_array()) return 0;
    for (const auto& object : objects) {
        if (object.value("type", "").find(kind) == std::string::npos) continue;
        if (object.value("/info/props"_json_pointer, json::object()).value(key, std::string()) == value) return object.value("id", 0u);
    }
    return 0;
}

// Columns of `pactl list short` output: the first line's first and second, and the first
// column of the line whose second names `name`.
std::string column(const std::string& line, size_t index) {
    size_t begin = 0;
    for (size_t i = 0; i < index && begin != std::string::npos; ++i) {
        begin = line.find('\t', begin);
        if (begin != std::string::npos) ++begin;
    }
    if (begin == std::string::npos) return "";
    return line.substr(begin, line.find_first_of("\t\n", begin) - begin);
}
std::string secondColumn(const std::string& list) { return column(list, 1); }
std::string firstColumnOf(const std::string& list, const std::string& name) {
    for (size_t at = 0; at < list.size();) {
        const size_t end = list.find('\n', at);
        const std::string line = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (column(line, 1) == name) return column(line, 0);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return "";
}

double levelOf(const std::vector<float>& samples, double frequency) {
    return typicalToneLevel(samples.data(), samples.size(), kRate, frequency);
}

// The longest stretch, in seconds, of 5 ms windows without sound.
double longestSilence(const std::vector<float>& samples) {
    constexpr size_t kWindow = kRate / 200;
    size_t longest = 0, current = 0;
    for (size_t at = 0; at + kWindow <= samples.size(); at += kWindow) {
        float peak = 0;
        for (size_t i = at; i < at + kWindow; ++i) peak = std::max(peak, std::fabs(samples[i]));
        current = peak < 0.01f ? current + kWindow : 0;
        longest = std::max(longest, current);
    }
    return double(longest) / kRate;
}

class PipeWireTap : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (server().isPipeWire() && headsetModule_ == 0) headsetModule_ = server().loadNullSink("headset", 44100);
    }
    void SetUp() override {
        if (!server().isPipeWire()) GTEST_SKIP() << "needs the private PipeWire (QUILLO_SOUND_SERVER=pipewire)";
    }
    void TearDown() override { server().stopPlaybacks(); }

    fs::path tone(const std::string& name, double frequency) {
        const auto file = work_ / (name + ".wav");
        writeToneWav(file, frequency, 30);
        return file;
    }

    static uint32_t headsetModule_;
    ScratchDirectory scratch_;
    const fs::path& work_ = scratch_.path();
};

uint32_t PipeWireTap::headsetModule_ = 0;

// Both servers, side by side, but for the test that races the session manager's own rework
// of the capture node: it runs alone (tests/CMakeLists.txt).
class PipeWireTapOnBothServers : public PipeWireTap {};
class PipeWireTapAloneOnBothServers : public PipeWireTap {};
// Timed to tens of milliseconds on a device that keeps time by the machine's timers.
class PipeWireTapAloneOnPipeWire : public PipeWireTap {};

TEST_F(PipeWireTapOnBothServers, RecordsEveryApplicationOnEveryOutputButTheExcludedOnes) {
    // Music on the default output, a call on a headset that is not the default, and a chime
    // of this very process, which the tap leaves out.
    auto music = server().play("speakers", tone("music", 440));
    auto call = server().play("headset", tone("call", 660));
    TonePlayer chime("speakers", 880);
    TapRecording recording(makePipeWireSystemAudioTap(), {getpid()});
    const auto heard = recording.next(1.5);
    const auto later = recording.next(1.0);
    EXPECT_NEAR(levelOf(later, 440), 0.5, 0.05);
    EXPECT_NEAR(levelOf(later, 660), 0.5, 0.05);
    EXPECT_LT(levelOf(heard, 880), 0.01);
    EXPECT_LT(levelOf(later, 880), 0.01);
    EXPECT_EQ(recording.misshapen(), 0);
}

// A sound is placed where it is heard: the latency the output that drives the graph reports
// is added to when it was played. An ALSA output on ALSA's null device (no hardware, but a
// sink that drives and reports its latency as a sound card's does) plays a click a second;
// a latency offset of 200 ms set for the device, as a user sets one for a late speaker,
// puts the clicks from then on 200 ms later.
TEST_F(PipeWireTapAloneOnPipeWire, SoundIsPlacedWhereTheDrivingOutputSaysItIsHeard) {
    const std::string created = commandOutput(
        "pw-cli create-node adapter '{ \"factory.name\": \"api.alsa.pcm.sink\", \"node.name\": \"latesink\", "
        "\"media.class\": \"Audio/Sink\", \"api.alsa.path\": \"null\", \"audio.rate\": 48000, "
        "\"audio.channels\": 2, \"priority.driver\": 2000, \"object.linger\": true }' 2>&1");
    std::string node;
    ASSERT_TRUE(eventually([&] { return !(node = firstColumnOf(commandOutput("pactl list short sinks"), "latesink")).empty(); }))
        << created;
    const std::string nodeId = std::to_string(objectIdOf(serverObjects(), "Node", "node.name", "latesink"));
    struct Destroy {
        std::string id;
        ~Destroy() { commandOutput("pw-cli destroy " + id + " 2>&1"); }
    } destroy{nodeId};
    const auto clicks = work_ / "clicks.wav";
    ASSERT_EQ(std::system(("sox -q -n -r 48000 -c 2 " + clicks.string() + " synth 0.02 sine 1000 vol 0.5 pad 0 0.98 repeat 30").c_str()), 0);
    auto player = server().play("latesink", clicks);
    TapRecording recording(makePipeWireSystemAudioTap());
    recording.next(3.5);
    commandOutput("pw-cli set-param " + nodeId + " ProcessLatency '{ \"ns\": 200000000 }' 2>&1");
    recording.next(3.5);
    const auto moments = recording.clickMoments();
    ASSERT_GE(moments.size(), 6u);
    // (ALSA's null device keeps no time of its own: its clicks come a little more often than
    // once a second of the recording clock, and not quite evenly: on a loaded machine a gap
    // may be tens of milliseconds off. The 200 ms step stands out as long as they are off by
    // less than half of it, and an offset left out, or added twice, is as far from it.)
    std::vector<double> apart;
    for (size_t i = 1; i < moments.size(); ++i) apart.push_back(std::chrono::duration<double>(moments[i] - moments[i - 1]).count());
    const auto widest = std::max_element(apart.begin(), apart.end());
    std::vector<double> others(apart.begin(), widest);
    others.insert(others.end(), std::next(widest), apart.end());
    std::nth_element(others.begin(), others.begin() + std::ptrdiff_t(others.size() / 2), others.end());
    const double usual = others[others.size() / 2];
    EXPECT_NEAR(*widest - usual, 0.2, 0.05) << "the clicks after the offset are not 200 ms later";
    for (const double other : others) EXPECT_NEAR(other, usual, 0.1);
}

TEST_F(PipeWireTapOnBothServers, DeliversSilenceOnTimeWhileNothingPlays) {
    TapRecording recording(makePipeWireSystemAudioTap());
    ASSERT_TRUE(eventually([&] { return recording.frames() > 0; }));
    const auto began = std::chrono::steady_clock::now();
    const size_t from = recording.frames();
    std::this_thread::sleep_for(3s);
    const double passed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const auto quiet = recording.since(from);
    EXPECT_NEAR(double(quiet.size()) / kRate, passed, 0.25);
    EXPECT_EQ(*std::max_element(quiet.begin(), quiet.end()), 0.0f);
}

TEST_F(PipeWireTapOnBothServers, AStreamMovedToAnotherOutputStaysRecordedWithoutAGap) {
    TapRecording recording(makePipeWireSystemAudioTap());
    // A call on the default output...
    auto call = server().play("", tone("call", 1000));
    ASSERT_TRUE(eventually([&] { return levelOf(recording.next(0.25), 1000) > 0.4; }));
    const size_t from = recording.frames();
    // ...that the session manager moves to a headset which becomes the default.
    const std::string headset = firstColumnOf(commandOutput("pactl list short sinks"), "headset");
    ASSERT_FALSE(headset.empty());
    server().setDefaultSink("headset");
    const bool moved = eventually([&] { return secondColumn(commandOutput("pactl list short sink-inputs")) == headset; });
    recording.next(1.0);
    const auto across = recording.since(from);
    server().setDefaultSink("speakers");
    ASSERT_TRUE(moved);
    EXPECT_NEAR(levelOf(across, 1000), 0.5, 0.05);
    EXPECT_LT(longestSilence(across), 0.05);
}

// Each format as an application may play it, on the default output: the tone must come out
// at its own pitch (the rate was converted) and at the level it was played at.
TEST_F(PipeWireTapOnBothServers, StreamsInAnyFormatAreMixedAtTheRightSpeedAndLevel) {
    struct Format {
        const char* name;
        const char* conversion;  // sox's output options for the file, then effects
    };
    const Format formats[] = {
        {"mono float 48 kHz", "-r 48000 -c 1 -e floating-point -b 32 {}"},
        {"stereo 16-bit 44.1 kHz", "-r 44100 -c 2 -b 16 {}"},
        {"stereo 16-bit 96 kHz", "-r 96000 -c 2 -b 16 {}"},
        // The tone on the front pair of a 5.1 stream; the other four channels are silent.
        {"6 channels 16-bit 48 kHz", "-r 48000 -c 6 -b 16 {} remix 1 1 0 0 0 0"},
    };
    const auto base = work_ / "base.wav";
    writeToneWav(base, 1000, 10);
    TapRecording recording(makePipeWireSystemAudioTap());
    for (const Format& format : formats) {
        SCOPED_TRACE(format.name);
        const auto file = work_ / "format.wav";
        std::string conversion = format.conversion;
        conversion.replace(conversion.find("{}"), 2, "'" + file.string() + "'");
        ASSERT_EQ(run("sox -q '" + base.string() + "' " + conversion), 0) << conversion;
        auto playback = server().play("speakers", file);
        ASSERT_TRUE(eventually([&] { return levelOf(recording.next(0.25), 1000) > 0.25; }));
        const auto steady = recording.next(1.0);
        // At the wrong speed the tone would sit at another pitch and its level at 1 kHz fall.
        EXPECT_NEAR(levelOf(steady, 1000), 0.5, 0.05);
        EXPECT_LT(levelOf(steady, 1000 * 44100.0 / 48000), 0.05);
        EXPECT_LT(levelOf(steady, 1000 * 48000.0 / 44100), 0.05);
        EXPECT_LT(levelOf(steady, 1000 * 2), 0.05);
        EXPECT_LT(levelOf(steady, 1000 / 2.0), 0.05);
        playback.stop();
        ASSERT_TRUE(eventually([&] { return levelOf(recording.next(0.25), 1000) < 0.01; }));
    }
}


// The id of the one node named `name` and its serial (ids are reused, serials never), or
// empty.
std::pair<std::string, std::string> nodeNamed(const std::string& name) {
    const json objects = serverObjects();
    if (!objects.is_array()) return {};
    for (const auto& object : objects) {
        if (object.value("type", "").find("Node") == std::string::npos) continue;
        const auto properties = object.value("/info/props"_json_pointer, json::object());
        if (properties.value("node.name", "") == name) {
            return {std::to_string(object.value("id", 0)), properties.value("object.serial", json()).dump()};
        }
    }
    return {};
}

// The session manager sets the port configuration of our capture node again (WirePlumber
// does so when it restarts; the server allows it only while the node is not running): its
// ports are removed and made anew. The tap follows its node and links streams to the new
// ports.
TEST_F(PipeWireTapAloneOnBothServers, StreamsAreLinkedToTheCaptureNodesRebuiltPorts) {
    std::string serial;
    std::optional<SoundServer::Playback> music;
    TapRecording recording(makePipeWireSystemAudioTap(), {}, [&] {
        const auto [node, before] = nodeNamed("quillo-capture");
        ASSERT_FALSE(node.empty());
        serial = before;
        const std::string configure = "pw-cli set-param " + node + " PortConfig ";
        ASSERT_EQ(run(configure + "'{ direction: Input, mode: convert }' >/dev/null"), 0);
        ASSERT_EQ(run(configure +
                      "'{ direction: Input, mode: dsp, monitor: true, format: { mediaType: audio, mediaSubtype: raw, "
                      "format: F32P, rate: 48000, channels: 10, position: [ FL, FR, FC, LFE, RL, RR, SL, SR, FLC, FRC ] } }' "
                      ">/dev/null"),
                  0);
        music = server().play("speakers", tone("music", 440));
    });
    ASSERT_TRUE(eventually([&] { return levelOf(recording.next(0.25), 440) > 0.4; }));
    EXPECT_NEAR(levelOf(recording.next(1.0), 440), 0.5, 0.05);
    EXPECT_EQ(nodeNamed("quillo-capture").second, serial) << "the node was made anew, not followed";
}


// Processes are left out by their pid on this host, never by the pid a client claims: a
// player that claims this process's pid (through the PulseAudio relay or natively) and one in
// a pid namespace of its own (where it is pid 1, as a sandboxed application may be) are
// recorded; this process's own chime is still left out.
TEST_F(PipeWireTapOnBothServers, ClientsAreLeftOutByTheirHostPidNotByThePidTheyClaim) {
    const std::string self = std::to_string(getpid());
    TonePlayer chime("speakers", 880);
    const struct {
        const char* name;
        double frequency;
        std::vector<std::string> command;  // the sound file follows
    } players[] = {
        {"through the relay, claiming our pid", 440, {"env", "PULSE_PROP=application.process.id=" + self, "paplay", "--device=speakers"}},
        {"natively, claiming our pid", 660,
         {"env", "PIPEWIRE_PROPS={ application.process.id = " + self + " }", "pw-play", "--target=speakers"}},
        {"in a pid namespace of its own", 1000, {"unshare", "--pid", "--fork", "--kill-child", "paplay", "--device=speakers"}},
    };
    std::vector<std::unique_ptr<SpawnedProgram>> playing;
    for (const auto& player : players) {
        auto command = player.command;
        command.push_back(tone(std::to_string(int(player.frequency)), player.frequency).string());
        playing.push_back(std::make_unique<SpawnedProgram>(command, SpawnedProgram::Options{.ownSession = true}));
    }
    // Pid 1 stands for a small pid the engine may have in a sandbox of its own.
    TapRecording recording(makePipeWireSystemAudioTap(), {getpid(), 1});
    recording.next(1.5);
    const auto heard = recording.next(1.0);
    for (const auto& player : players) {
        SCOPED_TRACE(player.name);
        EXPECT_NEAR(levelOf(heard, player.frequency), 0.5, 0.05);
    }
    EXPECT_LT(levelOf(heard, 880), 0.01);
}

// A 5.1 stream is as loud as the server's own downmix of it makes it on a stereo output,
// also where it plays on a 5.1 output and its ports carry all six channels.
TEST_F(PipeWireTapOnBothServers, SurroundStreamsAreMixedDownAsLoudAsOnAStereoOutput) {
    const std::string surroundSink =
        commandOutput("pactl load-module module-null-sink sink_name=surround channels=6 "
                      "channel_map=front-left,front-right,front-center,lfe,rear-left,rear-right");
    ASSERT_FALSE(surroundSink.empty());
    const auto base = work_ / "base.wav";
    const auto surround = work_ / "surround.wav";
    writeToneWav(base, 1000, 10);
    // The tone on every channel but the LFE, as a film's dialogue and music may be.
    ASSERT_EQ(run("sox -q '" + base.string() + "' -r 48000 -c 6 -b 16 '" + surround.string() + "' remix 1 1 1 0 1 1"), 0);
    TapRecording recording(makePipeWireSystemAudioTap());
    const auto levelOn = [&](const std::string& sink) {
        auto playback = server().play(sink, surround);
        EXPECT_TRUE(eventually([&] { return levelOf(recording.next(0.25), 1000) > 0.1; }));
        const double level = levelOf(recording.next(1.0), 1000);
        playback.stop();
        EXPECT_TRUE(eventually([&] { return levelOf(recording.next(0.25), 1000) < 0.01; }));
        return level;
    };
    const double onStereo = levelOn("speakers");
    const double onSurround = levelOn("surround");
    run("pactl unload-module " + surroundSink);
    ASSERT_GT(onStereo, 0.1);
    EXPECT_NEAR(20 * std::log10(onSurround / onStereo), 0.0, 1.0) << onSurround << " against " << onStereo;
}

// A tap's stream that the session manager does not link (here it stands still) never runs:
// its start fails within the bound instead of starting a tap that will never deliver. Once
// the session manager links again, a tap starts and delivers.
TEST_F(PipeWireTapOnBothServers, ATapTheSessionManagerDoesNotLinkFailsToStart) {
    {
        auto tap = makePipeWireSystemAudioTap();
        AudioObjectID tapID = 0, deviceID = 0;
        IOProcHandle handle = 0;
        ASSERT_EQ(tap->createProcessTap(TapDescription{{}, "Quillo", true, "tap"}, tapID), 0);
        ASSERT_EQ(tap->createAggregateDevice(AggregateDeviceDescription{"Quillo System Audio", "device", true, true, "tap", true},
                                             deviceID),
                  0);
        std::atomic<int> deliveries{0};
        ASSERT_EQ(tap->createIOProc(deviceID, [&](const std::vector<TapInputBuffer>&) { ++deliveries; }, handle), 0);
        server().freezeSessionManager();
        const OSStatus status = tap->startDevice(deviceID, handle);
        server().thawSessionManager();
        EXPECT_NE(status, 0) << "started a stream that nothing linked";
        tap->stopDevice(deviceID, handle);
        tap->destroyIOProc(deviceID, handle);
        tap->destroyAggregateDevice(deviceID);
        tap->destroyProcessTap(tapID);
    }
    TapRecording recording(makePipeWireSystemAudioTap());
    EXPECT_TRUE(eventually([&] { return recording.frames() > 0; }));
}

// --- The engine with this tap, driven as the desktop application drives it.

class PipeWireRecording : public PipeWireTap {
protected:
    // Starts a recording into `directory` and waits until the microphone's stream runs.
    void start(EngineProcess& engine, const fs::path& directory) {
        engine.send(command("start", directory));
        ASSERT_TRUE(engine.waitForEvent("started"));
    }

    static DecodedAudio stop(EngineProcess& engine, const fs::path& directory) {
        engine.send(command("stop"));
        EXPECT_TRUE(engine.waitForEvent("stopped"));
        return decodeAudio(directory / "mix.m4a");
    }
};

// Both servers, side by side, but for the test that moves the engine's streams while the
// session manager may move them too: it runs alone.
class PipeWireRecordingOnBothServers : public PipeWireRecording {};
class PipeWireRecordingAloneOnBothServers : public PipeWireRecording {};

// The engine leaves out the sounds of its parent (here: the test) and its own; another
// application's are recorded.
TEST_F(PipeWireRecordingOnBothServers, TheParentsOwnSoundIsLeftOut) {
    TonePlayer chime("speakers", 880);
    auto music = server().play("speakers", tone("music", 440));
    const std::string sinksBefore = commandOutput("pactl list short sinks | cut -f2");
    const auto directory = work_ / "parent";
    EngineProcess engine;
    start(engine, directory);
    ticksFor(engine, 3000ms);
    // Nothing the engine made is an output the user could pick.
    EXPECT_EQ(commandOutput("pactl list short sinks | cut -f2"), sinksBefore);
    const auto mix = stop(engine, directory);
    ASSERT_EQ(mix.channels.size(), 2u);
    const double end = mix.seconds();
    EXPECT_NEAR(toneLevel(mix, 0, 440, end - 2, end - 0.5), 0.5, 0.05);
    EXPECT_LT(toneLevel(mix, 0, 880, 0, end), 0.01);
    EXPECT_EQ(engine.standardError(), "");
}

// The desktop application (here: the test) may play through a helper process it started:
// that one's sound is left out too, while another application's is recorded.
TEST_F(PipeWireRecordingOnBothServers, TheParentsHelperProcessesAreLeftOutToo) {
    SpawnedProgram helper({"paplay", "--device=speakers", tone("chime", 880).string()});
    auto music = server().play("speakers", tone("music", 440));
    const auto directory = work_ / "helper";
    EngineProcess engine;
    start(engine, directory);
    ticksFor(engine, 3000ms);
    const auto mix = stop(engine, directory);
    ASSERT_EQ(mix.channels.size(), 2u);
    const double end = mix.seconds();
    EXPECT_NEAR(toneLevel(mix, 0, 440, end - 2, end - 0.5), 0.5, 0.05);
    EXPECT_LT(toneLevel(mix, 0, 880, 0, end), 0.01);
}

// Heard from the moment it starts: the system track places it beside what the microphone
// heard at the same moment.
TEST_F(PipeWireRecordingOnBothServers, AnApplicationThatStartsLateIsRecordedFromThen) {
    const auto directory = work_ / "late";
    EngineProcess engine;
    start(engine, directory);
    ticksFor(engine, 3000ms);
    auto call = server().play("speakers", tone("call", 440));
    // What the microphone hears is played by this process, the engine's parent, whose own
    // sounds the tap leaves out; at the virtual microphone's own rate.
    TonePlayer voice("micsink", 1000, 0.5, server().microphoneRate());
    ticksFor(engine, 2500ms);
    const auto mix = stop(engine, directory);
    ASSERT_EQ(mix.channels.size(), 2u);
    const auto callHeard = toneSpan(mix, 0, 440);
    const auto voiceHeard = toneSpan(mix, 1, 1000);
    ASSERT_TRUE(callHeard && voiceHeard) << "call heard: " << bool(callHeard) << ", voice heard: " << bool(voiceHeard);
    EXPECT_GE(callHeard->first, 2.0) << "heard before it played";
    EXPECT_NEAR(callHeard->first, voiceHeard->first, 0.5);
    EXPECT_GE(callHeard->second, mix.seconds() - 0.5);
}

TEST_F(PipeWireRecordingOnBothServers, TenSecondsOfNothingKeepTheTapAndItsTime) {
    const auto directory = work_ / "quiet";
    EngineProcess engine;
    start(engine, directory);
    ticksFor(engine, 10000ms);
    // The watchdog kept the tap: its node is still there.
    EXPECT_EQ(objectsWith(serverObjects(), "Node", "node.name", "quillo-capture"), 1u);
    stop(engine, directory);
    const auto mic = decodeAudio(directory / "mic.caf");
    const auto system = decodeAudio(directory / "system.caf");
    EXPECT_GE(system.seconds(), 9.5);
    EXPECT_NEAR(system.seconds(), mic.seconds(), 0.1);
    EXPECT_EQ(engine.standardError(), "");
}

TEST_F(PipeWireRecordingOnBothServers, NothingOfTheEngineRemainsAfterItIsKilled) {
    auto music = server().play("speakers", tone("music", 440));
    const auto directory = work_ / "killed";
    EngineProcess engine;
    start(engine, directory);
    ticksFor(engine, 1000ms);
    const std::string engineId = std::to_string(engine.pid());
    const json during = serverObjects();
    ASSERT_EQ(objectsWith(during, "Node", "node.name", "quillo-capture"), 1u);
    ASSERT_GE(objectsWith(during, "Client", "application.process.id", engineId), 1u);
    engine.kill(SIGKILL);
    engine.waitForExit();
    EXPECT_TRUE(eventually([&] {
        const json after = serverObjects();
        return objectsWith(after, "Node", "node.name", "quillo-capture") == 0 &&
               objectsWith(after, "Node", "node.name", "quillo-capture-stream") == 0 &&
               objectsWith(after, "Client", "application.process.id", engineId) == 0 &&
               objectsWith(after, "Node", "application.process.id", engineId) == 0;
    }));
    // The links went with our node: what is left of the application's are its own to the
    // speakers.
    size_t links = 0;
    for (const auto& object : serverObjects()) {
        if (object.value("type", "").find("Link") != std::string::npos) ++links;
    }
    EXPECT_LE(links, 4u) << "the microphone's two links and the music's two";
}

// The server's id for a node named `name` as a PulseAudio client sees it (a source output's
// index), from `pactl list source-outputs`.
std::string sourceOutputNamed(const std::string& name) {
    const json outputs = json::parse(commandOutput("pactl -f json list source-outputs"), nullptr, false);
    if (!outputs.is_array()) return "";
    for (const auto& output : outputs) {
        if (output.value("/properties/node.name"_json_pointer, std::string()) == name) return output.value("index", json()).dump();
    }
    return "";
}

// Nodes linked into the node `input`: their ids and media classes, once for each link.
std::vector<std::pair<std::string, std::string>> nodesLinkedInto(const json& objects, const std::string& input) {
    std::vector<std::pair<std::string, std::string>> nodes;
    for (const auto& link : objects) {
        if (link.value("type", "").find("Link") == std::string::npos) continue;
        if (std::to_string(link.value("/info/input-node-id"_json_pointer, 0)) != input) continue;
        const int output = link.value("/info/output-node-id"_json_pointer, 0);
        for (const auto& node : objects) {
            if (node.value("id", -1) == output) {
                nodes.emplace_back(std::to_string(output), node.value("/info/props/media.class"_json_pointer, std::string()));
            }
        }
    }
    return nodes;
}

// A mixer or the user may try to move the engine's stream to another device: it stays on the
// engine's capture node (it would otherwise record the microphone into the system track), and
// nothing but applications' streams and the default input is linked into that node. The
// microphone still follows the default input when that changes.
TEST_F(PipeWireRecordingAloneOnBothServers, TheSystemAudioStreamCannotBeMovedAndTheMicrophoneFollowsTheDefault) {
    auto music = server().play("speakers", tone("music", 440));
    TonePlayer voice("micsink", 1000, 0.5, server().microphoneRate());
    const auto directory = work_ / "moved";
    EngineProcess engine;
    start(engine, directory);
    const auto began = std::chrono::steady_clock::now();
    ticksFor(engine, 1500ms);
    const std::string stream = sourceOutputNamed("quillo-capture-stream");
    const auto [tap, tapSerial] = nodeNamed("quillo-capture");
    const auto [system, systemSerial] = nodeNamed("quillo-capture-stream");
    const auto [mic, micSerial] = nodeNamed("mic");
    ASSERT_FALSE(stream.empty() || tap.empty() || system.empty() || mic.empty());
    run("pactl move-source-output " + stream + " mic 2>/dev/null");
    run("pw-metadata " + system + " target.object " + micSerial + " >/dev/null");
    ticksFor(engine, 2000ms);
    const double moved = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const json objects = serverObjects();
    const auto intoStream = nodesLinkedInto(objects, system);
    EXPECT_FALSE(intoStream.empty());
    for (const auto& [id, kind] : intoStream) EXPECT_EQ(id, tap) << "only the tap is linked into the stream, not a " << kind;
    for (const auto& [id, kind] : nodesLinkedInto(objects, tap)) {
        if (id != mic) {
            EXPECT_EQ(kind, "Stream/Output/Audio");
        }
    }
    // The default input changes: the microphone's stream goes with it and hears the music.
    ASSERT_EQ(run("pactl set-default-source speakers.monitor"), 0);
    ticksFor(engine, 2500ms);
    ASSERT_EQ(run("pactl set-default-source mic"), 0);
    const auto mix = stop(engine, directory);
    ASSERT_EQ(mix.channels.size(), 2u);
    const double end = mix.seconds();
    EXPECT_NEAR(toneLevel(mix, 0, 440, moved - 1.5, end - 0.5), 0.5, 0.05);
    EXPECT_LT(toneLevel(mix, 0, 1000, 0, end), 0.01) << "the system track got the microphone";
    EXPECT_GT(toneLevel(mix, 1, 1000, 0.5, moved - 0.5), 0.05);
    EXPECT_GT(toneLevel(mix, 1, 440, end - 1.5, end - 0.5), 0.05) << "the microphone did not follow the default";
}

// What the engine records is no holder of the microphone for the monitor: while it records
// (microphone and every output), the only recording streams are its own.
TEST_F(PipeWireRecordingOnBothServers, TheTapHoldsNoMicrophone) {
    const auto directory = work_ / "holders";
    EngineProcess engine;
    start(engine, directory);
    ticksFor(engine, 1000ms);
    EngineProcess monitor;
    monitor.send(command("mic-monitor-start"));
    const auto status = monitor.waitForEvent("mic-status");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["micInUse"], false) << status->dump();
    monitor.closeInput();
    stop(engine, directory);
}

}  // namespace
}  // namespace quillo::test
