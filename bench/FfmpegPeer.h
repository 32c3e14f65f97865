// ffmpeg's filters run in process through libavfilter, for bench rows that take
// them as peers: a graph "buffer -> <chain> -> buffersink" over planar float
// RGBA frames (GBRAP float, the float layout ffmpeg's blurs take), made once
// per side and run again and again on one loaded frame.
#pragma once

#include <memory>
#include <string>

#include "HZCpuBackend.h"

struct AVFilterGraph;
struct AVFilterContext;
struct AVFrame;

namespace hzbench {

class FfmpegFilter {
 public:
  // Null (with the reason in `error`) when libavfilter is not built into the
  // bench or refuses the chain, e.g. "gblur=sigma=13.9". `threads` are
  // libavfilter's own slice threads (1: one core).
  static std::unique_ptr<FfmpegFilter> make(const std::string& chain, int w, int h, int threads,
                                            std::string& error);
  ~FfmpegFilter();
  FfmpegFilter(const FfmpegFilter&) = delete;
  FfmpegFilter& operator=(const FfmpegFilter&) = delete;

  // Converts a packed frame into the planar input (not timed).
  bool load(const hz::Buf& src);
  // Filters the loaded frame once, keeping the output; the input is kept too
  // (the filter gets a reference it may not write), so calls repeat exactly.
  bool run(std::string& error);
  // The last output, packed into dst (of the frame's size).
  bool store(hz::Buf& dst) const;

 private:
  FfmpegFilter() = default;
  AVFilterGraph* graph_ = nullptr;
  AVFilterContext* source_ = nullptr;
  AVFilterContext* sink_ = nullptr;
  AVFrame* in_ = nullptr;
  AVFrame* out_ = nullptr;
  int64_t pts_ = 0;
};

}  // namespace hzbench
