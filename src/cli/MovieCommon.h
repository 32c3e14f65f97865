// What the movie reader and writer share: ffmpeg's messages, the converter's
// settings and the matrix an untagged video is taken to use.
#pragma once

extern "C" {
#include <libavutil/error.h>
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

}  // namespace hzcli
