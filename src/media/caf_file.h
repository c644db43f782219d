// Core Audio Format track files of linear PCM, written and read through FFmpeg.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "media/audio_buffer.h"

namespace quillo {

// Where a track's samples go: what the track writer needs of its file.
class TrackFile {
public:
    virtual ~TrackFile() = default;
    // Appends `frames` frames given as one plane per channel of `planesFormat`; false when
    // not all of them reached the file.
    virtual bool write(const AudioFormat& planesFormat, const void* const* planes, uint32_t frames) noexcept = 0;
    virtual bool writeSilence(int64_t frames) noexcept = 0;
    virtual bool flush() noexcept = 0;
    // Completes the file, puts it on the disk (fsync) and closes it. Throws PlatformError; a
    // second call does nothing.
    virtual void finish() = 0;
};

// Appends PCM to a new .caf file. The data chunk is declared with unknown size (it runs to
// the end of the file) until finish() sizes it, the header is on disk as soon as create()
// returns, and every write goes to the file at once: the file of a process killed
// mid-track stays readable up to its last frame. The samples start on a 4-byte boundary and
// the file always ends on a whole frame; frames a failed write lost (a full disk) become
// silence in their place with the next write that succeeds, so the track keeps its time.
// Not thread-safe: one owner, one thread at a time.
class CafFileWriter final : public TrackFile {
public:
    // Creates (or truncates) the file at `path` for samples in `format` (pcm_f32le or
    // pcm_s16le, the format's channel count and rate). Throws PlatformError.
    static std::unique_ptr<CafFileWriter> create(const std::filesystem::path& path, const AudioFormat& format);
    // Finishes the file if finish() was not called; errors are dropped.
    ~CafFileWriter() override;
    CafFileWriter(const CafFileWriter&) = delete;
    CafFileWriter& operator=(const CafFileWriter&) = delete;

    const AudioFormat& format() const;

    // Appends `frames` frames given as one plane per channel of `planesFormat`. The
    // channel count must be the file's; float and 16-bit samples are converted to the
    // file's sample type. Returns false when not all of them (and the silence owed before
    // them) reached the file; what did not is owed as silence.
    bool write(const AudioFormat& planesFormat, const void* const* planes, uint32_t frames) noexcept override;
    bool write(const PcmBuffer& buffer) noexcept;
    bool writeSilence(int64_t frames) noexcept override;
    // Hands everything written so far to the operating system (every write already does).
    bool flush() noexcept override;
    // Writes the silence still owed if there is room, sizes the data chunk and closes the
    // file. Throws PlatformError; the file is closed either way, and a second call does
    // nothing.
    void finish() override;

private:
    CafFileWriter();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Reads any linear-PCM .caf (float or integer samples, any channel count up to
// maxChannels): the engine's own tracks (mono float) as they lie, with the reader that also
// follows them while they are written (so the mix made while recording and the mix made
// from the finished tracks read the same samples), every other file through FFmpeg's
// demuxer and decoder. A track whose writer was killed reads up to its last whole frame.
class TrackReader {
public:
    static constexpr uint32_t maxChannels = 64;

    // nullptr when the file cannot be opened or is not a PCM track this reader accepts.
    // The header is checked before FFmpeg sees it, so a hostile file costs no more than
    // its own size in memory and time.
    static std::unique_ptr<TrackReader> open(const std::filesystem::path& path) noexcept;
    ~TrackReader();
    TrackReader(const TrackReader&) = delete;
    TrackReader& operator=(const TrackReader&) = delete;

    // The samples as read: deinterleaved, 16-bit for 16-bit files, float for every other
    // sample type, at the file's rate and channel count.
    const AudioFormat& format() const;

    // Fills `buffer` (which must be in format()) with up to its capacity and sets its
    // frameLength; returns the frames read. 0 means the track has ended: at the end of
    // the file, and also after a failed read, which ends the track for good.
    uint32_t read(PcmBuffer& buffer) noexcept;

private:
    TrackReader();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillo
