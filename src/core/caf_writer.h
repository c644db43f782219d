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

#include "core/dispatch/serial_queue.h"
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
    void write(const PcmBuffer& buffer) noexcept;
    // Every block written before close() is in the file when it returns. Idempotent.
    void close();

    // Before the next block written, pad this track with silence up to the number of frames
    // `reference` has been handed so far, so that a source starting late (or taking over
    // from another) stays aligned with the reference track.
    void alignNextWriteWith(std::shared_ptr<const CAFWriter> reference) noexcept;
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
    void drop(uint32_t frames) noexcept;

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
    // The writer to align with on the next write; taken (exchanged) by the writing thread.
    std::atomic<const CAFWriter*> alignReference_{nullptr};
    // Keeps every writer ever published in alignReference_ alive for as long as this one,
    // so the writing thread never reads a destroyed writer and never drops an owner.
    std::mutex referencesLock_;
    std::vector<std::shared_ptr<const CAFWriter>> references_;
};

}  // namespace quillo
