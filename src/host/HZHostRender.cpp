// Frames: smart pre-render and smart render as the host sends them, with the
// layer checkouts, the cache key, the pixel and output worlds, and the whole
// pipeline of one render.
#include <cmath>

#include "HZHostInternal.h"

namespace hzhost {
namespace detail {

namespace {

bool allZero(const PF_LRect& r) {
  return r.left == 0 && r.top == 0 && r.right == 0 && r.bottom == 0;
}

bool inSmartRender(PF_ProgressInfo* s) {
  return s->frame && (s->cmd == PF_Cmd_SMART_RENDER || s->cmd == PF_Cmd_SMART_RENDER_GPU);
}

// After a failed render the plug-in has not written the output; a world this
// big is then not read back.
constexpr size_t kKeepFailedOutputBytes = size_t{256} << 20;

}  // namespace

void FrameState::freePreData() {
  if (preData && del) {
    del(preData);
    host->deletes.fetch_add(1);
  }
  preData = nullptr;
  del = nullptr;
}

LayerAt FrameState::layer(int32_t index, int64_t time) {
  std::lock_guard<std::mutex> lock(cacheMu);
  auto key = std::make_pair(index, time);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  LayerAt l;
  if (host->isLayerParam(index)) {
    l = LayerAccess::at(host->slots[static_cast<size_t>(index)].layer, time);
  }
  cache[key] = l;
  return l;
}

void FrameState::prepareWorlds() {
  HostImpl& h = *host;
  const int32_t depth = opt.depth;
  // What could not be made last time is tried again.
  for (auto it = layerWorlds.begin(); it != layerWorlds.end();) {
    it = it->second.err != PF_Err_NONE ? layerWorlds.erase(it) : std::next(it);
  }
  if (outputErr != PF_Err_NONE) {
    outputErr = PF_Err_NONE;
    outputMade = false;
  }
  for (const auto& [id, co] : checkouts) {
    if (layerWorlds.count(id)) continue;
    LayerWorld& made = layerWorlds[id];
    const Rect rect = fromLRect(co.res.result_rect);
    if (rect.empty() || !co.layer.present) continue;
    const PF_PixelFormat format =
        h.faults.layerFormat ? h.faults.layerFormat : naturalFormat(depth);
    // Every byte of a layer world is written by the fill: a recycled block needs no clearing.
    made.world = makeWorld(h.blocks, worldMemory, rect, depthOfFormat(format, depth), format,
                           co.layer.solid);
    if (!made.world) {
      made.err = PF_Err_OUT_OF_MEMORY;
      continue;
    }
    made.world->w.pix_aspect_ratio = {timing.par.num, timing.par.den};
    fillLayerWorld(h.pool(), co.layer, timing.scale, *made.world);
  }

  if (outputMade) {
    if (outputWorld && opt.poisonOutput) poisonWorld(*outputWorld);
    return;
  }
  outputMade = true;
  Rect rect = fromLRect(preOut.result_rect);
  const OutputFault shape = h.faults.output;
  if (shape == OutputFault::OtherSize && !rect.empty()) rect.right += 1;
  if (shape == OutputFault::Null || rect.empty()) return;
  const PF_PixelFormat format =
      h.faults.outputFormat ? h.faults.outputFormat : naturalFormat(depth);
  // The output image the caller will take is made in the recycled storage
  // directly: one frame of memory for the world and the image.
  const bool inRecycled = sentOnce && opt.keepOutput && opt.recycle && !h.faults.outputFormat &&
                          shape == OutputFault::None;
  outputWorld = makeWorld(h.blocks, worldMemory, rect, depthOfFormat(format, depth), format, false,
                          inRecycled ? &opt.recycle->bytes : nullptr);
  if (!outputWorld) {
    outputErr = PF_Err_OUT_OF_MEMORY;
    return;
  }
  World& w = *outputWorld;
  w.w.world_flags |= PF_WorldFlag_WRITEABLE;
  w.w.pix_aspect_ratio = {timing.par.num, timing.par.den};
  if (opt.poisonOutput) {
    poisonWorld(w);
  } else {
    clearWorld(h.pool(), w);
  }
  if (shape == OutputFault::NoData) w.w.data = nullptr;
  if (shape == OutputFault::ZeroSize) w.w.width = w.w.height = 0;
  if (shape == OutputFault::ShortRows) w.w.rowbytes -= w.w.rowbytes / w.w.width;
  if (shape == OutputFault::NoRowBytes) w.w.rowbytes = 0;
}

PF_Err checkoutLayer(PF_ProgPtr ref, PF_ParamIndex index, A_long checkout_id,
                     const PF_RenderRequest* req, A_long what_time, A_long time_step,
                     A_u_long time_scale, PF_CheckoutResult* result) {
  if (!ref || !ref->host) return PF_Err_BAD_CALLBACK_PARAM;
  HostImpl& h = *ref->host;
  FrameState* f = ref->frame;
  Call c;
  c.kind = Call::CheckoutLayer;
  c.function = "checkout_layer";
  c.index = index;
  c.id = checkout_id;
  c.time = what_time;
  c.timeStep = time_step;
  c.timeScale = time_scale;
  if (req) {
    c.rect = fromLRect(req->rect);
    c.channelMask = req->channel_mask;
    c.preserveRgbOfZeroAlpha = req->preserve_rgb_of_zero_alpha != 0;
  }
  A_long err = PF_Err_NONE;
  if (!f || ref->cmd != PF_Cmd_SMART_PRE_RENDER) {
    h.violation("checkout_layer outside smart pre-render");
    err = PF_Err_BAD_CALLBACK_PARAM;
  } else if (h.injected(ref, "checkout_layer", checkout_id, &err)) {
  } else if (!req || !result || !h.isLayerParam(index)) {
    err = PF_Err_BAD_CALLBACK_PARAM;
  } else {
    if (c.rect.empty() && !allZero(req->rect)) {
      h.violation("checkout_layer request with an empty rectangle other than {0,0,0,0}");
    }
    const int64_t t = std::llround(h.hostTime(what_time, time_scale));
    const LayerAt layer = f->layer(index, t);
    const Rect extent = layer.present ? scaled(layer.extent, f->timing.scale) : Rect{};
    PF_CheckoutResult r{};
    r.result_rect = toLRect(h.config.wholeLayers ? extent : intersect(c.rect, extent));
    r.max_result_rect = toLRect(extent);
    r.par = {f->timing.par.num, f->timing.par.den};
    r.solid = 0;
    r.ref_width = layer.present ? layer.refW : 0;
    r.ref_height = layer.present ? layer.refH : 0;
    *result = r;
    if (f->checkouts.count(checkout_id)) h.violation("checkout id reused within one pre-render");
    f->checkouts[checkout_id] = Checkout{index, t, r, layer};
    c.resultRect = fromLRect(r.result_rect);
    c.maxResultRect = fromLRect(r.max_result_rect);
    c.refWidth = r.ref_width;
    c.refHeight = r.ref_height;
  }
  c.err = err;
  HostImpl::record(ref, std::move(c));
  return err;
}

PF_Err guidMixIn(PF_ProgPtr ref, A_u_long size, const void* buf) {
  if (!ref || !ref->host) return PF_Err_BAD_CALLBACK_PARAM;
  HostImpl& h = *ref->host;
  Call c;
  c.kind = Call::GuidMix;
  c.function = "GuidMixInPtr";
  if (buf) {
    const auto* p = static_cast<const uint8_t*>(buf);
    c.bytes.assign(p, p + size);
  }
  A_long err = PF_Err_NONE;
  if (!ref->frame || ref->cmd != PF_Cmd_SMART_PRE_RENDER) {
    h.violation("GuidMixInPtr outside smart pre-render");
    err = PF_Err_BAD_CALLBACK_PARAM;
  } else if (h.injected(ref, "GuidMixInPtr", -1, &err)) {
  } else if (!buf && size > 0) {
    err = PF_Err_BAD_CALLBACK_PARAM;
  } else {
    ref->frame->guid.insert(ref->frame->guid.end(), c.bytes.begin(), c.bytes.end());
  }
  c.err = err;
  HostImpl::record(ref, std::move(c));
  return err;
}

PF_Err checkoutPixels(PF_ProgPtr ref, A_long checkout_id, PF_EffectWorld** pixels) {
  if (!ref || !ref->host) return PF_Err_BAD_CALLBACK_PARAM;
  HostImpl& h = *ref->host;
  FrameState* f = ref->frame;
  Call c;
  c.kind = Call::CheckoutPixels;
  c.function = "checkout_layer_pixels";
  c.id = checkout_id;
  A_long err = PF_Err_NONE;
  World* given = nullptr;
  if (!inSmartRender(ref)) {
    h.violation("checkout_layer_pixels outside smart render");
    err = PF_Err_BAD_CALLBACK_PARAM;
  } else if (h.injected(ref, "checkout_layer_pixels", checkout_id, &err)) {
  } else if (!pixels) {
    err = PF_Err_BAD_CALLBACK_PARAM;
  } else if (!f->checkouts.count(checkout_id)) {
    h.violation("checkout_layer_pixels of id " + std::to_string(checkout_id) +
                " that pre-render did not check out");
    err = PF_Err_BAD_CALLBACK_PARAM;
  } else {
    const auto made = f->layerWorlds.find(checkout_id);
    if (made != f->layerWorlds.end()) {
      err = made->second.err;
      given = made->second.world.get();
    }
    if (given) {
      std::lock_guard<std::mutex> lock(ref->mu);
      ref->worlds.push_back(given);
    }
    *pixels = given ? &given->w : nullptr;
  }
  c.nullWorld = given == nullptr;
  if (given) {
    c.rect = given->rect();
    c.format = given->format;
  }
  c.err = err;
  HostImpl::record(ref, std::move(c));
  return err;
}

PF_Err checkoutOutput(PF_ProgPtr ref, PF_EffectWorld** output) {
  if (!ref || !ref->host) return PF_Err_BAD_CALLBACK_PARAM;
  HostImpl& h = *ref->host;
  FrameState* f = ref->frame;
  Call c;
  c.kind = Call::CheckoutOutput;
  c.function = "checkout_output";
  A_long err = PF_Err_NONE;
  if (!inSmartRender(ref)) {
    h.violation("checkout_output outside smart render");
    err = PF_Err_BAD_CALLBACK_PARAM;
  } else if (h.injected(ref, "checkout_output", -1, &err)) {
  } else if (!output) {
    err = PF_Err_BAD_CALLBACK_PARAM;
  } else if (f->outputErr != PF_Err_NONE) {
    err = f->outputErr;
    *output = nullptr;
  } else {
    if (!ref->output && f->outputWorld) {
      ref->output = f->outputWorld.get();
      std::lock_guard<std::mutex> lock(ref->mu);
      ref->worlds.push_back(ref->output);
    }
    *output = ref->output ? &ref->output->w : nullptr;
  }
  c.nullWorld = ref->output == nullptr;
  if (ref->output) {
    c.rect = ref->output->rect();
    c.format = ref->output->format;
  }
  c.err = err;
  HostImpl::record(ref, std::move(c));
  return err;
}

}  // namespace detail

Frame::Frame(std::unique_ptr<detail::FrameState> state) : s_(std::move(state)) {}
Frame::Frame(Frame&&) noexcept = default;
Frame& Frame::operator=(Frame&&) noexcept = default;
Frame::~Frame() = default;

PreRenderResult Frame::preRender() {
  PreRenderResult res;
  detail::FrameState& f = *s_;
  if (!f.optionError.empty()) {
    res.hostError = f.optionError;
    return res;
  }
  f.freePreData();
  f.checkouts.clear();
  f.layerWorlds.clear();
  f.outputWorld.reset();
  f.outputErr = PF_Err_NONE;
  f.outputMade = false;
  f.guid.clear();
  f.preDone = false;
  f.preOut = PF_PreRenderOutput{};

  PF_PreRenderInput in{};
  in.output_request.rect = detail::toLRect(f.request);
  in.output_request.field = f.opt.field;
  in.output_request.channel_mask = PF_ChannelMask_ARGB;
  in.output_request.preserve_rgb_of_zero_alpha = 0;
  in.bitdepth = static_cast<A_short>(f.opt.depth);
  PF_PreRenderOutput out{};
  PF_PreRenderCallbacks cb{detail::checkoutLayer,
                           f.host->faults.noGuidMix ? nullptr : detail::guidMixIn};
  PF_PreRenderExtra extra{&in, &out, &cb};
  f.host->send(PF_Cmd_SMART_PRE_RENDER, &f, f.timing, &extra, res, nullptr);

  res.resultRect = detail::fromLRect(out.result_rect);
  res.maxResultRect = detail::fromLRect(out.max_result_rect);
  res.solid = out.solid != 0;
  res.flags = out.flags;
  res.hasPreRenderData = out.pre_render_data != nullptr;
  res.hasDeleteFunc = out.delete_pre_render_data_func != nullptr;
  res.guid = f.guid;
  if (res.ok()) {
    f.preDone = true;
    f.preOut = out;
    f.preData = out.pre_render_data;
    f.del = out.delete_pre_render_data_func;
    for (const PF_LRect* r : {&out.result_rect, &out.max_result_rect}) {
      if (detail::fromLRect(*r).empty() &&
          !(r->left == 0 && r->top == 0 && r->right == 0 && r->bottom == 0)) {
        f.host->violation("pre-render output with an empty rectangle other than {0,0,0,0}");
      }
    }
    if (f.preData && !f.del) f.host->violation("pre-render data without a delete function");
  } else if (out.pre_render_data) {
    f.host->violation("pre-render failed but left its data with the host");
  }
  return res;
}

SmartRenderResult Frame::smartRender(const SmartOptions& options) {
  SmartRenderResult res;
  detail::FrameState& f = *s_;
  if (!f.optionError.empty()) {
    res.hostError = f.optionError;
    return res;
  }
  if (!f.preDone) {
    res.hostError = "smart render needs a successful pre-render first";
    return res;
  }
  PF_SmartRenderInput in{};
  in.output_request.rect = detail::toLRect(f.request);
  in.output_request.field = f.opt.field;
  in.output_request.channel_mask = PF_ChannelMask_ARGB;
  in.bitdepth = static_cast<A_short>(f.opt.depth);
  in.pre_render_data = options.withoutPreRenderData ? nullptr : f.preData;
  PF_SmartRenderCallbacks cb{detail::checkoutPixels, detail::checkoutOutput};
  PF_SmartRenderExtra extra{&in, &cb};
  const PF_Cmd cmd = options.gpuCommand ? PF_Cmd_SMART_RENDER_GPU : PF_Cmd_SMART_RENDER;
  detail::HostImpl& h = *f.host;
  f.prepareWorlds();
  h.send(cmd, &f, f.timing, &extra, res, [&](PF_ProgressInfo& scope) {
    const detail::World* w = scope.output;
    if (!w) return;
    res.outputCheckedOut = true;
    res.outputRect = w->rect();
    const bool usable = w->w.data && w->w.width > 0 && w->w.height > 0;
    if (f.opt.keepOutput && usable &&
        (res.err == PF_Err_NONE || w->bytes <= detail::kKeepFailedOutputBytes)) {
      std::vector<uint8_t> storage;
      if (f.outputWorld && f.outputWorld->inStorage) {
        storage = std::move(f.outputWorld->storage);
      } else if (f.opt.recycle) {
        storage = std::move(f.opt.recycle->bytes);
      }
      res.output = detail::imageOfWorld(h.pool(), *w, std::move(storage));
    }
  });
  return res;
}

Frame Host::frame(const RenderOptions& options) {
  auto s = std::make_unique<detail::FrameState>();
  s->host = impl_.get();
  s->opt = options;
  const RenderOptions& o = options;
  if (!impl_->entry) {
    s->optionError = "no module loaded";
  } else if (o.depth != 8 && o.depth != 16 && o.depth != 32) {
    s->optionError = "depth must be 8, 16 or 32 bits per channel";
  } else if (o.downsampleX.num <= 0 || o.downsampleY.num <= 0) {
    s->optionError = "downsample factors must be positive";
  }
  detail::HostImpl::Timing& t = s->timing;
  t.time = o.time;
  t.step = o.timeStep;
  t.localStep = o.localTimeStep;
  t.dsX = o.downsampleX;
  t.dsY = o.downsampleY;
  t.scale = detail::scaleOf(o.downsampleX, o.downsampleY);
  t.par = o.pixelAspect;
  t.draft = o.draft;
  if (o.request) {
    s->request = *o.request;
  } else {
    const detail::LayerAt input = s->layer(0, o.time);
    s->request = input.present ? detail::scaled({0, 0, input.refW, input.refH}, t.scale) : Rect{};
  }
  return Frame(std::move(s));
}

RenderResult Host::render(const RenderOptions& options) {
  RenderResult r;
  Frame f = frame(options);
  f.s_->sentOnce = true;
  r.pre = f.preRender();
  if (!r.pre.hostError.empty()) {
    r.hostError = r.pre.hostError;
    return r;
  }
  if (r.pre.err != PF_Err_NONE) {
    r.err = r.pre.err;
    r.failedCommand = PF_Cmd_SMART_PRE_RENDER;
    return r;
  }
  r.smart = f.smartRender();
  if (!r.smart.hostError.empty()) r.hostError = r.smart.hostError;
  if (r.smart.err != PF_Err_NONE) {
    r.err = r.smart.err;
    r.failedCommand = PF_Cmd_SMART_RENDER;
  }
  r.image = std::move(r.smart.output);
  r.rect = r.smart.outputRect;
  return r;
}

RenderOptions& RenderOptions::downsample(int32_t n) {
  downsampleX = downsampleY = Ratio{1, static_cast<uint32_t>(n > 0 ? n : 1)};
  return *this;
}

}  // namespace hzhost
