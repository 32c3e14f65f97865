// Plug-in rows: world import and export in every host format against a copy
// of that world's bytes, and frames through EffectMain (with the embedded
// host): the smart render command of a Copy frame against one frame copy, and
// of a Gaussian frame against the engine's own render of it. The smart render
// rows send the command again and again for one pre-rendered frame, so the
// host's layer and output worlds are made once and recycled, as a host's cache
// would; a full host render of the copy frame shows what the host adds. The
// command's rows render a frame as `hazeloom render` does, from the decoded
// image to the image ready to encode.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Bench.h"

#ifdef HZ_BENCH_WORLDS
#include "HZWorlds.h"
#endif
#if defined(HZ_BENCH_HOST) && defined(HZ_BENCH_PLUGIN)
#include "HZHost.h"
#include "Hazeloom.h"
#endif
#if defined(HZ_BENCH_HOST) && defined(HZ_BENCH_PLUGIN) && defined(HZ_BENCH_CLI)
#include "Render.h"
#endif

namespace {

using hzbench::Metric;
using hzbench::Op;
using hzbench::Operation;
using hzbench::Side;

#ifdef HZ_BENCH_WORLDS

// A host world of the frame's size in one of the transfer formats, holding
// the frame's pixels un-premultiplied.
struct World {
  std::vector<uint8_t> bytes;
  hz::WorldView view;
};

std::shared_ptr<World> frameWorld(int32_t format) {
  const hz::Buf& f = hzbench::frame();
  auto w = std::make_shared<World>();
  const int bpp = hz::bytesPerPixel(format);
  w->bytes.resize(static_cast<size_t>(f.w) * f.h * bpp);
  w->view =
      hz::WorldView{w->bytes.data(), int64_t{f.w} * bpp, f.w, f.h, format, hzbench::frameRect()};
  // The export routine is the reference conversion into the world's format.
  if (!hz::exportWorld(hzbench::pool(), f, hzbench::frameRect(), w->view)) return nullptr;
  return w;
}

// The peer of a transfer row: one copy of the world's own bytes (a quarter of
// the frame's for 8-bit, half for 16-bit), cut as the frame copy is.
Side worldCopy(int32_t format) {
  return Side{"memcpy_world", [format](std::string& error) -> Operation {
                const hz::Buf& f = hzbench::frame();
                const size_t bytes = static_cast<size_t>(f.w) * f.h * hz::bytesPerPixel(format);
                auto from = std::make_shared<std::vector<uint8_t>>();
                auto to = std::make_shared<std::vector<uint8_t>>();
                try {
                  from->assign(bytes, 1);  // touched outside the timing
                  to->assign(bytes, 0);
                } catch (const std::bad_alloc&) {
                  error = "out of memory";
                  return {};
                }
                const int chunks = 4 * std::max(hzbench::pool().threads(), 1);
                return [from, to, bytes, chunks](std::string& err) {
                  const size_t step = (bytes / chunks + 63) / 64 * 64;
                  auto chunk = [&](int i) {
                    const size_t begin = std::min(bytes, step * i);
                    const size_t end = std::min(bytes, begin + step);
                    std::memcpy(to->data() + begin, from->data() + begin, end - begin);
                  };
                  if (hzbench::parallelFor(chunks, chunk)) return true;
                  err = "pool failed";
                  return false;
                };
              }};
}

Side importSide(int32_t format) {
  return Side{"hazeloom", [format](std::string& error) -> Operation {
                auto world = frameWorld(format);
                std::shared_ptr<hz::Buf> buf =
                    hzbench::newBuf(hzbench::frame().w, hzbench::frame().h);
                if (!world || !buf) {
                  error = "out of memory";
                  return {};
                }
                return [world, buf](std::string& err) {
                  if (hz::importWorld(hzbench::pool(), world->view, *buf, hzbench::frameRect(),
                                      1.0f, false))
                    return true;
                  err = "import abandoned";
                  return false;
                };
              }};
}

Side exportSide(int32_t format) {
  return Side{
      "hazeloom", [format](std::string& error) -> Operation {
        auto world = frameWorld(format);
        if (!world) {
          error = "out of memory";
          return {};
        }
        return [world](std::string& err) {
          if (hz::exportWorld(hzbench::pool(), hzbench::frame(), hzbench::frameRect(), world->view))
            return true;
          err = "export abandoned";
          return false;
        };
      }};
}

// Within two copies of the world's bytes.
const std::vector<hzbench::Target> kTransferTarget{{Metric::Ratio, Op::AtMost, 2.0}};

const bool kWorldRows = [] {
  const struct {
    const char* name;
    int32_t format;
  } formats[] = {{"f32", hz::kWorldArgbFloat},
                 {"bgra_f32", hz::kWorldBgraFloat},
                 {"16bit", hz::kWorldArgb16},
                 {"8bit", hz::kWorldArgb8}};
  for (const auto& f : formats) {
    hzbench::add({std::string("worlds_import_") + f.name, importSide(f.format), worldCopy(f.format),
                  kTransferTarget});
  }
  for (const auto& f : formats) {
    if (f.format == hz::kWorldBgraFloat) continue;  // the host's output worlds are ARGB
    hzbench::add({std::string("worlds_export_") + f.name, exportSide(f.format), worldCopy(f.format),
                  kTransferTarget});
  }
  return true;
}();

#endif  // HZ_BENCH_WORLDS

#if defined(HZ_BENCH_HOST) && defined(HZ_BENCH_PLUGIN)

// A loaded and set-up host whose input layer is the frame as a 32-bit image,
// with a Gaussian of the given Blurriness (0 makes it a Copy frame).
std::shared_ptr<hzhost::Host> frameHost(double blurriness, std::string& error) {
  auto host = std::make_shared<hzhost::Host>();
  if (!host->load(HZ_BENCH_PLUGIN, &error) || !host->setup(&error)) return nullptr;
  if (!host->bindLayer(0, hzhost::LayerSource::still(hzbench::frameImage()), &error) ||
      !host->setValue(hzae::kBlurType, static_cast<int>(hz::BlurType::Gaussian), &error) ||
      !host->setValue(hzae::kBlurriness, blurriness, &error) ||
      !host->setValue(hzae::kGaussRepeat, 1, &error))
    return nullptr;
  return host;
}

hzhost::RenderOptions frameOptions() {
  hzhost::RenderOptions o;
  o.depth = 32;
  o.keepOutput = false;
  return o;
}

std::string failure(const hzhost::CommandResult& r) {
  return r.hostError.empty() ? "error " + std::to_string(r.err) : r.hostError;
}

// One pre-rendered frame of a host; the frame goes before its host.
struct Prepared {
  std::shared_ptr<hzhost::Host> host;
  hzhost::Frame frame;
};

std::shared_ptr<Prepared> prepared(double blurriness, std::string& error) {
  auto host = frameHost(blurriness, error);
  if (!host) return nullptr;
  auto p = std::make_shared<Prepared>(Prepared{host, host->frame(frameOptions())});
  const hzhost::PreRenderResult pre = p->frame.preRender();
  if (!pre.ok()) {
    error = "pre-render: " + failure(pre);
    return nullptr;
  }
  // The first send makes the host's worlds; later ones find them made.
  const hzhost::SmartRenderResult first = p->frame.smartRender();
  if (!first.ok()) {
    error = "smart render: " + failure(first);
    return nullptr;
  }
  return p;
}

// The smart render command alone, sent for a pre-rendered frame.
Side smartSide(double blurriness) {
  return Side{"hazeloom", [blurriness](std::string& error) -> Operation {
                auto p = prepared(blurriness, error);
                if (!p) return {};
                return [p](std::string& err) {
                  const hzhost::SmartRenderResult r = p->frame.smartRender();
                  if (r.ok()) return true;
                  err = failure(r);
                  return false;
                };
              }};
}

// A whole host render: pre-render, the host's layer and output worlds, smart
// render.
Side renderSide(double blurriness) {
  return Side{"hazeloom_host", [blurriness](std::string& error) -> Operation {
                auto host = frameHost(blurriness, error);
                if (!host) return {};
                return [host](std::string& err) {
                  const hzhost::RenderResult r = host->render(frameOptions());
                  if (r.ok()) return true;
                  err = r.hostError.empty() ? "error " + std::to_string(r.err) : r.hostError;
                  return false;
                };
              }};
}

// The engine's render of the same frame and settings, as smart render calls it.
Side engineSide(double blurriness) {
  return Side{"engine_render", [blurriness](std::string&) -> Operation {
                return [blurriness](std::string& error) {
                  hz::Settings s;
                  s.type = hz::BlurType::Gaussian;
                  s.blurriness = blurriness;
                  s.gaussRepeatEdges = true;
                  s.depth = 32;
                  hz::CpuBackend backend(hzbench::pool(), nullptr, nullptr);
                  const hz::Rect r = hzbench::frameRect();
                  hz::Buf out;
                  const bool ok =
                      hz::render(backend, s, hz::Geometry{}, hz::Source{&hzbench::frame(), r, {}},
                                 r, r, nullptr, r, out, &error);
                  backend.release(out);
                  return ok;
                };
              }};
}

// The host's own clock on the entry call, against the bench's on the whole
// send: the difference is what the host does around the command.
bool commandTimes(std::ostream& out) {
  for (const double blurriness : {0.0, 50.0}) {
    std::string error;
    auto p = prepared(blurriness, error);
    if (!p) {
      out << "command_time blurriness=" << blurriness << " failed: " << error << "\n";
      return false;
    }
    std::vector<double> command, send;
    for (int i = 0; i < (hzbench::quickMode() ? 3 : 7); ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      const hzhost::SmartRenderResult r = p->frame.smartRender();
      const auto t1 = std::chrono::steady_clock::now();
      if (!r.ok()) {
        out << "command_time blurriness=" << blurriness << " failed: " << failure(r) << "\n";
        return false;
      }
      command.push_back(r.commandMs);
      send.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(command.begin(), command.end());
    std::sort(send.begin(), send.end());
    char line[160];
    std::snprintf(line, sizeof line,
                  "command_time case=%s entry_ms=%.3f send_ms=%.3f (medians of %zu)\n",
                  blurriness == 0 ? "plugin_copy_smart" : "plugin_gaussian50_smart",
                  command[command.size() / 2], send[send.size() / 2], command.size());
    out << line;
  }
  return true;
}

const bool kFrameRows = [] {
  hzbench::add({"plugin_copy_smart",
                smartSide(0),
                hzbench::frameCopy(),
                {{Metric::Ratio, Op::AtMost, 1.5}}});
  hzbench::add({"plugin_copy_render", renderSide(0), {}, {}});
  hzbench::add({"plugin_gaussian50_smart",
                smartSide(50),
                engineSide(50),
                {{Metric::Ratio, Op::AtMost, 1.10}}});
  hzbench::addCheck("command_time", commandTimes);
  return true;
}();

#endif

#if defined(HZ_BENCH_HOST) && defined(HZ_BENCH_PLUGIN) && defined(HZ_BENCH_CLI)

// One frame as the command renders it in a sequence: the decoded image bound
// as the command binds its layers, the command's options, the result placed
// on its canvas; the output's storage comes back for the next frame as the
// command's encoder hands it back. One untimed frame first, as a sequence's
// first frame, so that the figure is the steady state's and not that of
// fresh pages.
Side commandFrameSide(double blurriness) {
  return Side{
      "hazeloom_frame", [blurriness](std::string& error) -> Operation {
        auto host = frameHost(blurriness, error);
        if (!host) return {};
        const std::shared_ptr<const hzhost::Image> decoded(&hzbench::frameImage(),
                                                           [](const hzhost::Image*) {});
        if (!host->bindLayer(
                0, hzhost::LayerSource::callback([decoded](int64_t) { return decoded; }), &error))
          return {};
        auto plan = std::make_shared<hzcli::RenderPlan>();
        plan->depth = 32;
        const hz::Rect f = hzbench::frameRect();
        const hzhost::Rect canvas{f.left, f.top, f.right, f.bottom};
        auto spare = std::make_shared<hzcli::Image>();
        auto renderFrame = [host, plan, canvas, spare](std::string& err) {
          hzhost::RenderOptions o = hzcli::frameOptions(*plan, 0, canvas);
          if (!spare->bytes.empty()) o.recycle = spare.get();
          hzhost::RenderResult r = host->render(o);
          if (!r.ok()) {
            err = hzcli::renderFailure(r);
            return false;
          }
          *spare = hzcli::placeOnCanvas(std::move(r.image), r.rect, canvas, plan->depth);
          return true;
        };
        if (!renderFrame(error)) return {};
        return renderFrame;
      }};
}

// What the command adds to the engine's render, in frame copies.
constexpr double kCommandMostCopies = 4;
const bool kCommandRows = [] {
  hzbench::add({"cli_frame_gaussian50",
                commandFrameSide(50),
                engineSide(50),
                {{Metric::ExtraCopies, Op::AtMost, kCommandMostCopies}}});
  hzbench::add({"cli_frame_copy",
                commandFrameSide(0),
                hzbench::frameCopy(),
                {{Metric::FrameCopies, Op::AtMost, kCommandMostCopies}}});
  return true;
}();

#endif

}  // namespace
