// World import, export and copy: per-pixel conversions run over row ranges on
// the host's pool, each task writing only its own destination rows.
//
// On x86 a pixel's four channels are converted together in SSE2 registers with
// the same single-precision operations, in the same order, as the per-channel
// formulas (kept below as the portable path), so both give the same bits.
// Destinations too big to stay in the cache are written with streaming stores:
// these skip reading every destination line before overwriting it, which
// otherwise adds a third of the memory traffic of a conversion.
#include "HZWorlds.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#define HZ_WORLDS_SSE2 1
#else
#define HZ_WORLDS_SSE2 0
#endif

namespace hz {

namespace {

constexpr float kInv255 = 1.0f / 255.0f;
constexpr float kInv32768 = 1.0f / 32768.0f;

// A destination of at least this many bytes is streamed past the cache: it
// would not stay there for the next pass anyway.
constexpr int64_t kStreamBytes = int64_t{16} << 20;

// Row ranges of about four tasks per pool thread, each at most 32768 pixels.
struct Fanout {
  int rowsPerTask = 1;
  int tasks = 0;
};

Fanout fanout(const Parallel& parallel, int64_t w, int64_t h) {
  const int64_t t = parallel.threads();
  const int64_t byThreads = std::max<int64_t>(1, h / std::max<int64_t>(1, 4 * t));
  const int64_t byWidth = std::max<int64_t>(1, 32768 / std::max<int64_t>(w, 1));
  const int64_t rows = std::min(byThreads, byWidth);
  return Fanout{static_cast<int>(rows), static_cast<int>((h + rows - 1) / rows)};
}

// Makes a task's streaming stores visible before the pool reports it done.
void fence() {
#if HZ_WORLDS_SSE2
  _mm_sfence();
#endif
}

template <class Job>
bool runRows(Parallel& parallel, const Job& job, int64_t w, int64_t h) {
  if (h <= 0) return true;
  const Fanout f = fanout(parallel, w, h);
  struct Ctx {
    const Job* job;
    int rowsPerTask;
    int64_t h;
  } ctx{&job, f.rowsPerTask, h};
  return parallel.run(f.tasks, &ctx, [](void* c, int i) {
    const Ctx& x = *static_cast<const Ctx*>(c);
    const int64_t y0 = int64_t{i} * x.rowsPerTask;
    const int64_t y1 = std::min(y0 + x.rowsPerTask, x.h);
    for (int64_t y = y0; y < y1; ++y) x.job->row(static_cast<int>(y));
    if (x.job->stream) fence();
  });
}

template <class T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
void store(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

#if HZ_WORLDS_SSE2
int64_t misalignment(const void* p) {
  return static_cast<int64_t>(reinterpret_cast<uintptr_t>(p) & 15);
}
#endif

// Sets n bytes to zero.
void zeroBytes(void* dst, int64_t n, [[maybe_unused]] bool stream) {
  auto* p = static_cast<uint8_t*>(dst);
#if HZ_WORLDS_SSE2
  if (stream && n >= 64) {
    const int64_t head = (16 - misalignment(p)) & 15;
    std::memset(p, 0, static_cast<size_t>(head));
    p += head, n -= head;
    const __m128i z = _mm_setzero_si128();
    for (; n >= 16; n -= 16, p += 16) _mm_stream_si128(reinterpret_cast<__m128i*>(p), z);
  }
#endif
  if (n > 0) std::memset(p, 0, static_cast<size_t>(n));
}

// Copies n bytes between memory that does not overlap.
void copyBytes(uint8_t* d, const uint8_t* s, int64_t n, [[maybe_unused]] bool stream) {
#if HZ_WORLDS_SSE2
  if (stream && n >= 64) {
    const int64_t head = (16 - misalignment(d)) & 15;
    std::memcpy(d, s, static_cast<size_t>(head));
    d += head, s += head, n -= head;
    for (; n >= 64; n -= 64, d += 64, s += 64) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32));
      const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 48));
      _mm_stream_si128(reinterpret_cast<__m128i*>(d), a);
      _mm_stream_si128(reinterpret_cast<__m128i*>(d + 16), b);
      _mm_stream_si128(reinterpret_cast<__m128i*>(d + 32), c);
      _mm_stream_si128(reinterpret_cast<__m128i*>(d + 48), e);
    }
  }
#endif
  if (n > 0) std::memcpy(d, s, static_cast<size_t>(n));
}

// The layer rectangle a view's pixels really cover (its rect cut to its size).
Rect coverage(const WorldView& v) {
  if (!isUsable(v)) return Rect{};
  const int64_t r = std::min<int64_t>(v.rect.right, int64_t{v.rect.left} + v.width);
  const int64_t b = std::min<int64_t>(v.rect.bottom, int64_t{v.rect.top} + v.height);
  return intersect(v.rect,
                   Rect{v.rect.left, v.rect.top, static_cast<int32_t>(r), static_cast<int32_t>(b)});
}

const uint8_t* pixelAt(const WorldView& v, int64_t x, int64_t y) {
  return v.data + (y - v.rect.top) * v.rowBytes + (x - v.rect.left) * bytesPerPixel(v.format);
}

// How converted pixels reach a buffer row.
enum class Put { Store, Stream, Add };

#if HZ_WORLDS_SSE2

// ---- four channels at a time ----------------------------------------------------

__m128 lanesRgb() {
  return _mm_castsi128_ps(_mm_set_epi32(0, -1, -1, -1));
}
__m128 laneA() {
  return _mm_castsi128_ps(_mm_set_epi32(-1, 0, 0, 0));
}

// Lanes that are not finite become 0.
__m128 finiteOr0(__m128 v) {
  const __m128 magnitude = _mm_and_ps(v, _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff)));
  return _mm_and_ps(v, _mm_cmplt_ps(magnitude, _mm_set1_ps(INFINITY)));
}

// Straight finite (r, g, b, a) to premultiplied (r k, g k, b k, k) with
// k = (a clamped to [0, 1], non-positive a giving 0) times gain.
__m128 premultiply(__m128 v, __m128 gain) {
  const __m128 a = _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 3, 3, 3));
  const __m128 alpha =
      _mm_and_ps(_mm_cmpgt_ps(a, _mm_setzero_ps()), _mm_min_ps(a, _mm_set1_ps(1.0f)));
  const __m128 k = _mm_mul_ps(alpha, gain);
  // (r, g, b, 1) times k: the alpha lane is k itself.
  const __m128 rgb1 = _mm_or_ps(_mm_and_ps(v, lanesRgb()), _mm_and_ps(_mm_set1_ps(1.0f), laneA()));
  return _mm_mul_ps(rgb1, k);
}

// One stored pixel as straight (r, g, b, a) floats.
__m128 fromArgb(__m128 argb) {
  return _mm_shuffle_ps(argb, argb, _MM_SHUFFLE(0, 3, 2, 1));
}
__m128 fromBgra(__m128 bgra) {
  return _mm_shuffle_ps(bgra, bgra, _MM_SHUFFLE(3, 0, 1, 2));
}
// Four 32-bit integer channels A, R, G, B times scale, as (r, g, b, a).
__m128 argbScaled(__m128i wide, float scale) {
  return fromArgb(_mm_mul_ps(_mm_cvtepi32_ps(wide), _mm_set1_ps(scale)));
}
__m128 argb8(__m128i bytes) {  // the pixel in the low four bytes
  const __m128i z = _mm_setzero_si128();
  return argbScaled(_mm_unpacklo_epi16(_mm_unpacklo_epi8(bytes, z), z), kInv255);
}
__m128 argb16(__m128i words) {  // the pixel in the low four words
  return argbScaled(_mm_unpacklo_epi16(words, _mm_setzero_si128()), kInv32768);
}

template <Put P>
void put(float4* d, __m128 v, __m128 gain) {
  v = premultiply(v, gain);
  auto* f = reinterpret_cast<float*>(d);
  if constexpr (P == Put::Add) {
    _mm_store_ps(f, _mm_add_ps(_mm_load_ps(f), v));
  } else if constexpr (P == Put::Stream) {
    _mm_stream_ps(f, v);
  } else {
    _mm_store_ps(f, v);
  }
}

template <int32_t F, Put P>
void importSpanOf(const uint8_t* src, float4* dst, int64_t n, float gainValue) {
  const __m128 gain = _mm_set1_ps(gainValue);
  int64_t i = 0;
  if constexpr (F == kWorldArgb8) {
    const __m128i z = _mm_setzero_si128();
    for (; i + 4 <= n; i += 4) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * i));
      const __m128i lo = _mm_unpacklo_epi8(x, z), hi = _mm_unpackhi_epi8(x, z);
      put<P>(dst + i, argbScaled(_mm_unpacklo_epi16(lo, z), kInv255), gain);
      put<P>(dst + i + 1, argbScaled(_mm_unpackhi_epi16(lo, z), kInv255), gain);
      put<P>(dst + i + 2, argbScaled(_mm_unpacklo_epi16(hi, z), kInv255), gain);
      put<P>(dst + i + 3, argbScaled(_mm_unpackhi_epi16(hi, z), kInv255), gain);
    }
    for (; i < n; ++i) put<P>(dst + i, argb8(_mm_cvtsi32_si128(load<int32_t>(src + 4 * i))), gain);
  } else if constexpr (F == kWorldArgb16) {
    for (; i + 2 <= n; i += 2) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 8 * i));
      put<P>(dst + i, argb16(x), gain);
      put<P>(dst + i + 1, argb16(_mm_unpackhi_epi64(x, x)), gain);
    }
    for (; i < n; ++i)
      put<P>(dst + i, argb16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + 8 * i))), gain);
  } else {
    for (; i < n; ++i) {
      const __m128 v = finiteOr0(_mm_loadu_ps(reinterpret_cast<const float*>(src + 16 * i)));
      put<P>(dst + i, F == kWorldArgbFloat ? fromArgb(v) : fromBgra(v), gain);
    }
  }
}

template <Put P>
void importSpanIn(int32_t format, const uint8_t* src, float4* dst, int64_t n, float gain) {
  switch (format) {
    case kWorldArgb8: importSpanOf<kWorldArgb8, P>(src, dst, n, gain); break;
    case kWorldArgb16: importSpanOf<kWorldArgb16, P>(src, dst, n, gain); break;
    case kWorldArgbFloat: importSpanOf<kWorldArgbFloat, P>(src, dst, n, gain); break;
    default: importSpanOf<kWorldBgraFloat, P>(src, dst, n, gain); break;
  }
}

void importSpan(int32_t format, const uint8_t* src, float4* dst, int64_t n, float gain, Put p) {
  switch (p) {
    case Put::Store: importSpanIn<Put::Store>(format, src, dst, n, gain); break;
    case Put::Stream: importSpanIn<Put::Stream>(format, src, dst, n, gain); break;
    case Put::Add: importSpanIn<Put::Add>(format, src, dst, n, gain); break;
  }
}

// Premultiplied (R, G, B, A) to straight (R/A, G/A, B/A, A') with A' the
// finite alpha clamped to [0, 1]; a colour is 0 when A' is at most 1e-7 or
// its quotient is not finite.
__m128 unpremultiply(__m128 p) {
  const __m128 a = finiteOr0(_mm_shuffle_ps(p, p, _MM_SHUFFLE(3, 3, 3, 3)));
  // max(0, a) keeps a negative zero as it is, as the clamp does.
  const __m128 clamped = _mm_min_ps(_mm_max_ps(_mm_setzero_ps(), a), _mm_set1_ps(1.0f));
  const __m128 keep = _mm_cmpge_ps(clamped, _mm_set1_ps(kAlphaFloor));
  const __m128 rgb = _mm_and_ps(finiteOr0(_mm_div_ps(p, a)), keep);
  return _mm_or_ps(_mm_and_ps(rgb, lanesRgb()), _mm_and_ps(clamped, laneA()));
}

// v <= 0 gives 0, else floor(min(v, 1) * scale + 0.5); the sum is positive, so
// truncation is the floor.
__m128i quantise(__m128 v, float scale) {
  const __m128 c = _mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), _mm_set1_ps(1.0f));
  return _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(c, _mm_set1_ps(scale)), _mm_set1_ps(0.5f)));
}

__m128 toArgb(__m128 rgba) {
  return _mm_shuffle_ps(rgba, rgba, _MM_SHUFFLE(2, 1, 0, 3));
}
__m128 toBgra(__m128 rgba) {
  return _mm_shuffle_ps(rgba, rgba, _MM_SHUFFLE(3, 0, 1, 2));
}

// 0..32768 in 32-bit lanes to unsigned 16 bits (SSE2 packs only signed).
__m128i pack16(__m128i a, __m128i b) {
  const __m128i bias = _mm_set1_epi32(32768);
  const __m128i packed = _mm_packs_epi32(_mm_sub_epi32(a, bias), _mm_sub_epi32(b, bias));
  return _mm_xor_si128(packed, _mm_set1_epi16(static_cast<int16_t>(0x8000)));
}

template <int32_t F>
constexpr int kPixelBytes = F == kWorldArgb8    ? 4
                            : F == kWorldArgb16 ? 8
                                                : 16;
// Pixels in one 16-byte store.
template <int32_t F>
constexpr int kGroup = 16 / kPixelBytes<F>;

// One exported pixel in the world's channel order, as it is stored: floats,
// or integers in 32-bit lanes. An opaque pixel (alpha exactly 1) is its own
// straight colour: dividing by 1 changes nothing and the alpha stays 1.
template <int32_t F, bool kOpaque>
__m128i exportPixel(const float4& p) {
  const __m128 v = _mm_load_ps(p.c);
  const __m128 s = kOpaque ? finiteOr0(v) : unpremultiply(v);
  if constexpr (F == kWorldArgb8) return quantise(toArgb(s), 255.0f);
  if constexpr (F == kWorldArgb16) return quantise(toArgb(s), 32768.0f);
  if constexpr (F == kWorldArgbFloat) return _mm_castps_si128(toArgb(s));
  return _mm_castps_si128(toBgra(s));
}

// The pixels of one 16-byte store, packed.
template <int32_t F, bool kOpaque>
__m128i exportGroup(const float4* p) {
  if constexpr (F == kWorldArgb8) {
    const __m128i a = _mm_packs_epi32(exportPixel<F, kOpaque>(p[0]), exportPixel<F, kOpaque>(p[1]));
    const __m128i b = _mm_packs_epi32(exportPixel<F, kOpaque>(p[2]), exportPixel<F, kOpaque>(p[3]));
    return _mm_packus_epi16(a, b);
  } else if constexpr (F == kWorldArgb16) {
    return pack16(exportPixel<F, kOpaque>(p[0]), exportPixel<F, kOpaque>(p[1]));
  } else {
    return exportPixel<F, kOpaque>(p[0]);
  }
}

template <int32_t F>
bool allOpaque(const float4* p) {
  const __m128 one = _mm_set1_ps(1.0f);
  __m128 eq = _mm_cmpeq_ps(_mm_load_ps(p[0].c), one);
  for (int k = 1; k < kGroup<F>; ++k) eq = _mm_and_ps(eq, _mm_cmpeq_ps(_mm_load_ps(p[k].c), one));
  return (_mm_movemask_ps(eq) & 8) != 0;
}

template <int32_t F>
void storeOne(uint8_t* d, const float4& p) {
  const __m128i v = exportPixel<F, false>(p);
  if constexpr (F == kWorldArgb8) {
    const __m128i w = _mm_packs_epi32(v, v);
    store<int32_t>(d, _mm_cvtsi128_si32(_mm_packus_epi16(w, w)));
  } else if constexpr (F == kWorldArgb16) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d), pack16(v, v));
  } else {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
  }
}

// Writes n pixels of a row; whole 16-byte groups are streamed when asked and
// the destination allows it.
template <int32_t F>
void exportSpanOf(const float4* src, uint8_t* dst, int64_t n, bool stream) {
  constexpr int kBytes = kPixelBytes<F>;
  constexpr int kG = kGroup<F>;
  int64_t i = 0;
  const int64_t off = misalignment(dst);
  stream = stream && off % kBytes == 0;
  if (stream) {
    for (int64_t head = ((16 - off) & 15) / kBytes; i < head && i < n; ++i)
      storeOne<F>(dst + kBytes * i, src[i]);
  }
  for (; i + kG <= n; i += kG) {
    const __m128i v =
        allOpaque<F>(src + i) ? exportGroup<F, true>(src + i) : exportGroup<F, false>(src + i);
    auto* d = reinterpret_cast<__m128i*>(dst + kBytes * i);
    if (stream) {
      _mm_stream_si128(d, v);
    } else {
      _mm_storeu_si128(d, v);
    }
  }
  for (; i < n; ++i) storeOne<F>(dst + kBytes * i, src[i]);
}

void exportSpan(int32_t format, const float4* src, uint8_t* dst, int64_t n, bool stream) {
  switch (format) {
    case kWorldArgb8: exportSpanOf<kWorldArgb8>(src, dst, n, stream); break;
    case kWorldArgb16: exportSpanOf<kWorldArgb16>(src, dst, n, stream); break;
    case kWorldArgbFloat: exportSpanOf<kWorldArgbFloat>(src, dst, n, stream); break;
    default: exportSpanOf<kWorldBgraFloat>(src, dst, n, stream); break;
  }
}

#else  // ---- one channel at a time ------------------------------------------------

float finiteOr0(float v) {
  return std::isfinite(v) ? v : 0.0f;
}

void importSpan(int32_t format, const uint8_t* src, float4* dst, int64_t n, float gain, Put p) {
  const int bpp = bytesPerPixel(format);
  for (int64_t i = 0; i < n; ++i, src += bpp) {
    float a, r, g, b;
    switch (format) {
      case kWorldArgb8:
        a = src[0] * kInv255, r = src[1] * kInv255, g = src[2] * kInv255, b = src[3] * kInv255;
        break;
      case kWorldArgb16:
        a = std::min(load<uint16_t>(src) * kInv32768, 1.0f);
        r = load<uint16_t>(src + 2) * kInv32768;
        g = load<uint16_t>(src + 4) * kInv32768;
        b = load<uint16_t>(src + 6) * kInv32768;
        break;
      case kWorldArgbFloat:
        a = load<float>(src), r = load<float>(src + 4), g = load<float>(src + 8),
        b = load<float>(src + 12);
        break;
      default:  // B, G, R, A floats
        b = load<float>(src), g = load<float>(src + 4), r = load<float>(src + 8),
        a = load<float>(src + 12);
        break;
    }
    a = finiteOr0(a), r = finiteOr0(r), g = finiteOr0(g), b = finiteOr0(b);
    const float alpha = a > 0.0f ? std::min(a, 1.0f) : 0.0f;
    const float k = alpha * gain;
    const float4 v{{r * k, g * k, b * k, k}};
    dst[i] = p == Put::Add ? dst[i] + v : v;
  }
}

template <class T>
T quantise(float v, float scale) {
  return v <= 0.0f ? T{0} : static_cast<T>(std::floor(std::min(v, 1.0f) * scale + 0.5f));
}

void exportSpan(int32_t format, const float4* src, uint8_t* dst, int64_t n, bool) {
  const int bpp = bytesPerPixel(format);
  for (int64_t i = 0; i < n; ++i, dst += bpp) {
    const float4& p = src[i];
    float out[4] = {0, 0, 0, 0};  // R, G, B, A straight
    const float a = finiteOr0(p[3]);
    const float clamped = std::clamp(a, 0.0f, 1.0f);
    if (carriesColour(clamped)) {
      for (int k = 0; k < 3; ++k) out[k] = finiteOr0(p[k] / a);
    }
    out[3] = clamped;
    switch (format) {
      case kWorldArgb8:
        for (int k = 0; k < 4; ++k) dst[k] = quantise<uint8_t>(out[(k + 3) % 4], 255.0f);
        break;
      case kWorldArgb16:
        for (int k = 0; k < 4; ++k)
          store<uint16_t>(dst + 2 * k, quantise<uint16_t>(out[(k + 3) % 4], 32768.0f));
        break;
      case kWorldArgbFloat:
        for (int k = 0; k < 4; ++k) store<float>(dst + 4 * k, out[(k + 3) % 4]);
        break;
      default:  // B, G, R, A
        for (int k = 0; k < 4; ++k) store<float>(dst + 4 * k, out[k < 3 ? 2 - k : 3]);
        break;
    }
  }
}

#endif

// ---- row jobs ---------------------------------------------------------------------

struct ImportJob {
  const WorldView& view;
  Buf& buf;
  Rect rect;
  Rect clip;
  float gain;
  bool accumulate;
  bool stream;

  void row(int r) const {
    const int64_t y = int64_t{rect.top} + r;
    float4* dst = buf.data + int64_t{r} * buf.stride;
    const int64_t w = width(rect);
    if (y < clip.top || y >= clip.bottom) {
      if (!accumulate) zeroBytes(dst, w * int64_t{sizeof(float4)}, stream);
      return;
    }
    const int64_t c0 = clip.left - int64_t{rect.left};
    const int64_t c1 = clip.right - int64_t{rect.left};
    if (!accumulate) {
      zeroBytes(dst, c0 * int64_t{sizeof(float4)}, stream);
      zeroBytes(dst + c1, (w - c1) * int64_t{sizeof(float4)}, stream);
    }
    const Put p = accumulate ? Put::Add : stream ? Put::Stream : Put::Store;
    importSpan(view.format, pixelAt(view, clip.left, y), dst + c0, c1 - c0, gain, p);
  }
};

struct ExportJob {
  const Buf& buf;
  Rect rect;  // the part of the buffer's rectangle that holds pixels
  Rect bufRect;
  const WorldView& view;
  bool stream;

  void row(int r) const {
    const int64_t y = int64_t{view.rect.top} + r;
    uint8_t* dst = view.data + int64_t{r} * view.rowBytes;
    const int64_t bpp = bytesPerPixel(view.format);
    const int64_t w = view.width;
    // Columns of this row inside rect; the rest are transparent black.
    int64_t c0 = 0, c1 = 0;
    if (y >= rect.top && y < rect.bottom) {
      c0 = std::clamp<int64_t>(rect.left - int64_t{view.rect.left}, 0, w);
      c1 = std::clamp<int64_t>(rect.right - int64_t{view.rect.left}, c0, w);
    }
    if (c0 == c1) {
      zeroBytes(dst, w * bpp, stream);
      return;
    }
    zeroBytes(dst, c0 * bpp, stream);
    const float4* src =
        buf.data + (y - bufRect.top) * buf.stride + (int64_t{view.rect.left} + c0 - bufRect.left);
    exportSpan(view.format, src, dst + c0 * bpp, c1 - c0, stream);
    zeroBytes(dst + c1 * bpp, (w - c1) * bpp, stream);
  }
};

struct CopyJob {
  const WorldView& src;
  const WorldView& dst;
  Rect clip;
  bool stream;

  void row(int r) const {
    const int64_t y = int64_t{dst.rect.top} + r;
    uint8_t* d = dst.data + int64_t{r} * dst.rowBytes;
    const int64_t bpp = bytesPerPixel(dst.format);
    const int64_t full = dst.width * bpp;
    if (y < clip.top || y >= clip.bottom) {
      zeroBytes(d, full, stream);
      return;
    }
    const int64_t left = (clip.left - int64_t{dst.rect.left}) * bpp;
    const int64_t span = width(clip) * bpp;
    zeroBytes(d, left, stream);
    copyBytes(d + left, pixelAt(src, clip.left, y), span, stream);
    zeroBytes(d + left + span, full - left - span, stream);
  }
};

bool streamed(int64_t w, int64_t h, int64_t bytesPerPixel) {
  return w * h * bytesPerPixel >= kStreamBytes;
}

}  // namespace

bool isUsable(const WorldView& view) {
  return view.data && view.width > 0 && view.height > 0 && bytesPerPixel(view.format) > 0;
}

int bytesPerPixel(int32_t format) {
  switch (format) {
    case kWorldArgb8: return 4;
    case kWorldArgb16: return 8;
    case kWorldArgbFloat:
    case kWorldBgraFloat: return 16;
    default: return 0;
  }
}

bool importWorld(Parallel& parallel, const WorldView& view, Buf& buf, const Rect& rect, float gain,
                 bool accumulate) {
  if (!buf.data || isEmpty(rect)) return true;
  // A buffer smaller than its rectangle would be written out of bounds.
  if (buf.w < width(rect) || buf.h < height(rect)) return false;
  const Rect clip = intersect(rect, coverage(view));
  if (accumulate && isEmpty(clip)) return true;
  const bool stream = !accumulate && streamed(width(rect), height(rect), sizeof(float4));
  const ImportJob job{view, buf, rect, clip, gain, accumulate, stream};
  return runRows(parallel, job, width(rect), height(rect));
}

bool exportWorld(Parallel& parallel, const Buf& buf, const Rect& rect, const WorldView& view) {
  if (!isUsable(view)) return true;
  Rect filled{};
  if (buf.data && !isEmpty(rect)) {
    const Rect held{rect.left, rect.top,
                    static_cast<int32_t>(rect.left + std::min<int64_t>(buf.w, width(rect))),
                    static_cast<int32_t>(rect.top + std::min<int64_t>(buf.h, height(rect)))};
    filled = intersect(rect, held);
  }
  const bool stream = streamed(view.width, view.height, bytesPerPixel(view.format));
  const ExportJob job{buf, filled, rect, view, stream};
  return runRows(parallel, job, view.width, view.height);
}

bool copyWorld(Parallel& parallel, const WorldView& src, const WorldView& dst) {
  if (!isUsable(dst)) return true;
  Rect dstCover{
      dst.rect.left, dst.rect.top,
      static_cast<int32_t>(std::min<int64_t>(dst.rect.right, int64_t{dst.rect.left} + dst.width)),
      static_cast<int32_t>(std::min<int64_t>(dst.rect.bottom, int64_t{dst.rect.top} + dst.height))};
  const Rect clip = isUsable(src) && src.format == dst.format
                        ? intersect(coverage(src), intersect(dstCover, dst.rect))
                        : Rect{};
  const bool stream = streamed(dst.width, dst.height, bytesPerPixel(dst.format));
  const CopyJob job{src, dst, clip, stream};
  return runRows(parallel, job, dst.width, dst.height);
}

}  // namespace hz
