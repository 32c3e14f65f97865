// The flow checks of the tracked motion blur: per-row statistics of a measured
// flow, combined into a stillness test and the correlation between the current
// frame and the other frame sampled along the flow.
#include <cmath>
#include <vector>

#include "HZTrack.h"

namespace hz {

namespace {

constexpr double kStaticDiff = 1e-5;      // largest |I1 - I0| of two frames that do not differ
constexpr double kFewestPixels = 16;      // fewer sampled pixels say nothing
constexpr double kFlatVariance = 2.5e-5;  // per pixel, below which a frame is flat
constexpr double kRowCost = 12.0;         // per template pixel of a row

}  // namespace

FlowCheck checkFlow(Backend& backend, Pool& pool, const Buf& flow, const Buf& tmpl) {
  FlowCheck check;
  const int hb = tmpl.h;
  Buf* s = pool.make(2, hb);
  if (!s) return check;
  HZParams p;
  initParams(p, s, &flow, &tmpl);
  bool ran =
      backend.launch(KernelId::FlowStats, s, &flow, &tmpl, nullptr, p, 1, hb, tmpl.w * kRowCost);
  const size_t rowFloats = static_cast<size_t>(s->stride) * 4;
  std::vector<float> rows;
  if (ran) {
    rows.resize(static_cast<size_t>(s->h) * rowFloats);
    ran = backend.download(*s, rows.data());
  }
  backend.release(*s);
  if (!ran) return check;
  if (hb < 1) {
    check.isStatic = true;
    return check;
  }

  // Row r holds (m0, m1, n, sum |residual|) and (q0, q1, c, largest |I1 - I0|).
  const auto row = [&](int r) { return rows.data() + r * rowFloats; };
  double n = 0, s0 = 0, s1 = 0, diff = 0;
  for (int r = 0; r < hb; ++r) {
    const float* v = row(r);
    n += v[2];
    s0 += double{v[2]} * v[0];
    s1 += double{v[2]} * v[1];
    diff = std::fmax(diff, v[7]);
  }
  check.isStatic = diff < kStaticDiff;
  if (!(n >= kFewestPixels)) return check;
  const double m0 = s0 / n, m1 = s1 / n;
  // The rows' own spreads plus the spread of their means about the whole mean.
  double a = 0, b = 0, cov = 0;
  for (int r = 0; r < hb; ++r) {
    const float* v = row(r);
    const double d0 = v[0] - m0, d1 = v[1] - m1;
    a += v[2] * d0 * d0 + v[4];
    b += v[2] * d1 * d1 + v[5];
    cov += v[2] * d0 * d1 + v[6];
  }
  if (a / n >= kFlatVariance && b / n >= kFlatVariance && std::isfinite(a / n + b / n + cov)) {
    check.corr = cov / std::sqrt(a * b);
    check.ok = true;
  }
  return check;
}

}  // namespace hz
