// What the movie reader and writer share: ffmpeg's messages, the converter's
// settings and the matrix an untagged video is taken to use.
#pragma once

extern "C" {
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <string>

namespace hzcli {

// The format name a movie's header carries in place of OpenImageIO's.
inline constexpr const char* kMovieFormat = "movie";

// Exact conversions: accurate rounding, chroma interpolated at full
// resolution both ways, no scaling.
inline constexpr int kScalerFlags =
    SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP | SWS_BITEXACT;

inline std::string avMessage(int err) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, text, sizeof text);
  return text;
}

// The YUV matrix of a video (swscale's numbering follows ffmpeg's colour
// spaces): an untagged one is taken as BT.709 from 720 lines up, else BT.601,
// as players do.
inline int yuvMatrix(AVColorSpace space, int height) {
  constexpr int kHdLines = 720;
  if (space != AVCOL_SPC_UNSPECIFIED && space != AVCOL_SPC_RGB && space != AVCOL_SPC_RESERVED)
    return space;
  return height >= kHdLines ? SWS_CS_ITU709 : SWS_CS_ITU601;
}

// A converter of frames of `width` x `height` from one layout to another, on
// `threads` threads (slices of the frame); null where it cannot be made.
inline SwsContext* makeScaler(int width, int height, AVPixelFormat from, AVPixelFormat to,
                              int threads) {
  SwsContext* c = sws_alloc_context();
  if (!c) return nullptr;
  av_opt_set_int(c, "srcw", width, 0);
  av_opt_set_int(c, "srch", height, 0);
  av_opt_set_int(c, "src_format", from, 0);
  av_opt_set_int(c, "dstw", width, 0);
  av_opt_set_int(c, "dsth", height, 0);
  av_opt_set_int(c, "dst_format", to, 0);
  av_opt_set_int(c, "sws_flags", kScalerFlags, 0);
  av_opt_set_int(c, "threads", threads, 0);
  if (sws_init_context(c, nullptr, nullptr) < 0) sws_freeContext(c), c = nullptr;
  return c;
}

// A frame over packed pixels the caller owns (one plane of `stride` bytes a
// row), for the converter, which takes references to what it converts.
struct PackedFrame {
  AVFrame* frame = nullptr;
  PackedFrame(uint8_t* data, int stride, int width, int height, AVPixelFormat format) {
    frame = av_frame_alloc();
    if (!frame) return;
    frame->buf[0] = av_buffer_create(
        data, stride * height, [](void*, uint8_t*) {}, nullptr, 0);
    frame->data[0] = data;
    frame->linesize[0] = stride;
    frame->width = width;
    frame->height = height;
    frame->format = format;
    if (!frame->buf[0]) av_frame_free(&frame);
  }
  ~PackedFrame() { av_frame_free(&frame); }
  PackedFrame(const PackedFrame&) = delete;
  PackedFrame& operator=(const PackedFrame&) = delete;
};

}  // namespace hzcli
