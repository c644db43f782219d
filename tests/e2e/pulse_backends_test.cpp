// The PulseAudio backends of the capture ports against the private sound server (PulseAudio,
// or PipeWire with QUILLO_SOUND_SERVER=pipewire): what is played into its sinks must come
// out of the ports in the shape the engine relies on.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/capture_error.h"
#include "platform/linux/capture_backends.h"
#include "support/e2e.h"
#include "support/sound_server.h"

namespace quillo::test {
namespace {

using namespace std::chrono_literals;

const auto* const soundServerEnvironment = SoundServerEnvironment::install();

SoundServer& server() { return SoundServerEnvironment::server(); }

constexpr float kTonePresent = 0.25f;  // the tones are played at 0.5
constexpr double kToneSeconds = 30;    // longer than any test; stopped explicitly

// Callbacks arrive on the backend's thread; the test reads what they saw.
struct Deliveries {
    std::atomic<int> count{0};
    std::atomic<float> peak{0};
    std::atomic<double> sampleRate{0};

    void take(float level, double rate = 0) {
        float seen = peak.load();
        while (level > seen && !peak.compare_exchange_weak(seen, level)) {
        }
        sampleRate = rate;
        ++count;
    }
    // The moment a delivery stands for, and its length: how far the deliveries reach.
    void reach(RecordingClock::time_point capturedAt, double seconds) {
        const int64_t end = (capturedAt + durationOf(seconds)).time_since_epoch().count();
        int64_t seen = latestEnd.load();
        while (end > seen && !latestEnd.compare_exchange_weak(seen, end)) {
        }
    }
    std::atomic<int64_t> latestEnd{0};  // nanoseconds of the recording clock
    double secondsBehind() const {
        return std::chrono::duration<double>(RecordingClock::now().time_since_epoch() - std::chrono::nanoseconds(latestEnd.load())).count();
    }
    // True when no callback arrives over a while.
    bool staysQuiet() {
        const int before = count;
        std::this_thread::sleep_for(600ms);
        return count == before;
    }
};

float peakOfInterleaved(const void* data, size_t bytes) {
    const auto* samples = static_cast<const float*>(data);
    float peak = 0;
    for (size_t i = 0; i < bytes / sizeof(float); ++i) peak = std::max(peak, std::fabs(samples[i]));
    return peak;
}

// The sample format the server reports for our stream of the given name, as
// "float32le 1ch 48000Hz".
std::string streamSpec(const std::string& streamName) {
    const auto outputs = nlohmann::json::parse(commandOutput("pactl --format=json list source-outputs"), nullptr, false);
    if (!outputs.is_array()) return "";
    for (const auto& output : outputs) {
        const auto name = output.value("/properties/media.name"_json_pointer, std::string());
        if (name == streamName) return output.value("sample_specification", std::string());
    }
    return "";
}

// Whether the server says the sink of that name is playing something.
bool sinkIsRunning(const std::string& sinkName) {
    const auto sinks = nlohmann::json::parse(commandOutput("pactl --format=json list sinks"), nullptr, false);
    if (!sinks.is_array()) return false;
    for (const auto& sink : sinks) {
        if (sink.value("name", std::string()) == sinkName) return sink.value("state", std::string()) == "RUNNING";
    }
    return false;
}

// Points libpulse at a server that is not there, for the length of a scope.
class UnreachableServer {
public:
    UnreachableServer() : saved_(std::getenv("PULSE_SERVER") ? std::getenv("PULSE_SERVER") : "") {
        setenv("PULSE_SERVER", "unix:/nonexistent/quillo/pulse/native", 1);
    }
    ~UnreachableServer() { setenv("PULSE_SERVER", saved_.c_str(), 1); }

private:
    std::string saved_;
};

TEST(PulseBackendsOnBothServers, AudioInputDeliversExactBlocksOfTheMicInItsOwnFormat) {
    auto input = makePulseAudioInput();
    EXPECT_NO_THROW(input->setVoiceProcessing(false));
    EXPECT_THROW(input->setVoiceProcessing(true), PlatformError);
    input->prepare();
    ASSERT_EQ(input->inputCount(), 1u);
    // The virtual microphone's own rate (scripts/sound-server).
    const AudioFormat micFormat = AudioFormat::standard(server().isPipeWire() ? 48000 : 44100, 2);
    EXPECT_EQ(input->inputFormat(), micFormat);

    Deliveries blocks;
    std::atomic<int> misshapen{0}, short_{0};
    std::atomic<int64_t> expectedNext{0};  // where the next block's moment follows on
    std::atomic<int> discontinuous{0};
    std::atomic<int> outOfTime{0};
    std::atomic<int64_t> worstAge{0};
    input->installTap(2048, [&](const PcmBuffer& block, RecordingClock::time_point capturedAt) {
        if (block.frameLength() > 2048 || block.frameLength() == 0 || !(block.format() == micFormat)) ++misshapen;
        if (block.frameLength() < 2048) ++short_;
        // One stretch of sound: each block's moment follows on from the one before (within
        // the server's timing jitter), and it was captured at most a moment ago. The
        // microphone here is the monitor of an output, whose moment is when the sound is
        // heard from that output: the output renders ahead by its latency (tens of
        // milliseconds with the player here), so a block may come before its moment.
        const int64_t at = capturedAt.time_since_epoch().count();
        if (expectedNext != 0 && std::abs(at - expectedNext) > 10'000'000) ++discontinuous;
        expectedNext = (capturedAt + durationOfFrames(block.frameLength(), micFormat.sampleRate)).time_since_epoch().count();
        const auto now = RecordingClock::now();
        if (capturedAt > now + 50ms || capturedAt < now - 1s) {
            ++outOfTime;
            worstAge = std::max<int64_t>(worstAge, std::abs((now - capturedAt).count()));
        }
        blocks.take(peakOf(block));
    });
    // The tone plays before the stream starts: a server may lose a moment of a stream when
    // a player starts on its source (pipewire-pulse does, as the graph is set up again for
    // the player), and the blocks then rightly break off there.
    auto tone = server().playTone("micsink", 1000, kToneSeconds);
    ASSERT_TRUE(eventually([] { return sinkIsRunning("micsink"); }));
    input->start();
    EXPECT_TRUE(input->isRunning());
    EXPECT_TRUE(eventually([&] { return blocks.peak > kTonePresent && blocks.count >= 10; }))
        << blocks.count << " blocks, peak " << blocks.peak;

    // Paused is corked: what was captured before goes out at once (the last block may be
    // shorter), then the blocks stop, and come back on start after the break.
    EXPECT_EQ(short_, 0);
    EXPECT_EQ(discontinuous, 0);
    input->pause();
    EXPECT_FALSE(input->isRunning());
    EXPECT_LE(short_, 1);
    EXPECT_TRUE(blocks.staysQuiet());
    input->start();
    const int resumedFrom = blocks.count;
    EXPECT_TRUE(eventually([&] { return blocks.count > resumedFrom + 5; }));
    EXPECT_EQ(discontinuous, 1) << "the pause";

    input->removeTap();
    EXPECT_TRUE(blocks.staysQuiet());
    input->stop();
    tone.stop();
    EXPECT_EQ(misshapen, 0);
    EXPECT_EQ(outOfTime, 0) << "a block stamped " << worstAge / 1e6 << " ms from the moment it came";
}

TEST(PulseBackendsAloneOnBothServers, SystemAudioTapFollowsTheDefaultSinkIntoTheSameCallback) {
    auto tap = makePulseSystemAudioTap();
    EXPECT_EQ(tap->processObject(getpid()), std::nullopt);
    AudioObjectID tapID = 0;
    ASSERT_EQ(tap->createProcessTap(TapDescription{{}, "Quillo", true, "tap-uuid"}, tapID), 0);
    EXPECT_NE(tapID, 0u);
    AudioObjectID deviceID = 0;
    ASSERT_EQ(tap->createAggregateDevice(AggregateDeviceDescription{"Quillo System Audio", "device-uuid", true, true, "tap-uuid", true},
                                         deviceID),
              0);
    EXPECT_NE(deviceID, 0u);

    Deliveries deliveries;
    std::atomic<int> misshapen{0};
    IOProcHandle handle = 0;
    ASSERT_EQ(tap->createIOProc(deviceID,
                                [&](const std::vector<TapInputBuffer>& buffers) {
                                    if (buffers.size() != 1 || buffers[0].channelCount != 2 || buffers[0].byteSize % 8 != 0) {
                                        ++misshapen;
                                    }
                                    if (buffers.empty()) return;
                                    deliveries.take(peakOfInterleaved(buffers[0].data, buffers[0].byteSize), buffers[0].sampleRate);
                                    deliveries.reach(buffers[0].capturedAt, buffers[0].byteSize / 8 / buffers[0].sampleRate);
                                },
                                handle),
              0);
    ASSERT_EQ(tap->startDevice(deviceID, handle), 0);
    ASSERT_TRUE(eventually([&] { return deliveries.count > 0; }));

    // What plays into the default sink, at that sink's own rate.
    auto speakersTone = server().playTone("speakers", 440, kToneSeconds);
    EXPECT_TRUE(eventually([&] { return deliveries.peak > kTonePresent && deliveries.sampleRate == 48000; }))
        << "peak " << deliveries.peak << " at " << deliveries.sampleRate;
    speakersTone.stop();

    // A headset connects and becomes the default: the same callback carries it.
    const uint32_t headset = server().loadNullSink("headset", 44100);
    server().setDefaultSink("headset");
    // PipeWire's session manager may still settle the default on the sink it had once the
    // new one appears: asked again then, as a user would pick it again.
    EXPECT_TRUE(eventually([&] {
        if (server().defaultSink() != "headset") server().setDefaultSink("headset");
        return deliveries.sampleRate == 44100;
    })) << "the default sink: " << server().defaultSink();
    deliveries.peak = 0;
    auto headsetTone = server().playTone("headset", 660, kToneSeconds);
    EXPECT_TRUE(eventually([&] { return deliveries.peak > kTonePresent && deliveries.sampleRate == 44100; }))
        << "peak " << deliveries.peak << " at " << deliveries.sampleRate;
    headsetTone.stop();

    // It goes away again: the tap moves on to whatever the server makes the default.
    server().unloadModule(headset);
    std::string fallback;
    ASSERT_TRUE(eventually([&] { return (fallback = server().defaultSink()) != "headset" && !fallback.empty(); }));
    const double fallbackRate = fallback == "micsink" && !server().isPipeWire() ? 44100 : 48000;
    deliveries.peak = 0;
    auto fallbackTone = server().playTone(fallback, 880, kToneSeconds);
    EXPECT_TRUE(eventually([&] { return deliveries.peak > kTonePresent && deliveries.sampleRate == fallbackRate; }))
        << fallback << ": peak " << deliveries.peak << " at " << deliveries.sampleRate;

    // Across both reopens the deliveries kept time: the last one is of a moment ago,
    // although each new monitor stream may take a while to deliver.
    EXPECT_TRUE(eventually([&] { return deliveries.secondsBehind() < 0.5; })) << deliveries.secondsBehind() << " s behind";
    EXPECT_EQ(tap->stopDevice(deviceID, handle), 0);
    EXPECT_EQ(tap->destroyIOProc(deviceID, handle), 0);
    EXPECT_TRUE(deliveries.staysQuiet());
    EXPECT_EQ(tap->destroyAggregateDevice(deviceID), 0);
    EXPECT_EQ(tap->destroyProcessTap(tapID), 0);
    fallbackTone.stop();
    server().setDefaultSink("speakers");
    EXPECT_EQ(misshapen, 0);
}

TEST(PulseBackendsOnBothServers, ScreenStreamDeliversTheDefaultSinkAsMonoFloatUntilStopped) {
    auto stream = makePulseScreenAudioStream();
    ShareableContent content = stream->shareableContent();
    ASSERT_EQ(content.displays.size(), 1u);

    StreamConfiguration configuration{true, true, 2, 2, 1.0, 48000, 1};
    stream->createStream(content.displays[0], configuration);
    Deliveries buffers;
    std::atomic<int> misshapen{0};
    stream->addStreamOutput(StreamOutputType::audio, [&](const SampleBuffer& buffer, StreamOutputType type) {
        if (type != StreamOutputType::audio || !buffer.hasDataBuffer || buffer.status != 0 ||
            buffer.contiguousLength != buffer.totalLength || buffer.totalLength % sizeof(float) != 0) {
            ++misshapen;
        }
        buffers.take(peakOfInterleaved(buffer.data, buffer.contiguousLength));
    });
    stream->startCapture();
    EXPECT_EQ(streamSpec("Quillo System Audio"), "float32le 1ch 48000Hz");
    auto tone = server().playTone("speakers", 440, kToneSeconds);
    EXPECT_TRUE(eventually([&] { return buffers.peak > kTonePresent; })) << "peak " << buffers.peak;

    stream->stopCapture();
    EXPECT_TRUE(buffers.staysQuiet());
    tone.stop();
    EXPECT_EQ(misshapen, 0);
}

TEST(PulseBackendsOnBothServers, UnreachableServerGivesErrorsNotHangs) {
    UnreachableServer nowhere;

    // No server, no microphone: the input offers no format, and starting it fails.
    auto input = makePulseAudioInput();
    EXPECT_NO_THROW(input->prepare());
    EXPECT_EQ(input->inputFormat().sampleRate, 0);
    EXPECT_EQ(input->inputCount(), 0u);
    EXPECT_THROW(input->start(), PlatformError);

    auto tap = makePulseSystemAudioTap();
    AudioObjectID tapID = 0, deviceID = 0;
    ASSERT_EQ(tap->createProcessTap(TapDescription{}, tapID), 0);
    EXPECT_LT(tap->createAggregateDevice(AggregateDeviceDescription{}, deviceID), 0);
    EXPECT_EQ(deviceID, 0u);

    auto stream = makePulseScreenAudioStream();
    try {
        stream->shareableContent();
        ADD_FAILURE() << "no error from an unreachable server";
    } catch (const PlatformError& error) {
        EXPECT_NE(std::string(error.what()).find("Connection refused"), std::string::npos) << error.what();
    }
}

// A server that stops answering holds no call for long, and tearing down while it is
// wedged returns without its help.
TEST(PulseBackendsOnBothServers, WedgedServerNeitherHoldsNorBlocksTeardown) {
    auto tap = makePulseSystemAudioTap();
    AudioObjectID tapID = 0, deviceID = 0;
    IOProcHandle handle = 0;
    ASSERT_EQ(tap->createProcessTap(TapDescription{}, tapID), 0);
    ASSERT_EQ(tap->createAggregateDevice(AggregateDeviceDescription{}, deviceID), 0);
    ASSERT_EQ(tap->createIOProc(deviceID, [](const std::vector<TapInputBuffer>&) {}, handle), 0);
    ASSERT_EQ(tap->startDevice(deviceID, handle), 0);

    server().freeze();
    auto stream = makePulseScreenAudioStream();
    auto answer = std::async(std::launch::async, [&] {
        try {
            stream->shareableContent();
            return std::string("answered");
        } catch (const PlatformError& error) {
            return std::string(error.what());
        }
    });
    auto teardown = std::async(std::launch::async, [&] {
        tap->stopDevice(deviceID, handle);
        tap->destroyIOProc(deviceID, handle);
        tap->destroyAggregateDevice(deviceID);
    });
    const bool answered = answer.wait_for(20s) == std::future_status::ready;
    const bool tornDown = teardown.wait_for(20s) == std::future_status::ready;
    server().thaw();
    ASSERT_TRUE(answered);
    ASSERT_TRUE(tornDown);
    EXPECT_NE(answer.get().find("Timeout"), std::string::npos);
}

// A server of its own, since this one dies.
TEST(PulseBackendsOnBothServers, ServerDeathEndsDeliveriesAndLeavesCallsFailing) {
    SoundServer dying;
    dying.start();

    auto input = makePulseAudioInput();
    Deliveries blocks;
    input->prepare();
    input->installTap(2048, [&](const PcmBuffer&, RecordingClock::time_point) { blocks.take(0); });
    input->start();

    auto tap = makePulseSystemAudioTap();
    Deliveries deliveries;
    AudioObjectID tapID = 0, deviceID = 0;
    IOProcHandle handle = 0;
    ASSERT_EQ(tap->createProcessTap(TapDescription{}, tapID), 0);
    ASSERT_EQ(tap->createAggregateDevice(AggregateDeviceDescription{}, deviceID), 0);
    ASSERT_EQ(tap->createIOProc(deviceID, [&](const std::vector<TapInputBuffer>&) { deliveries.take(0); }, handle), 0);
    ASSERT_EQ(tap->startDevice(deviceID, handle), 0);
    ASSERT_TRUE(eventually([&] { return blocks.count > 0 && deliveries.count > 0; }));

    dying.kill();
    EXPECT_TRUE(eventually([&] { return blocks.staysQuiet() && deliveries.staysQuiet(); }));
    input->pause();
    EXPECT_THROW(input->start(), PlatformError);
    input->removeTap();
    input->stop();
    EXPECT_EQ(tap->stopDevice(deviceID, handle), 0);
    EXPECT_EQ(tap->destroyIOProc(deviceID, handle), 0);
    EXPECT_EQ(tap->destroyAggregateDevice(deviceID), 0);
    EXPECT_THROW(makePulseScreenAudioStream()->shareableContent(), PlatformError);
    dying.stop();
}

TEST(LinuxRecordPermission, GrantsOnceAsynchronously) {
    std::promise<bool> granted;
    std::atomic<int> calls{0};
    makeLinuxRecordPermission()->request([&](bool answer) {
        if (++calls == 1) granted.set_value(answer);
    });
    auto answer = granted.get_future();
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(answer.get());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace quillo::test
