// Box kernels and their task runners against a direct evaluation of the box
// definition, the band runner, and each other across thread counts; prefix sums.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "EngineFixture.h"
#include "HZCpuBackendKernels.h"
#include "TestPool.h"

using hz::Buf;
using hz::CpuBackend;
using hz::float4;
using hz::HZParams;
using hz::KernelId;
using hztest::at;

namespace {

struct BoxCase {
  int mode, radius;  // mode: a hz::LineEdge value
  float frac;
  int lo, hi;  // window along the filtered axis
  int span;    // 0: the whole line
};

// Output k of a box over samples x (one channel), straight from the definition.
double directBox(const std::vector<double>& x, const BoxCase& c, int k) {
  const int n = static_cast<int>(x.size());
  auto s = [&](long i) -> double {
    if (c.mode == 1) i = i < c.lo ? c.lo : std::min<long>(i, c.hi - 1);
    if (c.mode == 2 && (i < c.lo || i >= c.hi)) return 0;
    return i < 0 || i >= n ? 0 : x[i];
  };
  auto inWindow = [&](long i) { return i >= c.lo && i < c.hi; };
  const long r = c.radius;
  double e = 0, d = 2 * r + 1;
  for (long i = k - r; i <= k + r; ++i) e += s(i);
  if (c.frac > 0) {
    e += c.frac * (s(k - r - 1) + s(k + r + 1));
    d += 2 * c.frac;
  }
  if (c.mode == 2) {
    d = 0;
    for (long i = k - r; i <= k + r; ++i) d += inWindow(i);
    if (c.frac > 0) d += c.frac * (inWindow(k - r - 1) + inWindow(k + r + 1));
  }
  return d > 0 ? e / d : 0;
}

HZParams boxParams(const Buf& dst, const Buf& src, const BoxCase& c, int length) {
  HZParams p;
  hz::initParams(p, &dst, &src, nullptr);
  hz::BoxArgs::setLine(p, static_cast<hz::LineEdge>(c.mode), c.radius, c.lo, c.hi);
  hz::BoxArgs::setFrac(p, c.frac);
  hz::BoxArgs::setSpan(p, c.span > 0 ? c.span : length);
  return p;
}

int segments(const HZParams& p, int length) {
  return (length + hz::BoxArgs::span(p) - 1) / hz::BoxArgs::span(p);
}

class BoxKernels : public hztest::BackendTest<5> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(be.alloc(src, 70, 45));  // wider than one column task
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0, 1);
    hztest::fill(src, [&](int, int) { return float4{u(rng), u(rng), u(rng), u(rng)}; });
    ASSERT_TRUE(be.alloc(dst, src.w, src.h));
  }
  void TearDown() override {
    be.release(src);
    be.release(dst);
  }

  // Runs the case along rows (or columns) through the backend's box runners.
  bool run(CpuBackend& backend, const BoxCase& c, bool rows) {
    hztest::fillNaN(dst);
    HZParams p = boxParams(dst, src, c, rows ? dst.w : dst.h);
    if (rows)
      return backend.launch(KernelId::BoxRows, &dst, &src, nullptr, nullptr, p, segments(p, dst.w),
                            dst.h, 1.0);
    p.rowEnd = segments(p, dst.h);
    return backend.launch(KernelId::BoxCols, &dst, &src, nullptr, nullptr, p, dst.w, p.rowEnd, 1.0);
  }

  // Every pixel of dst against the definition along rows or columns.
  void expectDirect(const BoxCase& c, bool rows) {
    const int lines = rows ? dst.h : dst.w, length = rows ? dst.w : dst.h;
    for (int line = 0; line < lines; ++line)
      for (int ch = 0; ch < 4; ++ch) {
        std::vector<double> x(length);
        for (int i = 0; i < length; ++i) x[i] = rows ? at(src, i, line)[ch] : at(src, line, i)[ch];
        for (int k = 0; k < length; ++k) {
          const float got = rows ? at(dst, k, line)[ch] : at(dst, line, k)[ch];
          ASSERT_NEAR(got, directBox(x, c, k), 2e-5)
              << (rows ? "row " : "column ") << line << " position " << k;
        }
      }
  }

  Buf src, dst;
};

const BoxCase kCases[] = {
    {0, 1, 0, 0, 0, 0},     {0, 3, 0.25f, 0, 0, 0},  {0, 0, 0, 0, 0, 0},
    {1, 2, 0.5f, 3, 17, 0}, {1, 80, 0.7f, 0, 70, 0},  // radius beyond the line
    {1, 3, 0, 9, 4, 0},                               // inverted window
    {2, 1, 0, 2, 6, 0},     {2, 4, 0.3f, -5, 12, 0}, {2, 2, 0.5f, 7, 7, 0},  // empty window
    {2, 6, 0.4f, 0, 40, 0}, {0, 5, 0.5f, 0, 0, 7},                           // segments of 7
    {2, 3, 0.2f, 5, 30, 4},
};

}  // namespace

TEST_F(BoxKernels, RunnersFollowTheDefinitionAlongRowsAndColumns) {
  for (const BoxCase& c : kCases) {
    SCOPED_TRACE(::testing::Message()
                 << "mode " << c.mode << " radius " << c.radius << " frac " << c.frac << " window ["
                 << c.lo << "," << c.hi << ") span " << c.span);
    ASSERT_TRUE(run(be, c, true));
    expectDirect(c, true);
    ASSERT_TRUE(run(be, c, false));
    expectDirect(c, false);
  }
}

TEST_F(BoxKernels, RunnersMatchTheBandRunnerAndIgnoreTheThreadCount) {
  hztest::TestPool one(1);
  CpuBackend serial(one, nullptr, nullptr);
  Buf band;
  ASSERT_TRUE(be.alloc(band, dst.w, dst.h));
  std::vector<float4> first(static_cast<size_t>(dst.h) * dst.stride);
  for (const BoxCase& c : kCases)
    for (bool rows : {true, false}) {
      SCOPED_TRACE(::testing::Message()
                   << "mode " << c.mode << " radius " << c.radius << (rows ? " rows" : " columns"));
      ASSERT_TRUE(run(serial, c, rows));
      std::memcpy(first.data(), dst.data, first.size() * sizeof(float4));
      ASSERT_TRUE(run(be, c, rows));
      EXPECT_EQ(std::memcmp(first.data(), dst.data, first.size() * sizeof(float4)), 0);

      // The band runner computes the same sums pixel by pixel.
      hztest::fillNaN(band);
      HZParams p = boxParams(band, src, c, rows ? band.w : band.h);
      if (rows) {
        hz::band<hzk::hz_box_rows>(segments(p, band.w), 0, band.h, band.data, src.data, nullptr,
                                   nullptr, p);
      } else {
        p.rowEnd = segments(p, band.h);
        hz::band<hzk::hz_box_cols>(band.w, 0, p.rowEnd, band.data, src.data, nullptr, nullptr, p);
      }
      for (int y = 0; y < dst.h; ++y)
        for (int x = 0; x < dst.w; ++x)
          ASSERT_TRUE(hztest::samePixel(at(dst, x, y), at(band, x, y), 1e-6f)) << x << "," << y;
    }
  be.release(band);
}

// Sprinkles NaNs of both signs and two payloads, and infinities, over src:
// where two meet in a running sum, the operand order decides which survives.
void sprinkleSpecials(Buf& src) {
  std::mt19937 rng(11);
  const float specials[] = {NAN, -NAN, std::nanf("5"), -std::nanf("9"), INFINITY, -INFINITY};
  for (int i = 0; i < 250; ++i) {
    const int x = static_cast<int>(rng() % src.w), y = static_cast<int>(rng() % src.h);
    at(src, x, y)[rng() % 4] = specials[rng() % 6];
  }
}

// Bitwise equality of n pixels, NaN signs and payloads included.
bool sameBits(const float4* a, const float4* b, size_t n) {
  return std::memcmp(static_cast<const void*>(a), static_cast<const void*>(b),
                     n * sizeof(float4)) == 0;
}

// FNV-1a over the pixels (not the row padding) of b.
uint64_t hashOf(const Buf& b) {
  uint64_t h = 14695981039346656037ull;
  for (int y = 0; y < b.h; ++y) {
    const auto* p = reinterpret_cast<const unsigned char*>(&at(b, 0, y));
    for (size_t i = 0; i < b.w * sizeof(float4); ++i) h = (h ^ p[i]) * 1099511628211ull;
  }
  return h;
}

// The row runner filters several rows in one loop for speed; a row's output,
// NaN signs and payloads included, must not depend on the rows beside it (the
// task split, the thread count): every row equals that row filtered alone.
TEST_F(BoxKernels, ALineFiltersAloneAsInCompany) {
  sprinkleSpecials(src);
  hztest::TestPool one(1);
  CpuBackend serial(one, nullptr, nullptr);
  Buf line, lineOut;
  for (const BoxCase& c : kCases)
    for (bool rows : {true, false}) {
      SCOPED_TRACE(::testing::Message()
                   << "mode " << c.mode << " radius " << c.radius << (rows ? " rows" : " columns"));
      const int lines = rows ? src.h : src.w, length = rows ? src.w : src.h;
      ASSERT_TRUE(be.alloc(line, rows ? length : 1, rows ? 1 : length));
      ASSERT_TRUE(be.alloc(lineOut, line.w, line.h));
      for (CpuBackend* backend : {&serial, &be}) {
        ASSERT_TRUE(run(*backend, c, rows));
        for (int l = 0; l < lines; ++l) {
          for (int i = 0; i < length; ++i)
            at(line, rows ? i : 0, rows ? 0 : i) = rows ? at(src, i, l) : at(src, l, i);
          HZParams p = boxParams(lineOut, line, c, length);
          if (rows) {
            ASSERT_TRUE(be.launch(KernelId::BoxRows, &lineOut, &line, nullptr, nullptr, p,
                                  segments(p, length), 1, 1.0));
          } else {
            p.rowEnd = segments(p, length);
            ASSERT_TRUE(be.launch(KernelId::BoxCols, &lineOut, &line, nullptr, nullptr, p, 1,
                                  p.rowEnd, 1.0));
          }
          for (int i = 0; i < length; ++i) {
            const float4& alone = rows ? at(lineOut, i, 0) : at(lineOut, 0, i);
            const float4& together = rows ? at(dst, i, l) : at(dst, l, i);
            ASSERT_TRUE(sameBits(&alone, &together, 1))
                << (rows ? "row " : "column ") << l << " position " << i;
          }
        }
      }
      be.release(line);
      be.release(lineOut);
    }
}

// The runners' output for every case, on finite samples and on samples with
// NaNs and infinities, pinned to the bit: faster forms of the runners must add
// in the same order, and keep which NaN wins where two meet.
TEST_F(BoxKernels, RunnersKeepTheirOutputToTheBit) {
  uint64_t finite = 0, special = 0;
  for (bool specials : {false, true}) {
    if (specials) sprinkleSpecials(src);
    for (const BoxCase& c : kCases)
      for (bool rows : {true, false}) {
        ASSERT_TRUE(run(be, c, rows));
        uint64_t& h = specials ? special : finite;
        h = h * 31 + hashOf(dst);
      }
  }
  EXPECT_EQ(finite, 0xe6c246493bb86c48ull);
  EXPECT_EQ(special, 0x01fd48246d4651faull);
}

// Repeated runs in one launch equal as many launches, each on the window
// widened by the pass's reach, to the bit. Rows alternate between the buffers
// (destination after an odd count, source after an even one); columns end in
// the destination.
TEST_F(BoxKernels, RepeatedRunsEqualSeparateLaunches) {
  sprinkleSpecials(src);
  Buf a, b, work, other;
  for (Buf* buf : {&a, &b, &work, &other}) ASSERT_TRUE(be.alloc(*buf, src.w, src.h));
  auto copy = [](Buf& to, const Buf& from) {
    std::memcpy(to.data, from.data, static_cast<size_t>(from.h) * from.stride * sizeof(float4));
  };
  auto launch = [&](Buf& to, const Buf& from, const BoxCase& c, bool rows, int runs) {
    HZParams p = boxParams(to, from, c, rows ? src.w : src.h);
    hz::BoxArgs::setRuns(p, runs);
    if (rows) return be.launch(KernelId::BoxRows, &to, &from, nullptr, nullptr, p, 1, src.h, 1.0);
    p.rowEnd = 1;
    return be.launch(KernelId::BoxCols, &to, &from, nullptr, nullptr, p, src.w, 1, 1.0);
  };
  for (const BoxCase& c : kCases)
    for (bool rows : {true, false}) {
      // Repeated runs need whole lines; columns keep them for windows near the line.
      if (c.span > 0 || (!rows && c.mode == 1)) continue;
      for (int runs : {2, 3}) {
        SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " radius " << c.radius
                                          << (rows ? " rows" : " columns") << " runs " << runs);
        const int reach = c.radius + (c.frac > 0 ? 1 : 0);
        copy(a, src);
        Buf* cur = &a;
        Buf* next = &b;
        for (int j = 0; j < runs; ++j) {
          BoxCase widened = c;
          widened.lo -= j * reach;
          widened.hi += j * reach;
          ASSERT_TRUE(launch(*next, *cur, widened, rows, 1));
          std::swap(cur, next);
        }
        copy(work, src);
        ASSERT_TRUE(launch(other, work, c, rows, runs));
        const Buf& fused = !rows || runs % 2 == 1 ? other : work;
        for (int y = 0; y < src.h; ++y)
          ASSERT_TRUE(sameBits(&at(fused, 0, y), &at(*cur, 0, y), src.w)) << "row " << y;
      }
    }
  for (Buf* buf : {&a, &b, &work, &other}) be.release(*buf);
}

TEST_F(BoxKernels, HandCheckedValues) {
  // Radius 0.5: (0.5 left + centre + 0.5 right) / 2; at the line's start the
  // missing pixel is transparent and the divisor stays 2.
  hztest::fill(src, [](int x, int) { return float4{float(x), 1, 0, 1}; });
  ASSERT_TRUE(run(be, {0, 0, 0.5f, 0, 0, 0}, true));
  EXPECT_TRUE(hztest::samePixel(at(dst, 5, 3), float4{5, 1, 0, 1}, 1e-6f));
  EXPECT_TRUE(hztest::samePixel(at(dst, 0, 3), float4{0.25f, 0.75f, 0, 0.75f}, 1e-6f));
  // Renormalised window [2, 6), radius 1: output 2 averages 2 and 3, output 0
  // has no window pixel and is transparent, output 6 sees only pixel 5.
  ASSERT_TRUE(run(be, {2, 1, 0, 2, 6, 0}, true));
  EXPECT_TRUE(hztest::samePixel(at(dst, 2, 0), float4{2.5f, 1, 0, 1}, 1e-6f));
  EXPECT_TRUE(hztest::samePixel(at(dst, 0, 0), float4{0, 0, 0, 0}));
  EXPECT_TRUE(hztest::samePixel(at(dst, 6, 0), float4{5, 1, 0, 1}, 1e-6f));
  EXPECT_TRUE(hztest::samePixel(at(dst, 8, 0), float4{0, 0, 0, 0}));
}

TEST_F(BoxKernels, WritesOnlyItsRowsAndColumns) {
  // rowEnd shortens a rows launch; a columns launch fills every row of its
  // segments and nothing in the row padding.
  hztest::fillNaN(dst);
  HZParams p = boxParams(dst, src, {0, 2, 0.5f, 0, 0, 0}, dst.w);
  p.rowEnd = 10;
  ASSERT_TRUE(be.launch(KernelId::BoxRows, &dst, &src, nullptr, nullptr, p, 1, dst.h, 1.0));
  for (int y = 0; y < dst.h; ++y) EXPECT_EQ(std::isnan(at(dst, 3, y)[0]), y >= 10) << y;
  ASSERT_TRUE(run(be, {2, 3, 0.5f, 0, 45, 8}, false));
  for (int y = 0; y < dst.h; ++y) {
    for (int x = 0; x < dst.w; ++x) ASSERT_FALSE(std::isnan(at(dst, x, y)[0])) << x << "," << y;
    for (int x = dst.w; x < dst.stride; ++x) ASSERT_TRUE(std::isnan(at(dst, x, y)[0]));
  }
}

TEST(PrefixRows, RunningSumsRestartPerBlock) {
  using hz::PrefixLayout;
  hztest::TestPool pool(3);
  CpuBackend be(pool, nullptr, nullptr);
  Buf src, dst, narrow;
  ASSERT_TRUE(be.alloc(src, 3, 2));
  ASSERT_TRUE(be.alloc(dst, 4, 2));
  hztest::fill(src, [](int x, int y) { return float4{float(x + 1), float(y), 0, 1}; });
  HZParams p;
  hz::initParams(p, &dst, &src, nullptr);
  ASSERT_TRUE(be.launch(KernelId::PrefixRows, &dst, &src, nullptr, nullptr, p, 4, 2, 1.0));
  const float expect[4] = {0, 1, 3, 6};
  for (int x = 0; x < 4; ++x)
    EXPECT_TRUE(hztest::samePixel(at(dst, x, 1), float4{expect[x], float(x), 0, float(x)}));

  // A destination narrower than the row gets what fits, nothing beyond.
  ASSERT_TRUE(be.alloc(narrow, 2, 2));
  hztest::fillNaN(narrow);
  hz::initParams(p, &narrow, &src, nullptr);
  ASSERT_TRUE(be.launch(KernelId::PrefixRows, &narrow, &src, nullptr, nullptr, p, 2, 2, 1.0));
  EXPECT_EQ(at(narrow, 1, 0)[0], 1.0f);
  EXPECT_TRUE(std::isnan(at(narrow, 2, 0)[0]));

  // A long row, bright then dark: every entry is the sum of its block's
  // pixels up to it, rounded once, and each block ends with its total, so a
  // dark block's sums hold the dark pixels' precision (a sum over the whole
  // row would hold 50 * 300 with steps of 0.002).
  be.release(src);
  be.release(dst);
  const int w = 2 * PrefixLayout::kBlock + 100;
  auto pixel = [](int x) { return x < 300 ? 50.0f : 0.02f + 0.001f * float(x % 7); };
  ASSERT_TRUE(be.alloc(src, w, 1));
  ASSERT_TRUE(be.alloc(dst, static_cast<int>(PrefixLayout::width(w)), 1));
  EXPECT_EQ(PrefixLayout::pixels(dst.w), w);
  hztest::fill(src, [&](int x, int) { return float4{pixel(x), 0, 0, 1}; });
  hz::initParams(p, &dst, &src, nullptr);
  ASSERT_TRUE(be.launch(KernelId::PrefixRows, &dst, &src, nullptr, nullptr, p, 1, 1, 1.0));
  for (int k = 0; k <= w; ++k) {
    const int64_t b = PrefixLayout::blockOf(k);
    // Column k in its own block, and a block's first column as the end of the one before.
    for (const int64_t in : {b, b - 1}) {
      if (in < 0 || (in < b && k != b * PrefixLayout::kBlock)) continue;
      double sum = 0;
      for (int64_t j = in * PrefixLayout::kBlock; j < k; ++j) sum += pixel(static_cast<int>(j));
      EXPECT_EQ(at(dst, static_cast<int>(PrefixLayout::index(k, in)), 0)[0],
                static_cast<float>(sum))
          << k << " in block " << in;
    }
  }
  be.release(src);
  be.release(dst);
  be.release(narrow);
}
