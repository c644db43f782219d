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
#include <tuple>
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
    for (uint32_t i = 0; i < 20; ++i) writer->write(*block(i * 2048, 2048), RecordingClock::now());
    EXPECT_EQ(writer->framesWritten(), 20 * 2048);
    writer->close();
    writer->close();  // a second close does nothing

    const auto channels = readTrack(track);
    ASSERT_EQ(channels.size(), 1u);
    EXPECT_EQ(channels[0], signal(0, 20 * 2048));
    EXPECT_EQ(writer->path(), track.string());
}

// The owner lets the writer go while blocks still wait for the disk: the blocks keep it until
// the last of them is written, and that one, handed over in the writer's own storage, lets it
// go only when nothing of the block is used any more.
TEST_F(CAFWriterTest, WriterLetGoWithBlocksQueuedLivesUntilTheLastOfThem) {
    auto writer = CAFWriter::make(track);
    writer->open(trackFormat);
    const auto samples = block(0, 480);
    for (int i = 0; i < 200; ++i) writer->write(*samples, RecordingClock::now());
    std::weak_ptr<CAFWriter> watched = writer;
    writer.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!watched.expired() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(watched.expired());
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

    writer->write(*block(0, 1000), RecordingClock::now());
    writer->close();
    const std::string closed = bytesOf(track);
    const std::string size = closed.substr(data + 4, 8);
    EXPECT_EQ(uint8_t(size[6]) << 8 | uint8_t(size[7]), 4 + 1000 * 4);
}

TEST_F(CAFWriterTest, OpenStartsANewFileOverAStaleOne) {
    auto first = CAFWriter::make(track);
    first->open(trackFormat);
    first->write(*block(0, 5000), RecordingClock::now());
    first->close();

    // The track's second writer (a fallback taking over) starts afresh at the same path.
    auto second = CAFWriter::make(track);
    second->open(trackFormat);
    second->write(*block(100, 2048), RecordingClock::now());
    second->close();
    EXPECT_EQ(readTrack(track)[0], signal(100, 2048));

    // And so does the same writer opened again.
    second->open(trackFormat);
    second->write(*block(7, 300), RecordingClock::now());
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
        writer->write(*block(0, 10), RecordingClock::now());  // nothing is open: discarded
        writer->close();
    }
}

TEST_F(CAFWriterTest, BlocksOutsideOpenAndCloseAreDiscarded) {
    auto writer = CAFWriter::make(track);
    writer->write(*block(0, 2048), RecordingClock::now());
    writer->close();  // waits for the queue; nothing was open
    EXPECT_FALSE(std::filesystem::exists(track));

    writer->open(trackFormat);
    writer->write(*block(0, 2048), RecordingClock::now());
    writer->close();
    const std::string closed = bytesOf(track);
    writer->write(*block(2048, 2048), RecordingClock::now());
    writer->close();
    EXPECT_EQ(bytesOf(track), closed);
}

TEST_F(CAFWriterTest, EmptyBlockAppendsNothing) {
    auto writer = CAFWriter::make(track);
    writer->open(trackFormat);
    writer->write(*block(0, 100), RecordingClock::now());
    writer->write(*block(100, 0), RecordingClock::now());
    writer->write(*block(100, 100), RecordingClock::now());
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
        writer->write(*block(0, 1500, format), RecordingClock::now());
        writer->write(*block(1500, 500, format), RecordingClock::now());
        writer->close();

        auto reader = TrackReader::open(track);
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(reader->format(), format);
        const auto channels = readTrack(track);
        ASSERT_EQ(channels.size(), format.channelCount);
        for (uint32_t c = 0; c < format.channelCount; ++c) EXPECT_EQ(channels[c], signal(0, 2000, c)) << "channel " << c;
    }
}

// Blocks on a recording's timeline, each with the moment of its first frame given in frames
// after the timeline's origin (48 kHz).
class PlacedTrackTest : public CAFWriterTest {
protected:
    const RecordingClock::time_point origin = RecordingClock::now();
    const std::shared_ptr<RecordingTimeline> timeline = std::make_shared<RecordingTimeline>(origin);
    std::shared_ptr<CAFWriter> writer = CAFWriter::make(track);

    void SetUp() override {
        writer->placeOn(timeline, CAFWriter::Role::follower);
        writer->open(trackFormat);
    }
    RecordingClock::time_point at(double frame) const { return origin + durationOfFrames(frame, 48000); }
};

// Each block goes where it was captured: a gap becomes silence of its length, what overlaps
// the track is trimmed (into later blocks until the overlap is used up), and jitter below
// the tolerance is left alone.
TEST_F(PlacedTrackTest, EveryBlockLandsWhereItWasCaptured) {
    struct Block {
        uint64_t first;   // of the test signal
        uint32_t frames;
        double capturedAtFrame;
    };
    struct Piece {
        uint64_t first;  // of the test signal; silence when `silent`
        uint32_t frames;
        bool silent = false;
    };
    struct Case {
        const char* name;
        std::vector<Block> blocks;
        std::vector<Piece> track;
    };
    const double jitter = 48000 * 0.001;  // inside the tolerance
    const std::vector<Case> cases = {
        {"one after the other with jitter", {{0, 2048, 0}, {2048, 2048, 2048 + jitter}, {4096, 2048, 4096 - jitter}},
         {{0, 6144}}},
        {"a gap is silence of its length", {{0, 2048, 0}, {2048, 2048, 2048 + 4800}}, {{0, 2048}, {0, 4800, true}, {2048, 2048}}},
        {"a source that starts late", {{0, 2048, 5000}}, {{0, 5000, true}, {0, 2048}}},
        {"captured before the recording began", {{0, 2048, -300}}, {{300, 1748}}},
        {"an overlap is trimmed", {{0, 2048, 0}, {5000, 2048, 1000}}, {{0, 2048}, {5000 + 1048, 1000}}},
        {"an overlap longer than a block is carried on",
         {{0, 4096, 0}, {9000, 1000, 1000}, {10000, 4096, 2000}},
         {{0, 4096}, {10000 + 2096, 2000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto placed = CAFWriter::make(track);
        placed->placeOn(std::make_shared<RecordingTimeline>(origin), CAFWriter::Role::follower);
        placed->open(trackFormat);
        for (const Block& b : c.blocks) placed->write(*block(b.first, b.frames), at(b.capturedAtFrame));
        placed->close();
        std::vector<float> expected;
        for (const Piece& piece : c.track) {
            const auto samples = piece.silent ? std::vector<float>(piece.frames, 0.0f) : signal(piece.first, piece.frames);
            expected.insert(expected.end(), samples.begin(), samples.end());
        }
        EXPECT_EQ(readTrack(track)[0], expected);
    }
}

// A pause is cut out by when the frames were captured, wherever a block begins or ends and
// however late it arrives: frames before it keep their place, frames inside it are left out,
// and frames after it go on where the recording's time stood when it began.
TEST_F(PlacedTrackTest, APauseIsCutOutByCaptureTimeWhereverBlocksBeginAndEnd) {
    timeline->pause(at(3000));
    timeline->resume(at(8000));
    timeline->pause(at(20000));
    timeline->resume(at(21000));
    writer->write(*block(0, 2048), at(0));
    writer->write(*block(2048, 2048), at(2048));         // straddles the pause: 952 frames kept
    writer->write(*block(4096, 2048), at(4096));         // inside it: left out
    writer->write(*block(7000, 2048), at(7000));         // straddles its end: the last 1048 kept
    writer->write(*block(9048, 12000), at(9048));        // spans the second pause
    writer->close();
    std::vector<float> expected = signal(0, 3000);
    const auto afterFirst = signal(8000, 20000 - 8000);
    expected.insert(expected.end(), afterFirst.begin(), afterFirst.end());
    const auto afterSecond = signal(21000, 9048 + 12000 - 21000);
    expected.insert(expected.end(), afterSecond.begin(), afterSecond.end());
    EXPECT_EQ(readTrack(track)[0], expected);
}

// A track whose source stalls is settled with silence up to the moment asked, so that what
// mixes the tracks need not wait; a block that comes later for that time loses what was
// settled, and a settle behind the track's end changes nothing.
TEST_F(PlacedTrackTest, SettlingFillsAStallAndALateBlockLosesWhatWasSettled) {
    writer->write(*block(0, 2048), at(0));
    writer->settle(at(10000));
    writer->settle(at(5000));
    writer->write(*block(2048, 2048), at(9000));
    writer->close();
    std::vector<float> expected = signal(0, 2048);
    expected.resize(10000, 0.0f);
    const auto late = signal(2048 + 1000, 1048);
    expected.insert(expected.end(), late.begin(), late.end());
    EXPECT_EQ(readTrack(track)[0], expected);
}

// A source whose clock runs a little fast or slow against the recording clock (a device's
// crystal) is not cut or padded: its track is every frame it delivered, and the drift it
// shows becomes the recording's reference when it is the reference track.
TEST_F(PlacedTrackTest, ASlowDriftIsFollowedWithoutACut) {
    for (const double speed : {1.001, 0.999}) {
        SCOPED_TRACE(speed);
        auto timelineOfItsOwn = std::make_shared<RecordingTimeline>(origin);
        auto reference = CAFWriter::make(track);
        reference->placeOn(timelineOfItsOwn, CAFWriter::Role::reference);
        reference->open(trackFormat);
        constexpr uint32_t kFrames = 1920;
        const uint64_t blocks = 60 * 48000 / kFrames;  // a minute
        for (uint64_t i = 0; i < blocks; ++i) reference->write(*block(i * kFrames, kFrames), at(double(i * kFrames) / speed));
        reference->close();
        EXPECT_EQ(readTrack(track)[0], signal(0, blocks * kFrames)) << "cut or padded";
        // 60 s at 0.1 % is 60 ms, less what the smoothing has not caught up with yet.
        EXPECT_NEAR(timelineOfItsOwn->referenceDrift(), 0.060 * (speed > 1 ? 1 : -1), 0.003);
    }
}

// The timeline cuts a stretch of capture time at its pauses, counting only the pauses between
// its origin and each moment.
TEST(RecordingTimelineTest, CutsAtPausesAndCountsOnlyThePausesBefore) {
    using namespace std::chrono_literals;
    const auto origin = RecordingClock::now();
    RecordingTimeline timeline(origin);
    timeline.pause(origin + 2s);
    timeline.resume(origin + 7s);
    timeline.pause(origin + 9s);
    timeline.resume(origin + 10s);
    std::vector<std::tuple<uint32_t, uint32_t, double>> pieces;
    timeline.forEachPiece(origin + 1s, 10 * 1000, 1000, [&](const RecordingTimeline::Piece& piece) {
        pieces.emplace_back(piece.offset, piece.frames, piece.position);
    });
    const std::vector<std::tuple<uint32_t, uint32_t, double>> expected = {{0, 1000, 1000}, {6000, 2000, 2000}, {9000, 1000, 4000}};
    EXPECT_EQ(pieces, expected);
    EXPECT_EQ(timeline.position(origin - 1s, 1000), -1000) << "before the origin";
    EXPECT_EQ(timeline.position(origin + 5s, 1000), 2000) << "inside a pause: where it began";
    EXPECT_EQ(timeline.position(origin + 8s, 1000), 3000) << "a later pause does not count yet";
}

// The lock is let go while a piece goes to the track, so a pause may be made meanwhile (and
// the list of pauses grow): one that begins inside the rest of the block still cuts it.
TEST(RecordingTimelineTest, APauseMadeWhileABlockIsPlacedStillCutsIt) {
    using namespace std::chrono_literals;
    const auto origin = RecordingClock::now();
    RecordingTimeline timeline(origin);
    timeline.pause(origin + 1s);
    timeline.resume(origin + 2s);
    std::vector<std::tuple<uint32_t, uint32_t, double>> pieces;
    timeline.forEachPiece(origin, 10 * 1000, 1000, [&](const RecordingTimeline::Piece& piece) {
        if (pieces.empty()) {
            timeline.pause(origin + 5s);
            timeline.resume(origin + 6s);
            for (int later = 0; later < 8; ++later) {
                timeline.pause(origin + 20s + later * 1s);
                timeline.resume(origin + 20s + later * 1s + 500ms);
            }
        }
        pieces.emplace_back(piece.offset, piece.frames, piece.position);
    });
    const std::vector<std::tuple<uint32_t, uint32_t, double>> expected = {{0, 1000, 0}, {2000, 3000, 1000}, {6000, 4000, 4000}};
    EXPECT_EQ(pieces, expected);
}

// Without an origin of its own, the line starts at the first frame placed: a pause before
// anything was captured is not on the line at all, and nothing is placed before then.
TEST(RecordingTimelineTest, StartsAtTheFirstFramePlaced) {
    using namespace std::chrono_literals;
    const auto start = RecordingClock::now();
    RecordingTimeline timeline;
    timeline.pause(start);
    timeline.resume(start + 1s);
    EXPECT_FALSE(timeline.position(start + 3s, 48000));
    double first = -1;
    timeline.forEachPiece(start + 2s, 10, 48000, [&](const RecordingTimeline::Piece& piece) { first = piece.position; });
    EXPECT_EQ(first, 0);
    EXPECT_EQ(timeline.position(start + 2500ms, 48000), 24000);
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
    for (uint64_t i = 0; i < stalled; ++i) writer->write(*block(i * frames, frames), RecordingClock::now());
    EXPECT_EQ(writer->blocksDropped(), stalled - kept);

    // The disk goes on and works off the minute it was given before more comes.
    disk->stall.release();
    for (size_t taken = 0; taken < kept * frames;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard lock(disk->mutex);
        taken = disk->samples.size();
    }
    for (uint64_t i = stalled; i < stalled + 10; ++i) writer->write(*block(i * frames, frames), RecordingClock::now());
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
            writer->write(*block(first, 128), RecordingClock::now());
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
