// A stereo AAC file (.m4a) written through FFmpeg: AAC-LC, 48 kHz, 2 channels, 128 kbit/s
// in an MPEG-4 container.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "media/audio_buffer.h"

namespace quillo {

class AacFileWriter {
public:
    static constexpr int sampleRate = 48000;
    static constexpr int channels = 2;
    static constexpr int64_t bitRate = 128000;

    // The format of the buffers write() takes: deinterleaved float, 48 kHz, stereo.
    static AudioFormat inputFormat() { return AudioFormat::standard(sampleRate, channels); }

    // Creates the file at `path`, replacing one that is there. Throws PlatformError with
    // the operating system's or FFmpeg's text (a missing directory gives "No such file or
    // directory").
    static std::unique_ptr<AacFileWriter> create(const std::filesystem::path& path);
    // Without finish(), the file is closed as it stands, possibly unplayable.
    ~AacFileWriter();
    AacFileWriter(const AacFileWriter&) = delete;
    AacFileWriter& operator=(const AacFileWriter&) = delete;

    // Appends the buffer's frameLength frames, any number of them. Throws PlatformError.
    void write(const PcmBuffer& buffer);
    // Encodes what is still buffered, writes the container's index, closes the file and puts
    // it on the disk (fsync). Only a finished file can be played. Throws PlatformError; a
    // second call does nothing.
    void finish();

    // Frames handed to write() so far.
    int64_t framesWritten() const;

private:
    explicit AacFileWriter(const std::filesystem::path& path);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillo
