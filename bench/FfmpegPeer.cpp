// The in-process libavfilter runner.
#include "FfmpegPeer.h"

#ifdef HZ_BENCH_FFMPEG

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <cstdio>
#include <cstring>

namespace hzbench {

namespace {

// GBRAP float keeps G, B, R, A in planes 0 to 3.
constexpr int kPlaneOf[4] = {2, 0, 1, 3};  // plane of R, G, B, A
// Passed to av_frame_get_buffer as the byte alignment, so rows can carry padding after the last
// pixel. That is why planeRow steps by linesize and not by the frame's width.
constexpr int kAlign = 64;

// linesize counts bytes, so the row offset is added to the byte pointer before the cast to float.
// Channel 0 (R) reads plane 2, and channel 3 (A) reads plane 3.
float* planeRow(const AVFrame* f, int channel, int y) {
  return reinterpret_cast<float*>(f->data[kPlaneOf[channel]] +
                                  static_cast<ptrdiff_t>(y) * f->linesize[kPlaneOf[channel]]);
}

}  // namespace

// The half-built filter is owned by f from the start, so an early return runs the destructor,
// which frees whatever was already made and accepts members that are still null.
std::unique_ptr<FfmpegFilter> FfmpegFilter::make(const std::string& chain, int w, int h,
                                                 int threads, std::string& error) {
  std::unique_ptr<FfmpegFilter> f(new FfmpegFilter);
  f->graph_ = avfilter_graph_alloc();
  if (!f->graph_) {
    error = "out of memory";
    return nullptr;
  }
  // Has to be set before filters are added to the graph, because they take their threading from it
  // as they are created.
  f->graph_->nb_threads = threads;
  char args[160];
  std::snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=1/25:pixel_aspect=1/1", w,
                h, static_cast<int>(AV_PIX_FMT_GBRAPF32));
  if (avfilter_graph_create_filter(&f->source_, avfilter_get_by_name("buffer"), "in", args, nullptr,
                                   f->graph_) < 0 ||
      avfilter_graph_create_filter(&f->sink_, avfilter_get_by_name("buffersink"), "out", nullptr,
                                   nullptr, f->graph_) < 0) {
    error = "cannot make the graph's ends";
    return nullptr;
  }
  AVFilterInOut* outputs = avfilter_inout_alloc();
  AVFilterInOut* inputs = avfilter_inout_alloc();
  if (!outputs || !inputs) {
    avfilter_inout_free(&outputs);
    avfilter_inout_free(&inputs);
    error = "out of memory";
    return nullptr;
  }
  // The two names read the wrong way round because they are seen from the chain: the source's open
  // output feeds the chain's unlabelled input, "in", and the sink's open input takes its "out".
  // The strings are allocated because avfilter_inout_free frees them.
  outputs->name = av_strdup("in");
  outputs->filter_ctx = f->source_;
  inputs->name = av_strdup("out");
  inputs->filter_ctx = f->sink_;
  // The parser rewrites both lists to hold whatever ends are still open, so they are freed below
  // whether or not parsing succeeded.
  const int parsed = avfilter_graph_parse_ptr(f->graph_, chain.c_str(), &inputs, &outputs, nullptr);
  avfilter_inout_free(&outputs);
  avfilter_inout_free(&inputs);
  if (parsed < 0 || avfilter_graph_config(f->graph_, nullptr) < 0) {
    error = "libavfilter refuses " + chain;
    return nullptr;
  }
  f->in_ = av_frame_alloc();
  f->out_ = av_frame_alloc();
  if (!f->in_ || !f->out_) {
    error = "out of memory";
    return nullptr;
  }
  f->in_->format = AV_PIX_FMT_GBRAPF32;
  f->in_->width = w;
  f->in_->height = h;
  // Needs format, width and height set first, since the plane sizes are computed from them.
  if (av_frame_get_buffer(f->in_, kAlign) < 0) {
    error = "out of memory";
    return nullptr;
  }
  return f;
}

FfmpegFilter::~FfmpegFilter() {
  av_frame_free(&in_);
  av_frame_free(&out_);
  avfilter_graph_free(&graph_);
}

bool FfmpegFilter::load(const hz::Buf& src) {
  if (src.w != in_->width || src.h != in_->height) return false;
  for (int y = 0; y < src.h; ++y) {
    const hz::float4* line = src.data + static_cast<size_t>(y) * src.stride;
    for (int c = 0; c < 4; ++c) {
      float* row = planeRow(in_, c, y);
      for (int x = 0; x < src.w; ++x) row[x] = line[x][c];
    }
  }
  return true;
}

bool FfmpegFilter::run(std::string& error) {
  // Releases the previous output before the sink fills the frame again. After a failed run out_
  // therefore stays empty and store returns false.
  av_frame_unref(out_);
  // Each run counts as the next frame of a stream, one tick of the 1/25 time base later, so
  // timestamps never repeat.
  in_->pts = pts_++;
  // Without KEEP_REF the source would take over in_'s reference and reset the frame, leaving the
  // next run nothing to filter.
  if (av_buffersrc_add_frame_flags(source_, in_, AV_BUFFERSRC_FLAG_KEEP_REF) < 0) {
    error = "the filter refused the frame";
    return false;
  }
  // A filter that wants later frames before it answers also ends here, since "try again" is a
  // negative code too.
  if (av_buffersink_get_frame(sink_, out_) < 0) {
    error = "the filter gave no frame";
    return false;
  }
  return true;
}

// data[0] is null until a run has succeeded.
bool FfmpegFilter::store(hz::Buf& dst) const {
  if (!out_->data[0] || dst.w != out_->width || dst.h != out_->height) return false;
  for (int y = 0; y < dst.h; ++y) {
    hz::float4* line = dst.data + static_cast<size_t>(y) * dst.stride;
    for (int c = 0; c < 4; ++c) {
      const float* row = planeRow(out_, c, y);
      for (int x = 0; x < dst.w; ++x) line[x][c] = row[x];
    }
  }
  return true;
}

}  // namespace hzbench

#else

namespace hzbench {

// The constructor is private and this make returns null, so no object ever exists in this build.
// The members below only let callers link.
std::unique_ptr<FfmpegFilter> FfmpegFilter::make(const std::string&, int, int, int,
                                                 std::string& error) {
  error = "libavfilter is not built into the bench";
  return nullptr;
}
FfmpegFilter::~FfmpegFilter() = default;
bool FfmpegFilter::load(const hz::Buf&) {
  return false;
}
bool FfmpegFilter::run(std::string&) {
  return false;
}
bool FfmpegFilter::store(hz::Buf&) const {
  return false;
}

}  // namespace hzbench

#endif
