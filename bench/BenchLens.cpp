// Camera Lens Blur rows: a hexagon with fringe and highlight gain at Radius 20
// and 200, and with a blur map, against a brute-force convolution over the
// same iris spans and against GEGL's lens blur (a plain disc) in process, and
// the slowest radius of a sweep against Radius 20.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "Bench.h"
#include "BlurSettings.h"

#ifdef HZ_BENCH_GEGL
#include <gegl.h>
#endif

namespace {

using hzbench::Metric;
using hzbench::Op;
using hzbench::Operation;
using hzbench::Side;

// A hexagon with the default fringe (100) and highlight gain 20.
hz::Settings bokeh(double radius) {
  hz::Settings s = hztest::lensSettings(radius, 4);
  s.highlightGain = 20;
  return s;
}

// The whole frame through render, as smart render calls it; with a map, a
// depth-like ramp across the frame focused at its middle.
Side lensSide(const hz::Settings& settings, bool withMap) {
  return Side{"hazeloom", [settings, withMap](std::string& error) -> Operation {
                const hz::Buf& src = hzbench::frame();
                std::shared_ptr<hz::Buf> map;
                if (withMap) {
                  map = hzbench::newBuf(src.w, src.h);
                  if (!map) {
                    error = "out of memory";
                    return {};
                  }
                  for (int y = 0; y < map->h; ++y)
                    for (int x = 0; x < map->stride; ++x) {
                      const float v = static_cast<float>(x) / static_cast<float>(src.w);
                      map->data[static_cast<size_t>(y) * map->stride + x] = hz::float4{v, v, v, 1};
                    }
                }
                hz::Settings s = settings;
                s.lensUseMap = withMap;
                s.focalDistance = 0.5;
                return [s, map, &src](std::string& err) {
                  hz::CpuBackend backend(hzbench::pool(), nullptr, nullptr);
                  const hz::Rect r = hzbench::frameRect();
                  const hz::Source mapSource{map.get(), r, r};
                  hz::Buf out;
                  const bool ok = hz::render(backend, s, hz::Geometry{}, hz::Source{&src, r, {}}, r,
                                             r, map ? &mapSource : nullptr, r, out, &err);
                  backend.release(out);
                  return ok;
                };
              }};
}

// The convolution over the same spans as a plain loop on every core: each
// span's pixels summed one by one with their coverage, edges repeated.
Side bruteForceSide(const hz::Settings& settings) {
  return Side{"brute-force", [settings](std::string& error) -> Operation {
                hz::LensPlan plan;
                hz::planLens(settings, hz::Geometry{}, plan);
                auto spans = std::make_shared<std::vector<float>>();
                double area = 0;
                hz::irisSpans(plan.iris, plan.radius, plan.xscale, 1 + plan.fringe, *spans, &area);
                hz::irisSpans(plan.iris, std::max((1 - plan.ring) * (plan.radius + 0.5) - 0.5, 0.0),
                              plan.xscale, -plan.fringe, *spans, &area);
                const hz::Buf& src = hzbench::frame();
                std::shared_ptr<hz::Buf> dst = hzbench::newBuf(src.w, src.h);
                if (!dst) {
                  error = "out of memory";
                  return {};
                }
                const auto norm = static_cast<float>(1 / area);
                return [spans, dst, norm, &src](std::string& err) {
                  auto row = [&](int i) {
                    for (int x = 0; x < src.w; ++x) {
                      hz::float4 acc{0, 0, 0, 0};
                      for (size_t j = 0; j < spans->size(); j += 4) {
                        const float* s = spans->data() + j;
                        const int sy = std::clamp(i + static_cast<int>(s[0]), 0, src.h - 1);
                        const hz::float4* line = src.data + static_cast<size_t>(sy) * src.stride;
                        const float t0 = x + 0.5f + s[1], t1 = x + 0.5f + s[2];
                        for (int k = static_cast<int>(std::floor(t0)); k < t1; ++k) {
                          const float cover = std::min(k + 1.0f, t1) - std::max<float>(k, t0);
                          acc += (s[3] * cover) * line[std::clamp(k, 0, src.w - 1)];
                        }
                      }
                      dst->data[static_cast<size_t>(i) * dst->stride + x] = acc * norm;
                    }
                  };
                  if (hzbench::parallelFor(src.h, row)) return true;
                  err = "pool failed";
                  return false;
                };
              }};
}

#ifdef HZ_BENCH_GEGL

// GEGL's lens blur on a GEGL buffer holding the frame in the operation's own
// format, straight-alpha float RGBA (fed premultiplied pixels it converts
// them in and out), on every core; ours takes its own premultiplied frame.
// Neither side's time includes a conversion. A new graph per call, so no node
// cache carries a result over.
std::optional<Side> geglLensSide(double radius) {
  return Side{"gegl:lens-blur", [radius](std::string& error) -> Operation {
                static const bool started = [] {
                  gegl_init(nullptr, nullptr);
                  return true;
                }();
                if (!started || !gegl_has_operation("gegl:lens-blur")) {
                  error = "gegl:lens-blur missing";
                  return {};
                }
                g_object_set(gegl_config(), "threads", hzbench::pool().threads(), nullptr);
                const hz::Buf& f = hzbench::frame();
                const GeglRectangle rect{0, 0, f.w, f.h};
                const Babl* format = babl_format("RGBA float");
                std::vector<hz::float4> straight(static_cast<size_t>(f.w) * f.h);
                for (int y = 0; y < f.h; ++y)
                  for (int x = 0; x < f.w; ++x) {
                    hz::float4 p = f.data[static_cast<size_t>(y) * f.stride + x];
                    if (p[3] > 0)
                      for (int c = 0; c < 3; ++c) p[c] /= p[3];
                    straight[static_cast<size_t>(y) * f.w + x] = p;
                  }
                auto unref = [](GeglBuffer* b) { g_object_unref(b); };
                std::shared_ptr<GeglBuffer> in(gegl_buffer_new(&rect, format), unref);
                std::shared_ptr<GeglBuffer> out(gegl_buffer_new(&rect, format), unref);
                gegl_buffer_set(in.get(), &rect, 0, format, straight.data(),
                                static_cast<int>(f.w * sizeof(hz::float4)));
                return [in, out, radius](std::string&) {
                  GeglNode* graph = gegl_node_new();
                  GeglNode* source = gegl_node_new_child(graph, "operation", "gegl:buffer-source",
                                                         "buffer", in.get(), nullptr);
                  GeglNode* blur = gegl_node_new_child(graph, "operation", "gegl:lens-blur",
                                                       "radius", radius, nullptr);
                  GeglNode* sink = gegl_node_new_child(graph, "operation", "gegl:write-buffer",
                                                       "buffer", out.get(), nullptr);
                  gegl_node_link_many(source, blur, sink, nullptr);
                  gegl_node_process(sink);
                  g_object_unref(graph);
                  return true;
                };
              }};
}

#else

std::optional<Side> geglLensSide(double) {
  return std::nullopt;
}

#endif

[[maybe_unused]] const bool kLens20Row =
    hzbench::add({"lens20_hexagon",
                  lensSide(bokeh(20), false),
                  geglLensSide(20),
                  {{Metric::Speedup, Op::AtLeast, 1}, {Metric::FrameCopies, Op::AtMost, 30}}});
[[maybe_unused]] const bool kLens200Row = hzbench::add({"lens200_hexagon",
                                                        lensSide(bokeh(200), false),
                                                        geglLensSide(200),
                                                        {{Metric::Speedup, Op::AtLeast, 3}}});
[[maybe_unused]] const bool kLensMapRow =
    hzbench::add({"lens20_blurmap", lensSide(bokeh(20), true), std::nullopt, {}});
[[maybe_unused]] const bool kLensBruteRow = hzbench::add({"lens20_hexagon_vs_brute",
                                                          lensSide(bokeh(20), false),
                                                          bruteForceSide(bokeh(20)),
                                                          {{Metric::Speedup, Op::AtLeast, 10}},
                                                          1});
// The slowest radius of a sweep from 5 to 500 costs at most twice Radius 20:
// the working factor bounds the gather. The sweep times each radius once (at
// setup, untimed) and the row measures the slowest against Radius 20.
constexpr double kSweep[] = {5, 10, 20, 40, 80, 120, 150, 159, 160, 200, 250, 320, 400, 500};

// The slowest radius of the sweep, each timed once; 0 with the reason in
// `error` when a render fails.
double slowestRadius(std::string& error) {
  double pick = 0, slowest = -1;
  for (const double radius : kSweep) {
    Operation run = lensSide(bokeh(radius), false).prepare(error);
    if (!run) return 0;
    const auto start = std::chrono::steady_clock::now();
    if (!run(error)) return 0;
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (ms > slowest) {
      slowest = ms;
      pick = radius;
    }
  }
  std::fprintf(stderr, "lens_worst_vs_lens20: the sweep's slowest radius is %g\n", pick);
  return pick;
}

Side worstRadiusSide() {
  return Side{"hazeloom_worst", [](std::string& error) -> Operation {
                // Swept once per run: every repetition measures the same radius.
                static double worst = 0;
                if (!(worst > 0)) worst = slowestRadius(error);
                if (!(worst > 0)) return {};
                return lensSide(bokeh(worst), false).prepare(error);
              }};
}

[[maybe_unused]] const bool kLensScaleRow = hzbench::add({"lens_worst_vs_lens20",
                                                          worstRadiusSide(),
                                                          [] {
                                                            Side s = lensSide(bokeh(20), false);
                                                            s.name = "hazeloom_r20";
                                                            return s;
                                                          }(),
                                                          {{Metric::Ratio, Op::AtMost, 2}}});

}  // namespace
