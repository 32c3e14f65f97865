// Smart render: the checked-out worlds as views, then a plain copy or the
// engine's render between imported buffers, on the host's threads.
#include <string>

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
  if (ok) ok = hz::exportWorld(parallel, bufs.output, out.rect, out);
  return ok ? PF_Err_NONE : PF_Err_OUT_OF_MEMORY;
}

}  // namespace

namespace hzae {

hz::WorldView viewOf(PF_InData* in_data, PF_EffectWorld* world, const hz::Rect& rect) {
  WorldView v;
  if (!world || !world->data || world->width <= 0 || world->height <= 0) return v;
  v.data = static_cast<uint8_t*>(world->data);
  v.rowBytes = world->rowbytes;
  v.width = world->width;
  v.height = world->height;
  const Suite<PF_WorldSuite2> worlds(in_data ? in_data->pica_basicP : nullptr, kPFWorldSuite,
                                     kPFWorldSuiteVersion2);
  PF_PixelFormat f = PF_PixelFormat_INVALID;
  if (worlds && worlds->PF_GetPixelFormat && worlds->PF_GetPixelFormat(world, &f) == PF_Err_NONE) {
    v.format = formatOf(f);
  } else {
    v.format = (world->world_flags & PF_WorldFlag_DEEP) ? hz::kWorldArgb16 : hz::kWorldArgb8;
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

  const WorldView outView = viewOf(in_data, output, pre.resultRect);
  const WorldView inView = viewOf(in_data, input, pre.sourceRect);
  const WorldView mapView = viewOf(in_data, map, pre.mapRect);

  if ((outView.format != hz::kWorldArgb8 && outView.format != hz::kWorldArgb16 &&
       outView.format != hz::kWorldArgbFloat) ||
      !rowsApart(outView)) {
    return PF_Err_BAD_CALLBACK_PARAM;
  }

  PF_Err result;
  switch (pre.mode) {
    case hz::Copy:
      // A copy the pool gave up on is not the frame asked for.
      result = hz::copyWorld(parallel, inView, outView) ? PF_Err_NONE : PF_Err_OUT_OF_MEMORY;
      break;
    case hz::Render: {
      bool allocFailed = false;
      result = renderFrame(pre, parallel, outView, inView, mapView, &allocFailed);
      if (allocFailed) return result;
      break;
    }
    case hz::Tracked:
      // The tracked motion blur has no renderer yet: fail rather than
      // hand back an image that is not the one asked for.
      result = PF_Err_OUT_OF_MEMORY;
      break;
    default: return PF_Err_INTERNAL_STRUCT_DAMAGED;  // not a PreData of ours
  }
  return parallel.aborted() ? PF_Interrupt_CANCEL : result;
}

}  // namespace hzae
