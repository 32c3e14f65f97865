// Movie input: the frames numbered by presentation time, decoded one by one.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>

#include "Movie.h"
#include "MovieCommon.h"

namespace hzcli {

// Opens a movie, numbers its frames by presentation time and hands back single frames as images.
// Opening reads every packet once to build the sorted list of frame times and the two keyframe
// lists, then rewinds. A read turns a frame number into a time through that list, either reads on
// or seeks to a keyframe, and decodes until the frame with that time comes out. The decoder's
// position is kept between reads, so `last`, `draining` and `fresh` must always agree with where
// the demuxer and decoder stand. The converter is also kept and is rebuilt when the pixel format
// changes.
struct MovieReader::State {
  AVFormatContext* format = nullptr;
  AVCodecContext* decoder = nullptr;
  SwsContext* scaler = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  int stream = -1;
  std::vector<int64_t> keyPts;  // presentation times of the keyframes, sorted
  std::vector<int64_t> keyDts;  // their decode times, in the same order
  int last = -1;                // the index of the frame the decoder gave last
  bool draining = false;        // the end of the file was sent to the decoder
  bool fresh = true;            // at the start of the file, nothing decoded yet
  int scalerFormat = -1;        // the pixel format `scaler` converts from
  int threads = 1;

  // Each of these calls accepts null, so `open` can return early at any step and a half-filled
  // state is still released.
  ~State() {
    sws_freeContext(scaler);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    avformat_close_input(&format);
  }
};

namespace {

// The frame index of presentation time `t`, or -1.
int indexOf(const std::vector<int64_t>& pts, int64_t t) {
  // The list is sorted, so a binary search finds the time. With times 0, 40 and 80, a `t` of 40
  // gives index 1, while 50 lands on 80, does not match and gives -1.
  auto it = std::lower_bound(pts.begin(), pts.end(), t);
  return it != pts.end() && *it == t ? static_cast<int>(it - pts.begin()) : -1;
}

// More frames than a container may claim: a damaged header's count.
constexpr int64_t kMostFrames = int64_t{1} << 30;

}  // namespace

// Defined here, where `State` is a complete type, so that its destructor can run.
MovieReader::~MovieReader() = default;

std::shared_ptr<MovieReader> MovieReader::open(const std::string& path, int threads,
                                               Failure& failure) {
  quietMovieLibraries();
  std::shared_ptr<MovieReader> reader(new MovieReader());
  reader->state_ = std::make_unique<State>();
  State& s = *reader->state_;
  MovieInfo& info = reader->info_;
  info.path = path;
  const std::string cannot = "cannot read " + path + ": ";
  int err = avformat_open_input(&s.format, path.c_str(), nullptr, nullptr);
  if (err < 0) {
    fail(failure, kExitIO, cannot + avMessage(err));
    return nullptr;
  }
  if ((err = avformat_find_stream_info(s.format, nullptr)) < 0) {
    fail(failure, kExitIO, cannot + avMessage(err));
    return nullptr;
  }
  const AVCodec* codec = nullptr;
  s.stream = av_find_best_stream(s.format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  // A stream can be found without a decoder for it, so the two cases are told apart in the
  // message.
  if (s.stream < 0 || !codec) {
    fail(failure, kExitIO,
         cannot + (s.stream < 0 ? "it holds no video" : "no decoder for its video"));
    return nullptr;
  }
  AVStream* st = s.format->streams[s.stream];
  for (unsigned i = 0; i < s.format->nb_streams; ++i) {
    if (s.format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) ++info.audioStreams;
  }
  s.decoder = avcodec_alloc_context3(codec);
  s.packet = av_packet_alloc();
  s.frame = av_frame_alloc();
  if (!s.decoder || !s.packet || !s.frame ||
      avcodec_parameters_to_context(s.decoder, st->codecpar) < 0) {
    fail(failure, kExitIO, cannot + "out of memory");
    return nullptr;
  }
  // At least one thread is used whatever the caller passes; the same number later serves the
  // converter.
  s.threads = std::max(1, threads);
  s.decoder->thread_count = s.threads;
  s.decoder->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  // Gives the decoder the unit of the packet times, which it needs when it works out timestamps
  // itself.
  s.decoder->pkt_timebase = st->time_base;
  // Damage is an error, not a frame concealed from its neighbours.
  s.decoder->err_recognition = AV_EF_CRCCHECK | AV_EF_BITSTREAM | AV_EF_EXPLODE;
  if ((err = avcodec_open2(s.decoder, codec, nullptr)) < 0) {
    fail(failure, kExitIO, cannot + avMessage(err));
    return nullptr;
  }

  // The frames are numbered by their presentation times, read from every
  // packet: a variable rate and reordered frames number as they are shown.
  std::vector<int64_t> pts;
  std::vector<std::pair<int64_t, int64_t>> keys;
  // This pass only demuxes and decodes nothing. It leaves the demuxer at the end of the file,
  // which is why `open` must seek back before the first read.
  while (av_read_frame(s.format, s.packet) >= 0) {
    if (s.packet->stream_index == s.stream) {
      // The decode time stands in for a missing presentation time; a packet with neither gets no
      // number.
      const int64_t t = s.packet->pts != AV_NOPTS_VALUE ? s.packet->pts : s.packet->dts;
      if (t != AV_NOPTS_VALUE) {
        pts.push_back(t);
        if (s.packet->flags & AV_PKT_FLAG_KEY) keys.emplace_back(t, s.packet->dts);
      }
    }
    av_packet_unref(s.packet);
  }
  std::sort(pts.begin(), pts.end());
  // Packets that share a time count as one frame, so each index has one distinct time and
  // `indexOf` has one answer.
  pts.erase(std::unique(pts.begin(), pts.end()), pts.end());
  // Sorting times as pairs keeps `keyPts` and `keyDts` parallel: entry i of both describes the
  // same keyframe.
  std::sort(keys.begin(), keys.end());
  for (const auto& [p, d] : keys) {
    s.keyPts.push_back(p);
    s.keyDts.push_back(d != AV_NOPTS_VALUE ? d : p);
  }
  info.pts = std::move(pts);
  info.count = static_cast<int>(info.pts.size());
  // Frames the container lists beyond those found (a truncated file) are
  // frames that cannot be decoded, not frames that do not exist.
  if (st->nb_frames > info.count && st->nb_frames < kMostFrames) {
    info.count = static_cast<int>(st->nb_frames);
  } else if (st->nb_frames == 0 && info.count > 1) {
    // A container that counts no frames (Matroska) still says how long it
    // is: a duration well beyond the last frame found is frames cut off.
    const double tb = av_q2d(st->time_base);
    const double seconds = st->duration != AV_NOPTS_VALUE
                               ? static_cast<double>(st->duration) * tb
                               : static_cast<double>(s.format->duration) / AV_TIME_BASE;
    const double first = static_cast<double>(info.pts.front()) * tb;
    const double last = static_cast<double>(info.pts.back()) * tb;
    const double interval = (last - first) / (info.count - 1);
    constexpr double kSlackIntervals = 1.5;
    // An intact file runs about one interval past the start of its last frame, so only a gap above
    // 1.5 intervals counts as a cut.
    if (interval > 0 && seconds - (last - first) > kSlackIntervals * interval) {
      // At 25 frames a second with 100 frames found, the last starts at 3.96 s. If the duration is
      // 10 s, the gap of 6.04 s is 151 intervals; one belongs to the last frame itself, so 150 are
      // missing and the count becomes 250.
      const double missing = std::floor((seconds - (last - first)) / interval + 0.5) - 1;
      if (missing > 0 && missing < kMostFrames) info.count += static_cast<int>(missing);
    }
  }
  if (info.count == 0) {
    fail(failure, kExitIO, cannot + "its video holds no frames");
    return nullptr;
  }
  // Rewinds after the counting pass. The state is still `fresh`, so a first read near the start
  // can go on from here without another seek.
  if ((err = av_seek_frame(s.format, s.stream, s.keyDts.empty() ? 0 : s.keyDts.front(),
                           AVSEEK_FLAG_BACKWARD)) < 0) {
    fail(failure, kExitIO, cannot + avMessage(err));
    return nullptr;
  }

  const AVCodecParameters* par = st->codecpar;
  const auto pixFmt = static_cast<AVPixelFormat>(par->format);
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(pixFmt);
  if (!desc || par->width <= 0 || par->height <= 0) {
    fail(failure, kExitIO, cannot + "its video has no known size or pixel format");
    return nullptr;
  }
  info.width = par->width;
  info.height = par->height;
  info.bits = desc->comp[0].depth;
  info.alpha = (desc->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
  info.pixFmt = desc->name;
  info.codec = codec->name;
  // The average rate is preferred; the stream's base rate is used when no average is known.
  const AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
  info.rate = {rate.num, rate.den};
  info.timeBase = {st->time_base.num, st->time_base.den};
  const AVRational sar = av_guess_sample_aspect_ratio(s.format, st, nullptr);
  // An unknown aspect has a zero in it, and `pixelAspect` then keeps its default.
  if (sar.num > 0 && sar.den > 0) info.pixelAspect = av_q2d(sar);
  info.colour = {par->color_primaries, par->color_trc, par->color_space, par->color_range};
  return reader;
}

ReadInfo MovieReader::header() const {
  ReadInfo h;
  h.width = h.fullWidth = info_.width;
  h.height = h.fullHeight = info_.height;
  // Anything deeper than 8 bits is presented as 16: a 10-bit movie reports a depth of 16 and
  // `UInt16`, matching the samples `read` converts to.
  h.fileDepth = info_.bits > 8 ? 16 : 8;
  h.fileType = info_.bits > 8 ? FileType::UInt16 : FileType::UInt8;
  h.pixelAspect = info_.pixelAspect;
  h.channels = info_.alpha ? 4 : 3;
  h.channelNames = {"R", "G", "B"};
  if (info_.alpha) h.channelNames.emplace_back("A");
  h.format = kMovieFormat;
  return h;
}

namespace {

// The decoder's next frame, reading packets as it needs them: 0, or a
// negative AVERROR (AVERROR_EOF past the last frame).
int nextFrame(MovieReader::State& s) {
  while (true) {
    int err = avcodec_receive_frame(s.decoder, s.frame);
    // EAGAIN means the decoder needs another packet. Success and real errors both go straight back
    // to the caller.
    if (err != AVERROR(EAGAIN)) return err;
    if (s.draining) return AVERROR_EOF;
    while ((err = av_read_frame(s.format, s.packet)) >= 0 && s.packet->stream_index != s.stream) {
      av_packet_unref(s.packet);
    }
    // Any failure to read counts as the end of the file. The null packet makes the decoder release
    // the frames it still holds for reordering or threading, and the loop goes on to collect them.
    if (err < 0) {
      s.draining = true;
      avcodec_send_packet(s.decoder, nullptr);
      continue;
    }
    err = avcodec_send_packet(s.decoder, s.packet);
    av_packet_unref(s.packet);
    if (err < 0 && err != AVERROR(EAGAIN)) return err;
  }
}

// Puts the decoder at the keyframe the frame shown at `target` depends on.
int seekFor(MovieReader::State& s, int64_t target) {
  // With keyframes at 0, 50 and 100, a target of 70 finds 100 and steps back to 50. A target of
  // exactly 50 also gives 50, since `upper_bound` passes over equal times.
  auto key = std::upper_bound(s.keyPts.begin(), s.keyPts.end(), target);
  const int64_t dts = key == s.keyPts.begin() ? (s.keyDts.empty() ? 0 : s.keyDts.front())
                                              : s.keyDts[(key - s.keyPts.begin()) - 1];
  const int err = av_seek_frame(s.format, s.stream, dts, AVSEEK_FLAG_BACKWARD);
  // Frames buffered from the old position must go, and a decoder that was drained accepts packets
  // again only after a flush.
  avcodec_flush_buffers(s.decoder);
  s.draining = false;
  // The position is unknown until a frame comes out, so `last` cannot be used to judge the
  // distance to the next request.
  s.last = -1;
  return err;
}

// Whether reading on reaches frame `index` sooner than a seek: it is ahead of
// the frame decoded last, by a few frames or with no keyframe between.
bool readOnReaches(const MovieReader::State& s, const MovieInfo& info, int index) {
  constexpr int kReadOnFrames = 8;
  auto key = std::upper_bound(s.keyPts.begin(), s.keyPts.end(), info.pts[index]);
  // With nothing decoded since opening, reading on is right only if the frame lies before the
  // second keyframe. After a seek that gave no frame, `fresh` is false and the next read seeks
  // again.
  if (s.last < 0) return s.fresh && (key == s.keyPts.begin() || key - 1 == s.keyPts.begin());
  if (index <= s.last) return false;
  // If `last` is 10 and frame 60 depends on a keyframe at 5, a seek would only go back, so reading
  // on wins. With a keyframe in between, it still wins up to 8 frames ahead.
  return key == s.keyPts.begin() || *(key - 1) <= info.pts[s.last] ||
         index - s.last <= kReadOnFrames;
}

}  // namespace

bool MovieReader::read(int index, int depth, Image& out, Failure& failure) {
  // One decoder, packet and frame serve all callers, so reads run one at a time.
  std::lock_guard<std::mutex> lock(mutex_);
  State& s = *state_;
  const std::string which = "frame " + std::to_string(index) + " of " + info_.path;
  if (index < 0 || index >= info_.count) {
    return fail(failure, kExitIO,
                "cannot read " + which + ": the movie has " + std::to_string(info_.count) +
                    " frames (0-" + std::to_string(info_.count - 1) + ")");
  }
  if (index >= static_cast<int>(info_.pts.size())) {
    return fail(failure, kExitIO, "cannot decode " + which + ": the file ends before it");
  }
  const int64_t target = info_.pts[index];
  if (!readOnReaches(s, info_, index)) {
    if (const int err = seekFor(s, target); err < 0) {
      return fail(failure, kExitIO, "cannot decode " + which + ": " + avMessage(err));
    }
  }
  // Cleared before decoding starts, so a read that fails early cannot leave the state looking
  // untouched.
  s.fresh = false;
  while (true) {
    const int err = nextFrame(s);
    if (err < 0) {
      return fail(
          failure, kExitIO,
          "cannot decode " + which + ": " +
              (err == AVERROR_EOF ? std::string("the file ends before it") : avMessage(err)));
    }
    const int64_t t = s.frame->best_effort_timestamp != AV_NOPTS_VALUE
                          ? s.frame->best_effort_timestamp
                          : s.frame->pts;
    const int got = t == AV_NOPTS_VALUE ? s.last + 1 : indexOf(info_.pts, t);
    // Frames between the keyframe and the target are decoded and dropped. One whose time is not in
    // the list is dropped too, without moving `last`.
    if (got < 0 || got < index) {
      if (got >= 0) s.last = got;
      av_frame_unref(s.frame);
      continue;
    }
    s.last = got;
    // A later frame means the wanted one never came out; it is reported instead of passing its
    // neighbour off as the frame asked for.
    if (got > index) {
      av_frame_unref(s.frame);
      return fail(failure, kExitIO, "cannot decode " + which + ": the decoder skipped it");
    }
    break;
  }
  AVFrame* f = s.frame;
  if (f->decode_error_flags != 0 || (f->flags & AV_FRAME_FLAG_CORRUPT)) {
    av_frame_unref(f);
    return fail(failure, kExitIO, "cannot decode " + which + ": the frame is damaged");
  }
  const bool sixteen = info_.bits > 8;
  const AVPixelFormat dst = sixteen ? AV_PIX_FMT_RGBA64LE : AV_PIX_FMT_RGBA;
  const auto src = static_cast<AVPixelFormat>(f->format);
  if (!s.scaler || f->format != s.scalerFormat) {
    sws_freeContext(s.scaler);
    s.scaler = makeScaler(info_.width, info_.height, src, dst, s.threads);
    s.scalerFormat = f->format;
  }
  // The converter is built for the size found at opening, so a frame of another size in mid-stream
  // is refused.
  if (!s.scaler || f->width != info_.width || f->height != info_.height) {
    av_frame_unref(f);
    return fail(failure, kExitIO, "cannot convert " + which + " from " + info_.pixFmt);
  }
  const bool full = f->color_range == AVCOL_RANGE_JPEG;
  const int matrix = yuvMatrix(f->colorspace, f->height);
  // Set for every frame, because matrix and range can change while the pixel format, and so the
  // converter, stays the same. The output is full range; 0 and the two values of 1 << 16 mean no
  // change of brightness, contrast or saturation.
  sws_setColorspaceDetails(s.scaler, sws_getCoefficients(matrix), full ? 1 : 0,
                           sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
  const size_t rowBytes = static_cast<size_t>(f->width) * 4 * (sixteen ? 2 : 1);
  // Reuses the caller's allocation from an earlier frame. From here on the old pixels of `out` are
  // given up, even if the conversion fails.
  std::vector<uint8_t> samples = std::move(out.bytes);
  samples.resize(rowBytes * static_cast<size_t>(f->height));
  PackedFrame to(samples.data(), static_cast<int>(rowBytes), f->width, f->height, dst);
  const int converted = to.frame ? sws_scale_frame(s.scaler, to.frame, f) : AVERROR(ENOMEM);
  if (converted < 0) {
    av_frame_unref(f);
    return fail(failure, kExitIO, "cannot convert " + which + ": " + avMessage(converted));
  }
  // Copied first, because the unref resets the frame's fields.
  const int width = f->width, height = f->height;
  av_frame_unref(f);
  out = worldFromSamples(width, height, sixteen, std::move(samples), depth);
  return true;
}

}  // namespace hzcli
