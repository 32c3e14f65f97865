// World import, export and copy: per-pixel conversions run over row ranges on
// the host's pool, each task writing only its own destination rows.
#include "HZWorlds.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace hz {

namespace {

constexpr float kInv255 = 1.0f / 255.0f;
constexpr float kInv32768 = 1.0f / 32768.0f;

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
  });
}

float finiteOr0(float v) {
  return std::isfinite(v) ? v : 0.0f;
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

struct ImportJob {
  const WorldView& view;
  Buf& buf;
  Rect rect;
  Rect clip;
  float gain;
  bool accumulate;

  void row(int r) const {
    const int64_t y = int64_t{rect.top} + r;
    float4* dst = buf.data + int64_t{r} * buf.stride;
    if (!accumulate) std::memset(static_cast<void*>(dst), 0, sizeof(float4) * width(rect));
    if (y < clip.top || y >= clip.bottom) return;
    const uint8_t* src = pixelAt(view, clip.left, y);
    const int bpp = bytesPerPixel(view.format);
    for (int64_t x = clip.left; x < clip.right; ++x, src += bpp) {
      float a, rr, g, b;
      switch (view.format) {
        case kWorldArgb8:
          a = src[0] * kInv255, rr = src[1] * kInv255, g = src[2] * kInv255, b = src[3] * kInv255;
          break;
        case kWorldArgb16:
          a = std::min(load<uint16_t>(src) * kInv32768, 1.0f);
          rr = load<uint16_t>(src + 2) * kInv32768;
          g = load<uint16_t>(src + 4) * kInv32768;
          b = load<uint16_t>(src + 6) * kInv32768;
          break;
        case kWorldArgbFloat:
          a = load<float>(src), rr = load<float>(src + 4), g = load<float>(src + 8),
          b = load<float>(src + 12);
          break;
        default:  // B, G, R, A floats
          b = load<float>(src), g = load<float>(src + 4), rr = load<float>(src + 8),
          a = load<float>(src + 12);
          break;
      }
      a = finiteOr0(a), rr = finiteOr0(rr), g = finiteOr0(g), b = finiteOr0(b);
      const float alpha = a > 0.0f ? std::min(a, 1.0f) : 0.0f;
      const float k = alpha * gain;
      const float4 p{{rr * k, g * k, b * k, k}};
      float4& d = dst[x - rect.left];
      d = accumulate ? d + p : p;
    }
  }
};

template <class T>
T quantise(float v, float scale) {
  return v <= 0.0f ? T{0} : static_cast<T>(std::floor(std::min(v, 1.0f) * scale + 0.5f));
}

struct ExportJob {
  const Buf& buf;
  Rect rect;  // the part of the buffer's rectangle that holds pixels
  Rect bufRect;
  const WorldView& view;

  void row(int r) const {
    const int64_t y = int64_t{view.rect.top} + r;
    uint8_t* dst = view.data + int64_t{r} * view.rowBytes;
    const int bpp = bytesPerPixel(view.format);
    const bool rowIn = y >= rect.top && y < rect.bottom;
    for (int64_t c = 0; c < view.width; ++c, dst += bpp) {
      const int64_t x = int64_t{view.rect.left} + c;
      float out[4] = {0, 0, 0, 0};  // R, G, B, A straight
      if (rowIn && x >= rect.left && x < rect.right) {
        const float4& p = buf.data[(y - bufRect.top) * buf.stride + (x - bufRect.left)];
        const float a = finiteOr0(p[3]);
        const float clamped = std::clamp(a, 0.0f, 1.0f);
        if (clamped > 1e-7f) {
          for (int k = 0; k < 3; ++k) out[k] = finiteOr0(p[k] / a);
        }
        out[3] = clamped;
      }
      switch (view.format) {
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
};

struct CopyJob {
  const WorldView& src;
  const WorldView& dst;
  Rect clip;

  void row(int r) const {
    const int64_t y = int64_t{dst.rect.top} + r;
    uint8_t* d = dst.data + int64_t{r} * dst.rowBytes;
    const int64_t bpp = bytesPerPixel(dst.format);
    const int64_t full = dst.width * bpp;
    if (y < clip.top || y >= clip.bottom) {
      std::memset(d, 0, full);
      return;
    }
    const int64_t left = (clip.left - int64_t{dst.rect.left}) * bpp;
    const int64_t span = width(clip) * bpp;
    std::memset(d, 0, left);
    std::memcpy(d + left, pixelAt(src, clip.left, y), span);
    std::memset(d + left + span, 0, full - left - span);
  }
};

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
  const ImportJob job{view, buf, rect, clip, gain, accumulate};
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
  const ExportJob job{buf, filled, rect, view};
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
  const CopyJob job{src, dst, clip};
  return runRows(parallel, job, dst.width, dst.height);
}

}  // namespace hz
