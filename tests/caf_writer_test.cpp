#include "core/caf_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/capture_error.h"
#include "core/stereo_encoder.h"
#include "media/caf_file.h"
#include "fakes/hold_gate.h"
#include "support/scratch_directory.h"

namespace quillo {
namespace {

const AudioFormat trackFormat = AudioFormat::standard(48000, 1);

// Sample `index` of the test signal on `channel`: distinct everywhere, exact in float and int16.
float signalAt(uint64_t index, uint32_t channel) { return float(int((index * 7 + channel * 1000) % 20000) - 10000) / 16384.0f; }

// A block of the test signal starting at `first`.
std::unique_ptr<PcmBuffer> block(uint64_t first, uint32_t frames, const AudioFormat& format = trackFormat) {
    auto buffer = PcmBuffer::make(format, frames + 16);  // capacity beyond the length on purpose
    buffer->setFrameLength(frames);
    for (uint32_t c = 0; c < format.channelCount; ++c) {
        for (uint32_t i = 0; i < frames; ++i) {
            const float value = signalAt(first + i, c);
            if (float* plane = buffer->floatChannel(c)) plane[i] = value;
            if (int16_t* plane = buffer->int16Channel(c)) plane[i] = int16_t(value * 16384.0f);
        }
    }
    return buffer;
}

// Every channel of a track as float (16-bit samples as their integer values / 16384).
std::vector<std::vector<float>> readTrack(const std::filesystem::path& file) {
    auto reader = TrackReader::open(file);
    if (!reader) return {};
    std::vector<std::vector<float>> channels(reader->format().channelCount);
    auto buffer = PcmBuffer::make(reader->format(), 4096);
    while (uint32_t frames = reader->read(*buffer)) {
        for (uint32_t c = 0; c < channels.size(); ++c) {
            for (uint32_t i = 0; i < frames; ++i) {
                channels[c].push_back(buffer->floatChannel(c) ? buffer->floatChannel(c)[i]
                                                              : float(buffer->int16Channel(c)[i]) / 16384.0f);
            }
        }
    }
    return channels;
}

std::vector<float> signal(uint64_t first, size_t frames, uint32_t channel = 0) {
    std::vector<float> samples(frames);
    for (size_t i = 0; i < frames; ++i) samples[i] = signalAt(first + i, channel);
    return samples;
}

std::string bytesOf(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class CAFWriterTest : public ::testing::Test {
protected:
    test::ScratchDirectory scratch;
    std::filesystem::path track = scratch.path() / "mic.caf";
};

TEST_F(CAFWriterTest, EveryBlockWrittenBeforeCloseIsInTheFileInOrder) {
    auto writer = CAFWriter::make(track);
    writer->open(trackFormat);
    for (uint32_t i = 0; i < 20; ++i) writer->write(*block(i * 2048, 2048));
    EXPECT_EQ(writer->framesWritten(), 20 * 2048);
    writer->close();
    writer->close();  // a second close does nothing

    const auto channels = readTrack(track);
    ASSERT_EQ(channels.size(), 1u);
    EXPECT_EQ(channels[0], signal(0, 20 * 2048));
    EXPECT_EQ(writer->path(), track.string());
}

TEST_F(CAFWriterTest, HeaderIsOnDiskWithUnknownDataSizeUntilClose) {
    auto writer = CAFWriter::make(track);
    writer->open(trackFormat);
    const std::string open = bytesOf(track);
    ASSERT_EQ(open.substr(0, 4), "caff");
    const size_t data = open.find("data");
    ASSERT_NE(data, std::string::npos);
    EXPECT_EQ(open.substr(data + 4, 8), std::string(8, '\xff'));
    // The samples (after the chunk header and its 4-byte edit count) start on the 4-byte
    // grid, so a write cut short at a page boundary ends on a whole sample.
    EXPECT_EQ((data + 12 + 4) % 4, 0u) << "samples start at byte " << data + 12 + 4;
    ASSERT_NE(TrackReader::open(track), nullptr);
    EXPECT_TRUE(readTrack(track)[0].empty());

    writer->write(*block(0, 1000));
    writer->close();
    const std::string closed = bytesOf(track);
    const std::string size = closed.substr(data + 4, 8);
    EXPECT_EQ(uint8_t(size[6]) << 8 | uint8_t(size[7]), 4 + 1000 * 4);
}

TEST_F(CAFWriterTest, OpenStartsANewFileOverAStaleOne) {
    auto first = CAFWriter::make(track);
    first->open(trackFormat);
    first->write(*block(0, 5000));
    first->close();

    // The track's second writer (a fallback taking over) starts afresh at the same path.
    auto second = CAFWriter::make(track);
    second->open(trackFormat);
    second->write(*block(100, 2048));
    second->close();
    EXPECT_EQ(readTrack(track)[0], signal(100, 2048));

    // And so does the same writer opened again.
    second->open(trackFormat);
    second->write(*block(7, 300));
    second->close();
    EXPECT_EQ(readTrack(track)[0], signal(7, 300));
}

TEST_F(CAFWriterTest, OpenFailsWithTheFileSystemsText) {
    struct Case {
        const char* name;
        std::filesystem::path file;
        const char* text;
    };
    std::filesystem::create_directories(scratch.path() / "busy" / "inside");
    const Case cases[] = {
        {"stale entry cannot be removed", scratch.path() / "busy", "Directory not empty"},
        {"directory does not exist", scratch.path() / "missing" / "mic.caf", "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto writer = CAFWriter::make(c.file);
        try {
            writer->open(trackFormat);
            ADD_FAILURE() << "open succeeded";
        } catch (const PlatformError& error) {
            EXPECT_STREQ(error.what(), c.text);
        }
        writer->write(*block(0, 10));  // nothing is open: discarded
        writer->close();
    }
}

TEST_F(CAFWriterTest, BlocksOutsideOpenAndCloseAreDiscarded) {
    auto writer = CAFWriter::make(track);
    writer->write(*block(0, 2048));
    writer->close();  // waits for the queue; nothing was open
    EXPECT_FALSE(std::filesystem::exists(track));

    writer->open(trackFormat);
    writer->write(*block(0, 2048));
    writer->close();
    const std::string closed = bytesOf(track);
    writer->write(*block(2048, 2048));
    writer->close();
    EXPECT_EQ(bytesOf(track), closed);
}

TEST_F(CAFWriterTest, EmptyBlockAppendsNothing) {
    auto writer = CAFWriter::make(track);
    writer->open(trackFormat);
    writer->write(*block(0, 100));
    writer->write(*block(100, 0));
    writer->write(*block(100, 100));
    writer->close();
    EXPECT_EQ(readTrack(track)[0], signal(0, 200));
}

TEST_F(CAFWriterTest, FloatAndInt16BlocksOfAnyChannelCount) {
    const AudioFormat formats[] = {
        {48000, 2, SampleType::float32},
        {48000, 1, SampleType::int16},
        {44100, 3, SampleType::int16},
    };
    for (const AudioFormat& format : formats) {
        SCOPED_TRACE(testing::Message() << format.channelCount << " channels, int16 " << (format.sampleType == SampleType::int16));
        auto writer = CAFWriter::make(track);
        writer->open(format);
        writer->write(*block(0, 1500, format));
        writer->write(*block(1500, 500, format));
        writer->close();

        auto reader = TrackReader::open(track);
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(reader->format(), format);
        const auto channels = readTrack(track);
        ASSERT_EQ(channels.size(), format.channelCount);
        for (uint32_t c = 0; c < format.channelCount; ++c) EXPECT_EQ(channels[c], signal(0, 2000, c)) << "channel " << c;
    }
}

// A block placed on the recording's timeline lands where its first frame was captured:
// after silence when the track is behind, without the frames the track already holds when
// it is ahead; only the one block is placed.
TEST_F(CAFWriterTest, PlacedBlockLandsWhereItWasCapturedOnTheTimeline) {
    struct Case {
        const char* name;
        uint32_t ownFramesBefore;
        int64_t capturedAtFrame;  // on the timeline
        uint32_t expectedSilence;
        uint32_t expectedSkipped;
    };
    const Case cases[] = {
        {"starts late", 0, 5000, 5000, 0},
        {"takes over part way", 2048, 6000, 6000 - 2048, 0},
        {"already holds that time", 2048, 1000, 0, 1048},
        {"captured before the recording began", 0, -300, 0, 300},
    };
    const auto origin = ContinuousClock::now();
    const auto timeline = std::make_shared<RecordingTimeline>(origin);
    const auto at = [&](int64_t frame) { return origin + std::chrono::nanoseconds(frame * 1'000'000'000 / 48000); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto writer = CAFWriter::make(track);
        writer->open(trackFormat);
        if (c.ownFramesBefore) writer->write(*block(0, c.ownFramesBefore));
        writer->placeNextWriteOn(timeline);
        writer->write(*block(c.ownFramesBefore, 2048), at(c.capturedAtFrame));
        writer->write(*block(c.ownFramesBefore + 2048, 100), at(0));  // placed once only
        EXPECT_EQ(writer->framesWritten(), c.ownFramesBefore + c.expectedSilence + 2148 - c.expectedSkipped);
        writer->close();

        std::vector<float> expected = signal(0, c.ownFramesBefore);
        expected.resize(expected.size() + c.expectedSilence, 0.0f);
        const auto after = signal(c.ownFramesBefore + c.expectedSkipped, 2148 - c.expectedSkipped);
        expected.insert(expected.end(), after.begin(), after.end());
        EXPECT_EQ(readTrack(track)[0], expected);
    }
}

// Paused time is not on the timeline: a source that first delivers after a pause starts
// where the recording's active time was when it captured.
TEST(RecordingTimelineTest, CountsOnlyTheTimeNotPaused) {
    using namespace std::chrono_literals;
    const auto origin = ContinuousClock::now();
    RecordingTimeline timeline(origin);
    EXPECT_EQ(timeline.place(origin + 1s, 48000), 48000);
    EXPECT_EQ(timeline.place(origin - 1s, 48000), -48000);
    timeline.pause(origin + 2s);
    EXPECT_EQ(timeline.place(origin + 1s, 48000), 48000) << "before the pause";
    EXPECT_EQ(timeline.place(origin + 5s, 48000), 2 * 48000) << "during it";
    timeline.resume(origin + 7s);
    EXPECT_EQ(timeline.place(origin + 8s, 48000), 3 * 48000);
    timeline.pause(origin + 9s);
    timeline.resume(origin + 10s);
    EXPECT_EQ(timeline.place(origin + 11s, 16000), 5 * 16000);
}

// Without an origin of its own, the line starts at the first frame placed: two sources that
// both wake late start together, and a pause before either woke is not on the line.
TEST(RecordingTimelineTest, StartsAtTheFirstFramePlaced) {
    using namespace std::chrono_literals;
    const auto start = ContinuousClock::now();
    RecordingTimeline timeline;
    timeline.pause(start);
    timeline.resume(start + 1s);
    EXPECT_EQ(timeline.place(start + 2s, 48000), 0);
    EXPECT_EQ(timeline.place(start + 2500ms, 48000), 24000);
}

// A small file system of its own (tmpfs), so that a test can fill it; unmounted at the end.
class SmallDisk {
public:
    explicit SmallDisk(const std::filesystem::path& at) : path_(at) {
        std::filesystem::create_directories(path_);
        mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=1m,mode=0700") == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::filesystem::path& path() const { return path_; }

    // Fills the disk but `spare` bytes; the filling goes when free() is called.
    void fillLeaving(size_t spare) {
        { std::ofstream(path_ / "spare", std::ios::binary) << std::string(spare, 's'); }
        const int fd = ::open((path_ / "ballast").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string page(4096, 'b');
        while (::write(fd, page.data(), page.size()) > 0) {
        }
        ::close(fd);
        std::filesystem::remove(path_ / "spare");
    }
    void free() { std::filesystem::remove(path_ / "ballast"); }

private:
    std::filesystem::path path_;
    bool mounted_ = false;
};

// A disk that fills up mid-track and frees up again: every frame read back is the one
// written at its place, the frames that could not be written are silence, and the track is
// as long as everything handed to it. Frames of 4 bytes (the tracks) and of 6 bytes, which
// a page boundary splits.
TEST_F(CAFWriterTest, TrackOnADiskThatFillsUpHasSilenceWhereFramesWereLostAndNothingElse) {
    const AudioFormat formats[] = {trackFormat, {48000, 3, SampleType::int16}};
    for (const AudioFormat& format : formats) {
        SCOPED_TRACE(testing::Message() << format.channelCount << " channels");
        SmallDisk disk(scratch.path() / "disk");
        if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs privileges this run does not have";
        disk.fillLeaving(48 * 1024);
        const auto file = disk.path() / "mic.caf";
        auto writer = CafFileWriter::create(file, format);

        constexpr uint32_t frames = 1000;
        std::vector<bool> blockWritten;
        int failures = 0;
        while (failures < 3) {
            const bool written = writer->write(*block(blockWritten.size() * frames, frames, format));
            blockWritten.push_back(written);
            if (!written) ++failures;
            ASSERT_LT(blockWritten.size(), 1000u) << "the disk never filled";
        }
        disk.free();
        for (int i = 0; i < 10; ++i) {
            blockWritten.push_back(writer->write(*block(blockWritten.size() * frames, frames, format)));
            EXPECT_TRUE(blockWritten.back());
        }
        writer->finish();

        const auto channels = readTrack(file);
        ASSERT_EQ(channels.size(), format.channelCount);
        for (uint32_t c = 0; c < format.channelCount; ++c) {
            const std::vector<float>& read = channels[c];
            ASSERT_EQ(read.size(), blockWritten.size() * frames) << "channel " << c;
            size_t silent = 0;
            for (size_t i = 0; i < read.size(); ++i) {
                const float expected = signalAt(i, c);
                if (blockWritten[i / frames]) {
                    ASSERT_EQ(read[i], expected) << "frame " << i << " of a block that was written, channel " << c;
                } else if (read[i] != expected) {
                    ASSERT_EQ(read[i], 0.0f) << "frame " << i << " of a lost block, channel " << c;
                    ++silent;
                }
            }
            EXPECT_GT(silent, 2u * frames) << "the lost blocks are silence";
        }
    }
}

// A track file on a disk that stalls on cue: while held, every write waits; what reaches
// it is kept in memory, mono.
class StallingFile final : public TrackFile {
public:
    struct Disk {
        test::HoldGate stall;
        std::mutex mutex;
        std::vector<float> samples;
    };
    explicit StallingFile(std::shared_ptr<Disk> disk) : disk_(std::move(disk)) {}

    bool write(const AudioFormat& format, const void* const* planes, uint32_t frames) noexcept override {
        disk_->stall.pass();
        std::lock_guard lock(disk_->mutex);
        const float* samples = static_cast<const float*>(planes[0]);
        disk_->samples.insert(disk_->samples.end(), samples, samples + frames);
        return true;
    }
    bool writeSilence(int64_t frames) noexcept override {
        disk_->stall.pass();
        std::lock_guard lock(disk_->mutex);
        disk_->samples.resize(disk_->samples.size() + size_t(frames), 0.0f);
        return true;
    }
    bool flush() noexcept override { return true; }
    void finish() override {}

private:
    std::shared_ptr<Disk> disk_;
};

// A disk that stalls holds at most a minute of a track in memory: the blocks beyond are
// dropped whole, counted, and become silence of their length once the disk goes on, so
// the track keeps its time.
TEST_F(CAFWriterTest, StalledDiskHoldsAMinuteOfBlocksAndTheRestBecomesSilence) {
    auto disk = std::make_shared<StallingFile::Disk>();
    auto writer = CAFWriter::make(track, [disk](const std::filesystem::path&, const AudioFormat&) {
        return std::make_unique<StallingFile>(disk);
    });
    writer->open(trackFormat);
    disk->stall.hold();

    constexpr uint32_t frames = 2048;
    constexpr uint64_t kept = 60 * 48000 / frames;  // whole blocks in a minute
    constexpr uint64_t stalled = kept + 300;
    for (uint64_t i = 0; i < stalled; ++i) writer->write(*block(i * frames, frames));
    EXPECT_EQ(writer->blocksDropped(), stalled - kept);

    // The disk goes on and works off the minute it was given before more comes.
    disk->stall.release();
    for (size_t taken = 0; taken < kept * frames;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard lock(disk->mutex);
        taken = disk->samples.size();
    }
    for (uint64_t i = stalled; i < stalled + 10; ++i) writer->write(*block(i * frames, frames));
    writer->close();

    std::vector<float> expected = signal(0, kept * frames);
    expected.resize(stalled * frames, 0.0f);
    const std::vector<float> after = signal(stalled * frames, 10 * frames);
    expected.insert(expected.end(), after.begin(), after.end());
    std::lock_guard lock(disk->mutex);
    EXPECT_EQ(disk->samples.size(), expected.size());
    EXPECT_TRUE(disk->samples == expected) << "the kept blocks, silence where blocks were dropped, then the rest";
    EXPECT_EQ(writer->framesWritten(), int64_t(expected.size()));
}

// A recording whose process is killed leaves a track that reads to within a quarter of a
// second of the kill.
TEST_F(CAFWriterTest, TrackOfAKilledProcessStaysReadable) {
    using Clock = std::chrono::steady_clock;
    int reports[2];
    ASSERT_EQ(pipe2(reports, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(reports[0]);
        auto writer = CAFWriter::make(track);
        writer->open(trackFormat);
        // Small blocks, slowly: far less than an I/O buffer's worth arrives before the kill,
        // so only flushing puts them on disk.
        for (uint64_t first = 0;; first += 128) {
            writer->write(*block(first, 128));
            const int64_t handed = writer->framesWritten();
            if (::write(reports[1], &handed, sizeof handed) != sizeof handed) _exit(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ::close(reports[1]);

    std::vector<std::pair<Clock::time_point, int64_t>> handed;
    const auto killAt = Clock::now() + std::chrono::milliseconds(700);
    while (Clock::now() < killAt) {
        pollfd ready{reports[0], POLLIN, 0};
        if (poll(&ready, 1, 5) <= 0) continue;
        int64_t frames = 0;
        if (::read(reports[0], &frames, sizeof frames) != sizeof frames) break;
        handed.emplace_back(Clock::now(), frames);
    }
    ::kill(child, SIGKILL);
    const auto killedAt = Clock::now();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ::close(reports[0]);
    ASSERT_TRUE(WIFSIGNALED(status));

    int64_t handedBeforeMargin = 0;
    for (const auto& [when, frames] : handed) {
        if (when <= killedAt - std::chrono::milliseconds(250)) handedBeforeMargin = frames;
    }
    ASSERT_GT(handedBeforeMargin, 0);

    const auto channels = readTrack(track);
    ASSERT_EQ(channels.size(), 1u);
    const size_t readable = channels[0].size();
    EXPECT_GE(int64_t(readable), handedBeforeMargin);
    EXPECT_EQ(channels[0], signal(0, readable));

    const int64_t durationMs = StereoEncoder::encode(track, scratch.path() / "system.caf", scratch.path() / "mix.m4a", 0);
    EXPECT_EQ(durationMs, int64_t(double(readable) / 48000.0 * 1000.0));
}

}  // namespace
}  // namespace quillo
