// Plug-in rows: world import and export against one frame copy, and whole
// frames through EffectMain (with the embedded host): a copy frame against one
// frame copy, and a Gaussian frame against the engine's own render of it.
#include <cstring>
#include <memory>
#include <vector>

#include "Bench.h"

#ifdef HZ_BENCH_WORLDS
#include "HZWorlds.h"
#endif
#if defined(HZ_BENCH_HOST) && defined(HZ_BENCH_PLUGIN)
#include "HZHost.h"
#endif

namespace {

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

const bool kWorldRows = [] {
  hzbench::add({"worlds_import_f32", importSide(hz::kWorldArgbFloat), hzbench::frameCopy(), {}});
  hzbench::add({"worlds_export_f32", exportSide(hz::kWorldArgbFloat), hzbench::frameCopy(), {}});
  hzbench::add({"worlds_import_8bit", importSide(hz::kWorldArgb8), hzbench::frameCopy(), {}});
  hzbench::add({"worlds_export_8bit", exportSide(hz::kWorldArgb8), hzbench::frameCopy(), {}});
  return true;
}();

#endif  // HZ_BENCH_WORLDS

#if defined(HZ_BENCH_HOST) && defined(HZ_BENCH_PLUGIN)

// A loaded and set-up host whose input layer is the frame as a 32-bit image.
// The timed render includes the host's own part of a frame (its layer world
// and output world), as a real host's would.
std::shared_ptr<hzhost::Host> frameHost(double blurriness, std::string& error) {
  auto host = std::make_shared<hzhost::Host>();
  if (!host->load(HZ_BENCH_PLUGIN, &error) || !host->setup(&error)) return nullptr;
  const hz::Buf& f = hzbench::frame();
  hzhost::Image img = hzhost::Image::make(f.w, f.h, 32);
  for (int y = 0; y < f.h; ++y)
    for (int x = 0; x < f.w; ++x) {
      const hz::float4& p = f.data[static_cast<size_t>(y) * f.stride + x];
      const float a = p[3] > 0 ? p[3] : 0;
      for (int c = 0; c < 3; ++c) img.set(x, y, c, a > 0 ? p[c] / a : 0);
      img.set(x, y, 3, a);
    }
  if (!host->bindLayer(0, hzhost::LayerSource::still(std::move(img)), &error) ||
      !host->setValue(1, 2, &error) ||           // Blur Type: Gaussian
      !host->setValue(9, blurriness, &error) ||  // Blurriness
      !host->setValue(11, 1, &error))            // Repeat Edge Pixels
    return nullptr;
  return host;
}

Side frameSide(double blurriness) {
  return Side{"hazeloom", [blurriness](std::string& error) -> Operation {
                auto host = frameHost(blurriness, error);
                if (!host) return {};
                return [host](std::string& err) {
                  hzhost::RenderOptions o;
                  o.depth = 32;
                  o.keepOutput = false;
                  const hzhost::RenderResult r = host->render(o);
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
                  s.type = 2;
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

const bool kFrameRows = [] {
  hzbench::add({"plugin_copy_frame", frameSide(0), hzbench::frameCopy(), {}});
  hzbench::add({"plugin_gaussian50", frameSide(50), engineSide(50), {}});
  return true;
}();

#endif

}  // namespace
