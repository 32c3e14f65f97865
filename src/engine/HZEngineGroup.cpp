// Grouped line passes: a sample count factored into passes of at most 32 taps
// whose spacings multiply, so that the passes together visit every one of the
// evenly spaced parameter values once; and the runner of such passes.
#include <cmath>
#include <cstdint>

#include "HZEngine.h"

namespace hz {

namespace {

// The factor taken while the remaining count does not fit one pass.
constexpr int64_t kSplitFactor = 16;

bool clearAll(Backend& backend, Buf& buf) {
  HZParams p;
  initParams(p, &buf, nullptr, nullptr);
  return backend.launch(KernelId::Clear, &buf, nullptr, nullptr, nullptr, p, buf.w, buf.h, 1.0);
}

}  // namespace

void planGroupRun(GroupMode mode, double lo, double hi, int samples, std::vector<GroupPass>& passes,
                  bool expWeights) {
  std::vector<int64_t> factors;
  if (samples < 2) {
    factors.push_back(1);
  } else {
    for (int64_t k = samples; k > 1;) {
      const int64_t f = k <= kGroupMaxTaps ? k : kSplitFactor;
      factors.push_back(f);
      k = (k + f - 1) / f;
    }
  }
  double total = 1;
  for (int64_t f : factors) total *= static_cast<double>(f);
  double step = total >= 2 ? (hi - lo) / (total - 1) : 0;

  for (size_t i = 0; i < factors.size(); ++i) {
    const int64_t n = factors[i];
    // The last pass carries the range's start; the others spread around 0.
    const double start = i + 1 == factors.size() ? lo : 0;
    std::vector<double> raw(static_cast<size_t>(n));
    double sum = 0;
    for (int64_t j = 0; j < n; ++j) {
      raw[static_cast<size_t>(j)] = expWeights ? std::exp(static_cast<double>(j) * step) : 1.0;
      sum += raw[static_cast<size_t>(j)];
    }
    GroupPass pass;
    pass.mode = mode;
    pass.taps.reserve(static_cast<size_t>(n) * kGroupTapFloats);
    for (int64_t j = 0; j < n; ++j) {
      const double v = start + static_cast<double>(j) * step;
      const auto w = static_cast<float>(raw[static_cast<size_t>(j)] / sum);
      switch (mode) {
        case GroupMode::Scale:
          pass.taps.insert(pass.taps.end(), {static_cast<float>(std::exp(v)), 0.0f, w});
          break;
        case GroupMode::Rotate:
          pass.taps.insert(pass.taps.end(),
                           {static_cast<float>(std::cos(v)), static_cast<float>(std::sin(v)), w});
          break;
        default: pass.taps.insert(pass.taps.end(), {static_cast<float>(v), 0.0f, w}); break;
      }
    }
    passes.push_back(std::move(pass));
    step *= static_cast<double>(n);
  }
}

bool runGroupPasses(Backend& backend, const std::vector<GroupPass>& passes, const Source& source,
                    const Rect& work, const Rect& outRect, Buf& out, float cx, float cy,
                    float aspect) {
  if (isEmpty(work)) return clearAll(backend, out);
  static const Buf kNoImage;
  const Buf& image = source.buf ? *source.buf : kNoImage;
  Buf a, b;  // declared before the guard, which releases them
  BufGuard guard(backend);
  if (!guard.make(a, static_cast<int>(width(work)), static_cast<int>(height(work))) ||
      !guard.make(b, static_cast<int>(width(work)), static_cast<int>(height(work))) ||
      !copyInto(backend, a, work, image, source.rect))
    return false;
  Buf* current = &a;
  Buf* next = &b;
  const auto centreX = static_cast<float>(static_cast<double>(cx) - work.left);
  const auto centreY = static_cast<float>(static_cast<double>(cy) - work.top);
  for (const GroupPass& pass : passes) {
    HZParams p;
    initParams(p, next, current, nullptr);
    GroupArgs::setMode(p, pass.mode);
    GroupArgs::setTaps(p, pass.taps.data(), static_cast<int>(pass.taps.size() / kGroupTapFloats));
    GroupArgs::setCentre(p, centreX, centreY);
    GroupArgs::setAspect(p, aspect, 1.0f);
    const double cost = 4.0 * GroupArgs::count(p);
    if (!backend.launch(KernelId::Group, next, current, nullptr, nullptr, p, next->w, next->h,
                        cost) ||
        backend.aborted())
      return false;
    std::swap(current, next);
  }
  return copyInto(backend, out, outRect, *current, work);
}

}  // namespace hz
