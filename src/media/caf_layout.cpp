/*
 * Builds the fixed 68 bytes that precede a new track's samples, and parses the same description
 * fields back out of a file. Writing and parsing share one set of offsets, so a field moved in
 * trackHeader must move in readDescription too. All parsing goes through readAt, whose pread
 * leaves the descriptor's file position alone. A short or failed read ends as nullopt, not as an
 * exception.
 */
#include "media/caf_layout.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quillo::caf {

namespace {

constexpr int64_t kDescriptionAt = kFileHeaderBytes + kChunkHeaderBytes;
constexpr uint32_t kVersion = 1;

void putTag(std::byte* at, const char (&name)[5]) { std::memcpy(at, name, 4); }

}  // namespace

std::array<std::byte, kTrackSamplesAt> trackHeader(const Description& description) {
    std::array<std::byte, kTrackSamplesAt> header{};
    std::byte* const bytes = header.data();
    putTag(bytes, "caff");
    // The version fills the upper 16 bits and the flags the lower, so the bytes are 00 01 00 00.
    putBigEndian32(bytes + 4, kVersion << 16);  // no flags
    putTag(bytes + kFileHeaderBytes, "desc");
    putBigEndian64(bytes + kFileHeaderBytes + 4, kDescriptionBytes);
    std::byte* const fields = bytes + kDescriptionAt;
    // The double's bit pattern is copied, not its value converted, so that it can be byte-ordered
    // as an integer.
    uint64_t rateBits;
    std::memcpy(&rateBits, &description.sampleRate, sizeof rateBits);
    putBigEndian64(fields, rateBits);
    putBigEndian32(fields + 8, description.formatId);
    putBigEndian32(fields + 12, description.flags);
    putBigEndian32(fields + 16, description.bytesPerPacket);
    putBigEndian32(fields + 20, description.framesPerPacket);
    putBigEndian32(fields + 24, description.channels);
    putBigEndian32(fields + 28, description.bitsPerChannel);
    putTag(bytes + kFirstChunkAt, "data");
    // Unknown size while recording: the samples run to the end of the file, so the track of a
    // killed process reads up to its last whole frame. The edit count stays 0.
    putBigEndian64(bytes + kTrackDataSizeAt, ~uint64_t(0));
    return header;
}

bool readAt(int fd, int64_t offset, void* into, size_t bytes) {
    auto* target = static_cast<std::byte*>(into);
    while (bytes > 0) {
        const ssize_t got = ::pread(fd, target, bytes, off_t(offset));
        if (got < 0 && errno == EINTR) continue;
        // Zero is the end of the file: a partial read also fails, and leaves `into` partly filled.
        if (got <= 0) return false;
        // pread may return less than asked: if 5 of 12 bytes arrive, the next round asks for 7 at
        // offset + 5.
        target += got;
        offset += got;
        bytes -= size_t(got);
    }
    return true;
}

std::optional<Description> readDescription(int fd, int64_t fileSize) {
    std::byte header[kFirstChunkAt];
    if (fileSize < int64_t(sizeof header) || !readAt(fd, 0, header, sizeof header)) return std::nullopt;
    // Only the version is compared; the shift drops the flags.
    if (bigEndian32(header) != tag("caff") || bigEndian32(header + 4) >> 16 != kVersion) return std::nullopt;
    if (bigEndian32(header + kFileHeaderBytes) != tag("desc") ||
        bigEndian64(header + kFileHeaderBytes + 4) != kDescriptionBytes) {
        return std::nullopt;
    }
    const std::byte* const fields = header + kDescriptionAt;
    Description description;
    const uint64_t rateBits = uint64_t(bigEndian64(fields));
    std::memcpy(&description.sampleRate, &rateBits, sizeof rateBits);
    // Written as a negated range so that NaN, which fails both comparisons, is rejected too. The
    // fields below are returned unchecked.
    if (!(description.sampleRate >= kLowestRate && description.sampleRate <= kHighestRate)) return std::nullopt;
    description.formatId = bigEndian32(fields + 8);
    description.flags = bigEndian32(fields + 12);
    description.bytesPerPacket = bigEndian32(fields + 16);
    description.framesPerPacket = bigEndian32(fields + 20);
    description.channels = bigEndian32(fields + 24);
    description.bitsPerChannel = bigEndian32(fields + 28);
    return description;
}

std::optional<ChunkHeader> readChunkHeader(int fd, int64_t offset) {
    std::byte header[kChunkHeaderBytes];
    if (!readAt(fd, offset, header, sizeof header)) return std::nullopt;
    // For a chunk at 52 the body begins at 64.
    return ChunkHeader{bigEndian32(header), bigEndian64(header + 4), offset + kChunkHeaderBytes};
}

}  // namespace quillo::caf
