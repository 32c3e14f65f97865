/*
 * Turns one blur type of the plug-in into a frei0r filter by driving an embedded host. start() is
 * the shared path: it finds and loads the plug-in, picks the blur type, applies an optional popup
 * pin and refreshes the controls. catalogue() runs it on a throwaway host and caches the parameter
 * list under a mutex; Instance::make() runs it again on the host that instance keeps. Host indices
 * from the catalogue are used on the instance's host, so both must start the same way. set() and
 * get() convert values, update() renders a frame.
 */
#include "Frei0rEffect.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

// frei0r.h declares its entry points without C linkage.
extern "C" {
#include <frei0r.h>
}

#include "FileType.h"
#include "Plugin.h"

namespace hzfrei0r {

namespace {

using hzhost::ParamKind;

// Host time units per second: the client gives seconds; microseconds keep
// every common frame rate's frame times apart.
constexpr uint32_t kTimeScale = 1000000;
// A frei0r filter is not told the frame rate; one 25 fps frame stands for a
// frame step (only a type that reads other frames would look at it).
constexpr int64_t kFrameStep = kTimeScale / 25;
constexpr double kDegreesPerTurn = 360;
constexpr int kDepth = 8;
constexpr size_t kRgba8 = 4;

const char kAnchor = 0;  // an address inside this module, for dladdr

// dladdr maps an address back to the shared object that holds it, so this gives the module's own
// directory, not the client program's. It is empty when the lookup fails.
std::filesystem::path moduleDir() {
  Dl_info info{};
  if (dladdr(&kAnchor, &info) == 0 || info.dli_fname == nullptr) return {};
  return std::filesystem::path(info.dli_fname).parent_path();
}

std::string number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// Loads the plug-in into `host`, reads its controls and sets the module's
// blur type and pins. Fills the catalogue's plug-in, blur value and pins.
bool start(const ModuleDesc& desc, hzhost::Host& host, hzcli::ControlSet& controls, Catalogue& cat,
           hzcli::Failure& failure) {
  cat.pluginPath = hzcli::findPluginNear(moduleDir());
  if (cat.pluginPath.empty()) {
    return hzcli::fail(failure, hzcli::kExitPluginLoad,
                       "cannot find the plug-in module Hazeloom.so beside " + desc.module +
                           ".so; set HAZELOOM_PLUGIN to its path");
  }
  if (!hzcli::openPlugin(cat.pluginPath, 0, host, failure) ||
      !hzcli::describeControls(host, controls, failure) ||
      !hzcli::parseBlurType(controls, desc.blur, cat.blurValue, failure, desc.module)) {
    return false;
  }
  cat.pins.clear();
  if (!desc.pinName.empty()) {
    const std::vector<const hzcli::Control*> named =
        hzcli::controlsNamed(controls, desc.pinName, false);
    double v = 0, unused = 0;
    if (named.size() != 1 || named.front()->info->kind != ParamKind::Popup) {
      return hzcli::fail(failure, hzcli::kExitPluginLoad,
                         "the plug-in has no popup \"" + desc.pinName + "\"");
    }
    if (!hzcli::parseValue(*named.front(), desc.pinChoice, v, unused, failure, desc.module)) {
      return false;
    }
    cat.pins.push_back({named.front()->info->index, static_cast<int>(v)});
    // The first description was made without pins, since the pin's index had to be looked up by
    // name; this pass describes the controls again with the popup held at its choice.
    if (!hzcli::describeControls(host, controls, failure, cat.pins)) return false;
  }
  // The values go in before the UI update, so that the plug-in decides what to show from the
  // chosen blur type and pins and not from its defaults.
  host.setValue(controls.blurType, cat.blurValue);
  for (const hzcli::Pin& pin : cat.pins) host.setValue(pin.index, pin.value);
  host.updateParamsUI();
  return true;
}

// The type's controls a frei0r client can set, in the host's order.
std::vector<Param> offered(const hzcli::ControlSet& controls, const Catalogue& cat) {
  std::vector<Param> out;
  for (const hzcli::Control& c : controls.controls) {
    const hzhost::ParamInfo& p = *c.info;
    const bool pinned = std::any_of(cat.pins.begin(), cat.pins.end(),
                                    [&](const hzcli::Pin& pin) { return pin.index == p.index; });
    // Index 0 is the input layer; the blur type and the pins are fixed for the module. Popup
    // values count from 1, so blur value 3 reads shownFor[2], and a value past the end of that
    // list drops the control.
    if (p.index == 0 || p.index == controls.blurType || pinned ||
        cat.blurValue > static_cast<int>(c.shownFor.size()) || !c.shownFor[cat.blurValue - 1]) {
      continue;
    }
    Param q;
    q.index = p.index;
    q.name = c.shown;
    switch (p.kind) {
      case ParamKind::Slider:
      case ParamKind::FixedSlider:
      case ParamKind::FloatSlider:
        q.type = Type::Double;
        // A slider maximum of 200 makes frei0r's 0.5 the host's 100. The fallback of 1 keeps the
        // scale above zero, because get() divides by it.
        q.scale = p.sliderMax > 0 ? p.sliderMax : 1;
        q.whole = p.kind == ParamKind::Slider;
        // The limit is the valid range, not the slider's: with a slider maximum of 100 and a valid
        // maximum of 1000, a frei0r value of 10 reaches 1000.
        q.bounded = true;
        q.validMin = p.validMin;
        q.validMax = p.validMax;
        q.explanation = "0..1 spans the slider, 1 = " + number(q.scale) + " (slider " +
                        number(p.sliderMin) + ".." + number(p.sliderMax) + ", valid " +
                        number(p.validMin) + ".." + number(p.validMax) + ")";
        break;
      case ParamKind::Angle:
        q.type = Type::Double;
        q.scale = kDegreesPerTurn;
        q.explanation = "degrees / 360 (0.25 = 90 degrees)";
        break;
      case ParamKind::Checkbox:
        q.type = Type::Bool;
        q.explanation = "on or off";
        break;
      case ParamKind::Point:
        q.type = Type::Position;
        q.explanation = "x, y in 0..1 of the frame from its top left";
        break;
      case ParamKind::Popup: {
        q.type = Type::String;
        std::string list;
        for (const std::string& choice : p.choices) list += (list.empty() ? "" : ", ") + choice;
        q.explanation = "one of: " + list;
        break;
      }
      default: continue;  // layers, groups: a frei0r filter has only its one input
    }
    out.push_back(std::move(q));
  }
  return out;
}

std::mutex catalogueMutex;
std::shared_ptr<const Catalogue> current;

}  // namespace

// The lock is held for the whole build, so concurrent first callers wait and share one result. A
// failed start is cached too, with its reason as the explanation, and is not retried until
// releaseCatalogue(). While a catalogue is cached, `desc` is ignored.
std::shared_ptr<const Catalogue> catalogue(const ModuleDesc& desc) {
  std::lock_guard<std::mutex> lock(catalogueMutex);
  if (current) return current;
  auto cat = std::make_shared<Catalogue>();
  hzhost::Host host;
  hzcli::ControlSet controls;
  hzcli::Failure failure;
  if (start(desc, host, controls, *cat, failure)) {
    cat->usable = true;
    cat->title = "Hazeloom " + controls.blurName(cat->blurValue);
    cat->explanation = controls.blurName(cat->blurValue) + " rendered by the Hazeloom plug-in";
    cat->params = offered(controls, *cat);
  } else {
    cat->title = "Hazeloom (" + desc.blur + ", not available)";
    cat->explanation = failure.message;
  }
  current = cat;
  return current;
}

void releaseCatalogue() {
  std::lock_guard<std::mutex> lock(catalogueMutex);
  current.reset();
}

std::unique_ptr<Instance> Instance::make(const ModuleDesc& desc, unsigned width, unsigned height) {
  std::shared_ptr<const Catalogue> cat = catalogue(desc);
  if (!cat->usable) {
    std::fprintf(stderr, "%s: %s\n", desc.module.c_str(), cat->explanation.c_str());
    return nullptr;
  }
  // The product is taken in 64 bits: 65536 x 65536 would wrap to 0 in 32 bits and pass the limit.
  if (width == 0 || height == 0 ||
      static_cast<int64_t>(width) * height > hzcli::kDefaultMaxPixels) {
    std::fprintf(stderr, "%s: a frame of %ux%u cannot be rendered\n", desc.module.c_str(), width,
                 height);
    return nullptr;
  }
  std::unique_ptr<Instance> instance(new Instance(desc, std::move(cat), width, height));
  hzcli::Failure failure;
  Catalogue own;  // the instance's host reads what the catalogue's did
  if (!start(desc, instance->host_, instance->controls_, own, failure)) {
    std::fprintf(stderr, "%s: %s\n", desc.module.c_str(), failure.message.c_str());
    return nullptr;
  }
  return instance;
}

Instance::Instance(const ModuleDesc& desc, std::shared_ptr<const Catalogue> cat, unsigned w,
                   unsigned h)
    : desc_(desc),
      cat_(std::move(cat)),
      width_(static_cast<int32_t>(w)),
      height_(static_cast<int32_t>(h)),
      input_(std::make_shared<hzhost::Image>(hzhost::Image::make(width_, height_, kDepth))) {
  // The input is bound once; each frame's pixels are copied into it.
  host_.config().timeScale = kTimeScale;
  // The callback ignores the time asked for: whatever moment is sampled, the answer is the current
  // frame. It captures `this`, so the instance must stay at its address.
  host_.bindLayer(0, hzhost::LayerSource::callback(
                         [this](int64_t) { return std::shared_ptr<const hzhost::Image>(input_); }));
}

void Instance::report(const std::string& message) {
  // Only a repeat of the latest message is dropped: an error on every frame prints once, but two
  // alternating messages print each time.
  if (message == lastReport_) return;
  lastReport_ = message;
  std::fprintf(stderr, "%s: %s\n", desc_.module.c_str(), message.c_str());
}

void Instance::set(int param, const void* value) {
  if (param < 0 || param >= static_cast<int>(cat_->params.size()) || value == nullptr) return;
  const Param& p = cat_->params[static_cast<size_t>(param)];
  switch (p.type) {
    case Type::Double: {
      const double d = *static_cast<const double*>(value);
      if (!std::isfinite(d)) {
        report("\"" + p.name + "\": " + number(d) + " is not a number it can take");
        return;
      }
      double v = d * p.scale;
      // Rounding comes before clamping so that the limits have the last word. With a scale of 10,
      // 0.33 becomes 3.3 and then 3, and get() later returns 0.3.
      if (p.whole) v = std::round(v);
      if (p.bounded) v = std::clamp(v, p.validMin, p.validMax);
      host_.setValue(p.index, v);
      return;
    }
    case Type::Bool: host_.setValue(p.index, *static_cast<const double*>(value) >= 0.5); return;
    case Type::Position: {
      const auto* pos = static_cast<const f0r_param_position_t*>(value);
      if (!std::isfinite(pos->x) || !std::isfinite(pos->y)) {
        report("\"" + p.name + "\": a position needs finite x and y");
        return;
      }
      host_.setPoint(p.index, pos->x * width_, pos->y * height_);
      return;
    }
    case Type::String: {
      const char* text = *static_cast<const f0r_param_string*>(value);
      double v = 0, unused = 0;
      hzcli::Failure failure;
      // The host index is used directly as a position in the control list, so that list must hold
      // one entry for each host parameter, in the host's order.
      if (!hzcli::parseValue(controls_.controls[static_cast<size_t>(p.index)], text ? text : "", v,
                             unused, failure, "")) {
        report(failure.message + "; the control keeps its choice");
        return;
      }
      host_.setValue(p.index, v);
      return;
    }
    case Type::Color: return;
  }
}

void Instance::get(int param, void* value) const {
  if (param < 0 || param >= static_cast<int>(cat_->params.size()) || value == nullptr) return;
  const Param& p = cat_->params[static_cast<size_t>(param)];
  double v = 0, v2 = 0;
  host_.valueAt(p.index, 0, &v, &v2);
  switch (p.type) {
    case Type::Double: *static_cast<double*>(value) = v / p.scale; return;
    case Type::Bool: *static_cast<double*>(value) = v != 0 ? 1.0 : 0.0; return;
    case Type::Position: {
      auto* pos = static_cast<f0r_param_position_t*>(value);
      pos->x = v / width_;
      pos->y = v2 / height_;
      return;
    }
    case Type::String: {
      const std::vector<std::string>& choices =
          host_.params()[static_cast<size_t>(p.index)].choices;
      // Popup values count from 1, so 2 gives choices[1], and anything below 1 is read as the
      // first choice. The pointer handed out leads into the host's own list: the client must not
      // write to it or free it.
      const size_t i = static_cast<size_t>(std::max(1.0, v)) - 1;
      *static_cast<f0r_param_string*>(value) =
          const_cast<char*>(i < choices.size() ? choices[i].c_str() : "");
      return;
    }
    case Type::Color: return;
  }
}

void Instance::update(double seconds, const uint32_t* in, uint32_t* out) {
  const size_t frameBytes = static_cast<size_t>(width_) * static_cast<size_t>(height_) * kRgba8;
  if (in == nullptr || out == nullptr) return;
  // frei0r's RGBA8888 is the host's 8-bit image layout (R, G, B, A bytes,
  // straight alpha): the plug-in's import premultiplies, its export divides.
  std::memcpy(input_->bytes.data(), in, frameBytes);
  hzhost::RenderOptions o;
  // 0.04 s becomes 40000 units, exactly one kFrameStep. A NaN or infinite time falls back to 0, as
  // llround has no defined result for it.
  o.time = std::isfinite(seconds) ? std::llround(seconds * kTimeScale) : 0;
  o.timeStep = kFrameStep;
  o.localTimeStep = kFrameStep;
  o.depth = kDepth;
  o.request = hzhost::Rect{0, 0, width_, height_};
  o.recycle = &recycled_;
  hzhost::RenderResult r = host_.render(o);
  // The copy below assumes four bytes a pixel, so an image of another depth is treated as a
  // failure too.
  if (!r.ok() || r.image.depth != kDepth) {
    std::memset(out, 0, frameBytes);
    report(r.hostError.empty() ? "the plug-in returned error " + std::to_string(r.err) + " (" +
                                     hzhost::describeError(r.err) + "); the frame is left empty"
                               : "the host could not render: " + r.hostError);
    return;
  }
  // Pixels the plug-in did not produce are transparent.
  const hzhost::Rect& rect = r.rect;
  // When the rectangle equals the request, the copy overwrites the whole of `out` and the clearing
  // can be skipped.
  if (!(rect == *o.request)) std::memset(out, 0, frameBytes);
  // The result may cover part of the frame or reach past it, so it is clipped here; x0 >= x1 means
  // that nothing overlaps.
  const int32_t x0 = std::max(rect.left, 0), x1 = std::min(rect.right, width_);
  auto* dst = reinterpret_cast<uint8_t*>(out);
  for (int32_t y = std::max(rect.top, 0); y < std::min(rect.bottom, height_) && x0 < x1; ++y) {
    // Source pixels are counted from the result's own corner: with rect.left = -10 and x0 = 0, the
    // copy starts 10 pixels into the row.
    const uint8_t* src = r.image.bytes.data() +
                         (static_cast<size_t>(y - rect.top) * static_cast<size_t>(r.image.width) +
                          (x0 - rect.left)) *
                             kRgba8;
    std::memcpy(dst + (static_cast<size_t>(y) * width_ + x0) * kRgba8, src,
                static_cast<size_t>(x1 - x0) * kRgba8);
  }
  // Moved only after the last row is copied, since `src` points into this image. The next render
  // is offered its buffer through o.recycle.
  recycled_ = std::move(r.image);
}

}  // namespace hzfrei0r
