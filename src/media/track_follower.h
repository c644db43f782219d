// Reads a track file while its writer still appends to it: the frames on disk so far, from
// the first, each once. For the engine's own tracks only (mono 32-bit float CAF, as the track
// writer makes them); a file of another shape is no track to follow.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace quillo {

class TrackFollower {
public:
    // nullptr while there is no file or its header is not on disk yet, and for a file that is
    // not a mono float track.
    static std::unique_ptr<TrackFollower> open(const std::filesystem::path& path) noexcept;
    ~TrackFollower();
    TrackFollower(const TrackFollower&) = delete;
    TrackFollower& operator=(const TrackFollower&) = delete;

    // Whole frames on disk now: up to the end of the file while the writer appends (a frame
    // written in part is not there yet), up to the data chunk's size once it is closed.
    // -1 when the file at the path is no longer this one (replaced, or shorter
    // than what was read): the track cannot be followed any further.
    int64_t framesAvailable() noexcept;
    // Reads up to `count` frames from the current position into `into`; returns how many.
    size_t read(float* into, size_t count) noexcept;
    // Frames read so far.
    int64_t position() const noexcept { return position_; }
    // The rate the track's header gives.
    double sampleRate() const noexcept { return sampleRate_; }

private:
    TrackFollower(std::filesystem::path path, int fd, dev_t device, ino_t inode, int64_t dataStart, double sampleRate);

    std::filesystem::path path_;
    int fd_;
    dev_t device_;
    ino_t inode_;
    int64_t dataStart_;  // byte offset of the first sample
    double sampleRate_;
    int64_t position_ = 0;
};

}  // namespace quillo
