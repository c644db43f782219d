// One track file of a recording. write() copies the block on the caller's thread into
// storage made at open() (no allocation, no lock, no file access, no wait) and leaves the rest
// to the writer's own serial queue: placing the block on the recording's timeline, and the
// disk. open() and close() run on that queue and wait for it.
//
// On a timeline every block goes where its first frame was captured (see TrackPlacement):
// gaps become silence, overlaps are trimmed, and the frames of a block that lie inside a
// pause are left out, however late the block arrives. Without one (a check that records
// nothing worth placing) blocks are simply appended.
//
// A disk that stalls must not make the queue grow without end: at most kLongestBacklog of
// audio waits for it, in that storage. A block that would go beyond (or that finds no room
// there, or another thread handing a block over at the same moment) is dropped whole and
// counted, and the track gets silence of the same length in its place once writing goes on,
// so it keeps its time against the other track.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/recording_clock.h"
#include "dispatch/serial_queue.h"
#include "core/recording_timeline.h"
#include "core/track_placement.h"
#include "media/audio_buffer.h"

namespace quillo {

class TrackFile;

class CAFWriter : public std::enable_shared_from_this<CAFWriter> {
public:
    // The most audio that waits in the queue for the disk.
    static constexpr std::chrono::seconds kLongestBacklog{60};
    // Creates the file a track is written to: a CafFileWriter unless a test stands in.
    using FileOpener = std::function<std::unique_ptr<TrackFile>(const std::filesystem::path&, const AudioFormat&)>;

    // How a placed track takes part in the recording's clock.
    enum class Role {
        follower,   // keeps to the clock (the microphone, whose converter is steered)
        reference,  // its drift is the recording's reference (the system audio)
    };

    static std::shared_ptr<CAFWriter> make(std::filesystem::path url, FileOpener opener = {});
    ~CAFWriter();

    // Removes a stale file at the path, then starts a new track in `format`, and makes the
    // storage blocks are handed over in (before any thread writes; it is kept for a reopen).
    // Throws PlatformError with the file system's or the container writer's text.
    void open(const AudioFormat& format);
    // Never fails and never allocates: a block that finds no room is dropped; a failed write
    // loses it.
    // `capturedAt` is the moment of the block's first frame (see the capture ports).
    void write(const PcmBuffer& buffer, RecordingClock::time_point capturedAt) noexcept;
    // Every block written before close() is in the file when it returns, and the file is on
    // the disk (flushed to it, not only handed to the system). Idempotent.
    void close();

    // From now on every block is placed on `timeline` by its capture time.
    void placeOn(std::shared_ptr<RecordingTimeline> timeline, Role role);
    // The track is final up to `moment`: where no block has come for the time up to there (a
    // stalled source, or none at all), silence takes its place (a follower's up to where its
    // reference stands), and a block that comes later for that time is trimmed. Returns at
    // once; the queue does it in order with the blocks.
    void settle(RecordingClock::time_point moment) noexcept;

    // The recording ends at `moment`: of the blocks placed from now on only what was
    // captured before it is kept, and close() settles the track up to it. For stop, before the
    // sources stop: what they still hold of the time before `moment` comes after, and is kept.
    void endAt(RecordingClock::time_point moment) noexcept;
    // Where the newest block handed over ends, on the recording clock; time_point::min()
    // before the first. Any thread.
    RecordingClock::time_point capturedUntil() const noexcept { return capturedUntil_.load(); }

    // Seconds this track runs ahead of the recording's reference (its system track):
    // what the microphone's converter steers out. 0 for the reference itself and off a
    // timeline. Updated on the queue as blocks are placed; any thread.
    double aheadOfReference() const noexcept { return aheadOfReference_.load(std::memory_order_relaxed); }

    // Frames in the track once every block handed over before the call is placed: waits
    // for the queue. Dropped blocks count: their place is kept as silence.
    int64_t framesWritten();
    // Blocks dropped since open() because the queue held kLongestBacklog already.
    uint64_t blocksDropped() const noexcept { return blocksDropped_.load(std::memory_order_relaxed); }

    // A file is open: open() succeeded and close() has not run since.
    bool isOpen() const noexcept { return isOpen_.load(std::memory_order_relaxed); }
    std::string path() const { return url_.string(); }

private:
    class BlockJob;
    struct JobSlot;
    struct Placement {
        std::shared_ptr<RecordingTimeline> timeline;
        Role role;
        TrackPlacement track;
    };

    CAFWriter(std::filesystem::path url, FileOpener opener);
    // Queue only: puts the block's frames (from `offset`) on the track where they belong.
    void append(BlockJob& block);
    void appendSilence(int64_t frames);
    void publishDrift();

    std::filesystem::path url_;
    FileOpener opener_;
    // Touched only on queue_.
    std::unique_ptr<TrackFile> file_;
    std::optional<Placement> placement_;
    int64_t end_ = 0;  // frames in the track, silence included
    double rate_ = 48000;  // the track's, once open
    SerialQueue queue_;  // destroyed before file_: jobs still queued run first

    // Frames handed over and not yet through the file (queued or being written): the
    // backlog the bound applies to.
    std::atomic<int64_t> backlogFrames_{0};
    // Frames of dropped blocks whose silence is still to be written (off a timeline; on one
    // the gap they leave is filled like any other), and the count.
    std::atomic<int64_t> framesDropped_{0};
    std::atomic<uint64_t> blocksDropped_{0};
    // Blocks handed to write() so far; the newest of a batch flushes the file.
    std::atomic<uint64_t> blocksQueued_{0};
    std::atomic<bool> placed_{false};
    AtomicMoment endsAt_;  // time_point::min() until the recording ends
    AtomicMoment capturedUntil_;
    std::atomic<bool> isOpen_{false};
    std::atomic<double> aheadOfReference_{0};

    // Where write() hands blocks over: a ring of samples and a ring of jobs, both made at
    // open(). Blocks are taken in order by whoever holds producing_ and given back in the
    // same order by the queue, which runs them first in, first out.
    std::unique_ptr<std::byte[]> samples_;
    size_t samplesCapacity_ = 0;  // bytes
    std::unique_ptr<JobSlot[]> jobSlots_;
    std::atomic<bool> producing_{false};
    uint64_t samplesHead_ = 0;  // bytes taken so far; only under producing_
    uint64_t jobsHead_ = 0;     // jobs taken so far; only under producing_
    std::atomic<uint64_t> samplesTail_{0};  // bytes given back
    std::atomic<uint64_t> jobsTail_{0};     // jobs given back
};

}  // namespace quillo
