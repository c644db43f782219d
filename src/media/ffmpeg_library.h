// FFmpeg's codec and container libraries, opened on first use rather than by the dynamic
// loader. As Debian builds them they bring some 110 more shared libraries (every codec and
// network protocol FFmpeg can use); loading and relocating those before main took about
// 50 ms of a fresh engine's first "start". The engine needs them only to encode the mix and
// to read tracks other tools wrote, so they are looked up here, once, as Firefox's FFmpeg
// wrapper does. libavutil and libswresample stay linked: capture converts with them.
// Internal to src/media.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace quillo::ffmpeg {

// Every function of libavcodec and libavformat the media layer calls.
#define QUILLO_FFMPEG_LOADED_FUNCTIONS(X) \
    X(avcodec, av_packet_alloc)           \
    X(avcodec, av_packet_free)            \
    X(avcodec, av_packet_unref)           \
    X(avcodec, avcodec_alloc_context3)    \
    X(avcodec, avcodec_descriptor_get)    \
    X(avcodec, avcodec_find_decoder)      \
    X(avcodec, avcodec_find_encoder)      \
    X(avcodec, avcodec_free_context)      \
    X(avcodec, avcodec_open2)             \
    X(avcodec, avcodec_parameters_to_context) \
    X(avcodec, avcodec_receive_frame)     \
    X(avcodec, avcodec_receive_packet)    \
    X(avcodec, avcodec_send_frame)        \
    X(avcodec, avcodec_send_packet)       \
    X(avformat, av_find_input_format)     \
    X(avformat, av_read_frame)            \
    X(avformat, avformat_close_input)     \
    X(avformat, avformat_open_input)      \
    X(avformat, avio_closep)              \
    X(avformat, avio_flush)               \
    X(avformat, avio_open2)               \
    X(avformat, avio_seek)                \
    X(avformat, avio_w8)                  \
    X(avformat, avio_wb16)                \
    X(avformat, avio_wb24)                \
    X(avformat, avio_wb32)                \
    X(avformat, avio_wb64)                \
    X(avformat, avio_write)

struct Library {
#define QUILLO_FFMPEG_MEMBER(library, name) decltype(&::name) name = nullptr;
    QUILLO_FFMPEG_LOADED_FUNCTIONS(QUILLO_FFMPEG_MEMBER)
#undef QUILLO_FFMPEG_MEMBER

    // avio_tell is an inline of the headers, over avio_seek.
    int64_t avio_tell(AVIOContext* io) const { return avio_seek(io, 0, SEEK_CUR); }
};

// The loaded libraries; opens them the first time. Throws PlatformError, with the loader's
// reason, when they cannot be opened. Thread-safe.
const Library& library();

}  // namespace quillo::ffmpeg
