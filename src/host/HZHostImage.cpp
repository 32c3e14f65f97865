// Images, layer sources and host worlds: building the world a checkout hands
// out (resampled to the render's downsample and converted to its depth) and
// reading the output world back.
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "HZHostInternal.h"

namespace hzhost {

namespace {

// The negated test sends NaN to 0 along with zero and negatives, since any comparison with NaN is
// false. Infinity is capped to 1.0 before the cast. For example 0.5 gives floor(127.5 + 0.5) =
// 128.
uint8_t quantize8(double v) {
  if (!(v > 0)) return 0;
  return static_cast<uint8_t>(std::floor(std::min(v, 1.0) * 255.0 + 0.5));
}

// Full is 32768, which still fits uint16_t; 0.5 gives 16384.
uint16_t quantize16(double v) {
  if (!(v > 0)) return 0;
  return static_cast<uint16_t>(std::floor(std::min(v, 1.0) * 32768.0 + 0.5));
}

}  // namespace

Image Image::make(int32_t width, int32_t height, int32_t depth) {
  Image img;
  if (width <= 0 || height <= 0 || (depth != 8 && depth != 16 && depth != 32)) return img;
  img.width = width;
  img.height = height;
  img.depth = depth;
  // Widened to size_t before multiplying, because width * height * 4 can exceed 32 bits.
  img.bytes.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 4u *
                       static_cast<size_t>(img.bytesPerChannel()),
                   0);
  return img;
}

float Image::at(int32_t x, int32_t y, int32_t c) const {
  // Index in channels, not bytes: with width 10, (2, 1) channel 3 is (10 + 2) * 4 + 3 = 51, and a
  // 16-bit image reads it at byte 102.
  const size_t i =
      (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4u +
      static_cast<size_t>(c);
  if (depth == 8) return static_cast<float>(bytes[i]) * (1.0f / 255.0f);
  if (depth == 16) {
    uint16_t v;
    // Copied through memcpy because the storage is a plain byte vector; casting its pointer to a
    // wider type would break the aliasing rules.
    std::memcpy(&v, &bytes[i * 2], 2);
    return static_cast<float>(v) * (1.0f / 32768.0f);
  }
  float v;
  std::memcpy(&v, &bytes[i * 4], 4);
  return v;
}

void Image::set(int32_t x, int32_t y, int32_t c, float v) {
  const size_t i =
      (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4u +
      static_cast<size_t>(c);
  if (depth == 8) {
    bytes[i] = quantize8(v);
  } else if (depth == 16) {
    const uint16_t q = quantize16(v);
    std::memcpy(&bytes[i * 2], &q, 2);
  } else {
    // Floats are stored as they come: values above 1, negatives and NaN survive, unlike at the
    // integer depths.
    std::memcpy(&bytes[i * 4], &v, 4);
  }
}

LayerSource LayerSource::still(Image image) {
  auto shared = std::make_shared<const Image>(std::move(image));
  LayerSource s;
  // The lambda holds the image through a shared pointer, so copies of the source share one set of
  // pixels and a fetched image outlives the source.
  s.fetch_ = [shared](int64_t) { return shared; };
  return s;
}

LayerSource LayerSource::perTime(std::map<int64_t, Image> frames) {
  auto shared = std::make_shared<std::map<int64_t, std::shared_ptr<const Image>>>();
  for (auto& entry : frames) {
    (*shared)[entry.first] = std::make_shared<const Image>(std::move(entry.second));
  }
  LayerSource s;
  // Matches the exact time only, with no nearest frame. The map is not changed after this point,
  // so several render threads may look things up at once.
  s.fetch_ = [shared](int64_t t) -> std::shared_ptr<const Image> {
    auto it = shared->find(t);
    return it == shared->end() ? nullptr : it->second;
  };
  return s;
}

LayerSource LayerSource::callback(Fetch fetch) {
  LayerSource s;
  s.fetch_ = std::move(fetch);
  return s;
}

LayerSource LayerSource::solid(int32_t width, int32_t height, const float rgba[4]) {
  LayerSource s;
  // A size without pixels leaves the source unbound, the same as no layer chosen.
  if (width <= 0 || height <= 0) return s;
  s.solidW_ = width;
  s.solidH_ = height;
  for (int c = 0; c < 4; ++c) s.solidRgba_[c] = rgba[c];
  return s;
}

LayerSource& LayerSource::frameSize(int32_t width, int32_t height) {
  refW_ = width;
  refH_ = height;
  return *this;
}

namespace detail {

namespace {

// C++ division truncates towards zero, so a remainder with operands of opposite sign needs one
// less: -3 / 2 is -1, but the floor is -2. Coordinates left of or above the origin depend on this.
// b must not be zero.
int64_t floorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Uses ceil(a / b) = -floor(-a / b): for 3 and 2, floorDiv(-3, 2) is -2, giving 2.
int64_t ceilDiv(int64_t a, int64_t b) {
  return -floorDiv(-a, b);
}

int32_t clamp32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

int32_t bytesPerPixel(int32_t depth) {
  return depth == 8 ? 4 : depth == 16 ? 8 : 16;
}

// Runs f(y0, y1) over bands of rows on the pool, about four bands per thread.
template <class F>
void parallelRows(Pool& pool, int32_t height, int32_t width, F&& f) {
  if (height <= 0) return;
  // A band is limited both by the thread count and by about 32768 pixels, so wide images get more,
  // smaller bands. With 1920 x 1080 and 8 threads: 1080 / 32 = 33 rows, 32768 / 1920 = 17 rows, so
  // 17 are taken and there are 64 tasks. The inner max calls keep both divisors and the result at
  // least 1.
  const int32_t per = std::max(1, std::min(height / std::max(1, 4 * pool.threads()),
                                           std::max(1, 32768 / std::max(width, 1))));
  // The context and the callable it points to live on the caller's stack, so they must stay in
  // place until the last band has run.
  struct Ctx {
    F* f;
    int32_t height;
    int32_t per;
  } ctx{&f, height, per};
  const A_long tasks = (height + per - 1) / per;
  pool.run(
      tasks, &ctx,
      [](void* refcon, A_long, A_long i, A_long) -> PF_Err {
        auto* c = static_cast<Ctx*>(refcon);
        // Bands start at multiples of per; the min cuts the last one short. In the 1080-row case
        // task 63 covers rows 1071 to 1079.
        const int32_t y0 = static_cast<int32_t>(i) * c->per;
        (*c->f)(y0, std::min(c->height, y0 + c->per));
        return PF_Err_NONE;
      },
      currentScope());
}

// Writes one straight pixel (R, G, B, A floats) at depth, in the world's channel order.
void storePixel(uint8_t* dst, int32_t depth, bool bgra, const float rgba[4]) {
  // ARGB: alpha first; BGRA: blue, green, red, alpha.
  const int order[4] = {bgra ? 2 : 1, bgra ? 1 : 2, bgra ? 0 : 3, bgra ? 3 : 0};
  for (int c = 0; c < 4; ++c) {
    const int slot = order[c];
    if (depth == 8) {
      dst[slot] = quantize8(rgba[c]);
    } else if (depth == 16) {
      const uint16_t q = quantize16(rgba[c]);
      std::memcpy(dst + slot * 2, &q, 2);
    } else {
      std::memcpy(dst + slot * 4, &rgba[c], 4);
    }
  }
}

// Moves n pixels between an image's R, G, B, A order and a world's A, R, G, B
// (or B, G, R, A) order, bits unchanged. Fixed at compile time so it vectorises.
template <class T, bool kBgra, bool kToWorld>
void shuffle(const uint8_t* src, uint8_t* dst, int64_t n) {
  // Where R, G, B, A sit in the world's pixel. This must stay the same table as in storePixel, or
  // converted and copied layers would differ in channel order.
  constexpr int kSlot[4] = {kBgra ? 2 : 1, kBgra ? 1 : 2, kBgra ? 0 : 3, kBgra ? 3 : 0};
  for (int64_t i = 0; i < n; ++i) {
    // The whole pixel is loaded into p before q is written, so src and dst may be the same
    // address. imageOfWorld relies on this to convert in place.
    T p[4], q[4];
    std::memcpy(p, src + i * 4 * static_cast<int64_t>(sizeof(T)), sizeof(p));
    for (int c = 0; c < 4; ++c) {
      if (kToWorld) {
        q[kSlot[c]] = p[c];
      } else {
        q[c] = p[kSlot[c]];
      }
    }
    std::memcpy(dst + i * 4 * static_cast<int64_t>(sizeof(T)), q, sizeof(q));
  }
}

template <bool kToWorld>
void shuffleAt(int32_t depth, bool bgra, const uint8_t* src, uint8_t* dst, int64_t n) {
  // The BGRA order exists only for 32-bit worlds, so bgra is ignored at 8 and 16 bits; makeWorld
  // sets it by the same rule. Floats move as uint32_t to keep their exact bits, NaN included.
  if (depth == 8) {
    shuffle<uint8_t, false, kToWorld>(src, dst, n);
  } else if (depth == 16) {
    shuffle<uint16_t, false, kToWorld>(src, dst, n);
  } else if (bgra) {
    shuffle<uint32_t, true, kToWorld>(src, dst, n);
  } else {
    shuffle<uint32_t, false, kToWorld>(src, dst, n);
  }
}

void shuffleRow(int32_t depth, bool bgra, bool toWorld, const uint8_t* src, uint8_t* dst,
                int64_t n) {
  if (toWorld) {
    shuffleAt<true>(depth, bgra, src, dst, n);
  } else {
    shuffleAt<false>(depth, bgra, src, dst, n);
  }
}

// The straight pixel of render pixel (X, Y): the premultiplied mean of the
// full-resolution pixels it covers (pixels outside the image are transparent).
void sampleDown(const Image& img, const Scale& s, int64_t X, int64_t Y, float out[4]) {
  // The footprint is rounded outwards to whole source pixels. At 1/2, X = 3 covers columns 6 and
  // 7. At 2/3, X = 0 covers 0 and 1 while X = 1 covers 1 and 2: the shared column counts fully in
  // both.
  const int64_t x0 = floorDiv(X * s.denX, s.numX);
  const int64_t x1 = std::max(x0 + 1, ceilDiv((X + 1) * s.denX, s.numX));
  const int64_t y0 = floorDiv(Y * s.denY, s.numY);
  const int64_t y1 = std::max(y0 + 1, ceilDiv((Y + 1) * s.denY, s.numY));
  double sum[3] = {0, 0, 0}, alpha = 0;
  // Clipped to the image in its own coordinates. A footprint wholly outside leaves an empty range,
  // so the loops do not run and the result is transparent black.
  const int64_t ix0 = std::max<int64_t>(x0 - img.originX, 0);
  const int64_t ix1 = std::min<int64_t>(x1 - img.originX, img.width);
  const int64_t iy0 = std::max<int64_t>(y0 - img.originY, 0);
  const int64_t iy1 = std::min<int64_t>(y1 - img.originY, img.height);
  for (int64_t y = iy0; y < iy1; ++y) {
    for (int64_t x = ix0; x < ix1; ++x) {
      // Colour is weighted by alpha so that the hidden colour of transparent pixels does not bleed
      // into the mean.
      const double a = img.at(static_cast<int32_t>(x), static_cast<int32_t>(y), 3);
      for (int c = 0; c < 3; ++c)
        sum[c] += a * img.at(static_cast<int32_t>(x), static_cast<int32_t>(y), c);
      alpha += a;
    }
  }
  // n counts the whole footprint, including what lies outside the image, so edges fade. One opaque
  // red pixel in a 2 x 2 footprint, the rest transparent, gives red 1 and alpha 0.25. Colour is
  // divided by alpha instead, which makes it straight again.
  const double n = static_cast<double>((x1 - x0) * (y1 - y0));
  for (int c = 0; c < 3; ++c) out[c] = alpha > 0 ? static_cast<float>(sum[c] / alpha) : 0.0f;
  out[3] = static_cast<float>(alpha / n);
}

}  // namespace

Scale scaleOf(const Ratio& x, const Ratio& y) {
  Scale s;
  // A ratio with a zero or negative term is ignored, which also keeps zero divisors out of the
  // sampling; each axis is judged separately.
  if (x.num > 0 && x.den > 0) {
    s.numX = x.num;
    s.denX = x.den;
  }
  if (y.num > 0 && y.den > 0) {
    s.numY = y.num;
    s.denY = y.den;
  }
  return s;
}

Rect scaled(const Rect& full, const Scale& s) {
  if (full.empty()) return {};
  Rect r;
  // Edges round outwards, so no partly covered pixel is lost: 3..7 at 1/2 becomes 1..4. Right and
  // bottom stay at least one past left and top, so a non-empty layer does not vanish at strong
  // downsampling.
  r.left = clamp32(floorDiv(int64_t{full.left} * s.numX, s.denX));
  r.top = clamp32(floorDiv(int64_t{full.top} * s.numY, s.denY));
  r.right = clamp32(
      std::max<int64_t>(ceilDiv(int64_t{full.right} * s.numX, s.denX), int64_t{r.left} + 1));
  r.bottom = clamp32(
      std::max<int64_t>(ceilDiv(int64_t{full.bottom} * s.numY, s.denY), int64_t{r.top} + 1));
  return r;
}

Rect intersect(const Rect& a, const Rect& b) {
  Rect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
         std::min(a.bottom, b.bottom)};
  // Rectangles that do not meet give the all-zero Rect, not one with crossed edges, so empty
  // results compare equal.
  return r.empty() ? Rect{} : r;
}

PF_LRect toLRect(const Rect& r) {
  return {r.left, r.top, r.right, r.bottom};
}
Rect fromLRect(const PF_LRect& r) {
  return {r.left, r.top, r.right, r.bottom};
}

World::~World() {
  // The memory has one of three owners: the recycler, which gets it back with its actual block
  // size; the storage vector, which frees itself; or calloc. The User behind owner must outlive
  // the world.
  if (owner) {
    owner->recycler->give(mem, size, *owner);
  } else if (!inStorage) {
    std::free(mem);
  }
}

PF_PixelFormat naturalFormat(int32_t depth) {
  return depth == 8    ? PF_PixelFormat_ARGB32
         : depth == 16 ? PF_PixelFormat_ARGB64
                       : PF_PixelFormat_ARGB128;
}

int32_t depthOfFormat(PF_PixelFormat format, int32_t depth) {
  switch (format) {
    case PF_PixelFormat_ARGB32: return 8;
    case PF_PixelFormat_ARGB64: return 16;
    case PF_PixelFormat_ARGB128:
    case PF_PixelFormat_GPU_BGRA128: return 32;
    default: return depth;
  }
}

// Returns null for an empty rectangle, a row too long for rowbytes, or failed allocation. Memory
// comes from the caller's vector if given (not for one-row worlds), from the recycler for big
// worlds, otherwise from calloc.
std::unique_ptr<World> makeWorld(Blocks& blocks, Blocks::User& user, const Rect& rect,
                                 int32_t depth, PF_PixelFormat format, bool oneRow,
                                 std::vector<uint8_t>* reuse) {
  const int64_t w = rect.width(), h = rect.height();
  if (w <= 0 || h <= 0) return nullptr;
  const int64_t rowBytes = w * bytesPerPixel(depth);
  if (rowBytes > std::numeric_limits<int32_t>::max()) return nullptr;
  const int64_t total = oneRow ? rowBytes : rowBytes * h;
  if (total / rowBytes != (oneRow ? 1 : h)) return nullptr;
  auto world = std::make_unique<World>();
  world->bytes = static_cast<size_t>(total);
  if (reuse && !oneRow) {
    world->storage = std::move(*reuse);
    // What it held keeps its bytes; what it grows by is zero.
    world->zeroed = world->storage.empty();
    try {
      world->storage.resize(world->bytes);
    } catch (const std::bad_alloc&) {
      // The caller's vector was already moved from, so its old memory is released together with
      // the world here.
      return nullptr;
    }
    // Points into the vector's buffer, so storage must not be reallocated while the world is in
    // use.
    world->mem = world->storage.data();
    world->size = world->bytes;
    world->inStorage = true;
  } else if (world->bytes >= kRecycledWorldBytes) {
    world->mem = blocks.take(world->bytes, user, &world->size, &world->zeroed);
    if (!world->mem) return nullptr;
    // Set only once the block is in hand, so a world whose take failed returns nothing to the
    // recycler.
    world->owner = &user;
  } else {
    world->mem = std::calloc(world->bytes, 1);
    if (!world->mem) return nullptr;
    world->size = world->bytes;
  }
  world->depth = depth;
  world->format = format;
  world->bgra = depth == 32 && format == PF_PixelFormat_GPU_BGRA128;
  PF_EffectWorld& e = world->w;
  e.world_flags = depth == 16 ? PF_WorldFlag_DEEP : 0;
  e.data = world->mem;
  // With rowbytes 0 each row address is the first row, while width and height still report the
  // full size.
  e.rowbytes = oneRow ? 0 : static_cast<A_long>(rowBytes);
  e.width = static_cast<A_long>(w);
  e.height = static_cast<A_long>(h);
  e.extent_hint = {0, 0, e.width, e.height};
  e.origin_x = rect.left;
  e.origin_y = rect.top;
  e.pix_aspect_ratio = {1, 1};
  return world;
}

LayerAt LayerAccess::at(const LayerSource& source, int64_t time) {
  LayerAt l;
  // A solid takes precedence over a fetch function. An image is kept alive by the shared pointer
  // in the result.
  if (source.solidW_ > 0) {
    l.present = true;
    l.solid = true;
    for (int c = 0; c < 4; ++c) l.rgba[c] = source.solidRgba_[c];
    l.extent = {0, 0, source.solidW_, source.solidH_};
    l.refW = source.solidW_;
    l.refH = source.solidH_;
  } else if (source.fetch_) {
    l.image = source.fetch_(time);
    // An image whose bytes do not hold its pixels is not read at all.
    const Image* img = l.image.get();
    // Divides instead of multiplying so that huge sizes cannot overflow; empty() comes first and
    // rules out a zero width. An 8-bit 100 x 50 image needs 20000 bytes: 20000 / 4 / 100 = 50
    // passes, 19999 gives 49 and is refused.
    const bool whole = img && !img->empty() &&
                       (img->depth == 8 || img->depth == 16 || img->depth == 32) &&
                       img->bytes.size() / 4u / static_cast<size_t>(img->bytesPerChannel()) /
                               static_cast<size_t>(img->width) >=
                           static_cast<size_t>(img->height);
    if (whole) {
      l.present = true;
      l.extent = l.image->rect();
      l.refW = l.image->width;
      l.refH = l.image->height;
    } else {
      l.image.reset();
    }
  }
  // The frame size applies only when both values are non-negative, and never makes an absent layer
  // present.
  if (l.present && source.refW_ >= 0 && source.refH_ >= 0) {
    l.refW = source.refW_;
    l.refH = source.refH_;
  }
  return l;
}

void fillLayerWorld(Pool& pool, const LayerAt& layer, const Scale& s, World& world) {
  PF_EffectWorld& w = world.w;
  auto* base = static_cast<uint8_t*>(w.data);
  const int32_t bpp = bytesPerPixel(world.depth);
  if (layer.solid) {
    // Writes the first row only, so a solid needs a world made with oneRow. Scale plays no part,
    // as the colour is the same everywhere.
    for (A_long x = 0; x < w.width; ++x)
      storePixel(base + x * bpp, world.depth, world.bgra, layer.rgba);
    return;
  }
  if (!layer.image) return;
  const Image& img = *layer.image;
  // Compares terms, so 2/2 counts as unscaled as well as 1/1.
  const bool unscaled = s.numX == s.denX && s.numY == s.denY;
  const bool sameDepth = unscaled && img.depth == world.depth;
  const size_t imgBpp = 4u * static_cast<size_t>(img.bytesPerChannel());
  parallelRows(pool, w.height, w.width, [&](int32_t y0, int32_t y1) {
    for (int32_t y = y0; y < y1; ++y) {
      uint8_t* row = base + static_cast<int64_t>(y) * w.rowbytes;
      const int64_t Y = int64_t{w.origin_y} + y;
      if (!unscaled) {
        for (int32_t x = 0; x < w.width; ++x) {
          float px[4];
          sampleDown(img, s, int64_t{w.origin_x} + x, Y, px);
          storePixel(row + static_cast<int64_t>(x) * bpp, world.depth, world.bgra, px);
        }
        continue;
      }
      // The span of this row the image covers; the rest is transparent.
      const int64_t iy = Y - img.originY;
      // World columns the image covers. An image at origin 5 and 10 wide, in a world at 0 and 12
      // wide, gives 5..12 and first = 0. Using ix0 as the lower bound of ix1 makes an image wholly
      // to one side an empty span.
      const int64_t ix0 = std::clamp<int64_t>(int64_t{img.originX} - w.origin_x, 0, w.width);
      const int64_t ix1 =
          std::clamp<int64_t>(int64_t{img.originX} + img.width - w.origin_x, ix0, w.width);
      if (iy < 0 || iy >= img.height || ix0 == ix1) {
        // Zeros are written explicitly because a recycled block may still hold an earlier frame's
        // pixels.
        std::memset(row, 0, static_cast<size_t>(w.width) * static_cast<size_t>(bpp));
        continue;
      }
      std::memset(row, 0, static_cast<size_t>(ix0 * bpp));
      std::memset(row + ix1 * bpp, 0, static_cast<size_t>((w.width - ix1) * bpp));
      const int64_t first = int64_t{w.origin_x} + ix0 - img.originX;
      if (sameDepth) {
        // Same depth at full resolution: the channel bits pass through untouched.
        const uint8_t* src = &img.bytes[(static_cast<size_t>(iy) * static_cast<size_t>(img.width) +
                                         static_cast<size_t>(first)) *
                                        imgBpp];
        shuffleRow(world.depth, world.bgra, true, src, row + ix0 * bpp, ix1 - ix0);
        continue;
      }
      // Differing depths convert through float: 8-bit 255 reads as 1.0 and is stored as 32768 at
      // 16 bits.
      for (int64_t x = ix0; x < ix1; ++x) {
        float px[4];
        for (int c = 0; c < 4; ++c) {
          px[c] = img.at(static_cast<int32_t>(first + x - ix0), static_cast<int32_t>(iy), c);
        }
        storePixel(row + x * bpp, world.depth, world.bgra, px);
      }
    }
  });
}

void clearWorld(Pool& pool, World& world) {
  // Memory already known to be zero is left untouched. fillLayerWorld and poisonWorld write pixels
  // without resetting the flag, so clearing has to come before them.
  if (world.zeroed) return;
  auto* base = static_cast<uint8_t*>(world.mem);
  const size_t chunk = size_t{1} << 20;
  const auto chunks = static_cast<int32_t>((world.bytes + chunk - 1) / chunk);
  // Borrows parallelRows with 1 MiB chunks in place of rows. 2.5 MiB makes 3 chunks, and the min
  // ends the last at the world's size.
  parallelRows(pool, chunks, 1, [&](int32_t c0, int32_t c1) {
    const size_t b = static_cast<size_t>(c0) * chunk;
    const size_t e = std::min(world.bytes, static_cast<size_t>(c1) * chunk);
    std::memset(base + b, 0, e - b);
  });
  world.zeroed = true;
}

void poisonWorld(World& world) {
  // Covers the bytes of the pixels, not the recycled block, which can be larger.
  const size_t n = world.bytes;
  if (world.depth == 32) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    auto* f = static_cast<float*>(world.mem);
    std::fill(f, f + n / sizeof(float), nan);
  } else {
    std::memset(world.mem, 0xAB, n);
  }
}

Image imageOfWorld(Pool& pool, const World& world, std::vector<uint8_t> storage) {
  const PF_EffectWorld& w = world.w;
  Image img;
  if (w.width <= 0 || w.height <= 0 || !w.data) return img;
  img.width = w.width;
  img.height = w.height;
  img.depth = world.depth;
  img.originX = w.origin_x;
  img.originY = w.origin_y;
  // Storage the world was made in is converted where it lies (a pixel is read
  // whole before it is written).
  img.bytes = std::move(storage);
  // When storage is the vector the world was made in, its size already matches, so this does not
  // reallocate and w.data stays valid. In-place conversion also needs rows without padding, as
  // makeWorld lays them out, so that each row lands on itself.
  img.bytes.resize(static_cast<size_t>(w.width) * static_cast<size_t>(w.height) * 4u *
                   static_cast<size_t>(img.bytesPerChannel()));
  const size_t rowOut =
      static_cast<size_t>(w.width) * 4u * static_cast<size_t>(img.bytesPerChannel());
  const auto* base = static_cast<const uint8_t*>(w.data);
  parallelRows(pool, w.height, w.width, [&](int32_t y0, int32_t y1) {
    for (int32_t y = y0; y < y1; ++y) {
      shuffleRow(world.depth, world.bgra, false, base + static_cast<int64_t>(y) * w.rowbytes,
                 &img.bytes[static_cast<size_t>(y) * rowOut], w.width);
    }
  });
  return img;
}

}  // namespace detail
}  // namespace hzhost
