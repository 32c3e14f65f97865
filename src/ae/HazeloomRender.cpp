// Smart render: the checked-out worlds as views, then a plain copy or the
// engine's render between imported buffers, on the host's threads.
#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string>

#include "HZPlatform.h"
#include "HZTrack.h"
#include "Hazeloom.h"

namespace {

using namespace hzae;
using hz::Rect;
using hz::WorldView;

int32_t formatOf(PF_PixelFormat f) {
  switch (f) {
    case PF_PixelFormat_ARGB32: return hz::kWorldArgb8;
    case PF_PixelFormat_ARGB64: return hz::kWorldArgb16;
    case PF_PixelFormat_ARGB128: return hz::kWorldArgbFloat;
    case PF_PixelFormat_GPU_BGRA128: return hz::kWorldBgraFloat;
    default: return hz::kWorldNone;
  }
}

// An output world whose rows are closer than one row of pixels (rowbytes 0
// included) would have rows overlap, and several threads write the same bytes.
bool rowsApart(const WorldView& v) {
  const int64_t row = int64_t{v.width} * hz::bytesPerPixel(v.format);
  return v.rowBytes >= row || -v.rowBytes >= row;
}

// The engine buffers of one call, released whichever way the call ends.
struct Buffers {
  explicit Buffers(hz::Backend& b) : backend(b) {}
  Buffers(const Buffers&) = delete;
  Buffers& operator=(const Buffers&) = delete;
  ~Buffers() {
    backend.release(input);
    backend.release(map);
    backend.release(output);
  }
  hz::Backend& backend;
  hz::Buf input, map, output;
};

// The frame's working memory, about: its buffers (input, map, neighbours,
// output) and the frame-sized ones its blur holds at once. A frame that could
// not have it fails before anything is allocated, not by the system's
// out-of-memory killer halfway through.
bool fitsInMemory(const hz::PreData& pre, std::initializer_list<const WorldView*> views,
                  const Rect& out) {
  constexpr double kPixelBytes = sizeof(hz::float4);
  const double outPx = static_cast<double>(hz::width(out)) * static_cast<double>(hz::height(out));
  double px = outPx, largest = outPx;
  for (const WorldView* v : views) {
    const double n = static_cast<double>(v->width) * static_cast<double>(v->height);
    px += n;
    largest = std::max(largest, n);
  }
  px += largest * hz::workingFrames(pre.settings, pre.mode == hz::Tracked);
  const double need = px * kPixelBytes;
  const double have = static_cast<double>(memoryForRenders());
  if (need <= have) return true;
  constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
  logLine(
      "a frame of %lld x %lld needs about %.1f GiB of working memory, more than the %.1f GiB "
      "available: not rendered",
      static_cast<long long>(hz::width(out)), static_cast<long long>(hz::height(out)), need / kGiB,
      have / kGiB);
  return false;
}

// Render mode: import, render, export. Returns the call's result before the
// cancel check; *allocFailed tells a buffer that could not be had.
PF_Err renderFrame(const hz::PreData& pre, AEParallel& parallel, const WorldView& out,
                   const WorldView& in, const WorldView& mapView, bool* allocFailed) {
  hz::CpuBackend backend(parallel, &AEParallel::abortFlag, &parallel);
  Buffers bufs(backend);
  hz::Source source;
  if (hz::isUsable(in)) {
    if (!backend.alloc(bufs.input, in.width, in.height)) {
      *allocFailed = true;
      return PF_Err_OUT_OF_MEMORY;
    }
    // A fan-out the pool gave up on leaves the buffer partly unwritten.
    if (!hz::importWorld(parallel, in, bufs.input, in.rect, 1.0f, false)) {
      return PF_Err_OUT_OF_MEMORY;
    }
    source = hz::Source{&bufs.input, in.rect, Rect{}};
  }
  hz::Source map;
  if (pre.hasMap) {
    // An empty map world still gives the engine one transparent pixel at the
    // corner of the map's frame.
    const Rect rect = hz::isUsable(mapView) ? mapView.rect
                                            : Rect{pre.mapBounds.left, pre.mapBounds.top,
                                                   pre.mapBounds.left + 1, pre.mapBounds.top + 1};
    if (!backend.alloc(bufs.map, static_cast<int>(hz::width(rect)),
                       static_cast<int>(hz::height(rect)))) {
      *allocFailed = true;
      return PF_Err_OUT_OF_MEMORY;
    }
    if (!hz::importWorld(parallel, mapView, bufs.map, rect, 1.0f, false)) {
      return PF_Err_OUT_OF_MEMORY;
    }
    map = hz::Source{&bufs.map, rect, pre.mapBounds};
  }
  bool ok = false;
  std::string error;  // the engine's reason is not shown to the user
  if (!parallel.aborted()) {
    ok = hz::render(backend, pre.settings, pre.geometry, source, pre.inRect, pre.layerRect,
                    pre.hasMap ? &map : nullptr, out.rect, bufs.output, &error);
  }
  backend.release(bufs.input);
  backend.release(bufs.map);
  if (ok) {
    const AEParallel::Whole whole(parallel);
    ok = hz::exportWorld(parallel, bufs.output, out.rect, out);
  }
  return ok ? PF_Err_NONE : PF_Err_OUT_OF_MEMORY;
}

// The tracked motion blur: the current and neighbouring frames and the matte
// imported, renderTracked, export. Returns the call's result before the cancel
// check.
PF_Err trackFrame(const hz::PreData& pre, AEParallel& parallel, const WorldView& out,
                  const WorldView* views[4]) {
  hz::CpuBackend backend(parallel, &AEParallel::abortFlag, &parallel);
  struct TrackBuffers {
    explicit TrackBuffers(hz::Backend& b) : backend(b) {}
    TrackBuffers(const TrackBuffers&) = delete;
    TrackBuffers& operator=(const TrackBuffers&) = delete;
    ~TrackBuffers() {
      for (hz::Buf& b : frames) backend.release(b);
      backend.release(output);
    }
    hz::Backend& backend;
    hz::Buf frames[4];  // current, previous, next, matte
    hz::Buf output;
  } bufs(backend);
  hz::Source sources[4];
  for (int i = 0; i < 4; ++i) {
    const WorldView& v = *views[i];
    if (!hz::isUsable(v)) continue;
    if (!backend.alloc(bufs.frames[i], v.width, v.height)) return PF_Err_OUT_OF_MEMORY;
    if (!hz::importWorld(parallel, v, bufs.frames[i], v.rect, 1.0f, false)) {
      return PF_Err_OUT_OF_MEMORY;
    }
    sources[i] = hz::Source{&bufs.frames[i], v.rect, Rect{}};
  }
  hz::TrackFrames frames;
  frames.current = sources[0];
  frames.prev = sources[1].buf ? &sources[1] : nullptr;
  frames.next = sources[2].buf ? &sources[2] : nullptr;
  if (pre.hasMap && sources[3].buf) {
    // The matte layer's centre goes on the input layer's centre.
    auto shift = [](int64_t a0, int64_t a1, int64_t b0, int64_t b1) {
      return static_cast<int32_t>(std::floor(static_cast<double>((a0 + a1) - (b0 + b1)) / 2 + 0.5));
    };
    const int32_t dx =
        shift(pre.layerRect.left, pre.layerRect.right, pre.mapBounds.left, pre.mapBounds.right);
    const int32_t dy =
        shift(pre.layerRect.top, pre.layerRect.bottom, pre.mapBounds.top, pre.mapBounds.bottom);
    Rect& r = sources[3].rect;
    r = Rect{r.left + dx, r.top + dy, r.right + dx, r.bottom + dy};
    frames.matte = &sources[3];
  }
  bool ok = false;
  std::string error;  // the engine's reason is not shown to the user
  if (!parallel.aborted()) {
    ok = hz::renderTracked(backend, pre.settings, pre.geometry, frames, out.rect, bufs.output,
                           &error, nullptr);
  }
  if (ok) {
    const AEParallel::Whole whole(parallel);
    ok = hz::exportWorld(parallel, bufs.output, out.rect, out);
  }
  return ok ? PF_Err_NONE : PF_Err_OUT_OF_MEMORY;
}

}  // namespace

namespace hzae {

hz::WorldView viewOf(PF_InData* in_data, PF_EffectWorld* world, const hz::Rect& rect,
                     PF_Err* formatErr) {
  WorldView v;
  if (!world || !world->data || world->width <= 0 || world->height <= 0) return v;
  v.data = static_cast<uint8_t*>(world->data);
  v.rowBytes = world->rowbytes;
  v.width = world->width;
  v.height = world->height;
  const Suite<PF_WorldSuite2> worlds(in_data ? in_data->pica_basicP : nullptr, kPFWorldSuite,
                                     kPFWorldSuiteVersion2);
  PF_PixelFormat f = PF_PixelFormat_INVALID;
  const PF_Err err =
      worlds && worlds->PF_GetPixelFormat ? worlds->PF_GetPixelFormat(world, &f) : PF_Err_NONE;
  if (worlds && worlds->PF_GetPixelFormat && err == PF_Err_NONE) {
    v.format = formatOf(f);
  } else {
    // Without the suite the flags tell 8 from 16 bits; a query that failed
    // leaves the format unknown (a float world read as 8 bits is all wrong).
    v.format = (world->world_flags & PF_WorldFlag_DEEP) ? hz::kWorldArgb16 : hz::kWorldArgb8;
    if (err != PF_Err_NONE && formatErr && *formatErr == PF_Err_NONE) *formatErr = err;
  }
  if (hz::width(rect) == v.width && hz::height(rect) == v.height) {
    v.rect = rect;
  } else {
    // A world whose far edge would pass the coordinate range is not addressable.
    const int64_t right = int64_t{world->origin_x} + world->width;
    const int64_t bottom = int64_t{world->origin_y} + world->height;
    if (right > INT32_MAX || bottom > INT32_MAX) return WorldView{};
    v.rect = Rect{world->origin_x, world->origin_y, static_cast<int32_t>(right),
                  static_cast<int32_t>(bottom)};
  }
  return v;
}

PF_Err SmartRender(PF_InData* in_data, PF_SmartRenderExtra* extra) {
  if (!extra || !extra->input || !extra->input->pre_render_data) {
    return PF_Err_INTERNAL_STRUCT_DAMAGED;
  }
  if (!in_data || !extra->cb || !extra->cb->checkout_layer_pixels || !extra->cb->checkout_output) {
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  const hz::PreData& pre = *static_cast<const hz::PreData*>(extra->input->pre_render_data);
  AEParallel parallel(in_data);

  const PF_SmartRenderCallbacks& cb = *extra->cb;
  PF_EffectWorld *input = nullptr, *map = nullptr, *prev = nullptr, *next = nullptr,
                 *output = nullptr;
  PF_Err err = cb.checkout_layer_pixels(in_data->effect_ref, kCheckoutInput, &input);
  if (!err && pre.hasPrev)
    err = cb.checkout_layer_pixels(in_data->effect_ref, kCheckoutPrev, &prev);
  if (!err && pre.hasNext)
    err = cb.checkout_layer_pixels(in_data->effect_ref, kCheckoutNext, &next);
  if (!err && pre.hasMap) err = cb.checkout_layer_pixels(in_data->effect_ref, kCheckoutMap, &map);
  if (!err) err = cb.checkout_output(in_data->effect_ref, &output);
  if (err) return err;
  if (!output) return PF_Err_NONE;

  PF_Err formatErr = PF_Err_NONE;
  const WorldView outView = viewOf(in_data, output, pre.resultRect, &formatErr);
  const WorldView inView = viewOf(in_data, input, pre.sourceRect, &formatErr);
  const WorldView mapView = viewOf(in_data, map, pre.mapRect, &formatErr);
  const WorldView prevView = viewOf(in_data, prev, pre.prevRect, &formatErr);
  const WorldView nextView = viewOf(in_data, next, pre.nextRect, &formatErr);
  if (formatErr != PF_Err_NONE) return formatErr;

  if ((outView.format != hz::kWorldArgb8 && outView.format != hz::kWorldArgb16 &&
       outView.format != hz::kWorldArgbFloat) ||
      !rowsApart(outView)) {
    return PF_Err_BAD_CALLBACK_PARAM;
  }

  PF_Err result;
  switch (pre.mode) {
    case hz::Copy:
      // A copy the pool gave up on is not the frame asked for.
      {
        const AEParallel::Whole whole(parallel);
        result = hz::copyWorld(parallel, inView, outView) ? PF_Err_NONE : PF_Err_OUT_OF_MEMORY;
      }
      break;
    case hz::Render: {
      if (!fitsInMemory(pre, {&inView, &mapView}, outView.rect)) return PF_Err_OUT_OF_MEMORY;
      bool allocFailed = false;
      result = renderFrame(pre, parallel, outView, inView, mapView, &allocFailed);
      if (allocFailed) return result;
      break;
    }
    case hz::Tracked: {
      if (!fitsInMemory(pre, {&inView, &prevView, &nextView, &mapView}, outView.rect))
        return PF_Err_OUT_OF_MEMORY;
      const WorldView* views[4] = {&inView, &prevView, &nextView, &mapView};
      result = trackFrame(pre, parallel, outView, views);
      break;
    }
    default: return PF_Err_INTERNAL_STRUCT_DAMAGED;  // not a PreData of ours
  }
  return parallel.aborted() ? PF_Interrupt_CANCEL : result;
}

}  // namespace hzae
