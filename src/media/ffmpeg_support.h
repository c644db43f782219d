// Small helpers shared by the FFmpeg-backed files of the media layer: owners for FFmpeg's
// objects and its error text. Internal to src/media.
#pragma once

#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include "base/platform_error.h"
#include "media/ffmpeg_library.h"

namespace quillo::ffmpeg {

// FFmpeg's own text for an error code; for AVERROR(errno) codes that is strerror's.
inline std::string errorText(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(error, text, sizeof text) < 0) return "Unknown error " + std::to_string(error);
    return text;
}

inline PlatformError platformError(int error) { return PlatformError(errorText(error)); }

// The engine's standard streams belong to the protocol and its own diagnostics.
inline void keepQuiet() { av_log_set_level(AV_LOG_QUIET); }

// File names reach FFmpeg as "file:" URLs with only the file protocol allowed, so that no
// path can be read as another protocol ("http:", "concat:", ...).
inline std::string fileUrl(const std::string& path) { return "file:" + path; }

struct FreeCodecContext {
    void operator()(AVCodecContext* context) const { ffmpeg::library().avcodec_free_context(&context); }
};
struct FreeFrame {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct FreePacket {
    void operator()(AVPacket* packet) const { ffmpeg::library().av_packet_free(&packet); }
};
struct FreeDictionary {
    void operator()(AVDictionary* dictionary) const { av_dict_free(&dictionary); }
};

using CodecContext = std::unique_ptr<AVCodecContext, FreeCodecContext>;
using Frame = std::unique_ptr<AVFrame, FreeFrame>;
using Packet = std::unique_ptr<AVPacket, FreePacket>;

// Options for opening a file through avio: the file protocol only.
inline AVDictionary* fileOnlyOptions() {
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    return options;
}

}  // namespace quillo::ffmpeg
