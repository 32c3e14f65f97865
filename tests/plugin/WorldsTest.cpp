// The world transfer against slow per-channel references written from the
// conversion rules: import, export and copy must give the same bits for every
// format, for spans that start and end anywhere in a row, for rows at any
// alignment, and for frames big enough to be written past the cache. The
// transfer is exercised directly because a render through the module would
// hide it behind a blur.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "HZWorlds.h"
#include "TestPool.h"

namespace hzplug {
namespace {

using hz::Buf;
using hz::float4;
using hz::Rect;
using hz::WorldView;

constexpr int32_t kFormats[] = {hz::kWorldArgb8, hz::kWorldArgb16, hz::kWorldArgbFloat,
                                hz::kWorldBgraFloat};

hztest::TestPool& pool() {
  static hztest::TestPool p(4);
  return p;
}

// Floats that probe every rule: signed zeros, the alpha threshold, values
// around 1, huge and subnormal values, infinities and NaN.
float oddFloat(std::mt19937& rng) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  static const float kOdd[] = {0.0f,  -0.0f, 1.0f,    -1.0f,       0.5f,       1.5f,
                               1e-7f, 5e-8f, 1.2e-7f, -2e-8f,      kInf,       -kInf,
                               NAN,   3e38f, 1e-40f,  0.99999994f, 1.0000001f, 1.7f};
  const uint32_t pick = rng() % 8;
  if (pick < 3) return kOdd[rng() % std::size(kOdd)];
  if (pick < 4) {
    const uint32_t bits = rng();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }
  return std::uniform_real_distribution<float>(-0.25f, 1.25f)(rng);
}

// A world of w x h pixels with rowBytes padded by `pad` and its first pixel
// `shift` bytes past an aligned address; every byte outside the pixels holds
// 0xAB so a stray write shows.
struct TestWorld {
  std::vector<uint8_t> bytes;
  WorldView view;
};

TestWorld makeWorld(int32_t format, int w, int h, Rect rect, int pad, int shift) {
  TestWorld t;
  const int64_t rowBytes = int64_t{w} * hz::bytesPerPixel(format) + pad;
  t.bytes.assign(static_cast<size_t>(rowBytes * h + 32), 0xAB);
  auto* base = t.bytes.data();
  base += (16 - reinterpret_cast<uintptr_t>(base) % 16) % 16 + shift;
  t.view = WorldView{base, rowBytes, w, h, format, rect};
  return t;
}

uint8_t* pixel(const WorldView& v, int x, int y) {
  return v.data + int64_t{y} * v.rowBytes + int64_t{x} * hz::bytesPerPixel(v.format);
}

// Pixels drawn from a small pool of odd ones, so big worlds fill quickly.
constexpr int kPoolPixels = 1021;

void fillWorld(const WorldView& v, std::mt19937& rng) {
  const int bpp = hz::bytesPerPixel(v.format);
  std::vector<uint8_t> pool(static_cast<size_t>(kPoolPixels) * bpp);
  for (int i = 0; i < kPoolPixels; ++i) {
    uint8_t* p = &pool[static_cast<size_t>(i) * bpp];
    for (int c = 0; c < 4; ++c) {
      if (v.format == hz::kWorldArgb8) {
        p[c] = static_cast<uint8_t>(c == 0 && rng() % 2 ? 255 : rng());
      } else if (v.format == hz::kWorldArgb16) {
        // Mostly the host's range, sometimes past it.
        const uint16_t q = static_cast<uint16_t>(rng() % 4 ? rng() % 32769 : rng());
        std::memcpy(p + 2 * c, &q, 2);
      } else {
        const float f = oddFloat(rng);
        std::memcpy(p + 4 * c, &f, 4);
      }
    }
  }
  for (int y = 0; y < v.height; ++y)
    for (int x = 0; x < v.width; ++x)
      std::memcpy(pixel(v, x, y), &pool[static_cast<size_t>(rng() % kPoolPixels) * bpp], bpp);
}

// A buffer of h rows of `stride` pixels, filled with odd values: many alphas
// exactly 1 (the opaque case) and many at or near the thresholds.
std::vector<float4> makePixels(int h, int stride, std::mt19937& rng) {
  std::vector<float4> pool(kPoolPixels);
  for (float4& p : pool) {
    for (int c = 0; c < 4; ++c) p[c] = oddFloat(rng);
    if (rng() % 3 == 0) p[3] = 1.0f;
  }
  std::vector<float4> px(static_cast<size_t>(stride) * h);
  for (float4& p : px) p = pool[rng() % kPoolPixels];
  // Runs of opaque pixels, as in most footage.
  for (size_t i = 0; i < px.size(); i += 97)
    for (size_t k = i; k < std::min(px.size(), i + 40); ++k) px[k][3] = 1.0f;
  return px;
}

// ---- references, one channel at a time ------------------------------------------

float finite(float v) {
  return std::isfinite(v) ? v : 0.0f;
}

// Straight (r, g, b, a) as stored, scaled to floats by the format table.
std::array<float, 4> readStraight(int32_t format, const uint8_t* p) {
  float a, r, g, b;
  auto f = [&](int i) {
    float v;
    std::memcpy(&v, p + 4 * i, 4);
    return v;
  };
  auto u16 = [&](int i) {
    uint16_t v;
    std::memcpy(&v, p + 2 * i, 2);
    return static_cast<float>(v) * (1.0f / 32768.0f);
  };
  switch (format) {
    case hz::kWorldArgb8:
      a = p[0] * (1.0f / 255.0f), r = p[1] * (1.0f / 255.0f), g = p[2] * (1.0f / 255.0f),
      b = p[3] * (1.0f / 255.0f);
      break;
    case hz::kWorldArgb16: a = std::min(u16(0), 1.0f), r = u16(1), g = u16(2), b = u16(3); break;
    case hz::kWorldArgbFloat: a = f(0), r = f(1), g = f(2), b = f(3); break;
    default: b = f(0), g = f(1), r = f(2), a = f(3); break;
  }
  return {finite(r), finite(g), finite(b), finite(a)};
}

float4 importRef(int32_t format, const uint8_t* p, float gain) {
  const auto s = readStraight(format, p);
  const float alpha = s[3] > 0 ? std::min(s[3], 1.0f) : 0.0f;
  const float k = alpha * gain;
  return float4{{s[0] * k, s[1] * k, s[2] * k, k}};
}

template <class T>
T quantised(float v, float scale) {
  return v <= 0 ? T{0} : static_cast<T>(std::floor(std::min(v, 1.0f) * scale + 0.5f));
}

void exportRef(int32_t format, const float4* p, uint8_t* out) {
  float rgba[4] = {0, 0, 0, 0};
  if (p) {
    const float a = finite((*p)[3]);
    const float clamped = std::clamp(a, 0.0f, 1.0f);
    if (static_cast<double>(clamped) > 1e-7)  // 10^-7 exactly, not the float 1e-7f
      for (int c = 0; c < 3; ++c) rgba[c] = finite((*p)[c] / a);
    rgba[3] = clamped;
  }
  const int argb[4] = {3, 0, 1, 2}, bgra[4] = {2, 1, 0, 3};
  for (int i = 0; i < 4; ++i) {
    const float v = rgba[format == hz::kWorldBgraFloat ? bgra[i] : argb[i]];
    if (format == hz::kWorldArgb8) {
      out[i] = quantised<uint8_t>(v, 255.0f);
    } else if (format == hz::kWorldArgb16) {
      const uint16_t q = quantised<uint16_t>(v, 32768.0f);
      std::memcpy(out + 2 * i, &q, 2);
    } else {
      std::memcpy(out + 4 * i, &v, 4);
    }
  }
}

bool sameBits(const float4& a, const float4& b) {
  for (int c = 0; c < 4; ++c)
    if (std::bit_cast<uint32_t>(a[c]) != std::bit_cast<uint32_t>(b[c])) return false;
  return true;
}

// ---- cases ----------------------------------------------------------------------------

struct Geometry {
  const char* what;
  int w, h;          // the world
  Rect world;        // the layer rectangle the world covers
  Rect rect;         // the buffer's rectangle
  int pad;           // extra row bytes of the world
  int shift;         // bytes the world's first pixel lies past an aligned address
  int32_t only = 0;  // the one format a big case is for; 0 every format
};

const Geometry kGeometries[] = {
    {"world and buffer alike", 37, 5, {0, 0, 37, 5}, {0, 0, 37, 5}, 0, 0},
    {"world inside a larger buffer", 37, 5, {3, 2, 40, 7}, {0, 0, 45, 9}, 0, 0},
    {"buffer inside the world, rows padded", 41, 6, {-2, -1, 39, 5}, {5, 1, 12, 4}, 4, 0},
    {"rows and start misaligned", 23, 4, {0, 0, 23, 4}, {1, 0, 22, 4}, 4, 4},
    {"world rect larger than its pixels", 9, 3, {0, 0, 20, 10}, {0, 0, 20, 10}, 0, 8},
    {"disjoint", 13, 2, {0, 0, 13, 2}, {20, 20, 30, 30}, 0, 0},
    // Big enough to be streamed past the cache (16 MiB of floats).
    {"frame-sized", 1030, 1020, {0, 0, 1030, 1020}, {0, 0, 1030, 1020}, 0, 0},
};

struct ImportMode {
  const char* what;
  float gain;
  bool accumulate;
};

TEST(Worlds, ImportGivesTheReferenceBits) {
  const ImportMode modes[] = {
      {"plain", 1.0f, false}, {"gain", 0.37f, false}, {"accumulate", 0.6f, true}};
  std::mt19937 rng(7);
  for (const Geometry& g : kGeometries)
    for (int32_t format : kFormats)
      for (const ImportMode& m : modes) {
        // Only a plain import of a big frame is streamed.
        if (g.w * g.h > 100000 && (m.accumulate || m.gain != 1.0f)) continue;
        SCOPED_TRACE(std::string(g.what) + ", format " + std::to_string(format) + ", " + m.what);
        TestWorld world = makeWorld(format, g.w, g.h, g.world, g.pad, g.shift);
        fillWorld(world.view, rng);
        const int bw = static_cast<int>(hz::width(g.rect)),
                  bh = static_cast<int>(hz::height(g.rect));
        const int stride = bw + 3;
        std::vector<float4> px = makePixels(bh, stride, rng);
        for (float4& p : px)
          for (float& c : p.c) c = finite(c);  // accumulated into, so finite
        const std::vector<float4> before = px;
        Buf buf{px.data(), bw, bh, stride, false};
        ASSERT_TRUE(hz::importWorld(pool(), world.view, buf, g.rect, m.gain, m.accumulate));

        const Rect cover = hz::intersect(
            g.world, Rect{g.world.left, g.world.top, g.world.left + g.w, g.world.top + g.h});
        int64_t wrong = 0;
        for (int y = 0; y < bh; ++y)
          for (int x = 0; x < stride; ++x) {
            const size_t i = static_cast<size_t>(y) * stride + x;
            float4 want = before[i];
            const int lx = g.rect.left + x, ly = g.rect.top + y;
            const bool in = x < bw && lx >= cover.left && lx < cover.right && ly >= cover.top &&
                            ly < cover.bottom;
            if (in) {
              const float4 v =
                  importRef(format, pixel(world.view, lx - g.world.left, ly - g.world.top), m.gain);
              want = m.accumulate ? before[i] + v : v;
            } else if (x < bw && !m.accumulate) {
              want = float4{{0, 0, 0, 0}};
            }
            if (!sameBits(px[i], want) && wrong++ < 3)
              ADD_FAILURE() << "buffer pixel " << x << "," << y;
          }
        EXPECT_EQ(wrong, 0);
      }
}

TEST(Worlds, ExportGivesTheReferenceBits) {
  // The buffer's rectangle against the world's, plus a buffer smaller than
  // its rectangle (only the part it holds is written) and frame-sized worlds
  // of every depth, whose rows the padding misaligns.
  std::vector<Geometry> cases(std::begin(kGeometries), std::end(kGeometries));
  cases.push_back({"buffer short of its rectangle", 30, 8, {0, 0, 30, 8}, {2, 1, 40, 20}, 0, 0});
  cases.push_back({"frame-sized 8-bit",
                   2048,
                   2048,
                   {0, 0, 2048, 2048},
                   {0, 0, 2048, 2048},
                   4,
                   0,
                   hz::kWorldArgb8});
  cases.push_back({"frame-sized 16-bit",
                   1448,
                   1448,
                   {0, 0, 1448, 1448},
                   {0, 0, 1448, 1448},
                   8,
                   0,
                   hz::kWorldArgb16});
  std::mt19937 rng(11);
  for (const Geometry& g : cases)
    for (int32_t format : kFormats) {
      if (g.only && g.only != format) continue;
      SCOPED_TRACE(std::string(g.what) + ", format " + std::to_string(format));
      TestWorld world = makeWorld(format, g.w, g.h, g.world, g.pad, g.shift);
      const bool shortBuffer = std::string(g.what) == "buffer short of its rectangle";
      const int bw = static_cast<int>(hz::width(g.rect)) - (shortBuffer ? 15 : 0);
      const int bh = static_cast<int>(hz::height(g.rect)) - (shortBuffer ? 14 : 0);
      const int stride = bw + 1;
      const std::vector<float4> px = makePixels(bh, stride, rng);
      const Buf buf{const_cast<float4*>(px.data()), bw, bh, stride, false};
      const std::vector<uint8_t> untouched = world.bytes;
      ASSERT_TRUE(hz::exportWorld(pool(), buf, g.rect, world.view));

      const int bpp = hz::bytesPerPixel(format);
      int64_t wrong = 0;
      for (int y = 0; y < g.h; ++y) {
        for (int x = 0; x < g.w; ++x) {
          const int bx = g.world.left + x - g.rect.left, by = g.world.top + y - g.rect.top;
          const bool held = bx >= 0 && bx < bw && by >= 0 && by < bh &&
                            g.world.left + x < g.rect.right && g.world.top + y < g.rect.bottom;
          uint8_t want[16];
          exportRef(format, held ? &px[static_cast<size_t>(by) * stride + bx] : nullptr, want);
          if (std::memcmp(pixel(world.view, x, y), want, bpp) != 0 && wrong++ < 3)
            ADD_FAILURE() << "world pixel " << x << "," << y;
        }
        // Row padding belongs to the host.
        const uint8_t* tail = pixel(world.view, g.w, y);
        const size_t at = static_cast<size_t>(tail - world.bytes.data());
        EXPECT_TRUE(std::equal(tail, tail + g.pad, untouched.begin() + at)) << "row " << y;
      }
      EXPECT_EQ(wrong, 0);
    }
}

TEST(Worlds, CopyKeepsTheOverlapAndClearsTheRest) {
  struct CopyCase {
    const char* what;
    Rect src, dst;  // the worlds' rectangles (their pixel sizes match)
    int32_t srcFormat, dstFormat;
    int pad, shift;  // of the destination
  };
  const CopyCase cases[] = {
      {"overlap", {0, 0, 37, 9}, {5, -2, 45, 6}, 1, 1, 0, 0},
      {"misaligned rows", {0, 0, 33, 5}, {1, 1, 30, 7}, 2, 2, 8, 8},
      {"other format clears", {0, 0, 10, 4}, {0, 0, 10, 4}, 3, 4, 0, 0},
      {"one-pixel overlap", {0, 0, 10, 3}, {9, 1, 20, 4}, 1, 1, 4, 4},
      // Streamed, with a few bytes left over after the last whole store.
      {"frame-sized", {0, 0, 1025, 1030}, {-3, 0, 1022, 1030}, 3, 3, 16, 4},
  };
  std::mt19937 rng(5);
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(c.what);
    TestWorld src = makeWorld(c.srcFormat, static_cast<int>(hz::width(c.src)),
                              static_cast<int>(hz::height(c.src)), c.src, 0, 0);
    fillWorld(src.view, rng);
    TestWorld dst = makeWorld(c.dstFormat, static_cast<int>(hz::width(c.dst)),
                              static_cast<int>(hz::height(c.dst)), c.dst, c.pad, c.shift);
    const std::vector<uint8_t> untouched = dst.bytes;
    ASSERT_TRUE(hz::copyWorld(pool(), src.view, dst.view));
    const int bpp = hz::bytesPerPixel(c.dstFormat);
    const std::vector<uint8_t> zero(bpp, 0);
    int64_t wrong = 0;
    for (int y = 0; y < dst.view.height; ++y) {
      for (int x = 0; x < dst.view.width; ++x) {
        const int lx = c.dst.left + x, ly = c.dst.top + y;
        const bool in = c.srcFormat == c.dstFormat && lx >= c.src.left && lx < c.src.right &&
                        ly >= c.src.top && ly < c.src.bottom;
        const uint8_t* want = in ? pixel(src.view, lx - c.src.left, ly - c.src.top) : zero.data();
        if (std::memcmp(pixel(dst.view, x, y), want, bpp) != 0 && wrong++ < 3)
          ADD_FAILURE() << "pixel " << x << "," << y;
      }
      const uint8_t* tail = pixel(dst.view, dst.view.width, y);
      const size_t at = static_cast<size_t>(tail - dst.bytes.data());
      EXPECT_TRUE(std::equal(tail, tail + c.pad, untouched.begin() + at)) << "row " << y;
    }
    EXPECT_EQ(wrong, 0);
  }
}

}  // namespace
}  // namespace hzplug
