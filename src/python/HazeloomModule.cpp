// The `hazeloom` Python module: NumPy arrays rendered through the plug-in,
// loaded by the embedded host, with the command's control lookup, value
// parsing and keyframes (hzclicore), so that a frame is the same here as from
// `hazeloom render`.
#include <dlfcn.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "FileType.h"
#include "HZHost.h"
#include "Params.h"
#include "Plugin.h"

namespace py = pybind11;

namespace {

using hzhost::Image;
using hzhost::ParamKind;

constexpr double kMax8 = 255, kMax16 = 65535;
// Below this many pixels a thread of its own costs more than it copies.
constexpr int64_t kPixelsPerThread = int64_t{1} << 16;

const char kAnchor = 0;  // an address inside this module, for dladdr

std::filesystem::path moduleDir() {
  Dl_info info{};
  if (dladdr(&kAnchor, &info) == 0 || info.dli_fname == nullptr) return {};
  return std::filesystem::path(info.dli_fname).parent_path();
}

py::object renderErrorType;

// How an array holds its pixels, kept to give the result the same form.
enum class Dtype { U8, U16, F32 };
struct Layout {
  Dtype dtype = Dtype::F32;
  std::vector<py::ssize_t> shape;
  int channels = 4;  // 1 (H x W), 3 or 4
};

// An array checked to be an image: where its pixels are and how they lie.
struct Pixels {
  Layout layout;
  const uint8_t* base = nullptr;
  py::ssize_t sy = 0, sx = 0, sc = 0;  // strides in bytes: rows, pixels, channels
  int32_t width = 0, height = 0;
};

// Checks `a` (with the GIL held); raises ValueError for a bad array.
Pixels pixelsOf(const py::array& a, const std::string& what) {
  Pixels px;
  Layout& layout = px.layout;
  if (a.dtype().is(py::dtype::of<uint8_t>()))
    layout.dtype = Dtype::U8;
  else if (a.dtype().is(py::dtype::of<uint16_t>()))
    layout.dtype = Dtype::U16;
  else if (a.dtype().is(py::dtype::of<float>()))
    layout.dtype = Dtype::F32;
  else
    throw py::value_error(what + ": dtype " + py::str(a.dtype()).cast<std::string>() +
                          " is not uint8, uint16 or float32");
  if (a.ndim() != 2 && a.ndim() != 3)
    throw py::value_error(what + ": an image is H x W, H x W x 3 or H x W x 4, not " +
                          std::to_string(a.ndim()) + " dimensions");
  layout.shape.assign(a.shape(), a.shape() + a.ndim());
  layout.channels = a.ndim() == 2 ? 1 : static_cast<int>(a.shape(2));
  if (layout.channels != 1 && layout.channels != 3 && layout.channels != 4)
    throw py::value_error(what + ": " + std::to_string(layout.channels) +
                          " channels; an image has 3 (RGB) or 4 (RGBA), or is H x W");
  if (a.shape(0) <= 0 || a.shape(1) <= 0) throw py::value_error(what + ": the image is empty");
  if (a.shape(0) * a.shape(1) > hzcli::kDefaultMaxPixels || a.shape(0) > INT32_MAX ||
      a.shape(1) > INT32_MAX)
    throw py::value_error(what + ": the image is too large");
  px.height = static_cast<int32_t>(a.shape(0));
  px.width = static_cast<int32_t>(a.shape(1));
  px.sy = a.strides(0);
  px.sx = a.strides(1);
  px.sc = a.ndim() == 3 ? a.strides(2) : 0;
  px.base = static_cast<const uint8_t*>(a.data());
  return px;
}

// The pixels as a straight RGBA image of the host, written into `img` (its
// memory reused when it has the size): 8-bit arrays in an 8-bit world, the
// others in a float world (16-bit values / 65535; the host's 16-bit worlds
// cannot hold every 16-bit value). No alpha is opaque; grey fills R, G and
// B. Any strides. Needs no GIL.
void convert(const Pixels& px, Image& img) {
  const int32_t w = px.width, h = px.height;
  const int depth = px.layout.dtype == Dtype::U8 ? 8 : 32;
  const int channels = px.layout.channels;
  const py::ssize_t sx = px.sx, sc = px.sc;
  const Dtype dtype = px.layout.dtype;
  if (img.width != w || img.height != h || img.depth != depth || img.bytes.empty())
    img = Image::make(w, h, depth);
  img.originX = img.originY = 0;
  auto read = [&](const uint8_t* p) -> float {
    if (dtype == Dtype::U16) {
      uint16_t v;
      std::memcpy(&v, p, sizeof v);
      return static_cast<float>(v / kMax16);
    }
    float v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  auto rows = [&](int32_t y0, int32_t y1) {
    for (int32_t y = y0; y < y1; ++y) {
      const uint8_t* row = px.base + y * px.sy;
      if (depth == 8) {
        uint8_t* dst = img.bytes.data() + static_cast<size_t>(y) * w * 4;
        if (channels == 4 && sx == 4 && sc == 1) {
          std::memcpy(dst, row, static_cast<size_t>(w) * 4);
          continue;
        }
        for (int32_t x = 0; x < w; ++x, dst += 4) {
          const uint8_t* p = row + x * sx;
          for (int c = 0; c < 3; ++c) dst[c] = p[channels == 1 ? 0 : c * sc];
          dst[3] = channels == 4 ? p[3 * sc] : static_cast<uint8_t>(kMax8);
        }
        continue;
      }
      auto* dst = reinterpret_cast<float*>(img.bytes.data()) + static_cast<size_t>(y) * w * 4;
      if (dtype == Dtype::F32 && channels == 4 && sx == 16 && sc == 4) {
        std::memcpy(dst, row, static_cast<size_t>(w) * 16);
        continue;
      }
      for (int32_t x = 0; x < w; ++x, dst += 4) {
        const uint8_t* p = row + x * sx;
        for (int c = 0; c < 3; ++c) dst[c] = read(p + (channels == 1 ? 0 : c * sc));
        dst[3] = channels == 4 ? read(p + 3 * sc) : 1.0f;
      }
    }
  };
  // A frame's worth of pixels is copied on several threads, as a frame copy is.
  const int64_t pixels = int64_t{w} * h;
  const int threads =
      static_cast<int>(std::clamp<int64_t>(pixels / kPixelsPerThread, 1, hzhost::defaultThreads()));
  if (threads == 1) {
    rows(0, h);
    return;
  }
  std::vector<std::thread> helpers;
  const int32_t step = (h + threads - 1) / threads;
  try {
    for (int t = 1; t < threads; ++t)
      helpers.emplace_back(rows, std::min(h, t * step), std::min(h, (t + 1) * step));
  } catch (const std::system_error&) {
    // No more threads to be had: the rows of those not started are done here.
  }
  rows(0, std::min(h, step));
  rows(std::min(h, static_cast<int32_t>(helpers.size() + 1) * step), h);
  for (std::thread& t : helpers) t.join();
}

// A new host image of the array's pixels.
Image toImage(const py::array& a, Layout& layout, const std::string& what) {
  const Pixels px = pixelsOf(a, what);
  layout = px.layout;
  Image img;
  py::gil_scoped_release release;
  convert(px, img);
  return img;
}

// Output memory handed to NumPy comes back when its array goes, for a later
// frame's output: fresh pages cost a frame's worth of page faults.
class OutputPool {
 public:
  std::vector<uint8_t> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.empty()) return {};
    std::vector<uint8_t> b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void give(std::vector<uint8_t>&& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.size() < kKept) free_.push_back(std::move(bytes));
  }

 private:
  // A loop that rebinds its result frees the last frame's after the next one
  // is rendered: two buffers take turns.
  static constexpr size_t kKept = 2;
  std::mutex mutex_;
  std::vector<std::vector<uint8_t>> free_;
};

// The memory behind an array handed to NumPy.
struct Handed {
  std::vector<uint8_t> bytes;
  std::weak_ptr<OutputPool> pool;
};

// The rendered image in the input's form. Without alpha the colour is held
// over black (times alpha), as the command writes a file without alpha.
// An RGBA result of the world's own type is handed over without a copy.
py::array fromImage(Image&& img, const Layout& layout, const std::shared_ptr<OutputPool>& pool) {
  const auto h = static_cast<size_t>(img.height), w = static_cast<size_t>(img.width);
  if (layout.channels == 4 && (layout.dtype == Dtype::U8 || layout.dtype == Dtype::F32)) {
    auto* handed = new Handed{std::move(img.bytes), pool};
    py::capsule owner(handed, [](void* p) {
      auto* given = static_cast<Handed*>(p);
      if (const std::shared_ptr<OutputPool> back = given->pool.lock())
        back->give(std::move(given->bytes));
      delete given;
    });
    uint8_t* data = handed->bytes.data();
    if (layout.dtype == Dtype::U8) return py::array_t<uint8_t>({h, w, size_t{4}}, data, owner);
    return py::array_t<float>({h, w, size_t{4}}, reinterpret_cast<float*>(data), owner);
  }
  struct GiveBack {
    Image& img;
    const std::shared_ptr<OutputPool>& pool;
    ~GiveBack() { pool->give(std::move(img.bytes)); }
  } giveBack{img, pool};
  std::vector<py::ssize_t> shape = {img.height, img.width};
  if (layout.channels > 1) shape.push_back(layout.channels);
  const int channels = layout.channels;
  auto fill = [&](auto* out, auto convert) {
    py::gil_scoped_release release;
    for (size_t i = 0; i < h * w; ++i) {
      float px[4];
      if (img.depth == 8) {
        for (int c = 0; c < 4; ++c) px[c] = img.bytes[i * 4 + c] / static_cast<float>(kMax8);
      } else {
        std::memcpy(px, img.bytes.data() + i * 16, sizeof px);
      }
      if (channels == 4) {
        for (int c = 0; c < 4; ++c) out[i * 4 + c] = convert(px[c]);
      } else {
        for (int c = 0; c < channels; ++c) out[i * channels + c] = convert(px[c] * px[3]);
      }
    }
  };
  auto quantize = [](double max) {
    return [max](float v) {
      return std::isnan(v) ? 0.0
                           : std::floor(std::clamp(static_cast<double>(v), 0.0, 1.0) * max + 0.5);
    };
  };
  if (layout.dtype == Dtype::U8 && img.depth == 8 && channels != 4) {
    py::array_t<uint8_t> out(shape);
    // 8-bit colour times alpha, rounded as the host's worlds round.
    auto q = quantize(kMax8);
    fill(out.mutable_data(), [&](float v) { return static_cast<uint8_t>(q(v)); });
    return out;
  }
  if (layout.dtype == Dtype::U16) {
    py::array_t<uint16_t> out(shape);
    auto q = quantize(kMax16);
    fill(out.mutable_data(), [&](float v) { return static_cast<uint16_t>(q(v)); });
    return out;
  }
  py::array_t<float> out(shape);
  fill(out.mutable_data(), [](float v) { return v; });
  return out;
}

std::string numberText(double v) {
  char buf[32];
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// A Python value as the command's text for one value: numbers, True/False,
// strings (choices), (x, y) for points.
std::string valueText(const py::handle& v, const std::string& what) {
  if (py::isinstance<py::bool_>(v)) return v.cast<bool>() ? "on" : "off";
  if (py::isinstance<py::str>(v)) return v.cast<std::string>();
  // Any number, NumPy's scalars included.
  if (PyNumber_Check(v.ptr()) && !py::isinstance<py::array>(v))
    return numberText(py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>());
  if ((py::isinstance<py::tuple>(v) || py::isinstance<py::list>(v)) && py::len(v) == 2) {
    const py::sequence s = v.cast<py::sequence>();
    return valueText(s[0], what) + "," + valueText(s[1], what);
  }
  throw py::value_error(what + ": " + py::repr(v).cast<std::string>() +
                        " is not a value (a number, True/False, a choice, (x, y) or "
                        "[(frame, value), ...])");
}

bool isPair(const py::handle& v) {
  return (py::isinstance<py::tuple>(v) || py::isinstance<py::list>(v)) && py::len(v) == 2;
}

[[noreturn]] void raise(const hzcli::Failure& failure) {
  throw py::value_error(failure.message);
}

// A plug-in's failed render as hazeloom.RenderError, with its code.
[[noreturn]] void raiseRender(const hzhost::RenderResult& r) {
  std::string message;
  if (!r.hostError.empty()) {
    message = "the host could not render: " + r.hostError;
  } else {
    message = "the plug-in returned error " + std::to_string(r.err) + " (" +
              hzhost::describeError(r.err) + ") from " +
              (r.failedCommand == 23 ? "smart pre-render" : "smart render");
  }
  py::object error = renderErrorType(message);
  error.attr("code") = r.err;
  error.attr("meaning") = hzhost::describeError(r.err);
  PyErr_SetObject(renderErrorType.ptr(), error.ptr());
  throw py::error_already_set();
}

// One effect instance: the plug-in loaded in its own host, one blur type.
class Effect {
 public:
  explicit Effect(const std::string& blur) {
    hzcli::Failure failure;
    const std::string path = hzcli::findPluginNear(moduleDir());
    if (path.empty()) {
      throw py::value_error(
          "cannot find the plug-in module Hazeloom.so beside the hazeloom module; set "
          "HAZELOOM_PLUGIN to its path");
    }
    if (!hzcli::openPlugin(path, 0, host_, failure) ||
        !hzcli::describeControls(host_, controls_, failure)) {
      throw py::value_error(failure.message);
    }
    // No blur type: the popup's default (for params of every type).
    if (blur.empty()) {
      blurValue_ = static_cast<int>(controls_.blurControl()->info->defaultValue);
    } else if (!hzcli::parseBlurType(controls_, blur, blurValue_, failure, "blur")) {
      raise(failure);
    }
    initialBlur_ = blurValue_;
    host_.setValue(controls_.blurType, blurValue_);
    host_.updateParamsUI();
    host_.bindLayer(0, hzhost::LayerSource::callback([this](int64_t time) {
                      std::lock_guard<std::mutex> lock(framesMutex_);
                      const auto f = frames_.find(time);
                      return f == frames_.end() ? nullptr : f->second;
                    }));
  }
  Effect(const Effect&) = delete;
  Effect& operator=(const Effect&) = delete;

  const hzcli::ControlSet& controls() const { return controls_; }
  int blurValue() const { return blurValue_; }

  void set(const std::string& name, const py::handle& value, const char* source = "set") {
    const hzcli::Control* c = nullptr;
    hzcli::Failure failure;
    if (!hzcli::resolveControl(controls_, name, blurValue_, false, c, failure, source))
      raise(failure);
    hzcli::ControlValue parsed;
    const std::string what = "\"" + c->shown + "\"";
    // [(frame, value), ...] are keyframes; a point's own value is (x, y).
    const bool keyed = (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) &&
                       py::len(value) > 0 && isPair(value.cast<py::sequence>()[0]);
    if (keyed) {
      std::vector<hzcli::TextKey> keys;
      for (const py::handle key : value) {
        if (!isPair(key)) {
          throw py::value_error(what + ": keyframes are [(frame, value), ...], not " +
                                py::repr(value).cast<std::string>());
        }
        const py::sequence k = key.cast<py::sequence>();
        if (!py::isinstance<py::int_>(k[0]) && !py::isinstance<py::float_>(k[0]))
          throw py::value_error(what + ": a keyframe's frame is a number");
        keys.push_back({k[0].cast<double>(), valueText(k[1], what)});
      }
      if (!hzcli::parseKeyframes(*c, keys, parsed, failure, "")) raise(failure);
    } else if (!hzcli::parseControlValue(*c, valueText(value, what), parsed, failure, "")) {
      raise(failure);
    }
    if (!hzcli::applyControlValue(host_, parsed, failure, source)) raise(failure);
    if (c->info->index == controls_.blurType) blurValue_ = static_cast<int>(parsed.value);
    touched_.push_back(c->info->index);
    host_.updateParamsUI();
  }

  // Puts back what set and setLayer changed: the controls at their defaults,
  // no layers. False when that cannot be done (a point's default is a share
  // of the frame, which the host holds only until the point is set).
  bool reset() {
    for (int index : touched_) {
      const hzhost::ParamInfo& p = host_.params()[static_cast<size_t>(index)];
      if (p.kind == ParamKind::Point) return false;
      if (p.kind == ParamKind::Layer)
        host_.bindLayer(index, hzhost::LayerSource());
      else
        host_.setValue(index, index == controls_.blurType ? initialBlur_ : p.defaultValue);
    }
    touched_.clear();
    blurValue_ = initialBlur_;
    host_.updateParamsUI();
    return true;
  }

  void setLayer(const std::string& name, const py::array& image) {
    const hzcli::Control* c = nullptr;
    hzcli::Failure failure;
    if (!hzcli::resolveControl(controls_, name, blurValue_, true, c, failure, "layers"))
      raise(failure);
    Layout layout;
    Image img = toImage(image, layout, "layer \"" + c->shown + "\"");
    std::string error;
    if (!host_.bindLayer(c->info->index, hzhost::LayerSource::still(std::move(img)), &error))
      throw py::value_error("layers \"" + c->shown + "\": " + error);
    touched_.push_back(c->info->index);
  }

  // One frame. Its input's memory is kept for the next frame of the size.
  py::array render(const py::array& image, int64_t time) {
    const Pixels px = pixelsOf(image, "image");
    std::shared_ptr<Image> input;
    {
      py::gil_scoped_release release;
      std::lock_guard<std::mutex> one(renderMutex_);
      // Unshared once the host has let go of the last frame's.
      input = spare_ && spare_.use_count() == 1 ? spare_ : std::make_shared<Image>();
      convert(px, *input);
      spare_ = input;
    }
    return renderFrames({{time, std::move(input)}}, time, px.layout);
  }

  // Renders the frame at `time` of `frames` (its neighbours among them).
  py::array renderFrames(std::map<int64_t, std::shared_ptr<const Image>> frames, int64_t time,
                         const Layout& layout) {
    hzhost::RenderResult r;
    Image recycled;
    {
      py::gil_scoped_release release;
      std::lock_guard<std::mutex> one(renderMutex_);
      const Image& img = *frames.at(time);
      {
        std::lock_guard<std::mutex> lock(framesMutex_);
        frames_ = std::move(frames);
      }
      hzhost::RenderOptions o;
      o.time = time;
      o.depth = img.depth;
      o.request = hzhost::Rect{0, 0, img.width, img.height};
      recycled.bytes = outputs_->take();
      o.recycle = &recycled;
      r = host_.render(o);
      std::lock_guard<std::mutex> lock(framesMutex_);
      frames_.clear();
    }
    if (!r.ok()) raiseRender(r);
    if (!(r.rect == hzhost::Rect{0, 0, static_cast<int32_t>(layout.shape[1]),
                                 static_cast<int32_t>(layout.shape[0])})) {
      // Pixels the plug-in did not produce are transparent.
      Image placed = Image::make(static_cast<int32_t>(layout.shape[1]),
                                 static_cast<int32_t>(layout.shape[0]), r.image.depth);
      const size_t px = static_cast<size_t>(r.image.bytesPerChannel()) * 4;
      const int32_t x0 = std::max(r.rect.left, 0), x1 = std::min(r.rect.right, placed.width);
      for (int32_t y = std::max(r.rect.top, 0);
           y < std::min(r.rect.bottom, placed.height) && x0 < x1; ++y) {
        std::memcpy(
            placed.bytes.data() + (static_cast<size_t>(y) * placed.width + x0) * px,
            r.image.bytes.data() +
                (static_cast<size_t>(y - r.rect.top) * r.image.width + (x0 - r.rect.left)) * px,
            static_cast<size_t>(x1 - x0) * px);
      }
      r.image = std::move(placed);
    }
    return fromImage(std::move(r.image), layout, outputs_);
  }

 private:
  std::mutex renderMutex_;  // one frame at a time per effect: its input is one binding
  // Before the host: its input layer reads them until the host is gone.
  std::mutex framesMutex_;
  std::map<int64_t, std::shared_ptr<const Image>> frames_;
  std::shared_ptr<Image> spare_;  // the last frame's input, for reuse
  std::shared_ptr<OutputPool> outputs_ = std::make_shared<OutputPool>();
  hzhost::Host host_;
  hzcli::ControlSet controls_;
  int blurValue_ = 0;
  int initialBlur_ = 0;
  std::vector<int> touched_;
};

// Effect.render_sequence: frame i at time start + i, with frames i - 1 and
// i + 1 as its neighbours (read one ahead of the frame rendered).
class Sequence {
 public:
  Sequence(std::shared_ptr<Effect> effect, py::iterator frames, int64_t start)
      : effect_(std::move(effect)), frames_(std::move(frames)), next_(start), ahead_(start) {}

  py::array next() {
    while (ahead_ <= next_ + 1 && pull()) {
    }
    if (!window_.count(next_)) throw py::stop_iteration();
    std::map<int64_t, std::shared_ptr<const Image>> frames;
    for (const auto& [t, f] : window_) frames[t] = f.image;
    const Layout layout = window_.at(next_).layout;
    py::array out = effect_->renderFrames(std::move(frames), next_, layout);
    window_.erase(next_ - 1);
    ++next_;
    return out;
  }

 private:
  struct Held {
    std::shared_ptr<const Image> image;
    Layout layout;
  };
  // Reads the next frame of the iterable, at time ahead_.
  bool pull() {
    if (frames_ == py::iterator::sentinel()) return false;
    const auto a = py::cast<py::array>(*frames_);
    Held h;
    h.image =
        std::make_shared<const Image>(toImage(a, h.layout, "frame " + std::to_string(ahead_)));
    window_[ahead_++] = std::move(h);
    ++frames_;
    return true;
  }

  std::shared_ptr<Effect> effect_;
  py::iterator frames_;
  int64_t next_;   // the frame to render next
  int64_t ahead_;  // the time of the next frame read
  std::map<int64_t, Held> window_;
};

// hazeloom.render keeps effects loaded between calls, per blur type: a call
// takes an idle one (or loads one) and gives it back with its controls at
// their defaults again. A call that fails drops its effect.
class EffectCache {
 public:
  struct Lease {
    std::shared_ptr<Effect> effect;
    std::string blur;
  };
  Lease take(const std::string& blur) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto& idle = idle_[blur];
      if (!idle.empty()) {
        Lease l{std::move(idle.back()), blur};
        idle.pop_back();
        return l;
      }
    }
    return {std::make_shared<Effect>(blur), blur};
  }
  void give(Lease lease) {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_[lease.blur].push_back(std::move(lease.effect));
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.clear();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<std::shared_ptr<Effect>>> idle_;
};

EffectCache& cache() {
  static auto* c = new EffectCache;  // outlives the interpreter's teardown order
  return *c;
}

py::array renderOnce(const py::array& image, const std::string& blur, const py::dict& controls,
                     int64_t time, const py::dict& layers) {
  EffectCache::Lease lease = cache().take(blur);
  for (const auto& [name, value] : controls) lease.effect->set(py::str(name), value, "controls");
  for (const auto& [name, value] : layers)
    lease.effect->setLayer(py::str(name), py::cast<py::array>(value));
  py::array out = lease.effect->render(image, time);
  if (lease.effect->reset()) cache().give(std::move(lease));
  return out;
}

py::object paramsOf(const std::string& blur) {
  Effect e(blur);
  const std::string json = hzcli::describeJson(e.controls(), blur.empty() ? 0 : e.blurValue());
  return py::module_::import("json").attr("loads")(json);
}

}  // namespace

PYBIND11_MODULE(hazeloom, m) {
  m.doc() = "Hazeloom blurs for NumPy arrays, rendered by the Hazeloom plug-in";
  renderErrorType = py::reinterpret_steal<py::object>(
      PyErr_NewException("hazeloom.RenderError", PyExc_RuntimeError, nullptr));
  m.attr("RenderError") = renderErrorType;

  m.def("render", &renderOnce, py::arg("image"), py::arg("blur") = "gaussian",
        py::arg("controls") = py::dict(), py::arg("time") = 0, py::arg("layers") = py::dict(),
        "Renders `image` (uint8, uint16 or float32; H x W, H x W x 3 or H x W x 4, straight "
        "alpha) with one blur type; returns a new array of the same dtype and shape.");
  m.def("params", &paramsOf, py::arg("blur") = "",
        "The controls as `hazeloom params --json` lists them (one blur type's when given).");

  py::class_<Effect, std::shared_ptr<Effect>>(m, "Effect")
      .def(py::init<const std::string&>(), py::arg("blur"))
      .def(
          "set", [](Effect& e, const std::string& name, const py::object& v) { e.set(name, v); },
          py::arg("name"), py::arg("value"),
          "Sets a control: a value, or keyframes as [(frame, value), ...].")
      .def("set_layer", &Effect::setLayer, py::arg("name"), py::arg("image"),
           "Binds a layer control (\"Layer\", \"Vector Map\", \"Foreground Matte\") to an image.")
      .def("render", &Effect::render, py::arg("image"), py::arg("time") = 0,
           "Renders one frame at `time` (in frames).")
      .def(
          "render_sequence",
          [](const std::shared_ptr<Effect>& e, const py::iterable& frames, int64_t start) {
            return Sequence(e, py::iter(frames), start);
          },
          py::arg("frames"), py::arg("start") = 0,
          "Renders a list (or any iterable) of frames in order, each with its neighbours; "
          "yields the results.");

  py::class_<Sequence>(m, "_Sequence")
      .def("__iter__", [](Sequence& s) -> Sequence& { return s; })
      .def("__next__", &Sequence::next);

  // The effects are unloaded while the interpreter can still run their code.
  py::module_::import("atexit").attr("register")(py::cpp_function([] { cache().clear(); }));
}
