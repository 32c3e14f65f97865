// libFuzzer target: one frame through EffectMain, driven by the embedded host
// with what a user or a host could hand over. The input chooses the blur type
// (invalid ones too), control values (NaN, infinities, denormals, values far
// outside the valid range, every popup index), layer sizes (1 x 1, 1 x N,
// maps present or not), bit depth, downsample factors, pixel aspect, the
// request rectangle and the time. A frame reported as rendered must be a
// defined one (every 32-bit value finite), and the host contract must hold
// (nothing left held, no call it does not allow); the sanitizers catch the rest.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "HZHost.h"

namespace {

// Reads the fuzzer's bytes as the choices of one frame; zeros once used up.
class Choices {
 public:
  Choices(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | byte();
    return v;
  }
  int below(int n) { return n <= 0 ? 0 : byte() % n; }
  // A control value: the non-finite and odd ones first, then values just
  // past the valid range, then one in range. (Values far beyond the range,
  // which a host clamps, make renders as slow as they are large until the
  // plug-in clamps them as it reads them: HZ_FUZZ_FAR=1 turns them on.)
  double value(double lo, double hi) {
    const double span = hi - lo;
    switch (byte() % (far() ? 12 : 9)) {
      case 0: return std::numeric_limits<double>::quiet_NaN();
      case 1: return std::numeric_limits<double>::infinity();
      case 2: return -std::numeric_limits<double>::infinity();
      case 3: return std::numeric_limits<double>::denorm_min();
      case 4: return -0.0;
      case 5: return hi + span * 0.1 * (byte() / 255.0);
      case 6: return lo - span * 0.1 * (byte() / 255.0);
      case 9: return hi * 10 + 1;
      case 10: return lo * 10 - 1;
      case 11: {
        uint64_t bits = uint64_t{u32()} << 32 | u32();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
      }
      default: return lo + span * (u32() / 4294967295.0);
    }
  }
  static bool far() {
    static const bool on = std::getenv("HZ_FUZZ_FAR") != nullptr;
    return on;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// Never destroyed: at exit the module's own statics may already be gone.
hzhost::Host& host() {
  static hzhost::Host* h = [] {
    auto* made = new hzhost::Host;
    made->config().threads = 2;
    std::string error;
    if (!made->load(HZ_PLUGIN_MODULE, &error) || !made->setup(&error)) {
      std::fprintf(stderr, "cannot start the plug-in: %s\n", error.c_str());
      std::abort();
    }
    return made;
  }();
  return *h;
}

hzhost::Image layerImage(Choices& in, int depth) {
  const int w = 1 + in.below(40), h = 1 + in.below(40);
  hzhost::Image img = hzhost::Image::make(w, h, depth);
  const uint8_t seed = in.byte();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c)
        img.set(x, y, c, static_cast<float>((x * 37 + y * 11 + c * 5 + seed) % 256) / 255.0f);
  return img;
}

void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "hz_fuzz_effect: %s %s\n", what, detail.c_str());
  std::abort();
}

std::string joined(const std::vector<std::string>& items) {
  std::string s;
  for (const auto& i : items) s += i + "; ";
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hzhost::Host& h = host();
  Choices in(data, size);
  const int depth = (in.byte() % 3 == 0) ? 8 : in.below(2) ? 16 : 32;
  const hzhost::Image input = layerImage(in, depth);
  // Every control back to its default, then the chosen ones.
  for (const hzhost::ParamInfo& p : h.params()) {
    switch (p.kind) {
      case hzhost::ParamKind::Layer:
      case hzhost::ParamKind::GroupStart:
      case hzhost::ParamKind::GroupEnd:
      case hzhost::ParamKind::Unknown: break;
      case hzhost::ParamKind::Point:
        h.setPoint(p.index, p.defaultValue / 100 * input.width, p.defaultY / 100 * input.height);
        break;
      default: h.setValue(p.index, p.defaultValue); break;
    }
  }
  const int32_t blurTypeIndex = 1;
  h.setValue(blurTypeIndex, in.below(9));  // 0 and 7, 8 are outside the popup
  const int32_t count = static_cast<int32_t>(h.params().size());
  for (int n = in.below(12); n > 0; --n) {
    const hzhost::ParamInfo& p = h.params()[static_cast<size_t>(in.below(count))];
    if (p.kind == hzhost::ParamKind::Point) {
      // Points stay within a few frames of the layer unless HZ_FUZZ_FAR is
      // set: the radial blur's cost still grows with its centre's distance
      // (and the host saturates a non-finite point at its far limit).
      const auto near = [&](double v, int size) {
        if (Choices::far()) return v;
        return std::isfinite(v) ? std::clamp(v, -4.0 * size, 5.0 * size) : 0.0;
      };
      const double x = near(in.value(-100000, 100000), input.width);
      const double y = near(in.value(-100000, 100000), input.height);
      h.setPoint(p.index, x, y);
    } else if (p.kind == hzhost::ParamKind::Popup) {
      h.setValue(p.index, static_cast<int>(in.byte()) - 8);  // invalid indices too
    } else {
      h.setValue(p.index, in.value(p.validMin, p.validMax));
    }
    if (std::getenv("HZ_FUZZ_SHOW")) {
      double v = 0, v2 = 0;
      h.valueAt(p.index, 0, &v, &v2);
      std::fprintf(stderr, "%s = %g %g\n", p.name.c_str(), v, v2);
    }
  }
  h.bindLayer(0, hzhost::LayerSource::still(input));
  // The map layers: none, or a small image of their own.
  for (const hzhost::ParamInfo& p : h.params()) {
    if (p.kind != hzhost::ParamKind::Layer || p.index == 0) continue;
    h.bindLayer(p.index, in.below(2) ? hzhost::LayerSource::still(layerImage(in, depth))
                                     : hzhost::LayerSource());
  }
  hzhost::RenderOptions o;
  o.depth = depth;
  o.downsampleX = {1, static_cast<uint32_t>(1 + in.below(4))};
  o.downsampleY = {1, static_cast<uint32_t>(1 + in.below(4))};
  o.pixelAspect = {1 + in.below(4), static_cast<uint32_t>(1 + in.below(4))};
  o.draft = in.below(2) == 1;
  o.time = static_cast<int32_t>(in.u32()) % 1000;
  if (in.below(2)) {
    const int left = in.below(96) - 48, top = in.below(96) - 48;
    o.request = hzhost::Rect{left, top, left + in.below(96), top + in.below(96)};
  }
  const hzhost::RenderResult r = h.render(o);
  if (!h.unreleased().empty()) fail("left held:", joined(h.unreleased()));
  if (!h.violations().empty()) fail("contract violated:", joined(h.violations()));
  if (r.ok() && depth == 32) {
    for (int y = 0; y < r.image.height; ++y)
      for (int x = 0; x < r.image.width; ++x)
        for (int c = 0; c < 4; ++c)
          if (!std::isfinite(r.image.at(x, y, c)))
            fail("rendered a frame with a non-finite value at",
                 std::to_string(x) + "," + std::to_string(y));
  }
  return 0;
}
