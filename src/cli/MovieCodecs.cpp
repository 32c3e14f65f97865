// Which encoder and pixel format a movie output gets, and when its frames
// are shown.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "Movie.h"
#include "MovieCommon.h"

namespace hzcli {

// The log level is global to the process, so setting it once is enough.
void quietMovieLibraries() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

namespace {

// A container's default encoder and its pixel formats without and with alpha.
struct ContainerDefault {
  const char* muxer;
  const char* codec;
  // Empty leaves the choice to planMovieOutput, which picks FFV1's format from the alpha and bit
  // depth.
  const char* pixFmt;
  const char* alphaPixFmt;
};

// ProRes 422 HQ (4444 with alpha) in QuickTime; H.264 in MP4; FFV1, lossless
// RGB at the render's bits, in Matroska; DNxHR HQX in MXF. Others: the
// encoder the container prefers.
constexpr ContainerDefault kDefaults[] = {
    {"mov", "prores_ks", "yuv422p10le", "yuva444p10le"},
    {"mp4", "libx264", "yuv420p", "yuv420p"},
    {"matroska", "ffv1", "", ""},
    {"mxf", "dnxhd", "yuv422p10le", "yuv422p10le"},
};

// H.264 and its kin at this CRF look like their source.
constexpr int kDefaultCrf = 18;

std::string videoEncodersFor(const AVOutputFormat* muxer) {
  std::vector<std::string> names;
  void* it = nullptr;
  while (const AVCodec* c = av_codec_iterate(&it)) {
    // Encoders of devices (GPUs, capture hardware) are rarely there to use.
    const bool device = (c->capabilities & (AV_CODEC_CAP_HARDWARE | AV_CODEC_CAP_HYBRID)) != 0;
    // Only a definite 1 counts: the query gives 0 for a codec the container cannot store and a
    // negative value when it does not know.
    if (av_codec_is_encoder(c) && c->type == AVMEDIA_TYPE_VIDEO && !device &&
        avformat_query_codec(muxer, c->id, FF_COMPLIANCE_NORMAL) == 1)
      names.emplace_back(c->name);
  }
  std::sort(names.begin(), names.end());
  std::string list;
  for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
  return list;
}

std::string pixFmtsOf(const AVCodec* codec) {
  std::string list;
  for (const AVPixelFormat* p = codec->pix_fmts; p && *p != AV_PIX_FMT_NONE; ++p)
    list += (list.empty() ? "" : ", ") + std::string(av_get_pix_fmt_name(*p));
  return list;
}

bool supports(const AVCodec* codec, AVPixelFormat fmt) {
  // An encoder that publishes no list cannot be checked here, so the format is accepted.
  if (!codec->pix_fmts) return true;
  for (const AVPixelFormat* p = codec->pix_fmts; *p != AV_PIX_FMT_NONE; ++p)
    if (*p == fmt) return true;
  return false;
}

bool hasOption(const AVCodec* codec, const char* name) {
  if (!codec->priv_class) return false;
  const AVClass* cls = codec->priv_class;
  // The search runs on a pointer to the class pointer, posing as an object, so no encoder context
  // has to be allocated to ask.
  return av_opt_find(&cls, name, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ) != nullptr;
}

// FFV1 keeps the render as it is: RGB, with alpha where there is one, at 8
// or 16 bits.
AVPixelFormat losslessRgb(bool alpha, bool sixteenBits) {
  if (sixteenBits) return alpha ? AV_PIX_FMT_GBRAP16LE : AV_PIX_FMT_GBRP16LE;
  return alpha ? AV_PIX_FMT_BGRA : AV_PIX_FMT_BGR0;
}

}  // namespace

// Settles the container from the file name, then the encoder, then the pixel format, and last the
// options that depend on both. Each step reads the result of the one before, so the order matters.
// `out` is cleared first and may be partly filled when this returns false.
bool planMovieOutput(const std::string& path, const MovieSettings& settings, bool alpha,
                     bool sixteenBits, MovieOutput& out, Failure& failure) {
  quietMovieLibraries();
  out = MovieOutput{};
  const AVOutputFormat* muxer = av_guess_format(nullptr, path.c_str(), nullptr);
  if (!muxer) return fail(failure, kExitIO, "cannot write " + path + ": unsupported format");
  out.container = muxer->name;
  const ContainerDefault* def = nullptr;
  for (const ContainerDefault& d : kDefaults) {
    if (out.container == d.muxer) def = &d;
  }
  const std::string ext = std::filesystem::path(path).extension().string();
  const AVCodec* codec = nullptr;
  if (!settings.codec.empty()) {
    // This takes the encoder's name, such as prores_ks or libx264, not the name of the coding
    // standard.
    codec = avcodec_find_encoder_by_name(settings.codec.c_str());
    if (!codec || codec->type != AVMEDIA_TYPE_VIDEO ||
        avformat_query_codec(muxer, codec->id, FF_COMPLIANCE_NORMAL) != 1) {
      return fail(
          failure, kExitUsage,
          "--codec \"" + settings.codec + "\": " +
              (codec && codec->type == AVMEDIA_TYPE_VIDEO ? "a " + ext + " file cannot hold it"
                                                          : "no such video encoder") +
              "; available for " + ext + ": " + videoEncodersFor(muxer));
    }
  } else {
    codec = def ? avcodec_find_encoder_by_name(def->codec) : nullptr;
    // The table's encoder may be absent from the installed libraries (libx264 is an optional
    // part), so the container's own preference comes next.
    if (!codec) codec = avcodec_find_encoder(muxer->video_codec);
    if (!codec) {
      return fail(
          failure, kExitUsage,
          "no video encoder for " + ext + "; give --codec, one of: " + videoEncodersFor(muxer));
    }
  }
  out.codec = codec->name;
  // Also true when --codec names the table's encoder. It is false after a fallback to another
  // encoder, which keeps the table's pixel format from being forced on it.
  const bool defaultCodec = def && out.codec == def->codec;

  AVPixelFormat fmt = AV_PIX_FMT_NONE;
  // A named format wins over the wish for alpha: yuv420p on frames with alpha leaves out.alpha
  // false.
  if (!settings.pixFmt.empty()) {
    fmt = av_get_pix_fmt(settings.pixFmt.c_str());
    if (fmt == AV_PIX_FMT_NONE || !supports(codec, fmt)) {
      return fail(
          failure, kExitUsage,
          "--pix-fmt \"" + settings.pixFmt + "\": " +
              (fmt == AV_PIX_FMT_NONE ? "no such pixel format" : out.codec + " cannot encode it") +
              "; " + out.codec + " encodes " + pixFmtsOf(codec));
    }
  } else if (out.codec == "ffv1") {
    fmt = losslessRgb(alpha, sixteenBits);
  } else if (defaultCodec && *def->pixFmt) {
    fmt = av_get_pix_fmt(alpha ? def->alphaPixFmt : def->pixFmt);
  } else if (codec->pix_fmts) {
    // The format standing for the frames' samples, against which the encoder's list is judged for
    // the least loss; alpha counts as a loss only when it is wanted.
    const AVPixelFormat from = sixteenBits ? AV_PIX_FMT_RGBA64LE : AV_PIX_FMT_RGBA;
    fmt = avcodec_find_best_pix_fmt_of_list(codec->pix_fmts, from, alpha ? 1 : 0, nullptr);
  } else {
    fmt = alpha ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24;
  }
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(fmt);
  if (!desc) return fail(failure, kExitUsage, "no pixel format for " + out.codec);
  out.pixFmt = desc->name;
  // Alpha and bit depth are read back from the chosen format, not copied from the arguments. For
  // example, .mp4 with its default yuv420p gives no alpha and 8-bit samples even for a 16-bit
  // world with alpha, while yuv422p10le has 10 bits and so takes 16-bit samples.
  out.alpha = (desc->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
  out.sixteenBits = desc->comp[0].depth > 8;
  // A chroma shift of 0 means full horizontal chroma resolution: yuva444p10le gives "4444", and
  // yuv422p10le, with a shift of 1, gives "hq".
  if (out.codec == "prores_ks") out.profile = desc->log2_chroma_w == 0 ? "4444" : "hq";
  if (out.codec == "dnxhd" && settings.pixFmt.empty()) out.profile = "dnxhr_hqx";

  if (settings.crf) {
    if (!hasOption(codec, "crf")) {
      return fail(failure, kExitUsage,
                  "--crf: " + out.codec + " has no constant rate factor; use --quality");
    }
    out.crf = settings.crf;
  } else if (hasOption(codec, "crf") && !settings.quality) {
    out.crf = kDefaultCrf;
  }
  out.quality = settings.quality;
  return true;
}

// Chooses between the source's own timestamps and an even spacing. Audio can be kept only with the
// former, so a given rate or frames out of order leave it out.
MovieTiming movieTiming(const MovieInfo* source, const std::vector<int>& frames,
                        std::optional<Rational> rate) {
  MovieTiming t;
  const bool forward = std::is_sorted(frames.begin(), frames.end());
  // The frames are sorted when this is evaluated through `forward`, so checking the first and last
  // bounds them all before they index pts.
  const bool timed = source && !rate && forward && !frames.empty() &&
                     frames.back() < static_cast<int>(source->pts.size()) && frames.front() >= 0;
  constexpr Rational kDefaultRate = {24, 1};
  // A given rate comes first, then the source's if it has one, then 24 frames a second.
  t.rate = rate ? *rate : source && source->rate.num > 0 ? source->rate : kDefaultRate;
  if (timed) {
    t.timeBase = source->timeBase;
    const int64_t first = source->pts[static_cast<size_t>(frames.front())];
    // Shifted so the first frame shows at 0: source times 1000, 1100 and 1250 become 0, 100 and
    // 250, uneven gaps included.
    for (int f : frames) t.pts.push_back(source->pts[static_cast<size_t>(f)] - first);
  } else {
    // The time base is the inverse of the rate, so one tick is one frame: 30000/1001 gives ticks
    // of 1001/30000 second and times 0, 1, 2.
    t.timeBase = {t.rate.den, t.rate.num};
    for (size_t i = 0; i < frames.size(); ++i) t.pts.push_back(static_cast<int64_t>(i));
  }
  if (timed && source->audioStreams > 0) {
    t.audio = true;
    t.wholeMovie = frames.front() == 0 && frames.back() == source->count - 1 &&
                   static_cast<int>(frames.size()) == source->count;
    const double tb = static_cast<double>(source->timeBase.num) / source->timeBase.den;
    const double frame = static_cast<double>(source->rate.den) / std::max(1, source->rate.num);
    // Unlike pts, the span stays on the source's clock. With a time base of 1/24000 and 24 frames
    // a second, frames at 24000 and 47000 keep audio from 1.0 to 2.0 seconds: the last starts at
    // about 1.958 and lasts 1/24 more.
    t.audioFrom = static_cast<double>(source->pts[static_cast<size_t>(frames.front())]) * tb;
    t.audioTo = static_cast<double>(source->pts[static_cast<size_t>(frames.back())]) * tb + frame;
  }
  return t;
}

}  // namespace hzcli
