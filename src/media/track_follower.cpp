/*
 * Finds where the samples of a mono float CAF track begin and hands them out in order while the
 * file grows. open() succeeds only once the header reaches the data chunk, and keeps the
 * descriptor with the device and inode it saw. framesAvailable() then checks those against the
 * path and measures how far the samples reach, while read() works from position_, which it alone
 * advances. Nothing here locks, so calls on one follower must not overlap.
 */
#include "media/track_follower.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <optional>
#include <utility>

#include "media/caf_layout.h"

namespace quillo {

namespace {

// The samples are read straight into floats.
static_assert(std::endian::native == std::endian::little, "tracks hold little-endian floats");

constexpr int64_t kBytesPerFrame = 4;

// Where the samples start, when the file is a mono float track whose header (up to the data
// chunk) is complete; -1 otherwise. Sets `sampleRate` from the header.
int64_t dataStartOf(int fd, int64_t fileSize, double& sampleRate) {
    const std::optional<caf::Description> description = caf::readDescription(fd, fileSize);
    // Compared with a description built from its own rate, so the rate stays open while the rest
    // must match.
    if (!description || *description != caf::linearPcm(description->sampleRate, 1, true, kBytesPerFrame)) return -1;
    sampleRate = description->sampleRate;
    for (int64_t offset = caf::kFirstChunkAt; offset <= fileSize - caf::kChunkHeaderBytes;) {
        const std::optional<caf::ChunkHeader> chunk = caf::readChunkHeader(fd, offset);
        if (!chunk) return -1;
        if (chunk->type == caf::tag("data")) {
            const int64_t samples = caf::samplesAt(chunk->bodyAt);
            return samples <= fileSize ? samples : -1;
        }
        // Subtracting from fileSize avoids the overflow that adding a huge size to bodyAt could
        // cause; a negative size would send the walk backwards.
        if (chunk->size < 0 || chunk->size > fileSize - chunk->bodyAt) return -1;
        offset = chunk->bodyAt + chunk->size;
    }
    return -1;
}

}  // namespace

std::unique_ptr<TrackFollower> TrackFollower::open(const std::filesystem::path& path) noexcept {
    try {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return nullptr;
        struct stat status {};
        int64_t dataStart = -1;
        double sampleRate = 0;
        if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) dataStart = dataStartOf(fd, status.st_size, sampleRate);
        if (dataStart < 0) {
            ::close(fd);
            return nullptr;
        }
        return std::unique_ptr<TrackFollower>(new TrackFollower(path, fd, status.st_dev, status.st_ino, dataStart, sampleRate));
    } catch (...) {
        return nullptr;
    }
}

TrackFollower::TrackFollower(std::filesystem::path path, int fd, dev_t device, ino_t inode, int64_t dataStart,
                             double sampleRate)
    : path_(std::move(path)), fd_(fd), device_(device), inode_(inode), dataStart_(dataStart), sampleRate_(sampleRate) {}

TrackFollower::~TrackFollower() { ::close(fd_); }

int64_t TrackFollower::framesAvailable() noexcept {
    struct stat atPath {};
    struct stat opened {};
    // Another file under the name (a new track began) cannot continue this one.
    if (::stat(path_.c_str(), &atPath) != 0 || atPath.st_dev != device_ || atPath.st_ino != inode_) return -1;
    if (::fstat(fd_, &opened) != 0) return -1;
    int64_t end = opened.st_size;
    std::byte size[8];
    // Once the writer has closed the track, the data chunk says where the samples end.
    if (caf::readAt(fd_, caf::dataSizeAt(dataStart_), size, sizeof size)) {
        const int64_t dataSize = caf::bigEndian64(size);
        // A smaller or negative size leaves the file's length as the end; min covers a size larger
        // than what is on disk.
        if (dataSize >= caf::kEditCountBytes) end = std::min(end, caf::samplesEnd(dataStart_, dataSize));
    }
    const int64_t frames = end > dataStart_ ? (end - dataStart_) / kBytesPerFrame : 0;
    // The count runs from the first sample, so what is left to read is this minus position().
    return frames < position_ ? -1 : frames;
}

size_t TrackFollower::read(float* into, size_t count) noexcept {
    if (count == 0) return 0;
    // Only the file's end stops this read, so the caller keeps count within framesAvailable() -
    // position().
    const ssize_t got = ::pread(fd_, into, count * kBytesPerFrame, off_t(dataStart_ + position_ * kBytesPerFrame));
    if (got <= 0) return 0;
    // If 10 bytes arrive, 2 frames count and the next read starts at byte 8 again, picking up the
    // split frame whole.
    const size_t frames = size_t(got) / kBytesPerFrame;
    position_ += int64_t(frames);
    return frames;
}

}  // namespace quillo
