#include "media/caf_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "media/caf_layout.h"
#include "media/ffmpeg_support.h"
#include "media/track_follower.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

namespace quillo {

namespace {

int16_t toInt16(float sample) {
    const float clamped = std::clamp(sample, -1.0f, 1.0f);
    return int16_t(std::lrintf(clamped * 32767.0f));
}
float toFloat(int16_t sample) { return float(sample) / 32768.0f; }

// Writes `frames` frames of `planes` interleaved into `out`, converting sample types.
template <typename Out>
void interleave(Out* out, const AudioFormat& planesFormat, const void* const* planes, uint32_t frames) {
    const uint32_t channels = planesFormat.channelCount;
    for (uint32_t c = 0; c < channels; ++c) {
        Out* target = out + c;
        if (planesFormat.sampleType == SampleType::float32) {
            const float* source = static_cast<const float*>(planes[c]);
            for (uint32_t i = 0; i < frames; ++i, target += channels) {
                if constexpr (std::is_same_v<Out, float>) *target = source[i];
                else *target = toInt16(source[i]);
            }
        } else {
            const int16_t* source = static_cast<const int16_t*>(planes[c]);
            for (uint32_t i = 0; i < frames; ++i, target += channels) {
                if constexpr (std::is_same_v<Out, float>) *target = toFloat(source[i]);
                else *target = source[i];
            }
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Writing

// The container is written here rather than by FFmpeg's muxer, for two reasons: its
// layout is fixed (no metadata chunk of varying length before the samples), and every
// write goes straight to the file with write(2), so that after a failed write this writer
// knows exactly what reached the disk and can cut the file back to its last whole frame.
struct CafFileWriter::Impl {
    AudioFormat format;
    int fd = -1;
    int64_t framesOnDisk = 0;  // whole frames in the file, from the start of the samples
    int64_t framesOwed = 0;    // frames handed over but not in the file: written as silence
    std::vector<std::byte> interleaved;
    std::vector<std::byte> silence;
    bool finished = false;

    ~Impl() {
        if (fd >= 0) ::close(fd);
    }

    size_t bytesPerFrame() const { return size_t(format.channelCount) * format.bytesPerSample(); }
    int64_t end() const { return caf::kTrackSamplesAt + framesOnDisk * int64_t(bytesPerFrame()); }

    // Appends whole frames at the end of the samples; false when not all of them got there.
    // A write that stops part-way (a full disk stops it at a page boundary, which may fall
    // inside a frame) is cut back to the last whole frame, so the next write starts on the
    // frame grid again.
    bool append(const std::byte* data, size_t bytes) noexcept {
        const size_t frameBytes = bytesPerFrame();
        size_t done = 0;
        while (done < bytes) {
            const ssize_t written = ::pwrite(fd, data + done, bytes - done, off_t(end() + int64_t(done)));
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) break;
            done += size_t(written);
        }
        framesOnDisk += int64_t(done / frameBytes);
        if (done == bytes) return true;
        if (done % frameBytes != 0) {
            while (::ftruncate(fd, off_t(end())) < 0 && errno == EINTR) {
            }
        }
        return false;
    }

    // Puts the owed silence in the file, then `frames` frames of `data`; what does not fit
    // is owed, so that every frame keeps its place in the track.
    bool appendInPlace(const std::byte* data, uint32_t frames) noexcept {
        framesOwed += frames;
        const int64_t silenceFrames = framesOwed - frames;
        if (silenceFrames > 0 && !appendSilence(silenceFrames)) return false;
        const int64_t before = framesOnDisk;
        const bool written = append(data, size_t(frames) * bytesPerFrame());
        framesOwed -= framesOnDisk - before;
        return written;
    }

    bool appendSilence(int64_t frames) noexcept {
        constexpr size_t kChunkFrames = 16384;
        try {
            if (silence.size() < kChunkFrames * bytesPerFrame()) silence.assign(kChunkFrames * bytesPerFrame(), std::byte{0});
        } catch (const std::bad_alloc&) {
            return false;
        }
        while (frames > 0) {
            const int64_t count = std::min<int64_t>(frames, kChunkFrames);
            const int64_t before = framesOnDisk;
            const bool written = append(silence.data(), size_t(count) * bytesPerFrame());
            framesOwed -= framesOnDisk - before;
            frames -= framesOnDisk - before;
            if (!written) return false;
        }
        return true;
    }
};

CafFileWriter::CafFileWriter() : impl_(std::make_unique<Impl>()) {}

CafFileWriter::~CafFileWriter() {
    try {
        finish();
    } catch (const PlatformError&) {
    }
}

std::unique_ptr<CafFileWriter> CafFileWriter::create(const std::filesystem::path& path, const AudioFormat& format) {
    if (format.channelCount == 0 || format.channelCount > TrackReader::maxChannels || !(format.sampleRate >= 1) ||
        format.sampleRate > INT_MAX) {
        throw PlatformError(std::strerror(EINVAL));
    }
    std::unique_ptr<CafFileWriter> writer(new CafFileWriter());
    Impl& impl = *writer->impl_;
    impl.format = format;
    impl.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (impl.fd < 0) {
        impl.finished = true;
        throw PlatformError(std::strerror(errno));
    }

    const caf::Description description =
        caf::linearPcm(double(std::lround(format.sampleRate)), format.channelCount,
                       format.sampleType == SampleType::float32, format.bytesPerSample());
    const auto header = caf::trackHeader(description);
    size_t done = 0;
    while (done < header.size()) {
        const ssize_t written = ::write(impl.fd, header.data() + done, header.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            impl.finished = true;  // the file has no header: nothing to size
            throw PlatformError(std::strerror(written < 0 ? errno : ENOSPC));
        }
        done += size_t(written);
    }
    return writer;
}

const AudioFormat& CafFileWriter::format() const { return impl_->format; }

bool CafFileWriter::write(const AudioFormat& planesFormat, const void* const* planes, uint32_t frames) noexcept {
    Impl& impl = *impl_;
    if (impl.finished || planesFormat.channelCount != impl.format.channelCount) return false;
    if (frames == 0) return true;
    const size_t bytes = size_t(frames) * impl.bytesPerFrame();
    // A mono block in the file's own sample type is already laid out as the file wants it.
    if (impl.format.channelCount == 1 && planesFormat.sampleType == impl.format.sampleType) {
        return impl.appendInPlace(static_cast<const std::byte*>(planes[0]), frames);
    }
    try {
        impl.interleaved.resize(bytes);
    } catch (const std::bad_alloc&) {
        impl.framesOwed += frames;  // lost, but its place in the track is kept
        return false;
    }
    if (impl.format.sampleType == SampleType::float32) {
        interleave(reinterpret_cast<float*>(impl.interleaved.data()), planesFormat, planes, frames);
    } else {
        interleave(reinterpret_cast<int16_t*>(impl.interleaved.data()), planesFormat, planes, frames);
    }
    return impl.appendInPlace(impl.interleaved.data(), frames);
}

bool CafFileWriter::write(const PcmBuffer& buffer) noexcept {
    const AudioFormat& format = buffer.format();
    if (format.channelCount == 0 || format.channelCount > TrackReader::maxChannels) return false;
    std::array<const void*, TrackReader::maxChannels> planes{};
    for (uint32_t c = 0; c < format.channelCount; ++c) {
        planes[c] = format.sampleType == SampleType::float32 ? static_cast<const void*>(buffer.floatChannel(c))
                                                             : static_cast<const void*>(buffer.int16Channel(c));
    }
    return write(format, planes.data(), buffer.frameLength());
}

bool CafFileWriter::writeSilence(int64_t frames) noexcept {
    Impl& impl = *impl_;
    if (impl.finished) return false;
    if (frames <= 0) return true;
    impl.framesOwed += frames;
    return impl.appendSilence(impl.framesOwed);
}

bool CafFileWriter::flush() noexcept {
    // Every write goes to the file at once; nothing waits in a buffer of ours.
    return !impl_->finished;
}

void CafFileWriter::finish() {
    Impl& impl = *impl_;
    if (impl.finished) return;
    impl.finished = true;
    // What is still owed is written now if the disk has room; the size covers what is there.
    if (impl.framesOwed > 0) impl.appendSilence(impl.framesOwed);
    std::byte size[8];
    caf::putBigEndian64(size, uint64_t(caf::dataSizeFor(impl.framesOnDisk * int64_t(impl.bytesPerFrame()))));
    int error = 0;
    ssize_t written;
    while ((written = ::pwrite(impl.fd, size, sizeof size, caf::kTrackDataSizeAt)) < 0 && errno == EINTR) {
    }
    if (written != ssize_t(sizeof size)) error = written < 0 ? errno : EIO;
    // On the disk itself, not only handed to the system: a finished track survives a crash
    // of the machine that follows the recording's end.
    while (::fsync(impl.fd) < 0) {
        if (errno == EINTR) continue;
        if (error == 0) error = errno;
        break;
    }
    if (::close(impl.fd) < 0 && error == 0 && errno != EINTR) error = errno;
    impl.fd = -1;
    if (error) throw PlatformError(std::strerror(error));
}

// ---------------------------------------------------------------------------------------
// Reading

namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Walks the chunk headers the way FFmpeg's CAF demuxer will, and accepts only what a PCM
// track can hold. The demuxer trusts the sizes and counts it finds (a packet table makes
// an index entry per packet, a cookie is allocated at its stated size, an information
// chunk loops over its stated entry count); a file that passes here cannot make it do
// more work than the file's own size.
bool isReadablePcmTrack(int fd, int64_t fileSize) {
    const std::optional<caf::Description> description = caf::readDescription(fd, fileSize);
    if (!description) return false;
    const uint32_t channels = description->channels;
    const uint32_t bits = description->bitsPerChannel;
    if (description->formatId != caf::tag("lpcm") || description->framesPerPacket != 1) return false;
    if (channels == 0 || channels > TrackReader::maxChannels) return false;
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32 && bits != 64) return false;
    if (description->bytesPerPacket != channels * bits / 8) return false;

    bool foundData = false;
    int64_t offset = caf::kFirstChunkAt;
    while (offset <= fileSize - caf::kChunkHeaderBytes) {
        const std::optional<caf::ChunkHeader> chunk = caf::readChunkHeader(fd, offset);
        if (!chunk) return false;
        const int64_t size = chunk->size;
        const int64_t body = chunk->bodyAt;
        const int64_t available = fileSize - body;
        if (chunk->type == caf::tag("data")) {
            foundData = true;
            // Unknown size: the samples run to the end of the file, and so does the
            // demuxer's header parsing.
            if (size < 0) break;
            if (size < caf::kEditCountBytes) return false;
            if (size > available) break;
            offset = body + size;
            continue;
        }
        if (size < 0 || size > available) return false;
        switch (chunk->type) {
            case caf::tag("pakt"):
                return false;
            case caf::tag("kuki"):
                if (size > 4096) return false;
                break;
            case caf::tag("info"): {
                std::byte count[4];
                if (size < 4 || !caf::readAt(fd, body, count, sizeof count)) return false;
                // Each entry is at least two terminated strings.
                if (caf::bigEndian32(count) > uint64_t(size - 4) / 2) return false;
                break;
            }
            case caf::tag("chan"): {
                std::byte layout[12];
                if (size < 12 || size > 65536 || !caf::readAt(fd, body, layout, sizeof layout)) return false;
                if (12 + 20 * uint64_t(caf::bigEndian32(layout + 8)) > uint64_t(size)) return false;
                break;
            }
            default:
                break;
        }
        offset = body + size;
    }
    return foundData;
}

enum class Conversion { none, fromU8, fromS16, fromS32, fromFloat, fromDouble };

Conversion conversionFor(AVSampleFormat format) {
    switch (av_get_packed_sample_fmt(format)) {
        case AV_SAMPLE_FMT_U8: return Conversion::fromU8;
        case AV_SAMPLE_FMT_S16: return Conversion::fromS16;
        case AV_SAMPLE_FMT_S32: return Conversion::fromS32;
        case AV_SAMPLE_FMT_FLT: return Conversion::fromFloat;
        case AV_SAMPLE_FMT_DBL: return Conversion::fromDouble;
        default: return Conversion::none;
    }
}

template <typename In, typename Out, typename Convert>
void copySamples(const AVFrame& frame, uint32_t channels, uint32_t from, uint32_t count, Out* const* planes,
                 uint32_t at, Convert convert) {
    if (av_sample_fmt_is_planar(AVSampleFormat(frame.format))) {
        for (uint32_t c = 0; c < channels; ++c) {
            const In* source = reinterpret_cast<const In*>(frame.extended_data[c]) + from;
            Out* target = planes[c] + at;
            for (uint32_t i = 0; i < count; ++i) target[i] = convert(source[i]);
        }
    } else {
        const In* source = reinterpret_cast<const In*>(frame.data[0]) + size_t(from) * channels;
        for (uint32_t c = 0; c < channels; ++c) {
            Out* target = planes[c] + at;
            for (uint32_t i = 0; i < count; ++i) target[i] = convert(source[size_t(i) * channels + c]);
        }
    }
}

}  // namespace

struct TrackReader::Impl {
    AudioFormat format;
    // The engine's own tracks (mono float, little-endian) are read as they lie, by the same
    // reader that follows them while they grow; FFmpeg reads every other PCM file.
    std::unique_ptr<TrackFollower> ownTrack;
    int64_t ownTrackFrames = 0;
    Conversion conversion = Conversion::none;
    AVFormatContext* demuxer = nullptr;
    ffmpeg::CodecContext decoder;
    ffmpeg::Packet packet;
    ffmpeg::Frame frame;
    uint32_t frameOffset = 0;  // frames of `frame` already handed out
    bool demuxerDone = false;
    bool ended = false;

    ~Impl() {
        if (demuxer) ffmpeg::library().avformat_close_input(&demuxer);
    }

    // Copies frames [frameOffset, frameOffset + count) of the decoded frame to `buffer` at `at`.
    void copy(uint32_t count, PcmBuffer& buffer, uint32_t at) {
        const uint32_t channels = format.channelCount;
        if (conversion == Conversion::fromS16) {
            std::array<int16_t*, maxChannels> planes{};
            for (uint32_t c = 0; c < channels; ++c) planes[c] = buffer.int16Channel(c);
            copySamples<int16_t>(*frame, channels, frameOffset, count, planes.data(), at, [](int16_t s) { return s; });
            return;
        }
        std::array<float*, maxChannels> planes{};
        for (uint32_t c = 0; c < channels; ++c) planes[c] = buffer.floatChannel(c);
        switch (conversion) {
            case Conversion::fromU8:
                copySamples<uint8_t>(*frame, channels, frameOffset, count, planes.data(), at,
                                     [](uint8_t s) { return (float(s) - 128.0f) / 128.0f; });
                break;
            case Conversion::fromS32:
                copySamples<int32_t>(*frame, channels, frameOffset, count, planes.data(), at,
                                     [](int32_t s) { return float(double(s) / 2147483648.0); });
                break;
            case Conversion::fromFloat:
                copySamples<float>(*frame, channels, frameOffset, count, planes.data(), at, [](float s) { return s; });
                break;
            case Conversion::fromDouble:
                copySamples<double>(*frame, channels, frameOffset, count, planes.data(), at,
                                    [](double s) { return float(s); });
                break;
            default:
                break;
        }
    }

    // Makes the next decoded frame current; false when the track has ended.
    bool nextFrame() {
        for (;;) {
            int result = ffmpeg::library().avcodec_receive_frame(decoder.get(), frame.get());
            if (result >= 0) {
                frameOffset = 0;
                if (frame->ch_layout.nb_channels != int(format.channelCount) ||
                    frame->format != decoder->sample_fmt) {
                    return false;
                }
                if (frame->nb_samples > 0) return true;
                continue;
            }
            if (result != AVERROR(EAGAIN) || demuxerDone) return false;
            result = ffmpeg::library().av_read_frame(demuxer, packet.get());
            if (result < 0) {
                // The end of the file, or a read that failed: either way no more packets;
                // what the decoder still holds comes out first.
                demuxerDone = true;
                ffmpeg::library().avcodec_send_packet(decoder.get(), nullptr);
                continue;
            }
            result = ffmpeg::library().avcodec_send_packet(decoder.get(), packet.get());
            ffmpeg::library().av_packet_unref(packet.get());
            // A packet that does not decode (a trailing partial frame, damaged data)
            // ends the track here rather than letting later samples slide forward.
            if (result < 0) return false;
        }
    }
};

TrackReader::TrackReader() : impl_(std::make_unique<Impl>()) {}
TrackReader::~TrackReader() = default;

std::unique_ptr<TrackReader> TrackReader::open(const std::filesystem::path& path) noexcept {
    try {
        ffmpeg::keepQuiet();
        {
            FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            struct stat status {};
            if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return nullptr;
            if (!isReadablePcmTrack(file.get(), status.st_size)) return nullptr;
        }

        std::unique_ptr<TrackReader> reader(new TrackReader());
        Impl& impl = *reader->impl_;
        if ((impl.ownTrack = TrackFollower::open(path))) {
            impl.ownTrackFrames = impl.ownTrack->framesAvailable();
            if (impl.ownTrackFrames < 0) return nullptr;
            impl.format = AudioFormat::standard(impl.ownTrack->sampleRate(), 1);
            return reader;
        }
        impl.packet.reset(ffmpeg::library().av_packet_alloc());
        impl.frame.reset(av_frame_alloc());
        if (!impl.packet || !impl.frame) return nullptr;

        AVDictionary* options = ffmpeg::fileOnlyOptions();
        av_dict_set(&options, "format_whitelist", "caf", 0);
        const int opened = ffmpeg::library().avformat_open_input(&impl.demuxer, ffmpeg::fileUrl(path.string()).c_str(),
                                               ffmpeg::library().av_find_input_format("caf"), &options);
        av_dict_free(&options);
        if (opened < 0) return nullptr;
        if (impl.demuxer->nb_streams != 1) return nullptr;
        const AVCodecParameters* parameters = impl.demuxer->streams[0]->codecpar;
        if (parameters->codec_type != AVMEDIA_TYPE_AUDIO) return nullptr;
        const AVCodecDescriptor* descriptor = ffmpeg::library().avcodec_descriptor_get(parameters->codec_id);
        const AVCodec* codec = ffmpeg::library().avcodec_find_decoder(parameters->codec_id);
        if (!descriptor || !codec || parameters->codec_id < AV_CODEC_ID_FIRST_AUDIO ||
            parameters->codec_id >= AV_CODEC_ID_ADPCM_IMA_QT) {
            return nullptr;  // only the PCM codecs
        }

        impl.decoder.reset(ffmpeg::library().avcodec_alloc_context3(codec));
        if (!impl.decoder || ffmpeg::library().avcodec_parameters_to_context(impl.decoder.get(), parameters) < 0) return nullptr;
        if (ffmpeg::library().avcodec_open2(impl.decoder.get(), codec, nullptr) < 0) return nullptr;

        const int channels = impl.decoder->ch_layout.nb_channels;
        if (channels < 1 || channels > int(maxChannels) || impl.decoder->sample_rate <= 0) return nullptr;
        impl.conversion = conversionFor(impl.decoder->sample_fmt);
        if (impl.conversion == Conversion::none) return nullptr;
        impl.format = AudioFormat{double(impl.decoder->sample_rate), uint32_t(channels),
                                  impl.conversion == Conversion::fromS16 ? SampleType::int16 : SampleType::float32};
        return reader;
    } catch (...) {
        return nullptr;
    }
}

const AudioFormat& TrackReader::format() const { return impl_->format; }

uint32_t TrackReader::read(PcmBuffer& buffer) noexcept {
    Impl& impl = *impl_;
    buffer.setFrameLength(0);
    if (impl.ended || buffer.format().channelCount != impl.format.channelCount ||
        buffer.format().sampleType != impl.format.sampleType) {
        return 0;
    }
    const uint32_t wanted = buffer.frameCapacity();
    if (impl.ownTrack) {
        const size_t left = size_t(std::max<int64_t>(impl.ownTrackFrames - impl.ownTrack->position(), 0));
        const size_t count = std::min<size_t>(wanted, left);
        const size_t got = count ? impl.ownTrack->read(buffer.floatChannel(0), count) : 0;
        // A read that fails ends the track for good, as FFmpeg's would.
        if (got < count) impl.ownTrackFrames = impl.ownTrack->position();
        buffer.setFrameLength(uint32_t(got));
        return uint32_t(got);
    }
    uint32_t filled = 0;
    while (filled < wanted) {
        const uint32_t available = impl.frame->nb_samples > 0 ? uint32_t(impl.frame->nb_samples) - impl.frameOffset : 0;
        if (available == 0) {
            if (!impl.nextFrame()) {
                impl.ended = true;
                av_frame_unref(impl.frame.get());
                impl.frameOffset = 0;
                break;
            }
            continue;
        }
        const uint32_t count = std::min(available, wanted - filled);
        impl.copy(count, buffer, filled);
        impl.frameOffset += count;
        filled += count;
    }
    buffer.setFrameLength(filled);
    return filled;
}

}  // namespace quillo
