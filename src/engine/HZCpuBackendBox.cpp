// Box kernels (running averages along row or column segments, with fractional
// end weights and three edge rules), the prefix-sum kernel, and the two task
// runners that filter whole rows, or blocks of adjacent columns, at a cost per
// pixel that does not depend on the radius.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "HZCpuBackendKernels.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define HZ_BOX_AVX 1
#endif

namespace {

using hz::BoxArgs;
using hz::float4;
using hz::HZParams;
using hz::LineEdge;

constexpr float4 kZero = {0, 0, 0, 0};
// The prefix sums' accumulator.
typedef double vdouble4 __attribute__((vector_size(32)));
#if defined(HZ_BOX_AVX)
// Checked once: the box filters divide two pixels at once where they can.
// (Initialised before main, so the processor data is set up here first.)
const bool kHasAvx = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx") != 0;
}();
#endif
constexpr int kMaxCols = 64;  // columns one task of the column runner filters together
// Rows the row runner filters in one loop: independent running sums overlap
// their latency (a lone row waits on each addition before the next).
constexpr int kRowLanes = 4;
// Rows ahead of the column runner's reads that it asks the memory system for.
constexpr int kPrefetchRows = 8;

// a / d in each channel (a true division, as the averages are defined).
inline float4 divide(const float4& a, float d) {
  return hz::pix(hz::vec(a) / d);
}

// a + b, keeping a's NaN when both are NaN (x86 returns the first operand's).
// A compiler may swap the operands of a sum, differently in each inlined copy
// of a loop, so the box filters fix each order: a line's NaN signs and payloads
// then do not depend on which copy, or which lines beside it, filter it. The
// orders are those the filters' output has always had.
inline float4 sumFirst(const float4& a, const float4& b) {
#if defined(__SSE2__) && defined(__GNUC__)
  hz::vfloat4 v = hz::vec(a);
  __asm__("addps %1, %0" : "+x"(v) : "x"(hz::vec(b)));
  return hz::pix(v);
#else
  return a + b;
#endif
}

// The edge rule of one line: which stored sample a line position reads, and
// the divisor of each output.
struct LineRule {
  LineEdge edge;
  int64_t lo, hi, length;
  int64_t radius;
  float frac;

  // The stored position that line position i reads, or -1 for zero.
  int64_t index(int64_t i) const {
    if (edge == LineEdge::Repeat) {
      i = i < lo ? lo : std::min(i, hi - 1);
    } else if (edge == LineEdge::Window && (i < lo || i >= hi)) {
      return -1;
    }
    return i < 0 || i >= length ? -1 : i;
  }
  bool inWindow(int64_t i) const { return i >= lo && i < hi; }

  // Divisor of output k (the window of k - r ... k + r and its two ends).
  float divisor(int64_t k) const {
    if (edge != LineEdge::Window)
      return static_cast<float>(2 * radius + 1) + (frac > 0 ? 2.0f * frac : 0.0f);
    const int64_t first = std::max(k - radius, lo), last = std::min(k + radius, hi - 1);
    float d = static_cast<float>(std::max<int64_t>(last - first + 1, 0));
    if (frac > 0) {
      if (inWindow(k - radius - 1)) d += frac;
      if (inWindow(k + radius + 1)) d += frac;
    }
    return d;
  }

  // Positions [first, last) whose samples k - r - 1 ... k + r + 1 are all stored
  // samples read unchanged, so the constant divisor and plain update hold.
  void interior(int64_t begin, int64_t end, int64_t& first, int64_t& last) const {
    int64_t a = 0, b = length;
    if (edge != LineEdge::Source) {
      a = std::max(a, lo);
      b = std::min(b, hi);
    }
    first = std::max(begin + 1, a + radius + 1);
    last = std::min(end, b - radius - 1);
    if (radius < 0 || last < first) first = last = end;
  }

  // Calls f(index, count) for the stored samples that line positions [a, b]
  // read, in increasing position order; count > 1 where the edge repeats.
  template <class F>
  void forRange(int64_t a, int64_t b, F&& f) const {
    if (a > b) return;
    auto plain = [&](int64_t from, int64_t to) {
      from = std::max<int64_t>(from, 0);
      to = std::min(to, length - 1);
      if (edge == LineEdge::Window) {
        from = std::max(from, lo);
        to = std::min(to, hi - 1);
      }
      for (int64_t i = from; i <= to; ++i) f(i, int64_t{1});
    };
    auto repeat = [&](int64_t i, int64_t count) {
      if (count > 0 && i >= 0 && i < length) f(i, count);
    };
    if (edge != LineEdge::Repeat) return plain(a, b);
    repeat(lo, std::min(b, lo - 1) - a + 1);        // below the window
    plain(std::max(a, lo), std::min(b, hi - 1));    // inside
    repeat(hi - 1, b - std::max({a, lo, hi}) + 1);  // above the window
  }
};

LineRule ruleOf(const HZParams& p, int64_t length) {
  return LineRule{BoxArgs::edge(p), BoxArgs::lo(p),     BoxArgs::hi(p),
                  length,           BoxArgs::radius(p), BoxArgs::frac(p)};
}

#if defined(HZ_BOX_AVX)
// The column row's work two columns at a time, where the processor has AVX:
// each lane adds, subtracts, multiplies and divides exactly as the one-column
// form does (a and b's order fixed likewise), only the division has twice the
// width. Returns the columns done (pairs of [0, live)).
__attribute__((target("avx"))) inline __m256 sumFirst2(__m256 a, __m256 b) {
  __m256 v;
  __asm__("vaddps %2, %1, %0" : "=x"(v) : "x"(a), "x"(b));
  return v;
}
template <bool kStream, bool kUpdate, bool kFrac>
__attribute__((target("avx"))) int rowPairs(float4* h, int live, float4* out, const float4* add,
                                            const float4* sub, const float4* next, float frac,
                                            float d) {
  const __m256 f = _mm256_set1_ps(frac), divisor = _mm256_set1_ps(d);
  int c = 0;
  for (; c + 2 <= live; c += 2) {
    __m256 hc = _mm256_loadu_ps(h[c].c);
    const __m256 s = _mm256_loadu_ps(sub[c].c);
    if (kUpdate) {
      hc = _mm256_sub_ps(sumFirst2(_mm256_loadu_ps(add[c].c), hc), s);
      _mm256_storeu_ps(h[c].c, hc);
    }
    if (kFrac) hc = sumFirst2(_mm256_mul_ps(f, sumFirst2(_mm256_loadu_ps(next[c].c), s)), hc);
    const __m256 q = _mm256_div_ps(hc, divisor);
    if (kStream) {
      _mm_stream_ps(out[c].c, _mm256_castps256_ps128(q));
      _mm_stream_ps(out[c + 1].c, _mm256_extractf128_ps(q, 1));
    } else {
      _mm256_storeu_ps(out[c].c, q);
    }
  }
  return c;
}

// The row filter's test-free stretch for pairs of lines (whole rows, steps of
// one pixel): lines 2m and 2m + 1 share a register, each lane doing the
// one-line arithmetic in the same order. Returns the lines done.
inline __attribute__((target("avx"))) __m256 twoPixels(const float4& a, const float4& b) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_load_ps(a.c)), _mm_load_ps(b.c), 1);
}
template <bool kStream>
__attribute__((target("avx"))) int linePairs(int lines, float4* h, float4* const* dst,
                                             const float4* const* src, int64_t first, int64_t n,
                                             int64_t add, int64_t sub, float frac, float d) {
  constexpr int kPairs = kRowLanes / 2;
  const int pairs = std::min(lines / 2, kPairs);
  const __m256 f = _mm256_set1_ps(frac), divisor = _mm256_set1_ps(d);
  __m256 sums[kPairs];
  for (int m = 0; m < pairs; ++m) sums[m] = twoPixels(h[2 * m], h[2 * m + 1]);
  for (int64_t i = 0; i < n; ++i)
    for (int m = 0; m < pairs; ++m) {
      const float4* a = src[2 * m] + i;
      const float4* b = src[2 * m + 1] + i;
      const __m256 s = twoPixels(a[sub], b[sub]);
      sums[m] = _mm256_sub_ps(sumFirst2(sums[m], twoPixels(a[add], b[add])), s);
      __m256 e = sums[m];
      if (frac > 0)
        e = sumFirst2(sums[m], _mm256_mul_ps(f, sumFirst2(twoPixels(a[add + 1], b[add + 1]), s)));
      const __m256 q = _mm256_div_ps(e, divisor);
      float4* outA = dst[2 * m] + first + i;
      float4* outB = dst[2 * m + 1] + first + i;
      if (kStream) {
        _mm_stream_ps(outA->c, _mm256_castps256_ps128(q));
        _mm_stream_ps(outB->c, _mm256_extractf128_ps(q, 1));
      } else {
        _mm_store_ps(outA->c, _mm256_castps256_ps128(q));
        _mm_store_ps(outB->c, _mm256_extractf128_ps(q, 1));
      }
    }
  for (int m = 0; m < pairs; ++m) {
    _mm_store_ps(h[2 * m].c, _mm256_castps256_ps128(sums[m]));
    _mm_store_ps(h[2 * m + 1].c, _mm256_extractf128_ps(sums[m], 1));
  }
  return 2 * pairs;
}
#endif

// Filters positions [begin, end) of `lines` (1 ... kRowLanes) lines of the same
// rule: line l's sample i is src[l][i * srcStep] (src[l] may be null: all zero)
// and its output k goes to dst[l][k * dstStep]. kInterior takes the test-free
// update wherever the rule allows it; the other positions follow the full
// rules, so both forms compute the same sums. The lines only share the loops,
// so that their dependency chains overlap: the line count is a run-time value
// and every line goes through the same instructions, so a line's sums, NaN
// signs included, do not depend on the lines that share its loop.
template <bool kInterior, bool kStream = false>
void filterLines(int lines, float4* const* dst, int64_t dstStep, const float4* const* src,
                 int64_t srcStep, const LineRule& rule, int64_t begin, int64_t end) {
  const int64_t r = rule.radius;
  const float frac = rule.frac;
  float4 h[kRowLanes];
  bool all = true;  // every line has samples
  for (int l = 0; l < lines; ++l) {
    all = all && src[l];
    h[l] = kZero;
    if (r >= 0 && src[l])
      rule.forRange(begin - r, begin + r, [&](int64_t i, int64_t count) {
        h[l] = sumFirst(
            count == 1 ? src[l][i * srcStep] : static_cast<float>(count) * src[l][i * srcStep],
            h[l]);
      });
  }

  auto full = [&](int l, int64_t k) {
    auto sample = [&](int64_t i) {
      const int64_t j = rule.index(i);
      return j < 0 || !src[l] ? kZero : src[l][j * srcStep];
    };
    if (k > begin) h[l] = sumFirst(h[l], sample(k + r)) - sample(k - r - 1);
    float4 e = h[l];
    if (frac > 0) e = sumFirst(frac * sumFirst(sample(k + r + 1), sample(k - r - 1)), h[l]);
    const float d = rule.divisor(k);
    dst[l][k * dstStep] = d > 0 ? divide(e, d) : kZero;
  };

  int64_t first = end, last = end;
  if (kInterior && all) rule.interior(begin, end, first, last);
  for (int l = 0; l < lines; ++l)
    for (int64_t k = begin; k < first; ++k) full(l, k);
  if (first < last) {
    const float d = rule.divisor(first);
    const int64_t add = (first + r) * srcStep, sub = (first - r - 1) * srcStep;
    const int64_t n = last - first;
    int paired = 0;  // lines done two at a time
#if defined(HZ_BOX_AVX)
    if (kHasAvx && srcStep == 1 && dstStep == 1)
      paired = linePairs<kStream>(lines, h, dst + 0, src + 0, first, n, add, sub, frac, d);
#endif
    if (frac > 0) {
      for (int64_t i = 0; i < n; ++i)
        for (int l = paired; l < lines; ++l) {
          const float4* in = src[l] + i * srcStep;
          h[l] = sumFirst(h[l], in[add]) - in[sub];
          hz::storePixel<kStream>(
              dst[l] + (first + i) * dstStep,
              divide(sumFirst(h[l], frac * sumFirst(in[add + srcStep], in[sub])), d));
        }
    } else {
      for (int64_t i = 0; i < n; ++i)
        for (int l = paired; l < lines; ++l) {
          const float4* in = src[l] + i * srcStep;
          h[l] = sumFirst(h[l], in[add]) - in[sub];
          hz::storePixel<kStream>(dst[l] + (first + i) * dstStep, divide(h[l], d));
        }
    }
  }
  for (int l = 0; l < lines; ++l)
    for (int64_t k = last; k < end; ++k) full(l, k);
  hz::storeFence<kStream>();
}

// One run of the column filter over columns [c0, c0 + n) (n <= kMaxCols) and
// rows [begin, end): one running sum per column, fed a row at a time. Its input
// rows come from `in`: stored row i of the run's input at in(i) (already at
// column c0). The sums' operand orders are fixed as the row filter's are.
struct ColumnRun {
  LineRule rule;
  int n = 0, live = 0;  // columns, and those inside the source (the rest read zero)
  int64_t begin = 0;
  float4 h[kMaxCols];

  template <class In>
  const float4* rowAt(int64_t i, In& in) const {
    static const float4 zeroRow[kMaxCols] = {};
    const int64_t j = rule.index(i);
    return j < 0 ? zeroRow : in(j);
  }

  // The window sum of the first output row.
  template <class In>
  void start(In& in) {
    for (int c = 0; c < n; ++c) h[c] = kZero;
    const int64_t r = rule.radius;
    if (r < 0) return;
    int64_t prev = -2, offset = 0;  // place of a single row in its run of consecutive rows
    rule.forRange(begin - r, begin + r, [&](int64_t i, int64_t count) {
      const float4* row = in(i);
      const float m = static_cast<float>(count);
      offset = count == 1 && i == prev + 1 ? offset + 1 : 0;
      prev = count == 1 ? i : -2;
      if (count != 1)
        for (int c = 0; c < live; ++c) h[c] = sumFirst(m * row[c], h[c]);
      else if (offset % 2 == 0)
        for (int c = 0; c < live; ++c) h[c] = sumFirst(row[c], h[c]);
      else
        for (int c = 0; c < live; ++c) h[c] = sumFirst(h[c], row[c]);
    });
  }

  // Output row k (rows in increasing order from begin) into out[0 .. n).
  // `ahead`: the input rows a few steps on are asked for (memory input).
  template <bool kStream, class In>
  void step(int64_t k, In& in, float4* out, bool ahead) {
    const int64_t r = rule.radius;
    const float frac = rule.frac;
    const bool update = k > begin;
    const float4* add = rowAt(k + r, in);
    const float4* sub = rowAt(k - r - 1, in);
    const float d = rule.divisor(k);
    if (!(d > 0)) {
      if (update)
        for (int c = 0; c < live; ++c) h[c] = sumFirst(add[c], h[c]) - sub[c];
      for (int c = 0; c < n; ++c) out[c] = kZero;
      return;
    }
    if (ahead) {
      // One request per cache line of the rows a few steps ahead.
      const float4* next = rowAt(k + r + 1 + kPrefetchRows, in);
      for (int c = 0; c < live; c += 4) __builtin_prefetch(next + c);
    }
    const float4* next = rowAt(k + r + 1, in);
    if (frac > 0) {
      if (update)
        row<kStream, true, true>(out, add, sub, next, frac, d);
      else
        row<kStream, false, true>(out, add, sub, next, frac, d);
    } else {
      if (update)
        row<kStream, true, false>(out, add, sub, next, frac, d);
      else
        row<kStream, false, false>(out, add, sub, next, frac, d);
    }
    for (int c = live; c < n; ++c) out[c] = kZero;
  }

  // One output row: each column's sum takes its new sample and drops its old
  // one (kUpdate), then the row is written.
  template <bool kStream, bool kUpdate, bool kFrac>
  void row(float4* out, const float4* add, const float4* sub, const float4* next, float frac,
           float d) {
    int c = 0;
#if defined(HZ_BOX_AVX)
    if (kHasAvx) c = rowPairs<kStream, kUpdate, kFrac>(h, live, out, add, sub, next, frac, d);
#endif
    for (; c < live; ++c) {
      float4 hc = h[c];
      if (kUpdate) h[c] = hc = sumFirst(add[c], hc) - sub[c];
      if (kFrac) hc = sumFirst(frac * sumFirst(next[c], sub[c]), hc);
      hz::storePixel<kStream>(out + c, divide(hc, d));
    }
  }
};

// Columns [c0, c0 + n) of rows [begin, end) through `runs` runs of the column
// filter, run j on the window widened by j times the pass's reach. Each run
// but the last keeps the rows the next one still reads in a ring of 2r + 3
// rows, cached, and makes a row only when the next run asks for it; the last
// writes dst.
template <bool kStream>
void filterColumns(const HZParams& p, float4* dst, const float4* src, int c0, int n, int64_t begin,
                   int64_t end, int runs, std::vector<float4>& rings) {
  const LineRule rule = ruleOf(p, p.srcH);
  const int64_t r = std::max<int64_t>(rule.radius, 0);
  const int64_t reach = rule.radius + (rule.frac > 0 ? 1 : 0);
  const int64_t ring = 2 * r + 3;
  rings.resize(static_cast<size_t>(std::max(runs - 1, 0)) * static_cast<size_t>(ring) * kMaxCols);
  std::vector<ColumnRun> run(static_cast<size_t>(runs));
  std::vector<int64_t> made(static_cast<size_t>(runs), begin);
  for (int j = 0; j < runs; ++j) {
    ColumnRun& c = run[static_cast<size_t>(j)];
    c.rule = rule;
    c.rule.lo -= j * reach;
    c.rule.hi += j * reach;
    c.n = n;
    c.live = std::clamp(p.srcW - c0, 0, n);
    c.begin = begin;
  }
  auto ringRow = [&](int j, int64_t i) {
    return rings.data() +
           (static_cast<size_t>(j) * ring + static_cast<size_t>(i % ring)) * kMaxCols;
  };
  // Makes run j produce its rows through `upTo`, asking run j - 1 for the
  // rows each one reads first.
  auto pull = [&](auto& self, int j, int64_t upTo) -> void {
    upTo = std::min(upTo, end - 1);
    ColumnRun& c = run[static_cast<size_t>(j)];
    auto memory = [&](int64_t i) { return src + i * p.srcStride + c0; };
    auto cached = [&](int64_t i) -> const float4* { return ringRow(j - 1, i); };
    for (int64_t& k = made[static_cast<size_t>(j)]; k <= upTo; ++k) {
      if (j > 0) self(self, j - 1, k + r + 1);
      const bool last = j == runs - 1;
      float4* out = last ? dst + k * p.dstStride + c0 : ringRow(j, k);
      if (last && !kStream) {
        float4* outAhead = dst + std::min<int64_t>(k + kPrefetchRows, end - 1) * p.dstStride + c0;
        for (int col = 0; col < n; col += 4) __builtin_prefetch(outAhead + col, 1);
      }
      // Only the last run writes past the caches; the first reads memory.
      auto stepFrom = [&](auto& in, bool fromMemory) {
        if (k == begin) c.start(in);
        if (kStream && last)
          c.step<true>(k, in, out, fromMemory);
        else
          c.step<false>(k, in, out, fromMemory);
      };
      if (j == 0)
        stepFrom(memory, true);
      else
        stepFrom(cached, false);
    }
  };
  pull(pull, runs - 1, end - 1);
  hz::storeFence<kStream>();
}

// The segments of one row or column: [j * span, min((j + 1) * span, limit)) for
// j < count while j * span < limit.
template <class F>
void forSegments(int64_t count, int64_t span, int64_t limit, F&& f) {
  for (int64_t j = 0; j < count && j * span < limit; ++j) {
    const int64_t b = j * span, e = std::min(b + span, limit);
    if (b < e) f(b, e);
  }
}

}  // namespace

namespace hzk {

// Every position follows the full edge rules; mode is a LineEdge.
void hz_box_run(float4* dst, const float4* src, long long dstOffset, long long dstStep,
                long long srcOffset, long long srcStep, int length, int begin, int end, int radius,
                float frac, int mode, int lo, int hi) {
  if (!dst || begin >= end) return;
  const LineRule rule{static_cast<LineEdge>(mode), lo, hi, length, radius, frac};
  float4* const out = dst + dstOffset;
  const float4* const in = src ? src + srcOffset : nullptr;
  filterLines<false>(1, &out, dstStep, &in, srcStep, rule, begin, end);
}

void hz_box_rows(int x, int y, float4* dst, const float4* src, const float4*, const float*,
                 const HZParams& p) {
  const int64_t row = int64_t{y} + p.rowOffset;
  if (!dst || row < 0 || row >= p.rowEnd || row >= p.dstH) return;
  const int64_t span = BoxArgs::span(p);
  const int64_t b = int64_t{x} * span;
  if (b < 0 || b >= p.dstW) return;
  const int64_t e = std::min<int64_t>(b + span, p.dstW);
  // A row beyond the source has no samples.
  const float4* line = src && row < p.srcH ? src : nullptr;
  hz_box_run(dst, line, row * p.dstStride, 1, row * p.srcStride, 1, p.srcW, static_cast<int>(b),
             static_cast<int>(e), BoxArgs::radius(p), BoxArgs::frac(p),
             static_cast<int>(BoxArgs::edge(p)), BoxArgs::lo(p), BoxArgs::hi(p));
}

void hz_box_cols(int x, int y, float4* dst, const float4* src, const float4*, const float*,
                 const HZParams& p) {
  if (!dst || x < 0 || x >= p.dstW) return;
  const int64_t s = int64_t{y} + p.rowOffset;
  if (s < 0 || s >= p.rowEnd) return;
  const int64_t span = BoxArgs::span(p);
  const int64_t b = s * span;
  if (b < 0 || b >= p.dstH) return;
  const int64_t e = std::min<int64_t>(b + span, p.dstH);
  // A column beyond the source has no samples.
  const float4* line = src && x < p.srcW ? src : nullptr;
  hz_box_run(dst, line, x, p.dstStride, x, p.srcStride, p.srcH, static_cast<int>(b),
             static_cast<int>(e), BoxArgs::radius(p), BoxArgs::frac(p),
             static_cast<int>(BoxArgs::edge(p)), BoxArgs::lo(p), BoxArgs::hi(p));
}

void hz_prefix_rows(int x, int y, float4* dst, const float4* src, const float4*, const float*,
                    const HZParams& p) {
  using hz::PrefixLayout;
  const int64_t row = int64_t{y} + p.rowOffset;
  if (x != 0 || !dst || row < 0 || row >= p.rowEnd || row >= p.srcH || row >= p.dstH) return;
  float4* out = dst + row * p.dstStride;
  // Entries beyond the destination are not written (it should be
  // PrefixLayout::width(srcW) wide).
  const int64_t w = std::max(p.srcW, 0);
  const int64_t stored = std::min<int64_t>(PrefixLayout::width(w), p.dstW);
  auto put = [&](int64_t i, const vdouble4& v) {
    if (i < stored) out[i] = hz::pix(__builtin_convertvector(v, hz::vfloat4));
  };
  const float4* in = src ? src + row * p.srcStride : nullptr;
  // In double, rounded once per entry.
  vdouble4 sum = {0, 0, 0, 0};
  for (int64_t k = 0; k <= w; ++k) {
    const int64_t b = PrefixLayout::blockOf(k);
    if (k > 0 && k % PrefixLayout::kBlock == 0) {
      put(PrefixLayout::index(k, b - 1), sum);  // the finished block's total
      sum = vdouble4{0, 0, 0, 0};
    }
    put(PrefixLayout::index(k, b), sum);
    if (k < w && in) sum += __builtin_convertvector(hz::vec(in[k]), vdouble4);
  }
}

}  // namespace hzk

namespace hz {
HZ_BAND_INSTANCE(hz_box_rows)
HZ_BAND_INSTANCE(hz_box_cols)
HZ_BAND_INSTANCE(hz_prefix_rows)

// The box runners' work: a band of rows, or a range of columns, of one launch.
void boxRowsRange(const LaunchData& d, int first, int last) {
  const HZParams& p = *d.p;
  const LineRule rule = ruleOf(p, p.srcW);
  const int64_t span = BoxArgs::span(p);
  const bool whole = d.w >= 1 && span >= p.dstW;
  const bool stream = hz::streamedDst(p);
  const int runs =
      whole && p.srcW == p.dstW && p.srcH >= p.dstH && d.src != d.dst ? BoxArgs::runs(p) : 1;
  const int64_t reach = rule.radius + (rule.frac > 0 ? 1 : 0);
  // The runs' other buffer is the source, which the caller gives up to them.
  float4* const back = const_cast<float4*>(d.src);
  auto filter = [&](int lines, float4* const* to, const float4* const* from, const LineRule& r,
                    int64_t b, int64_t e, bool last) {
    if (stream && last)
      filterLines<true, true>(lines, to, 1, from, 1, r, b, e);
    else
      filterLines<true, false>(lines, to, 1, from, 1, r, b, e);
  };
  // Whole rows with samples go kRowLanes at a time.
  float4* outs[kRowLanes];
  float4* backs[kRowLanes];
  int held = 0;
  auto flush = [&] {
    for (int j = 0; j < runs; ++j) {
      LineRule r = rule;
      r.lo -= j * reach;
      r.hi += j * reach;
      float4* const* to = j % 2 == 0 ? outs : backs;
      const float4* const* from = j % 2 == 0 ? backs : outs;
      filter(held, to, from, r, 0, p.dstW, j == runs - 1);
    }
    held = 0;
  };
  for (int y = first; y < last; ++y) {
    const int64_t row = int64_t{y} + p.rowOffset;
    if (row < 0 || row >= p.rowEnd || row >= p.dstH) continue;
    float4* out = d.dst + row * p.dstStride;
    const float4* in = row < p.srcH ? d.src + row * p.srcStride : nullptr;
    if (in && whole) {
      outs[held] = out;
      backs[held] = back + row * p.srcStride;
      if (++held == kRowLanes) flush();
      continue;
    }
    forSegments(d.w, span, p.dstW,
                [&](int64_t b, int64_t e) { filter(1, &out, &in, rule, b, e, true); });
  }
  if (held > 0) flush();
}

void boxColsRange(const LaunchData& d, int first, int last) {
  const HZParams& p = *d.p;
  const int64_t segments = std::min<int64_t>(d.h, p.rowEnd);
  const int64_t span = BoxArgs::span(p);
  const bool stream = hz::streamedDst(p);
  // Repeated runs need whole columns of a same-sized source, and samples that
  // stay near the row they serve (the repeat edge can reach across the line).
  const bool whole = segments >= 1 && span >= p.dstH && p.srcW == p.dstW && p.srcH == p.dstH &&
                     BoxArgs::edge(p) != LineEdge::Repeat;
  const int runs = whole ? BoxArgs::runs(p) : 1;
  std::vector<float4> rings;
  for (int c0 = first; c0 < last; c0 += kMaxCols) {
    const int n = std::min(kMaxCols, last - c0);
    forSegments(segments, span, p.dstH, [&](int64_t b, int64_t e) {
      if (stream)
        filterColumns<true>(p, d.dst, d.src, c0, n, b, e, runs, rings);
      else
        filterColumns<false>(p, d.dst, d.src, c0, n, b, e, runs, rings);
    });
  }
}
}  // namespace hz
