// The capture threads hand their blocks to the track writer without allocating, the system
// audio's capture mixes a delivery down without allocating either, and the microphone's
// capture takes an input that changes its format without making its new converter there: a
// replacement of the global operator new counts the allocations of each thread, and the
// other threads (the writer's, writing the file) may allocate as they like.
#include <cstdlib>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "core/caf_writer.h"
#include "core/mic_capture.h"
#include "core/process_tap_capture.h"
#include "base/recording_clock.h"
#include "core/recording_timeline.h"
#include "media/caf_file.h"
#include "fakes/fake_platform.h"
#include "fakes/fake_system_audio_tap.h"
#include "support/read_track.h"
#include "support/scratch_directory.h"

namespace {
thread_local size_t allocations = 0;

void* allocate(size_t size) {
    ++allocations;
    if (void* memory = std::malloc(size ? size : 1)) return memory;
    throw std::bad_alloc();
}
void* allocateAligned(size_t size, std::align_val_t alignment) {
    ++allocations;
    const size_t align = static_cast<size_t>(alignment);
    if (void* memory = std::aligned_alloc(align, (size + align - 1) / align * align)) return memory;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    ++allocations;
    return std::malloc(size ? size : 1);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    ++allocations;
    return std::malloc(size ? size : 1);
}
void* operator new(size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void* operator new[](size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, size_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, size_t, std::align_val_t) noexcept { std::free(memory); }

namespace quillo {
namespace {

// Blocks as the capture threads hand them over, on a timeline and off one, in float and in
// 16-bit: none costs the caller an allocation, and every one is in the track, in order.
TEST(CAFWriterAllocations, WriteAllocatesNothingOnTheCallersThread) {
    const struct {
        const char* name;
        AudioFormat format;
        bool placed;
    } cases[] = {
        {"float, off a timeline", AudioFormat::standard(48000, 1), false},
        {"float, placed on a timeline", AudioFormat::standard(48000, 1), true},
        {"16-bit stereo", {48000, 2, SampleType::int16}, false},
    };
    constexpr uint32_t kFrames = 1920;
    constexpr int kBlocks = 500;  // 20 s: more than the writer's queue holds back at once
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::ScratchDirectory scratch;
        const auto track = scratch.path() / "track.caf";
        const auto origin = RecordingClock::now();
        auto writer = CAFWriter::make(track);
        if (c.placed) writer->placeOn(std::make_shared<RecordingTimeline>(origin), CAFWriter::Role::reference);
        writer->open(c.format);
        std::vector<std::unique_ptr<PcmBuffer>> blocks;
        for (int i = 0; i < kBlocks; ++i) {
            blocks.push_back(PcmBuffer::make(c.format, kFrames));
            blocks.back()->setFrameLength(kFrames);
            for (uint32_t channel = 0; channel < c.format.channelCount; ++channel) {
                for (uint32_t f = 0; f < kFrames; ++f) {
                    const float value = float((i * kFrames + f) % 1000) / 2000.0f;
                    if (float* plane = blocks.back()->floatChannel(channel)) plane[f] = value;
                    if (int16_t* plane = blocks.back()->int16Channel(channel)) plane[f] = int16_t(value * 16384);
                }
            }
        }

        const size_t before = allocations;
        for (int i = 0; i < kBlocks; ++i) {
            writer->write(*blocks[i], origin + durationOfFrames(double(i) * kFrames, c.format.sampleRate));
        }
        const size_t during = allocations - before;
        EXPECT_EQ(during, 0u);
        EXPECT_EQ(writer->framesWritten(), int64_t(kBlocks) * kFrames);
        EXPECT_EQ(writer->blocksDropped(), 0u);
        writer->close();

        auto reader = TrackReader::open(track);
        ASSERT_NE(reader, nullptr);
        auto buffer = PcmBuffer::make(c.format, kFrames);
        size_t frame = 0, wrong = 0;
        while (const uint32_t frames = reader->read(*buffer)) {
            for (uint32_t f = 0; f < frames; ++f, ++frame) {
                const float expected = float(frame % 1000) / 2000.0f;
                const float got = buffer->floatChannel(0) ? buffer->floatChannel(0)[f] : float(buffer->int16Channel(0)[f]) / 16384;
                if (std::abs(got - expected) > 1e-3f) ++wrong;
            }
        }
        EXPECT_EQ(frame, size_t(kBlocks) * kFrames);
        EXPECT_EQ(wrong, 0u);
    }
}

// The tap's deliveries (stereo, 40 ms, and one larger than any device gives at once) are
// mixed down and handed over on the device's thread without an allocation.
TEST(CAFWriterAllocations, TheSystemAudioCaptureAllocatesNothingPerDelivery) {
    const test::ScratchDirectory directory;
    test::FakePlatform fakes;
    test::FakeSystemAudioTap& tap = fakes.systemTap();
    auto capture = ProcessTapCapture::make(fakes.platform(), directory.path());
    capture->start();
    std::vector<std::vector<float>> samples;
    for (const uint32_t frames : {1920u, 1920u, 40000u, 1920u}) samples.emplace_back(size_t(frames) * 2, 0.25f);
    std::vector<std::vector<TapInputBuffer>> deliveries;
    auto at = RecordingClock::now();
    for (const auto& block : samples) {
        deliveries.push_back({TapInputBuffer{block.data(), uint32_t(block.size() * sizeof(float)), 2, 48000, at}});
        at += durationOfFrames(double(block.size() / 2), 48000);
    }
    const size_t before = allocations;
    for (auto& delivery : deliveries) EXPECT_TRUE(tap.deliver(std::move(delivery)));
    EXPECT_EQ(allocations - before, 0u);
    capture->stop();
}

// An input that comes back in other formats (the default input became another device) gets
// a converter for each without an allocation on its capture thread, and every block, also
// those that come while the converter is being made, lands in the track where it was spoken:
// the track is as long as the time the blocks span.
TEST(CAFWriterAllocations, TheMicrophoneCaptureMakesNoConverterOnItsThread) {
    const test::ScratchDirectory directory;
    test::FakePlatform fakes;
    const auto origin = RecordingClock::now();
    auto capture = MicCapture::make(fakes.platform(), directory.path());
    capture->writer()->placeOn(std::make_shared<RecordingTimeline>(origin), CAFWriter::Role::follower);
    capture->start();
    const AudioFormat formats[] = {AudioFormat::standard(48000, 1), AudioFormat::standard(44100, 2),
                                   AudioFormat::standard(16000, 1), AudioFormat::standard(48000, 2)};
    constexpr int kBlocksEach = 30;
    std::vector<std::unique_ptr<PcmBuffer>> blocks;
    std::vector<RecordingClock::time_point> moments;
    auto at = origin;
    for (const AudioFormat& format : formats) {
        for (int i = 0; i < kBlocksEach; ++i) {
            blocks.push_back(PcmBuffer::make(format, MicCapture::kTapFrames));
            blocks.back()->setFrameLength(MicCapture::kTapFrames);
            for (uint32_t c = 0; c < format.channelCount; ++c) {
                std::fill_n(blocks.back()->floatChannel(c), MicCapture::kTapFrames, 0.1f);
            }
            moments.push_back(at);
            at += durationOfFrames(MicCapture::kTapFrames, format.sampleRate);
        }
    }
    const size_t before = allocations;
    for (size_t i = 0; i < blocks.size(); ++i) EXPECT_TRUE(fakes.microphone().deliver(*blocks[i], moments[i]));
    EXPECT_EQ(allocations - before, 0u);
    capture->stop();
    const auto track = test::readTrack(directory.path() / "mic.caf");
    EXPECT_NEAR(track.seconds(), std::chrono::duration<double>(at - origin).count(), 0.01);
    // Nothing lost between the formats: no stretch of silence.
    size_t quiet = 0, longestQuiet = 0;
    for (const float sample : track.channels[0]) {
        quiet = sample == 0.0f ? quiet + 1 : 0;
        longestQuiet = std::max(longestQuiet, quiet);
    }
    EXPECT_LT(longestQuiet, 480u);
}

}  // namespace
}  // namespace quillo
