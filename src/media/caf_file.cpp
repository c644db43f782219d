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

#include "media/ffmpeg_support.h"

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

struct CafFileWriter::Impl {
    AudioFormat format;
    AVFormatContext* muxer = nullptr;
    ffmpeg::Packet packet{av_packet_alloc()};
    int64_t framesSoFar = 0;
    std::vector<std::byte> interleaved;
    std::vector<std::byte> silence;
    bool headerWritten = false;
    bool finished = false;

    ~Impl() {
        if (!muxer) return;
        if (headerWritten && !finished) av_write_trailer(muxer);
        avio_closep(&muxer->pb);
        avformat_free_context(muxer);
    }

    size_t bytesPerFrame() const { return size_t(format.channelCount) * format.bytesPerSample(); }

    bool writePacket(const void* data, size_t bytes, uint32_t frames) noexcept {
        if (bytes > size_t(INT_MAX)) return false;
        AVStream* stream = muxer->streams[0];
        const AVRational sampleTime{1, int(std::lround(format.sampleRate))};
        // avio keeps an error until it is cleared: without this, one full disk would
        // silently swallow every later block as well.
        muxer->pb->error = 0;
        packet->data = static_cast<uint8_t*>(const_cast<void*>(data));
        packet->size = int(bytes);
        packet->stream_index = 0;
        packet->pts = packet->dts = av_rescale_q(framesSoFar, sampleTime, stream->time_base);
        packet->duration = av_rescale_q(frames, sampleTime, stream->time_base);
        const int result = av_write_frame(muxer, packet.get());
        packet->data = nullptr;
        packet->size = 0;
        framesSoFar += frames;
        return result >= 0 && muxer->pb->error == 0;
    }
};

CafFileWriter::CafFileWriter() : impl_(std::make_unique<Impl>()) {}
CafFileWriter::~CafFileWriter() = default;

std::unique_ptr<CafFileWriter> CafFileWriter::create(const std::filesystem::path& path, const AudioFormat& format) {
    ffmpeg::keepQuiet();
    if (format.channelCount == 0 || format.channelCount > TrackReader::maxChannels || !(format.sampleRate >= 1) ||
        format.sampleRate > INT_MAX) {
        throw ffmpeg::platformError(AVERROR(EINVAL));
    }
    std::unique_ptr<CafFileWriter> writer(new CafFileWriter());
    Impl& impl = *writer->impl_;
    impl.format = format;
    if (!impl.packet) throw ffmpeg::platformError(AVERROR(ENOMEM));

    int result = avformat_alloc_output_context2(&impl.muxer, nullptr, "caf", nullptr);
    if (result < 0) throw ffmpeg::platformError(result);
    AVStream* stream = avformat_new_stream(impl.muxer, nullptr);
    if (!stream) throw ffmpeg::platformError(AVERROR(ENOMEM));
    const int rate = int(std::lround(format.sampleRate));
    AVCodecParameters* parameters = stream->codecpar;
    parameters->codec_type = AVMEDIA_TYPE_AUDIO;
    parameters->codec_id = format.sampleType == SampleType::float32 ? AV_CODEC_ID_PCM_F32LE : AV_CODEC_ID_PCM_S16LE;
    av_channel_layout_default(&parameters->ch_layout, int(format.channelCount));
    parameters->sample_rate = rate;
    parameters->bits_per_coded_sample = int(format.bytesPerSample() * 8);
    parameters->block_align = int(impl.bytesPerFrame());
    stream->time_base = AVRational{1, rate};

    AVDictionary* options = ffmpeg::fileOnlyOptions();
    result = avio_open2(&impl.muxer->pb, ffmpeg::fileUrl(path.string()).c_str(), AVIO_FLAG_WRITE, nullptr, &options);
    av_dict_free(&options);
    if (result < 0) throw ffmpeg::platformError(result);
    result = avformat_write_header(impl.muxer, nullptr);
    if (result < 0) throw ffmpeg::platformError(result);
    impl.headerWritten = true;
    // The header (with its data chunk of unknown size) goes to disk now, so that even a
    // track that never receives a block is a valid file.
    avio_flush(impl.muxer->pb);
    if (impl.muxer->pb->error < 0) throw ffmpeg::platformError(impl.muxer->pb->error);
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
        return impl.writePacket(planes[0], bytes, frames);
    }
    try {
        impl.interleaved.resize(bytes);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (impl.format.sampleType == SampleType::float32) {
        interleave(reinterpret_cast<float*>(impl.interleaved.data()), planesFormat, planes, frames);
    } else {
        interleave(reinterpret_cast<int16_t*>(impl.interleaved.data()), planesFormat, planes, frames);
    }
    return impl.writePacket(impl.interleaved.data(), bytes, frames);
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
    constexpr uint32_t silenceChunk = 4096;
    try {
        impl.silence.resize(silenceChunk * impl.bytesPerFrame());  // zero-filled
    } catch (const std::bad_alloc&) {
        return false;
    }
    bool written = true;
    while (frames > 0) {
        const uint32_t count = uint32_t(std::min<int64_t>(frames, silenceChunk));
        written = impl.writePacket(impl.silence.data(), count * impl.bytesPerFrame(), count) && written;
        frames -= count;
    }
    return written;
}

bool CafFileWriter::flush() noexcept {
    Impl& impl = *impl_;
    if (impl.finished) return false;
    impl.muxer->pb->error = 0;
    avio_flush(impl.muxer->pb);
    return impl.muxer->pb->error == 0;
}

void CafFileWriter::finish() {
    Impl& impl = *impl_;
    if (impl.finished) return;
    impl.finished = true;
    impl.muxer->pb->error = 0;
    const int trailer = av_write_trailer(impl.muxer);
    const int closing = avio_closep(&impl.muxer->pb);
    avformat_free_context(impl.muxer);
    impl.muxer = nullptr;
    if (trailer < 0) throw ffmpeg::platformError(trailer);
    if (closing < 0) throw ffmpeg::platformError(closing);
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

uint32_t bigEndian32(const uint8_t* bytes) {
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}
int64_t bigEndian64(const uint8_t* bytes) {
    return int64_t(uint64_t(bigEndian32(bytes)) << 32 | bigEndian32(bytes + 4));
}
constexpr uint32_t tag(const char (&name)[5]) {
    return uint32_t(uint8_t(name[0])) << 24 | uint32_t(uint8_t(name[1])) << 16 | uint32_t(uint8_t(name[2])) << 8 |
           uint8_t(name[3]);
}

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

// Walks the chunk headers the way FFmpeg's CAF demuxer will, and accepts only what a PCM
// track can hold. The demuxer trusts the sizes and counts it finds (a packet table makes
// an index entry per packet, a cookie is allocated at its stated size, an information
// chunk loops over its stated entry count); a file that passes here cannot make it do
// more work than the file's own size.
bool isReadablePcmTrack(int fd, int64_t fileSize) {
    uint8_t header[8 + 12 + 32];
    if (fileSize < int64_t(sizeof header) || !readAt(fd, 0, header, sizeof header)) return false;
    if (bigEndian32(header) != tag("caff") || (header[4] << 8 | header[5]) != 1) return false;
    if (bigEndian32(header + 8) != tag("desc") || bigEndian64(header + 12) != 32) return false;

    const uint8_t* description = header + 20;
    uint64_t rateBits = uint64_t(bigEndian64(description));
    double sampleRate;
    std::memcpy(&sampleRate, &rateBits, sizeof sampleRate);
    const uint32_t formatId = bigEndian32(description + 8);
    const uint32_t bytesPerPacket = bigEndian32(description + 16);
    const uint32_t framesPerPacket = bigEndian32(description + 20);
    const uint32_t channels = bigEndian32(description + 24);
    const uint32_t bits = bigEndian32(description + 28);
    if (!(sampleRate >= 1 && sampleRate <= 1'000'000)) return false;
    if (formatId != tag("lpcm") || framesPerPacket != 1) return false;
    if (channels == 0 || channels > TrackReader::maxChannels) return false;
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32 && bits != 64) return false;
    if (bytesPerPacket != channels * bits / 8) return false;

    bool foundData = false;
    int64_t offset = sizeof header;
    while (offset <= fileSize - 12) {
        uint8_t chunk[12];
        if (!readAt(fd, offset, chunk, sizeof chunk)) return false;
        const uint32_t type = bigEndian32(chunk);
        const int64_t size = bigEndian64(chunk + 4);
        const int64_t body = offset + 12;
        const int64_t available = fileSize - body;
        if (type == tag("data")) {
            foundData = true;
            // Unknown size: the samples run to the end of the file, and so does the
            // demuxer's header parsing.
            if (size < 0) break;
            if (size < 4) return false;
            if (size > available) break;
            offset = body + size;
            continue;
        }
        if (size < 0 || size > available) return false;
        switch (type) {
            case tag("pakt"):
                return false;
            case tag("kuki"):
                if (size > 4096) return false;
                break;
            case tag("info"): {
                uint8_t count[4];
                if (size < 4 || !readAt(fd, body, count, sizeof count)) return false;
                // Each entry is at least two terminated strings.
                if (bigEndian32(count) > uint64_t(size - 4) / 2) return false;
                break;
            }
            case tag("chan"): {
                uint8_t layout[12];
                if (size < 12 || size > 65536 || !readAt(fd, body, layout, sizeof layout)) return false;
                if (12 + 20 * uint64_t(bigEndian32(layout + 8)) > uint64_t(size)) return false;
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
    Conversion conversion = Conversion::none;
    AVFormatContext* demuxer = nullptr;
    ffmpeg::CodecContext decoder;
    ffmpeg::Packet packet{av_packet_alloc()};
    ffmpeg::Frame frame{av_frame_alloc()};
    uint32_t frameOffset = 0;  // frames of `frame` already handed out
    bool demuxerDone = false;
    bool ended = false;

    ~Impl() { avformat_close_input(&demuxer); }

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
            int result = avcodec_receive_frame(decoder.get(), frame.get());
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
            result = av_read_frame(demuxer, packet.get());
            if (result < 0) {
                // The end of the file, or a read that failed: either way no more packets;
                // what the decoder still holds comes out first.
                demuxerDone = true;
                avcodec_send_packet(decoder.get(), nullptr);
                continue;
            }
            result = avcodec_send_packet(decoder.get(), packet.get());
            av_packet_unref(packet.get());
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
        if (!impl.packet || !impl.frame) return nullptr;

        AVDictionary* options = ffmpeg::fileOnlyOptions();
        av_dict_set(&options, "format_whitelist", "caf", 0);
        const int opened = avformat_open_input(&impl.demuxer, ffmpeg::fileUrl(path.string()).c_str(),
                                               av_find_input_format("caf"), &options);
        av_dict_free(&options);
        if (opened < 0) return nullptr;
        if (impl.demuxer->nb_streams != 1) return nullptr;
        const AVCodecParameters* parameters = impl.demuxer->streams[0]->codecpar;
        if (parameters->codec_type != AVMEDIA_TYPE_AUDIO) return nullptr;
        const AVCodecDescriptor* descriptor = avcodec_descriptor_get(parameters->codec_id);
        const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
        if (!descriptor || !codec || parameters->codec_id < AV_CODEC_ID_FIRST_AUDIO ||
            parameters->codec_id >= AV_CODEC_ID_ADPCM_IMA_QT) {
            return nullptr;  // only the PCM codecs
        }

        impl.decoder.reset(avcodec_alloc_context3(codec));
        if (!impl.decoder || avcodec_parameters_to_context(impl.decoder.get(), parameters) < 0) return nullptr;
        if (avcodec_open2(impl.decoder.get(), codec, nullptr) < 0) return nullptr;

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
