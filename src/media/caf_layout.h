// The layout of a Core Audio Format file of linear PCM, as the track writer makes it and as the
// track follower and the reader read it. Every number in the file is big-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace quillo::caf {

constexpr uint32_t tag(const char (&name)[5]) {
    return uint32_t(uint8_t(name[0])) << 24 | uint32_t(uint8_t(name[1])) << 16 | uint32_t(uint8_t(name[2])) << 8 |
           uint8_t(name[3]);
}

inline uint32_t bigEndian32(const std::byte* bytes) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = value << 8 | std::to_integer<uint32_t>(bytes[i]);
    return value;
}
inline int64_t bigEndian64(const std::byte* bytes) {
    return int64_t(uint64_t(bigEndian32(bytes)) << 32 | bigEndian32(bytes + 4));
}
inline void putBigEndian32(std::byte* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = std::byte(value >> (24 - 8 * i));
}
inline void putBigEndian64(std::byte* at, uint64_t value) {
    putBigEndian32(at, uint32_t(value >> 32));
    putBigEndian32(at + 4, uint32_t(value));
}

// "caff", the version (1) and flags (0).
constexpr int64_t kFileHeaderBytes = 8;
// A chunk's type and the size of what follows; -1 for a data chunk that runs to the end of the file.
constexpr int64_t kChunkHeaderBytes = 12;
// The audio description comes first, a chunk of fixed size; the other chunks follow it.
constexpr int64_t kDescriptionBytes = 32;
constexpr int64_t kFirstChunkAt = kFileHeaderBytes + kChunkHeaderBytes + kDescriptionBytes;
// The data chunk begins with an edit count; its size counts it.
constexpr int64_t kEditCountBytes = 4;

constexpr uint32_t kFloatFlag = 1;         // kCAFLinearPCMFormatFlagIsFloat
constexpr uint32_t kLittleEndianFlag = 2;  // kCAFLinearPCMFormatFlagIsLittleEndian

// The audio description chunk's fields.
struct Description {
    double sampleRate = 0;
    uint32_t formatId = 0;
    uint32_t flags = 0;
    uint32_t bytesPerPacket = 0;
    uint32_t framesPerPacket = 0;
    uint32_t channels = 0;
    uint32_t bitsPerChannel = 0;
    bool operator==(const Description&) const = default;
};

// Interleaved little-endian samples, one frame a packet: what the engine's tracks hold.
constexpr Description linearPcm(double sampleRate, uint32_t channels, bool isFloat, uint32_t bytesPerSample) {
    return Description{.sampleRate = sampleRate,
                       .formatId = tag("lpcm"),
                       .flags = (isFloat ? kFloatFlag : 0) | kLittleEndianFlag,
                       .bytesPerPacket = channels * bytesPerSample,
                       .framesPerPacket = 1,
                       .channels = channels,
                       .bitsPerChannel = bytesPerSample * 8};
}

// Rates outside these are no recording's.
constexpr double kLowestRate = 1;
constexpr double kHighestRate = 1'000'000;

// Where the samples of a data chunk whose body starts at `bodyAt` begin.
constexpr int64_t samplesAt(int64_t bodyAt) { return bodyAt + kEditCountBytes; }
// Where the size of the data chunk whose samples begin at `samples` is.
constexpr int64_t dataSizeAt(int64_t samples) { return samples - kEditCountBytes - 8; }
// The data chunk's size for `sampleBytes` of samples, and back: where its samples end.
constexpr int64_t dataSizeFor(int64_t sampleBytes) { return kEditCountBytes + sampleBytes; }
constexpr int64_t samplesEnd(int64_t samples, int64_t dataSize) { return samples - kEditCountBytes + dataSize; }

// The track writer's files: the data chunk right after the description, of unknown size until
// the track is finished, so that the samples start at one fixed place on the 4-byte grid of
// every sample type.
constexpr int64_t kTrackSamplesAt = samplesAt(kFirstChunkAt + kChunkHeaderBytes);
static_assert(kTrackSamplesAt % 4 == 0);
constexpr int64_t kTrackDataSizeAt = dataSizeAt(kTrackSamplesAt);

// Everything of a new track's file before its samples.
std::array<std::byte, kTrackSamplesAt> trackHeader(const Description& description);

// Reads exactly `bytes` at `offset`, through interruptions; false when they are not all there.
bool readAt(int fd, int64_t offset, void* into, size_t bytes);

// The description of a CAF file (version 1) whose header and description chunk are complete,
// at a rate between kLowestRate and kHighestRate; nullopt for any other file.
std::optional<Description> readDescription(int fd, int64_t fileSize);

struct ChunkHeader {
    uint32_t type;
    int64_t size;    // as the file gives it: may be negative
    int64_t bodyAt;  // where what it holds begins
};
// The header of the chunk at `offset`; nullopt when it cannot be read.
std::optional<ChunkHeader> readChunkHeader(int fd, int64_t offset);

}  // namespace quillo::caf
