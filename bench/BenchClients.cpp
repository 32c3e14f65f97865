// Client rows: a frame through the frei0r adapter (its update call, as ffmpeg
// and MLT make it) against the same render through the embedded host as the
// command makes it, and hazeloom.render in an embedded Python interpreter
// against the host's render of the same array. What the adapters add is
// their conversions: two passes over an 8-bit frame for frei0r, the input's
// copy for Python (its RGBA float result is handed over as it is).
#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Bench.h"

#if defined(HZ_BENCH_HOST) && defined(HZ_BENCH_PLUGIN)
#include "Hazeloom.h"
#endif
#if defined(HZ_BENCH_HOST) && defined(HZ_BENCH_PLUGIN) && defined(HZ_BENCH_FREI0R)
extern "C" {
#include <frei0r.h>
}
#endif
#if defined(HZ_BENCH_HOST) && defined(HZ_BENCH_PLUGIN) && defined(HZ_BENCH_PYTHON)
#include <pybind11/embed.h>
#include <pybind11/numpy.h>
#endif

namespace {

#if defined(HZ_BENCH_HOST) && defined(HZ_BENCH_PLUGIN)

using hzbench::Metric;
using hzbench::Op;
using hzbench::Operation;
using hzbench::Side;

constexpr double kBlurriness = 20;

// A host with the plug-in loaded, a Gaussian of kBlurriness, `input` bound.
std::shared_ptr<hzhost::Host> gaussianHost(hzhost::Image input, std::string& error) {
  auto host = std::make_shared<hzhost::Host>();
  if (!host->load(HZ_BENCH_PLUGIN, &error) || !host->setup(&error) ||
      !host->bindLayer(0, hzhost::LayerSource::still(std::move(input)), &error) ||
      !host->setValue(hzae::kBlurType, static_cast<int>(hz::BlurType::Gaussian), &error) ||
      !host->setValue(hzae::kBlurriness, kBlurriness, &error))
    return nullptr;
  return host;
}

// The host's render of a whole frame at `depth`, output kept and its memory
// reused from frame to frame, as the command and the frei0r adapter do.
Side hostSide(std::function<hzhost::Image()> input, int32_t depth) {
  return Side{"hazeloom_host", [input, depth](std::string& error) -> Operation {
                const hzhost::Image image = input();
                auto host = gaussianHost(image, error);
                if (!host) return {};
                auto recycled = std::make_shared<hzhost::Image>();
                return
                    [host, recycled, depth, w = image.width, h = image.height](std::string& err) {
                      hzhost::RenderOptions o;
                      o.depth = depth;
                      o.request = hzhost::Rect{0, 0, w, h};
                      o.recycle = recycled.get();
                      hzhost::RenderResult r = host->render(o);
                      if (!r.ok()) {
                        err = r.hostError.empty() ? "error " + std::to_string(r.err) : r.hostError;
                        return false;
                      }
                      *recycled = std::move(r.image);
                      return true;
                    };
              }};
}

#endif

#if defined(HZ_BENCH_HOST) && defined(HZ_BENCH_PLUGIN) && defined(HZ_BENCH_FREI0R)

// The frei0r row's frame: 1080p (the bench's frame where smaller), 8-bit,
// from the top left of the bench's frame.
hzhost::Image clientFrame8() {
  constexpr int32_t kWidth = 1920, kHeight = 1080;
  const hzhost::Image& f = hzbench::frameImage();
  const int32_t w = std::min(kWidth, f.width), h = std::min(kHeight, f.height);
  hzhost::Image out = hzhost::Image::make(w, h, 8);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x)
      for (int32_t c = 0; c < 4; ++c) out.set(x, y, c, f.at(x, y, c));
  return out;
}

struct Frei0rModule {
  void* handle = nullptr;
  decltype(&f0r_construct) construct = nullptr;
  decltype(&f0r_destruct) destruct = nullptr;
  decltype(&f0r_set_param_value) setParam = nullptr;
  decltype(&f0r_update) update = nullptr;
  f0r_instance_t instance = nullptr;
  ~Frei0rModule() {
    if (instance) destruct(instance);
    if (handle) dlclose(handle);
  }
};

template <class F>
bool symbol(void* handle, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(handle, name));
  return out != nullptr;
}

// f0r_update of the Gaussian module on the frame, Blurriness 0.4 of its
// slider's 50 (kBlurriness), as ffmpeg's filter_params=0.4 sets it.
Side frei0rSide() {
  return Side{"frei0r", [](std::string& error) -> Operation {
                auto m = std::make_shared<Frei0rModule>();
                m->handle = dlopen(HZ_BENCH_FREI0R, RTLD_NOW | RTLD_LOCAL);
                decltype(&f0r_init) init = nullptr;
                if (!m->handle || !symbol(m->handle, "f0r_init", init) ||
                    !symbol(m->handle, "f0r_construct", m->construct) ||
                    !symbol(m->handle, "f0r_destruct", m->destruct) ||
                    !symbol(m->handle, "f0r_set_param_value", m->setParam) ||
                    !symbol(m->handle, "f0r_update", m->update)) {
                  error = std::string("cannot load ") + HZ_BENCH_FREI0R;
                  return {};
                }
                init();
                const hzhost::Image in = clientFrame8();
                m->instance =
                    m->construct(static_cast<unsigned>(in.width), static_cast<unsigned>(in.height));
                if (!m->instance) {
                  error = "f0r_construct failed";
                  return {};
                }
                f0r_param_double blurriness = kBlurriness / 50;
                m->setParam(m->instance, &blurriness, 0);
                const size_t n = static_cast<size_t>(in.width) * in.height;
                auto pixels = std::make_shared<std::vector<uint32_t>>(n * 2);
                std::memcpy(pixels->data(), in.bytes.data(), n * sizeof(uint32_t));
                return [m, pixels, n](std::string&) {
                  m->update(m->instance, 0, pixels->data(), pixels->data() + n);
                  return true;
                };
              }};
}

const bool kFrei0r = hzbench::add({"frei0r_gaussian20_1080p8",
                                   frei0rSide(),
                                   hostSide(clientFrame8, 8),
                                   {{Metric::Ratio, Op::AtMost, 1.2}}});

#endif

#if defined(HZ_BENCH_HOST) && defined(HZ_BENCH_PLUGIN) && defined(HZ_BENCH_PYTHON)

namespace py = pybind11;

// The interpreter, started once with the built module on its path and never
// finalised (the loaded effects stay until the process ends).
bool startPython(std::string& error) {
  static const std::string failed = [] {
    try {
      py::initialize_interpreter();
      py::module_::import("sys").attr("path").attr("insert")(0, HZ_BENCH_PYTHON);
      py::module_::import("numpy");
      py::module_::import("hazeloom");
    } catch (const std::exception& e) {
      return std::string("python: ") + e.what();
    }
    return std::string();
  }();
  error = failed;
  return failed.empty();
}

// hazeloom.render of the bench's frame as a float32 H x W x 4 array.
Side pythonSide() {
  return Side{"python", [](std::string& error) -> Operation {
                if (!startPython(error)) return {};
                const hzhost::Image& f = hzbench::frameImage();
                auto state = std::make_shared<py::object>();
                try {
                  py::array_t<float> image(
                      {static_cast<size_t>(f.height), static_cast<size_t>(f.width), size_t{4}});
                  std::memcpy(image.mutable_data(), f.bytes.data(), f.bytes.size());
                  py::dict controls;
                  controls["Blurriness"] = kBlurriness;
                  const py::object render = py::module_::import("hazeloom").attr("render");
                  *state = py::make_tuple(render, image, controls);
                  render(image, "gaussian", controls);  // loads the effect, outside the timing
                } catch (const std::exception& e) {
                  error = std::string("python: ") + e.what();
                  return {};
                }
                return [state](std::string& err) {
                  try {
                    const py::tuple t = state->cast<py::tuple>();
                    t[0](t[1], "gaussian", t[2]);
                  } catch (const std::exception& e) {
                    err = e.what();
                    return false;
                  }
                  return true;
                };
              }};
}

hzhost::Image frameCopy32() {
  return hzbench::frameImage();
}

// At most 1.1 times the host's render plus one copy of the frame.
const bool kPython = hzbench::add({"python_gaussian20",
                                   pythonSide(),
                                   hostSide(frameCopy32, 32),
                                   {{Metric::ExtraCopies, Op::AtMost, 1, 1.1}}});

#endif

}  // namespace
