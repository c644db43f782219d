#include "media/track_follower.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

namespace quillo {

namespace {

uint32_t bigEndian32(const uint8_t* bytes) {
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}
int64_t bigEndian64(const uint8_t* bytes) { return int64_t(uint64_t(bigEndian32(bytes)) << 32 | bigEndian32(bytes + 4)); }
constexpr uint32_t tag(const char (&name)[5]) {
    return uint32_t(uint8_t(name[0])) << 24 | uint32_t(uint8_t(name[1])) << 16 | uint32_t(uint8_t(name[2])) << 8 |
           uint8_t(name[3]);
}

// The samples are read straight into floats.
static_assert(std::endian::native == std::endian::little, "tracks hold little-endian floats");

constexpr uint32_t kFloatFlag = 1;         // kCAFLinearPCMFormatFlagIsFloat
constexpr uint32_t kLittleEndianFlag = 2;  // kCAFLinearPCMFormatFlagIsLittleEndian
constexpr int64_t kBytesPerFrame = 4;

bool readAt(int fd, int64_t offset, void* into, size_t bytes) {
    auto* target = static_cast<uint8_t*>(into);
    while (bytes > 0) {
        const ssize_t got = ::pread(fd, target, bytes, off_t(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        target += got;
        offset += got;
        bytes -= size_t(got);
    }
    return true;
}

// Where the samples start, when the file is a mono little-endian float track whose header
// (up to the data chunk) is complete; -1 otherwise. Sets `sampleRate` from the header.
int64_t dataStartOf(int fd, int64_t fileSize, double& sampleRate) {
    uint8_t header[8 + 12 + 32];
    if (fileSize < int64_t(sizeof header) || !readAt(fd, 0, header, sizeof header)) return -1;
    if (bigEndian32(header) != tag("caff") || bigEndian32(header + 8) != tag("desc") || bigEndian64(header + 12) != 32) {
        return -1;
    }
    const uint8_t* description = header + 20;
    const uint64_t rateBits = uint64_t(bigEndian64(description));
    std::memcpy(&sampleRate, &rateBits, sizeof sampleRate);
    if (!(sampleRate >= 1 && sampleRate <= 1'000'000)) return -1;
    const uint32_t flags = bigEndian32(description + 12);
    if (bigEndian32(description + 8) != tag("lpcm") || flags != (kFloatFlag | kLittleEndianFlag) ||
        bigEndian32(description + 16) != kBytesPerFrame || bigEndian32(description + 20) != 1 ||
        bigEndian32(description + 24) != 1 || bigEndian32(description + 28) != 32) {
        return -1;
    }
    for (int64_t offset = sizeof header; offset + 12 <= fileSize;) {
        uint8_t chunk[12];
        if (!readAt(fd, offset, chunk, sizeof chunk)) return -1;
        const int64_t size = bigEndian64(chunk + 4);
        // The data chunk begins with a 4-byte edit count.
        if (bigEndian32(chunk) == tag("data")) return offset + 12 + 4 <= fileSize ? offset + 12 + 4 : -1;
        if (size < 0) return -1;
        offset += 12 + size;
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
    uint8_t size[8];
    // Once the writer has closed the track, the data chunk says where the samples end.
    if (readAt(fd_, dataStart_ - 12, size, sizeof size)) {
        const int64_t dataSize = bigEndian64(size);
        if (dataSize >= 4) end = std::min(end, dataStart_ - 4 + dataSize);
    }
    const int64_t frames = end > dataStart_ ? (end - dataStart_) / kBytesPerFrame : 0;
    return frames < position_ ? -1 : frames;
}

size_t TrackFollower::read(float* into, size_t count) noexcept {
    if (count == 0) return 0;
    const ssize_t got = ::pread(fd_, into, count * kBytesPerFrame, off_t(dataStart_ + position_ * kBytesPerFrame));
    if (got <= 0) return 0;
    const size_t frames = size_t(got) / kBytesPerFrame;
    position_ += int64_t(frames);
    return frames;
}

}  // namespace quillo
