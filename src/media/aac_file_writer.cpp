#include "media/aac_file_writer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <type_traits>

#include "media/disk.h"
#include "media/ffmpeg_support.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace quillo {

namespace {

// The encoder refuses a frame holding a non-finite or absurdly large sample, which would
// fail the whole mix for one damaged block. A non-finite sample (NaN, either infinity) is
// no sound at all and becomes silence: at the bound it would be a burst far above full
// scale. An absurdly large finite one is held at the bound; every sample a track can
// sensibly hold passes unchanged.
constexpr float largestSample = 65536.0f;

float encodable(float sample) {
    if (!std::isfinite(sample)) return 0.0f;
    return std::clamp(sample, -largestSample, largestSample);
}

constexpr uint32_t trackId = 1;
constexpr uint32_t samplesPerChunk = 1024;  // packets per chunk of the sample tables (about 22 s)

// The size of every packet in the order written, for the sample tables at the end: a few
// thousand in memory, the rest in an unnamed file beside the output (or in the temporary
// directory), so that a mix of any length holds the same memory (an hour has 170 000).
class PacketSizes {
public:
    explicit PacketSizes(std::filesystem::path directory) : directory_(std::move(directory)) { pending_.reserve(batch); }
    ~PacketSizes() {
        if (spill_ >= 0) ::close(spill_);
    }
    PacketSizes(const PacketSizes&) = delete;
    PacketSizes& operator=(const PacketSizes&) = delete;

    uint64_t count() const { return spilled_ + pending_.size(); }

    // Throws PlatformError when the sizes cannot be put aside.
    void add(uint16_t size) {
        if (pending_.size() == batch) spill();
        pending_.push_back(size);
    }

    // Calls `each` with every size, in order. Throws PlatformError.
    template <typename Each>
    void forEach(Each each) const {
        uint16_t chunk[batch];
        for (uint64_t read = 0; read < spilled_;) {
            const size_t wanted = size_t(std::min<uint64_t>(batch, spilled_ - read));
            if (!transfer(::pread, spill_, chunk, wanted * sizeof(uint16_t), off_t(read * sizeof(uint16_t)))) {
                throw ffmpeg::platformError(AVERROR(EIO));
            }
            for (size_t i = 0; i < wanted; ++i) each(chunk[i]);
            read += wanted;
        }
        for (uint16_t size : pending_) each(size);
    }

private:
    static constexpr size_t batch = 4096;

    template <typename Call, typename Buffer>
    static bool transfer(Call call, int fd, Buffer* data, size_t bytes, off_t offset) {
        auto* at = reinterpret_cast<std::conditional_t<std::is_const_v<Buffer>, const char*, char*>>(data);
        while (bytes > 0) {
            const ssize_t done = call(fd, at, bytes, offset);
            if (done < 0 && errno == EINTR) continue;
            if (done <= 0) return false;
            at += done;
            offset += done;
            bytes -= size_t(done);
        }
        return true;
    }

    void spill() {
        if (spill_ < 0) {
            spill_ = ::open(directory_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
            if (spill_ < 0) {
                if (FILE* file = std::tmpfile()) {
                    spill_ = ::dup(::fileno(file));
                    std::fclose(file);
                }
            }
            if (spill_ < 0) throw ffmpeg::platformError(AVERROR(errno ? errno : EIO));
        }
        if (!transfer(::pwrite, spill_, static_cast<const uint16_t*>(pending_.data()), pending_.size() * sizeof(uint16_t),
                      off_t(spilled_ * sizeof(uint16_t)))) {
            throw ffmpeg::platformError(AVERROR(errno ? errno : EIO));
        }
        spilled_ += pending_.size();
        pending_.clear();
    }

    std::filesystem::path directory_;
    std::vector<uint16_t> pending_;
    int spill_ = -1;
    uint64_t spilled_ = 0;
};

// Box writing on an AVIOContext: a box's size is written as 0 and filled in when it ends.
class Boxes {
public:
    explicit Boxes(AVIOContext* io) : io_(io), av_(ffmpeg::library()) {}

    int64_t begin(const char (&type)[5]) {
        const int64_t at = av_.avio_tell(io_);
        av_.avio_wb32(io_, 0);
        fourcc(type);
        return at;
    }
    int64_t beginFull(const char (&type)[5], uint8_t version, uint32_t flags) {
        const int64_t at = begin(type);
        av_.avio_wb32(io_, uint32_t(version) << 24 | flags);
        return at;
    }
    void end(int64_t at) {
        const int64_t now = av_.avio_tell(io_);
        av_.avio_seek(io_, at, SEEK_SET);
        av_.avio_wb32(io_, uint32_t(now - at));
        av_.avio_seek(io_, now, SEEK_SET);
    }
    void fourcc(const char (&type)[5]) { av_.avio_write(io_, reinterpret_cast<const unsigned char*>(type), 4); }
    void u8(uint32_t value) { av_.avio_w8(io_, int(value)); }
    void u16(uint32_t value) { av_.avio_wb16(io_, value); }
    void u24(uint32_t value) { av_.avio_wb24(io_, value); }
    void u32(uint32_t value) { av_.avio_wb32(io_, value); }
    void u64(uint64_t value) { av_.avio_wb64(io_, value); }
    void zeros(int count) {
        for (int i = 0; i < count; ++i) av_.avio_w8(io_, 0);
    }
    void bytes(const uint8_t* data, int size) { av_.avio_write(io_, data, size); }
    // An MPEG-4 descriptor header with its length in the four-byte form.
    void descriptor(uint8_t tag, uint32_t length) {
        u8(tag);
        for (int shift = 21; shift > 0; shift -= 7) u8(((length >> shift) & 0x7f) | 0x80);
        u8(length & 0x7f);
    }
    // Version 0 when every value fits 32 bits, else 1.
    void times(bool wide, uint64_t duration, uint32_t timescale, bool timescaleFirst) {
        if (wide) {
            u64(0);  // creation time
            u64(0);  // modification time
        } else {
            u32(0);
            u32(0);
        }
        if (timescaleFirst) u32(timescale);
        if (wide) u64(duration);
        else u32(uint32_t(duration));
    }
    void unityMatrix() {
        const uint32_t matrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
        for (uint32_t value : matrix) u32(value);
    }

private:
    AVIOContext* io_;
    const ffmpeg::Library& av_;
};

}  // namespace

// An MPEG-4 audio file of one AAC track, written by hand rather than by FFmpeg's MP4
// muxer: that muxer keeps 64 bytes of index per packet in memory (about 11 MB per hour of
// mix), where this one keeps a fixed few kilobytes (PacketSizes). The layout is the muxer's
// own: ftyp, free (room for a 64-bit mdat size), mdat streamed as packets arrive, then moov
// with an edit list that cuts the encoder's priming and its tail, so the file plays exactly
// the frames written; chunks of a fixed number of packets, so that their offsets follow from
// the sizes.
struct AacFileWriter::Impl {
    Impl(std::filesystem::path file, std::filesystem::path directory)
        : path(std::move(file)), sampleSizes(std::move(directory)) {}

    struct TimeToSample {
        uint32_t count;
        uint32_t delta;
    };

    std::filesystem::path path;
    AVIOContext* io = nullptr;
    ffmpeg::CodecContext encoder;
    ffmpeg::Frame frame{av_frame_alloc()};  // the encoder frame being filled
    ffmpeg::Packet packet{ffmpeg::library().av_packet_alloc()};
    int staged = 0;                         // samples already in `frame`
    int64_t samplesEncoded = 0;             // samples sent to the encoder
    int64_t framesWritten = 0;
    bool finished = false;

    int64_t freeAt = 0;
    int64_t mdatAt = 0;
    PacketSizes sampleSizes;
    std::vector<TimeToSample> timeToSample;  // one entry, or two when the last packet is shorter
    int64_t mediaDuration = 0;
    int64_t mediaBytes = 0;
    uint32_t largestSampleSize = 0;

    ~Impl() { ffmpeg::library().avio_closep(&io); }

    void check() const {
        if (io->error < 0) throw ffmpeg::platformError(io->error);
    }

    void store(const AVPacket& coded) {
        if (coded.size <= 0) return;
        if (coded.size > UINT16_MAX) throw ffmpeg::platformError(AVERROR(ERANGE));
        ffmpeg::library().avio_write(io, coded.data, coded.size);
        check();
        sampleSizes.add(uint16_t(coded.size));
        const uint32_t duration = coded.duration > 0 ? uint32_t(coded.duration) : uint32_t(encoder->frame_size);
        if (!timeToSample.empty() && timeToSample.back().delta == duration) {
            timeToSample.back().count += 1;
        } else {
            timeToSample.push_back({1, duration});
        }
        mediaDuration += duration;
        mediaBytes += coded.size;
        largestSampleSize = std::max(largestSampleSize, uint32_t(coded.size));
    }

    void storePackets() {
        for (;;) {
            const int result = ffmpeg::library().avcodec_receive_packet(encoder.get(), packet.get());
            if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return;
            if (result < 0) throw ffmpeg::platformError(result);
            store(*packet);
            ffmpeg::library().av_packet_unref(packet.get());
        }
    }

    void encode(AVFrame* input) {
        const int result = ffmpeg::library().avcodec_send_frame(encoder.get(), input);
        if (result < 0) throw ffmpeg::platformError(result);
        storePackets();
    }

    void encodeStaged() {
        frame->nb_samples = staged;
        frame->pts = samplesEncoded;
        encode(frame.get());
        samplesEncoded += staged;
        staged = 0;
    }

    void writeHeader() {
        Boxes out(io);
        const int64_t ftyp = out.begin("ftyp");
        out.fourcc("M4A ");
        out.u32(0x200);
        out.fourcc("M4A ");
        out.fourcc("isom");
        out.fourcc("iso2");
        out.end(ftyp);
        freeAt = ffmpeg::library().avio_tell(io);
        out.end(out.begin("free"));
        mdatAt = ffmpeg::library().avio_tell(io);
        out.begin("mdat");  // sized by finish()
        check();
    }

    void sizeMediaData() {
        const int64_t end = ffmpeg::library().avio_tell(io);
        const int64_t size = 8 + mediaBytes;
        if (size <= int64_t(UINT32_MAX)) {
            ffmpeg::library().avio_seek(io, mdatAt, SEEK_SET);
            ffmpeg::library().avio_wb32(io, uint32_t(size));
        } else {
            // The free box and the mdat header become one 16-byte wide mdat header.
            ffmpeg::library().avio_seek(io, freeAt, SEEK_SET);
            ffmpeg::library().avio_wb32(io, 1);
            Boxes(io).fourcc("mdat");
            ffmpeg::library().avio_wb64(io, uint64_t(16 + mediaBytes));
        }
        ffmpeg::library().avio_seek(io, end, SEEK_SET);
        check();
    }

    void writeMovie() {
        Boxes out(io);
        // Movie and track time in samples: the edit list is then exact to the frame.
        const uint32_t timescale = uint32_t(sampleRate);
        const uint64_t playable = uint64_t(framesWritten);
        const uint64_t priming = uint64_t(std::max(0, encoder->initial_padding));
        const bool wideMovie = playable > UINT32_MAX;
        const bool wideMedia = uint64_t(mediaDuration) > UINT32_MAX;

        const int64_t moov = out.begin("moov");
        const int64_t mvhd = out.beginFull("mvhd", wideMovie, 0);
        out.times(wideMovie, playable, timescale, true);
        out.u32(0x00010000);  // rate 1.0
        out.u16(0x0100);      // volume 1.0
        out.zeros(10);
        out.unityMatrix();
        out.zeros(24);
        out.u32(trackId + 1);  // next track
        out.end(mvhd);

        const int64_t trak = out.begin("trak");
        const int64_t tkhd = out.beginFull("tkhd", wideMovie, 3);  // enabled, in movie
        if (wideMovie) {
            out.u64(0);
            out.u64(0);
        } else {
            out.u32(0);
            out.u32(0);
        }
        out.u32(trackId);
        out.u32(0);
        if (wideMovie) out.u64(playable);
        else out.u32(uint32_t(playable));
        out.zeros(8);
        out.u16(0);       // layer
        out.u16(1);       // alternate group
        out.u16(0x0100);  // volume 1.0
        out.u16(0);
        out.unityMatrix();
        out.u32(0);  // width
        out.u32(0);  // height
        out.end(tkhd);

        const int64_t edts = out.begin("edts");
        const int64_t elst = out.beginFull("elst", wideMovie, 0);
        out.u32(1);
        if (wideMovie) {
            out.u64(playable);
            out.u64(priming);
        } else {
            out.u32(uint32_t(playable));
            out.u32(uint32_t(priming));
        }
        out.u32(0x00010000);  // rate 1.0
        out.end(elst);
        out.end(edts);

        const int64_t mdia = out.begin("mdia");
        const int64_t mdhd = out.beginFull("mdhd", wideMedia, 0);
        out.times(wideMedia, uint64_t(mediaDuration), timescale, true);
        out.u16(0x55c4);  // language "und"
        out.u16(0);
        out.end(mdhd);

        const int64_t hdlr = out.beginFull("hdlr", 0, 0);
        out.u32(0);
        out.fourcc("soun");
        out.zeros(12);
        static const char handlerName[] = "SoundHandler";
        out.bytes(reinterpret_cast<const uint8_t*>(handlerName), sizeof handlerName);
        out.end(hdlr);

        const int64_t minf = out.begin("minf");
        const int64_t smhd = out.beginFull("smhd", 0, 0);
        out.u32(0);
        out.end(smhd);
        const int64_t dinf = out.begin("dinf");
        const int64_t dref = out.beginFull("dref", 0, 0);
        out.u32(1);
        out.end(out.beginFull("url ", 0, 1));  // the media is in this file
        out.end(dref);
        out.end(dinf);
        writeSampleTables(out);
        out.end(minf);
        out.end(mdia);
        out.end(trak);
        out.end(moov);
        check();
    }

    void writeSampleTables(Boxes& out) {
        const int64_t stbl = out.begin("stbl");

        const int64_t stsd = out.beginFull("stsd", 0, 0);
        out.u32(1);
        const int64_t mp4a = out.begin("mp4a");
        out.zeros(6);
        out.u16(1);  // data reference index
        out.zeros(8);
        out.u16(channels);
        out.u16(16);
        out.u32(0);
        out.u32(uint32_t(sampleRate) << 16);
        const uint32_t config = uint32_t(std::max(0, encoder->extradata_size));
        const uint32_t decoderConfigLength = 13 + 5 + config;
        const uint32_t esLength = 3 + 5 + decoderConfigLength + 5 + 1;
        const int64_t esds = out.beginFull("esds", 0, 0);
        out.descriptor(0x03, esLength);
        out.u16(trackId);
        out.u8(0);
        out.descriptor(0x04, decoderConfigLength);
        out.u8(0x40);  // MPEG-4 audio
        out.u8(0x15);  // audio stream
        out.u24(largestSampleSize);
        const int64_t averageBitRate =
            mediaDuration > 0 ? av_rescale(mediaBytes * 8, int64_t(sampleRate), mediaDuration) : 0;
        out.u32(uint32_t(std::max<int64_t>(bitRate, averageBitRate)));
        out.u32(uint32_t(std::min<int64_t>(averageBitRate, UINT32_MAX)));
        out.descriptor(0x05, config);
        out.bytes(encoder->extradata, int(config));
        out.descriptor(0x06, 1);
        out.u8(0x02);
        out.end(esds);
        out.end(mp4a);
        out.end(stsd);

        const int64_t stts = out.beginFull("stts", 0, 0);
        out.u32(uint32_t(timeToSample.size()));
        for (const TimeToSample& entry : timeToSample) {
            out.u32(entry.count);
            out.u32(entry.delta);
        }
        out.end(stts);

        const uint64_t samples = sampleSizes.count();
        const uint32_t fullChunks = uint32_t(samples / samplesPerChunk);
        const uint32_t lastChunkSamples = uint32_t(samples % samplesPerChunk);
        const uint32_t chunkCount = fullChunks + (lastChunkSamples > 0 ? 1 : 0);

        const int64_t stsc = out.beginFull("stsc", 0, 0);
        out.u32(uint32_t(fullChunks > 0) + uint32_t(lastChunkSamples > 0));
        if (fullChunks > 0) {
            out.u32(1);
            out.u32(samplesPerChunk);
            out.u32(1);
        }
        if (lastChunkSamples > 0) {
            out.u32(fullChunks + 1);
            out.u32(lastChunkSamples);
            out.u32(1);
        }
        out.end(stsc);

        const int64_t stsz = out.beginFull("stsz", 0, 0);
        out.u32(0);
        out.u32(uint32_t(samples));
        sampleSizes.forEach([&](uint16_t size) { out.u32(size); });
        out.end(stsz);

        // The packets follow each other from the start of the mdat box's data.
        const int64_t firstPacket = mdatAt + 8;
        const bool wideOffsets = firstPacket + mediaBytes > int64_t(UINT32_MAX);
        const int64_t stco = wideOffsets ? out.beginFull("co64", 0, 0) : out.beginFull("stco", 0, 0);
        out.u32(chunkCount);
        int64_t offset = firstPacket;
        uint64_t index = 0;
        sampleSizes.forEach([&](uint16_t size) {
            if (index++ % samplesPerChunk == 0) {
                if (wideOffsets) out.u64(uint64_t(offset));
                else out.u32(uint32_t(offset));
            }
            offset += size;
        });
        out.end(stco);

        // AAC decodes one packet ahead: each sample needs the one before it (roll -1).
        const int64_t sgpd = out.beginFull("sgpd", 1, 0);
        out.fourcc("roll");
        out.u32(2);
        out.u32(1);
        out.u16(0xffff);
        out.end(sgpd);
        const int64_t sbgp = out.beginFull("sbgp", 0, 0);
        out.fourcc("roll");
        out.u32(1);
        out.u32(uint32_t(samples));
        out.u32(1);
        out.end(sbgp);

        out.end(stbl);
    }
};

AacFileWriter::AacFileWriter(const std::filesystem::path& path)
    : impl_(std::make_unique<Impl>(path, path.has_parent_path() ? path.parent_path() : ".")) {}

AacFileWriter::~AacFileWriter() = default;

std::unique_ptr<AacFileWriter> AacFileWriter::create(const std::filesystem::path& path) {
    ffmpeg::keepQuiet();
    std::unique_ptr<AacFileWriter> writer(new AacFileWriter(path));
    Impl& impl = *writer->impl_;
    if (!impl.frame || !impl.packet) throw ffmpeg::platformError(AVERROR(ENOMEM));

    const AVCodec* codec = ffmpeg::library().avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) throw ffmpeg::platformError(AVERROR_ENCODER_NOT_FOUND);
    impl.encoder.reset(ffmpeg::library().avcodec_alloc_context3(codec));
    if (!impl.encoder) throw ffmpeg::platformError(AVERROR(ENOMEM));
    AVCodecContext& encoder = *impl.encoder;
    encoder.sample_fmt = AV_SAMPLE_FMT_FLTP;
    encoder.sample_rate = sampleRate;
    av_channel_layout_default(&encoder.ch_layout, channels);
    encoder.bit_rate = bitRate;
    encoder.profile = FF_PROFILE_AAC_LOW;
    encoder.time_base = AVRational{1, sampleRate};
    encoder.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;  // the AudioSpecificConfig goes into esds
    // FFmpeg's default coder ("twoloop"). The cheaper "fast" one loses up to 2 dB on some
    // steady tones (see docs/performance.md), so it is not used.
    int result = ffmpeg::library().avcodec_open2(&encoder, codec, nullptr);
    if (result < 0) throw ffmpeg::platformError(result);

    impl.frame->format = encoder.sample_fmt;
    impl.frame->nb_samples = encoder.frame_size;
    impl.frame->sample_rate = sampleRate;
    result = av_channel_layout_copy(&impl.frame->ch_layout, &encoder.ch_layout);
    if (result >= 0) result = av_frame_get_buffer(impl.frame.get(), 0);
    if (result < 0) throw ffmpeg::platformError(result);

    AVDictionary* options = ffmpeg::fileOnlyOptions();
    result = ffmpeg::library().avio_open2(&impl.io, ffmpeg::fileUrl(path.string()).c_str(), AVIO_FLAG_WRITE, nullptr, &options);
    av_dict_free(&options);
    if (result < 0) throw ffmpeg::platformError(result);
    impl.writeHeader();
    return writer;
}

void AacFileWriter::write(const PcmBuffer& buffer) {
    Impl& impl = *impl_;
    if (impl.finished) throw ffmpeg::platformError(AVERROR(EINVAL));
    const float* planes[channels] = {buffer.floatChannel(0), buffer.floatChannel(1)};
    if (!planes[0] || !planes[1] || buffer.format().channelCount != channels) {
        throw ffmpeg::platformError(AVERROR(EINVAL));
    }
    const int frameSize = impl.encoder->frame_size;
    const uint32_t frames = buffer.frameLength();
    uint32_t done = 0;
    while (done < frames) {
        if (impl.staged == 0) {
            // The encoder may still hold a reference to the last frame it was given.
            const int result = av_frame_make_writable(impl.frame.get());
            if (result < 0) throw ffmpeg::platformError(result);
        }
        const uint32_t count = std::min<uint32_t>(uint32_t(frameSize - impl.staged), frames - done);
        for (int c = 0; c < channels; ++c) {
            const float* source = planes[c] + done;
            float* target = reinterpret_cast<float*>(impl.frame->data[c]) + impl.staged;
            for (uint32_t i = 0; i < count; ++i) target[i] = encodable(source[i]);
        }
        impl.staged += int(count);
        done += count;
        if (impl.staged == frameSize) impl.encodeStaged();
    }
    impl.framesWritten += frames;
}

void AacFileWriter::finish() {
    Impl& impl = *impl_;
    if (impl.finished) return;
    impl.finished = true;
    if (impl.staged > 0) {
        if (!(impl.encoder->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME)) {
            const int frameSize = impl.encoder->frame_size;
            for (int c = 0; c < channels; ++c) {
                std::memset(reinterpret_cast<float*>(impl.frame->data[c]) + impl.staged, 0,
                            size_t(frameSize - impl.staged) * sizeof(float));
            }
            impl.staged = frameSize;
        }
        impl.encodeStaged();
    }
    impl.encode(nullptr);
    // The index (sample tables, edit list) is written here; a file without it cannot be
    // played.
    impl.sizeMediaData();
    impl.writeMovie();
    ffmpeg::library().avio_flush(impl.io);
    impl.check();
    const int closing = ffmpeg::library().avio_closep(&impl.io);
    if (closing < 0) throw ffmpeg::platformError(closing);
    syncFileToDisk(impl.path);
}

int64_t AacFileWriter::framesWritten() const { return impl_->framesWritten; }

}  // namespace quillo
