// One track file of a recording. write() copies the block on the caller's thread (one
// allocation, one copy, no lock, no file access) and leaves the disk work to the writer's
// own serial queue; open() and close() run on that queue and wait for it.
//
// A disk that stalls must not make the queue grow without end: at most kLongestBacklog of
// audio waits for it. A block that would go beyond is dropped whole and counted, and the
// track gets silence of the same length in its place once writing goes on, so it keeps its
// time against the other track.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/dispatch/continuous_clock.h"
#include "core/dispatch/serial_queue.h"
#include "core/recording_timeline.h"
#include "media/audio_buffer.h"

namespace quillo {

class TrackFile;

class CAFWriter : public std::enable_shared_from_this<CAFWriter> {
public:
    // The most audio that waits in the queue for the disk.
    static constexpr std::chrono::seconds kLongestBacklog{60};
    // Creates the file a track is written to: a CafFileWriter unless a test stands in.
    using FileOpener = std::function<std::unique_ptr<TrackFile>(const std::filesystem::path&, const AudioFormat&)>;

    static std::shared_ptr<CAFWriter> make(std::filesystem::path url, FileOpener opener = {});
    ~CAFWriter();

    // Removes a stale file at the path, then starts a new track in `format`.
    // Throws PlatformError with the file system's or the container writer's text.
    void open(const AudioFormat& format);
    // Never fails: a block that cannot be cloned is dropped; a failed write loses it.
    // `capturedAt` is when the block's first frame was captured; it matters only for a block
    // to be placed on a timeline.
    void write(const PcmBuffer& buffer, ContinuousClock::time_point capturedAt) noexcept;
    void write(const PcmBuffer& buffer) noexcept { write(buffer, ContinuousClock::now()); }
    // Every block written before close() is in the file when it returns. Idempotent.
    void close();

    // The next block written goes where its first frame was captured on `timeline`: after
    // silence up to there when the track is behind (a source that starts late, or takes over
    // from a stalled one), without its first frames when the track already holds that time.
    void placeNextWriteOn(std::shared_ptr<RecordingTimeline> timeline) noexcept;
    // Frames handed to write() since open(), whether or not they reached the file yet
    // (dropped blocks count: their place is kept as silence).
    int64_t framesWritten() const noexcept { return framesWritten_.load(std::memory_order_relaxed); }
    // Blocks dropped since open() because the queue held kLongestBacklog already.
    uint64_t blocksDropped() const noexcept { return blocksDropped_.load(std::memory_order_relaxed); }

    std::string path() const { return url_.string(); }

private:
    class BlockJob;

    CAFWriter(std::filesystem::path url, FileOpener opener);
    // Counts a block dropped past the bound; its place is kept as silence.
    void drop(int64_t frames) noexcept;

    std::filesystem::path url_;
    FileOpener opener_;
    std::unique_ptr<TrackFile> file_;  // touched only on queue_
    SerialQueue queue_;                    // destroyed before file_: jobs still queued run first
    std::atomic<int64_t> framesWritten_{0};
    // Frames handed over and not yet through the file (queued or being written): the
    // backlog the bound applies to.
    std::atomic<int64_t> backlogFrames_{0};
    // Frames of dropped blocks whose silence is still to be written, and the count.
    std::atomic<int64_t> framesDropped_{0};
    std::atomic<uint64_t> blocksDropped_{0};
    // Blocks handed to write() so far; the newest of a batch flushes the file.
    std::atomic<uint64_t> blocksQueued_{0};
    // The timeline to place the next write on; taken (exchanged) by the writing thread.
    std::atomic<RecordingTimeline*> placement_{nullptr};
    // Keeps every timeline ever published in placement_ alive for as long as this writer,
    // so the writing thread never reads a destroyed one and never drops an owner.
    std::mutex timelinesLock_;
    std::vector<std::shared_ptr<RecordingTimeline>> timelines_;
};

}  // namespace quillo
