/*
 * Drives the system-audio tap capture against a scripted fake platform, checking the order of
 * platform calls, the frames that delivered buffers turn into, and the contents of system.caf.
 * Tests script the fake before start, push buffers through it as the device callback would, and
 * stop the capture before reading the track back. The fixture gives each test one fake and one
 * scratch directory; loops that need a fresh call log or track build their own. The fake's
 * identifiers are fixed (tap 100, device 200, IO handle 300), so calls can be compared as literal
 * strings.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <regex>
#include <unistd.h>
#include <vector>

#include "core/capture_error.h"
#include "core/process_tap_capture.h"
#include "core/screen_capture_fallback.h"
#include "fakes/fake_platform.h"
#include "support/audio_analysis.h"
#include "support/read_track.h"
#include "support/scratch_directory.h"

namespace quillo {
namespace {

using Calls = std::vector<std::string>;

// The minimum keeps the start iterator inside the list: asked for 5 calls when only 3 were made,
// it returns those 3, and the comparison fails with a readable difference.
Calls lastCalls(const Calls& calls, size_t count) {
    return Calls(calls.end() - std::min(count, calls.size()), calls.end());
}

// Interleaved sine tone at `rate`, the same on every channel, continuing at frame `start`.
std::vector<float> tone(double frequency, double rate, uint32_t channels, uint32_t frames, uint64_t start) {
    std::vector<float> samples;
    for (uint32_t i = 0; i < frames; ++i) {
        // The phase comes from the absolute frame number, so buffers made with consecutive `start`
        // values join without a click. At 16000 Hz a 1000 Hz tone has its first crest at frame 4,
        // where the sine is 1 and the sample 0.5.
        const float value = 0.5f * float(std::sin(2 * std::numbers::pi * frequency * double(start + i) / rate));
        samples.insert(samples.end(), channels, value);
    }
    return samples;
}

// Member order matters: `tap` and `capture` are initialised from `fakes` and `directory`, so those
// must be declared first. They are also destroyed after `capture` lets go of its reference.
class ProcessTapCaptureTest : public ::testing::Test {
protected:
    // Runs even when a failed ASSERT leaves the test body early, and after bodies that have
    // already stopped the capture, so it relies on stop being repeatable.
    void TearDown() override { capture->stop(); }

    test::ScratchDirectory directory;
    test::FakePlatform fakes;
    test::FakeSystemAudioTap& tap = fakes.systemTap();
    std::shared_ptr<ProcessTapCapture> capture = ProcessTapCapture::make(fakes.platform(), directory.path());
};

TEST_F(ProcessTapCaptureTest, StartExcludesOwnProcessesAndWrapsTheTapInAPrivateDevice) {
    tap.setProcessObject(getpid(), 11);
    tap.setProcessObject(getppid(), 12);
    capture->start();

    // The process lookups come first because their results go into the tap's description, and the
    // device comes after the tap because it names the tap by its uuid.
    EXPECT_EQ(tap.calls(), (Calls{"processObject(" + std::to_string(getpid()) + ")",
                                  "processObject(" + std::to_string(getppid()) + ")", "createProcessTap",
                                  "createAggregateDevice", "createIOProc(200)", "startDevice(200,300)"}));
    const auto taps = tap.tapDescriptions();
    ASSERT_EQ(taps.size(), 1u);
    EXPECT_EQ(taps[0].excludedProcesses, (std::vector<AudioObjectID>{11, 12}));
    EXPECT_EQ(taps[0].name, "Quillo");
    EXPECT_TRUE(taps[0].isPrivate);

    const auto devices = tap.deviceDescriptions();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, "Quillo System Audio");
    // The form of a random (version 4) UUID in upper case: the third group starts with 4, the
    // fourth with 8, 9, A or B.
    const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    EXPECT_TRUE(std::regex_match(devices[0].uid, uuid)) << devices[0].uid;
    EXPECT_TRUE(std::regex_match(taps[0].uuid, uuid)) << taps[0].uuid;
    EXPECT_NE(devices[0].uid, taps[0].uuid);
    EXPECT_TRUE(devices[0].isPrivate);
    EXPECT_TRUE(devices[0].tapAutoStart);
    EXPECT_EQ(devices[0].tapUid, taps[0].uuid);
    EXPECT_TRUE(devices[0].drift);

    // Started, but nothing has arrived yet: the watchdog judges the tap by these two.
    EXPECT_TRUE(capture->started());
    // The earliest time point stands for "no buffer yet".
    EXPECT_EQ(capture->lastBufferAt(), RecordingClock::time_point::min());
}

TEST_F(ProcessTapCaptureTest, RefusedExclusionsAreRetriedWithoutAny) {
    // Only the parent has an audio object here. The test's own process has none and is left out of
    // the list, which is why the first attempt excludes just 12.
    tap.setProcessObject(getppid(), 12);
    // One queued refusal affects only the first attempt; the second finds the queue empty and
    // succeeds.
    tap.queueCreateTapResult(-50);
    capture->start();

    const auto taps = tap.tapDescriptions();
    ASSERT_EQ(taps.size(), 2u);
    EXPECT_EQ(taps[0].excludedProcesses, (std::vector<AudioObjectID>{12}));
    EXPECT_TRUE(taps[1].excludedProcesses.empty());
    // Both attempts are recorded, and the device must point at the tap that was really created,
    // the second one.
    EXPECT_EQ(tap.deviceDescriptions().at(0).tapUid, taps[1].uuid);
    EXPECT_TRUE(capture->started());
}

TEST_F(ProcessTapCaptureTest, StartFailuresCarryTheStatusAndUndoWhatWasMade) {
    struct Case {
        const char* name;
        std::function<void(test::FakeSystemAudioTap&)> script;
        const char* message;
        Calls tail;  // the failing call and what was undone after it
    };
    // Success needs both a zero status and a non-zero identifier, so a status of 0 with identifier
    // 0 fails too and is reported as (0). With two refused taps the message carries the second
    // status, -66 rather than -50. Each later step undoes more, newest first; a refused device
    // start still gets a stopDevice before the rest is destroyed.
    const std::vector<Case> cases = {
        {"both tap attempts refused",
         [](auto& fake) { fake.queueCreateTapResult(-50), fake.queueCreateTapResult(-66); },
         "System audio capture failed. Could not create the system-audio tap (-66).",
         {"createProcessTap", "createProcessTap"}},
        {"tap created without an identifier",
         [](auto& fake) { fake.queueCreateTapResult(0, 0), fake.queueCreateTapResult(0, 0); },
         "System audio capture failed. Could not create the system-audio tap (0).",
         {"createProcessTap", "createProcessTap"}},
        {"device refused", [](auto& fake) { fake.failCreateAggregateDevice(1852797029); },
         "System audio capture failed. Could not create the tap device (1852797029).",
         {"createAggregateDevice", "destroyProcessTap(100)"}},
        {"device without identifier", [](auto& fake) { fake.failCreateAggregateDevice(0, 0); },
         "System audio capture failed. Could not create the tap device (0).",
         {"createAggregateDevice", "destroyProcessTap(100)"}},
        {"callback refused", [](auto& fake) { fake.failCreateIOProc(-10); },
         "System audio capture failed. Could not start tap IO (-10).",
         {"createIOProc(200)", "destroyAggregateDevice(200)", "destroyProcessTap(100)"}},
        {"callback without handle", [](auto& fake) { fake.failCreateIOProc(0, 0); },
         "System audio capture failed. Could not start tap IO (0).",
         {"createIOProc(200)", "destroyAggregateDevice(200)", "destroyProcessTap(100)"}},
        {"device start refused", [](auto& fake) { fake.failStartDevice(560947818); },
         "System audio capture failed. AudioDeviceStart failed (560947818).",
         {"startDevice(200,300)", "stopDevice(200,300)", "destroyIOProc(200,300)", "destroyAggregateDevice(200)",
          "destroyProcessTap(100)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A directory and platform per case keep queued results and recorded calls from reaching
        // the next case.
        test::ScratchDirectory here;
        test::FakePlatform platform;
        c.script(platform.systemTap());
        auto failing = ProcessTapCapture::make(platform.platform(), here.path());
        try {
            failing->start();
            ADD_FAILURE() << "start succeeded";
        } catch (const CaptureError& error) {
            EXPECT_EQ(error.kind(), CaptureError::Kind::tapFailed);
            EXPECT_EQ(std::string(error.what()), c.message);
        }
        EXPECT_FALSE(failing->started());
        EXPECT_EQ(lastCalls(platform.systemTap().calls(), c.tail.size()), c.tail);

        // Nothing is left to undo: a stop after the failure repeats no platform call.
        const size_t callsAfterFailure = platform.systemTap().calls().size();
        failing->stop();
        EXPECT_EQ(platform.systemTap().calls().size(), callsAfterFailure);
    }
}

TEST_F(ProcessTapCaptureTest, StopTearsDownInOrderAndOnlyOnce) {
    capture->start();
    capture->stop();
    // The reverse of the order in which start made them: the tap goes last because the device is
    // built on it.
    const Calls teardown = {"stopDevice(200,300)", "destroyIOProc(200,300)", "destroyAggregateDevice(200)",
                            "destroyProcessTap(100)"};
    EXPECT_EQ(lastCalls(tap.calls(), 4), teardown);
    EXPECT_FALSE(capture->started());
    // False means that no callback was there to take the buffer.
    EXPECT_FALSE(tap.deliverInterleaved({0.5f}, 1));

    const size_t calls = tap.calls().size();
    capture->stop();
    EXPECT_EQ(tap.calls().size(), calls);
}

TEST_F(ProcessTapCaptureTest, StereoBufferIsMixedDownToItsMean) {
    capture->start();
    std::vector<float> samples;  // 512 frames of two channels: 4 096 bytes
    std::vector<float> expected;
    for (int frame = 0; frame < 512; ++frame) {
        // Left rises from -0.5 to just under 0.5 while right alternates between -0.75 and 0.25, so
        // swapped, dropped or shifted samples would show. Frame 0 mixes to (-0.5 - 0.75) / 2 =
        // -0.625.
        const float left = float(frame) / 512.0f - 0.5f;
        const float right = frame % 2 ? 0.25f : -0.75f;
        samples.insert(samples.end(), {left, right});
        expected.push_back((left + right) / 2.0f);
    }
    ASSERT_TRUE(tap.deliverInterleaved(samples, 2));

    float level = 0;
    // The loudest mixed value is the negative one at frame 0, so the peak must be 0.625: taken
    // from absolute values, and after mixing, since the right channel alone reaches 0.75.
    for (float value : expected) level = std::max(level, std::fabs(value));
    EXPECT_FLOAT_EQ(capture->lastPeak(), level);
    EXPECT_GT(capture->lastBufferAt(), RecordingClock::time_point::min());
    capture->stop();

    const test::DecodedAudio track = test::readTrack(directory.path() / "system.caf");
    EXPECT_EQ(track.sampleRate, 48000);
    ASSERT_EQ(track.frames(), 512u);
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_FLOAT_EQ(track.channels[0][i], expected[i]) << "frame " << i;
}

TEST_F(ProcessTapCaptureTest, BufferLayoutDecidesTheFrames) {
    capture->start();
    const float samples[5] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
    struct Case {
        const char* name;
        std::vector<TapInputBuffer> buffers;
        int64_t frames;  // 0: ignored, the time of the last buffer stays
    };
    // The second field is a length in bytes, the third the channel count. 20 bytes are 5 floats,
    // which make 2 whole stereo frames with one sample left over; 4 bytes are a single float, too
    // little for one stereo frame. In the last case the 8 bytes of the first buffer give 2 mono
    // frames, and the 5 samples of the second add nothing.
    const std::vector<Case> cases = {
        {"no buffer", {}, 0},
        {"no data", {TapInputBuffer{nullptr, 20, 2, 48000, {}}}, 0},
        {"fewer samples than channels", {TapInputBuffer{samples, 4, 2, 48000, {}}}, 0},
        {"no channel count counts as one", {TapInputBuffer{samples, 12, 0, 48000, {}}}, 3},
        {"a partial frame is left out", {TapInputBuffer{samples, 20, 2, 48000, {}}}, 2},
        {"only the first buffer is read", {TapInputBuffer{samples, 8, 1, 48000, {}}, TapInputBuffer{samples, 20, 1, 48000, {}}}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases feed the same running capture, so each is judged by how much the count grows.
        const int64_t before = capture->writer()->framesWritten();
        const auto lastBufferAt = capture->lastBufferAt();
        // An ignored buffer still counts as delivered: the callback ran and chose to write
        // nothing.
        ASSERT_TRUE(tap.deliver(c.buffers));
        EXPECT_EQ(capture->writer()->framesWritten() - before, c.frames);
        if (c.frames == 0) EXPECT_EQ(capture->lastBufferAt(), lastBufferAt);
        else EXPECT_GT(capture->lastBufferAt(), lastBufferAt);
    }
}

TEST_F(ProcessTapCaptureTest, DeviceAtAnotherRateIsConvertedTo48000Hz) {
    for (const double rate : {16000.0, 24000.0}) {
        SCOPED_TRACE(testing::Message() << rate << " Hz");
        test::ScratchDirectory here;
        test::FakePlatform platform;
        auto converting = ProcessTapCapture::make(platform.platform(), here.path());
        converting->start();
        const uint32_t framesPer10ms = uint32_t(rate / 100);
        for (uint64_t buffer = 0; buffer < 100; ++buffer)  // one second
            ASSERT_TRUE(platform.systemTap().deliverInterleaved(tone(1000, rate, 2, framesPer10ms, buffer * framesPer10ms), 2, rate));
        // One second of input must give about 48000 frames whatever its rate; the tolerance of 200
        // frames is roughly 4 ms. Samples written without conversion would give only 16000 or
        // 24000.
        EXPECT_NEAR(double(converting->writer()->framesWritten()), 48000, 200);
        EXPECT_NEAR(converting->lastPeak(), 0.5f, 0.01f);
        converting->stop();

        const test::DecodedAudio track = test::readTrack(here.path() / "system.caf");
        EXPECT_EQ(track.sampleRate, 48000);
        // Measured away from both ends of the track. Unconverted 16000 Hz samples in a 48000 Hz
        // file would play three times too fast and read as 3000 Hz.
        EXPECT_NEAR(test::toneFrequency(track, 0, 0.1, 0.9), 1000, 15);
    }
}

TEST_F(ProcessTapCaptureTest, HandedOverTrackIsContinuedByTheFallback) {
    capture->start();
    ASSERT_TRUE(tap.deliverInterleaved(std::vector<float>(480, 0.25f), 1));
    // Tears down the platform side as stop does, but returns the writer still open, so that
    // another capture can append to it.
    const std::shared_ptr<CAFWriter> track = capture->stopKeepingTrack();
    EXPECT_FALSE(capture->started());
    EXPECT_EQ(lastCalls(tap.calls(), 1), Calls{"destroyProcessTap(100)"});
    capture->stop();  // the owner's usual stop must not close a track it gave away

    auto fallback = ScreenCaptureFallback::make(fakes.platform(), directory.path(), track);
    fallback->start();
    ASSERT_TRUE(fakes.screenStream().deliverSamples(std::vector<float>(4800, -0.5f)));
    fallback->stop();

    const test::DecodedAudio file = test::readTrack(directory.path() / "system.caf");
    ASSERT_EQ(file.frames(), 480u + 4800u);
    // Frames 0 to 479 come from the tap and frame 480 is the fallback's first. The opposite signs
    // show that the seam has no gap and nothing was overwritten.
    EXPECT_EQ(file.channels[0].front(), 0.25f);
    EXPECT_EQ(file.channels[0][479], 0.25f);
    EXPECT_EQ(file.channels[0][480], -0.5f);
    EXPECT_EQ(file.channels[0].back(), -0.5f);
}

}  // namespace
}  // namespace quillo
