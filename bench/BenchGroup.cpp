// Radial and directional blur rows: a spin, a zoom and a directional blur of
// the frame against the brute-force average over the same samples (a plain
// loop on all cores) and against GEGL's operations for the same job.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Bench.h"
#include "BlurSettings.h"
#include "GroupOracle.h"

#ifdef HZ_BENCH_GEGL
#include <gegl.h>
#endif

namespace {

using hzbench::Metric;
using hzbench::Op;
using hzbench::Operation;
using hzbench::Side;
using hzbench::Target;

// About the frame's centre.
hz::Settings radialAboutCentre(bool zoom, double amount) {
  const hz::Rect r = hzbench::frameRect();
  return hztest::radialSettings(zoom, amount, r.right * 0.5, r.bottom * 0.5);
}

// Every output pixel as the average over all N transforms of the engine's run,
// each sampled from the frame; rows spread over the pool.
Side bruteForceSide(const hz::Settings& settings) {
  return Side{"brute-force", [settings](std::string& error) -> Operation {
                const hz::Buf& src = hzbench::frame();
                const hz::Rect r = hzbench::frameRect();
                const hztest::Average avg = settings.type == hz::BlurType::Radial
                                                ? hztest::radialAverage(settings, {}, r)
                                                : hztest::directionalAverage(settings, {});
                std::shared_ptr<hz::Buf> dst = hzbench::newBuf(src.w, src.h);
                if (!dst) {
                  error = "out of memory";
                  return {};
                }
                return [avg, dst, &src, r](std::string& err) {
                  auto row = [&](int y) {
                    hz::float4* line = dst->data + static_cast<size_t>(y) * dst->stride;
                    for (int x = 0; x < src.w; ++x) {
                      float v[4];
                      hztest::averageAt(src, r, avg, x, y, v);
                      line[x] = hz::float4{v[0], v[1], v[2], v[3]};
                    }
                  };
                  if (hzbench::parallelFor(src.h, row)) return true;
                  err = "pool failed";
                  return false;
                };
              }};
}

// A numeric property of a GEGL operation.
struct Prop {
  const char* name;
  double value;
};

#ifdef HZ_BENCH_GEGL

// One GEGL graph per call (a kept graph would answer from its cache): the
// frame as a GeglBuffer in GEGL's premultiplied linear float format, through
// the operation on all cores, into an output buffer.
std::optional<Side> geglPeer(const std::string& operation, const std::vector<Prop>& props) {
  return Side{operation, [operation, props](std::string& error) -> Operation {
                static const bool ready = [] {
                  // The spin and zoom operations are among GEGL's GPL-3 ones, which it
                  // loads only for an application that says it may use them (this
                  // bench is not shipped).
                  g_object_set(gegl_config(), "application-license", "GPL3", nullptr);
                  gegl_init(nullptr, nullptr);
                  // GEGL's most is 64 threads.
                  constexpr int kGeglMostThreads = 64;
                  g_object_set(gegl_config(), "threads",
                               std::min(kGeglMostThreads, hzbench::pool().threads()), nullptr);
                  return true;
                }();
                (void)ready;
                if (!gegl_has_operation(operation.c_str())) {
                  error = "GEGL has no " + operation;
                  return {};
                }
                const hz::Buf& src = hzbench::frame();
                const Babl* format = babl_format("RaGaBaA float");
                const GeglRectangle rect{0, 0, src.w, src.h};
                std::shared_ptr<GeglBuffer> in(gegl_buffer_new(&rect, format), g_object_unref);
                std::shared_ptr<GeglBuffer> out(gegl_buffer_new(&rect, format), g_object_unref);
                gegl_buffer_set(in.get(), &rect, 0, format, src.data,
                                src.stride * static_cast<int>(sizeof(hz::float4)));
                return [in, out, operation, props](std::string&) {
                  GeglNode* graph = gegl_node_new();
                  GeglNode* source = gegl_node_new_child(graph, "operation", "gegl:buffer-source",
                                                         "buffer", in.get(), nullptr);
                  GeglNode* op =
                      gegl_node_new_child(graph, "operation", operation.c_str(), nullptr);
                  for (const Prop& p : props) gegl_node_set(op, p.name, p.value, nullptr);
                  GeglNode* sink = gegl_node_new_child(graph, "operation", "gegl:write-buffer",
                                                       "buffer", out.get(), nullptr);
                  gegl_node_link_many(source, op, sink, nullptr);
                  gegl_node_process(sink);
                  g_object_unref(graph);
                  return true;
                };
              }};
}

#else

std::optional<Side> geglPeer(const std::string&, const std::vector<Prop>&) {
  return std::nullopt;
}

#endif

// The goals: ten times the brute-force average, thirty times GEGL, and
// at most thirty frame copies.
const Target kCopies{Metric::FrameCopies, Op::AtMost, 30};
const std::vector<Target> kVsBrute{{Metric::Speedup, Op::AtLeast, 10}, kCopies};
const std::vector<Target> kVsGegl{{Metric::Speedup, Op::AtLeast, 30}, kCopies};

// Single calls of a second or more: one iteration per repetition.
bool addRows(const std::string& name, const hz::Settings& s, std::optional<Side> gegl) {
  hzbench::add({name, hzbench::renderSide(s), bruteForceSide(s), kVsBrute, 1});
  if (gegl) hzbench::add({name + "_gegl", hzbench::renderSide(s), std::move(gegl), kVsGegl, 1});
  return true;
}

const bool kRows =
    addRows("radial_spin30", radialAboutCentre(false, 30),
            geglPeer("gegl:motion-blur-circular",
                     {{"center-x", 0.5}, {"center-y", 0.5}, {"angle", 30.0}})) &&
    addRows("radial_zoom50", radialAboutCentre(true, 50),
            geglPeer("gegl:motion-blur-zoom",
                     {{"center-x", 0.5}, {"center-y", 0.5}, {"factor", 0.5}})) &&
    addRows("directional200_30", hztest::directionalSettings(30, 200),
            geglPeer("gegl:motion-blur-linear", {{"length", 200.0}, {"angle", 30.0}}));

}  // namespace
