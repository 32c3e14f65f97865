// Smart pre-render: parameters into Settings, the render's Geometry, the
// frame's mode, the layer checkouts with the rectangles the blur reads, the
// output rectangles and the cache key.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "HZTrack.h"
#include "HazeloomControls.h"

namespace {

using namespace hzae;
using hz::Rect;

constexpr A_long kKeyTag = PF_FourCC('H', 'Z', 'L', 'M');

// Reads one parameter at the current time as a number.
struct ParamReader {
  PF_InData* in;

  double num(int index, double fallback) const {
    const PF_InteractCallbacks& cb = in->inter;
    if (!cb.checkout_param) return fallback;
    PF_ParamDef def;
    std::memset(&def, 0, sizeof def);
    if (cb.checkout_param(in->effect_ref, index, in->current_time, in->time_step, in->time_scale,
                          &def) != PF_Err_NONE) {
      return fallback;
    }
    double v = fallback;
    switch (def.param_type) {
      case PF_Param_SLIDER: v = def.u.sd.value; break;
      case PF_Param_POPUP: v = def.u.pd.value; break;
      case PF_Param_FIX_SLIDER: v = def.u.fd.value / 65536.0; break;
      case PF_Param_ANGLE: v = def.u.ad.value / 65536.0; break;
      case PF_Param_CHECKBOX: v = def.u.bd.value != 0 ? 1 : 0; break;
      case PF_Param_FLOAT_SLIDER: v = def.u.fs_d.value; break;
      default: break;
    }
    if (cb.checkin_param) cb.checkin_param(in->effect_ref, &def);
    return std::isfinite(v) ? v : fallback;
  }
};

double ratio(const PF_RationalScale& r) {
  return r.den == 0 ? 1.0 : static_cast<double>(r.num) / static_cast<double>(r.den);
}

// Whether pre-render reads control c into Settings: a control of the chosen
// blur type with a Settings member, unless it belongs to the other motion type.
bool reads(const Control& c, const hz::Settings& s) {
  if (c.type != s.type || !c.field.any()) return false;
  switch (c.shown) {
    case Shown::Always: return true;
    case Shown::Directional: return s.motionType != kTrackedMotion;
    case Shown::Tracked:
    case Shown::TrackedVectors: return s.motionType == kTrackedMotion;
  }
  return false;
}

// Clamps as the host would to the control's range. Values that cannot be read
// or are not finite are already the default.
double clampTo(double v, double lo, double hi) {
  return std::fmin(std::fmax(v, lo), hi);
}

// One control into its Settings member by its kind's rule: popups and integer
// sliders truncated toward zero into their choices or range, float sliders
// clamped to their valid range, angles as read, checkboxes on when not 0.
void readControl(const ParamReader& p, const Control& c, hz::Settings& s) {
  const double v = p.num(c.index, c.dephault);
  const Field& f = c.field;
  switch (c.kind) {
    case ControlKind::Popup:
      s.*f.integer = static_cast<int32_t>(clampTo(std::trunc(v), 1, choiceCount(c)));
      break;
    case ControlKind::Slider:
      s.*f.integer = static_cast<int32_t>(clampTo(std::trunc(v), c.validMin, c.validMax));
      break;
    case ControlKind::Float: s.*f.real = clampTo(v, c.validMin, c.validMax); break;
    case ControlKind::Angle: s.*f.real = v; break;
    case ControlKind::Checkbox: s.*f.flag = v != 0; break;
    default: break;
  }
}

// The radial centre, in render pixels: the layer's centre unless the point reads.
void readCenter(PF_InData* in, hz::Settings& s) {
  s.centerX = in->width * 0.5 * ratio(in->downsample_x);
  s.centerY = in->height * 0.5 * ratio(in->downsample_y);
  PF_ParamDef def;
  std::memset(&def, 0, sizeof def);
  if (!in->inter.checkout_param ||
      in->inter.checkout_param(in->effect_ref, kCenter, in->current_time, in->time_step,
                               in->time_scale, &def) != PF_Err_NONE) {
    return;
  }
  if (def.param_type == PF_Param_POINT) {
    const double x = def.u.td.x_value / 65536.0, y = def.u.td.y_value / 65536.0;
    if (std::isfinite(x)) s.centerX = x;
    if (std::isfinite(y)) s.centerY = y;
  }
  if (in->inter.checkin_param) in->inter.checkin_param(in->effect_ref, &def);
}

// Reads the controls of the chosen blur type only, in index order (the order
// of Settings); the other types keep their defaults.
hz::Settings readSettings(PF_InData* in) {
  const ParamReader p{in};
  hz::Settings s;
  const Control& blurType = control(kBlurType);
  s.type = static_cast<hz::BlurType>(static_cast<int32_t>(
      clampTo(std::trunc(p.num(kBlurType, blurType.dephault)), 1, choiceCount(blurType))));
  for (const Control& c : kControls) {
    if (c.kind == ControlKind::Point && c.type == s.type) readCenter(in, s);
    if (reads(c, s)) readControl(p, c, s);
  }
  return s;
}

hz::Geometry readGeometry(const PF_InData* in) {
  hz::Geometry g;
  g.scaleX = std::fmax(ratio(in->downsample_x), 1e-6);
  g.scaleY = std::fmax(ratio(in->downsample_y), 1e-6);
  const double par = ratio(in->pixel_aspect_ratio);
  g.pixelAspect = std::isfinite(par) ? std::fmax(par, 1e-6) : 1.0;
  g.draft = in->quality == PF_Quality_LO;
  return g;
}

// Text, shape and continuously rasterized layers have no pixels outside their
// frame, so they are never asked for more.
bool isRasterized(PF_InData* in) {
  if (in->appl_id == PF_APPL_ID_PREMIERE) return false;
  const Suite<AEGP_PFInterfaceSuite1> pfi(in->pica_basicP, kAEGPPFInterfaceSuite,
                                          kAEGPPFInterfaceSuiteVersion1);
  const Suite<AEGP_LayerSuite15> layers(in->pica_basicP, kAEGPLayerSuite, kAEGPLayerSuiteVersion15);
  if (!pfi || !layers || !pfi->AEGP_GetEffectLayer) return false;
  AEGP_LayerH layer = nullptr;
  if (pfi->AEGP_GetEffectLayer(in->effect_ref, &layer) != A_Err_NONE || !layer) return false;
  AEGP_ObjectType type = AEGP_ObjectType_NONE;
  if (!layers->AEGP_GetLayerObjectType ||
      layers->AEGP_GetLayerObjectType(layer, &type) != A_Err_NONE) {
    type = AEGP_ObjectType_NONE;
  }
  AEGP_LayerFlags flags = AEGP_LayerFlag_NONE;
  if (!layers->AEGP_GetLayerFlags || layers->AEGP_GetLayerFlags(layer, &flags) != A_Err_NONE) {
    flags = AEGP_LayerFlag_NONE;
  }
  return type == AEGP_ObjectType_TEXT || type == AEGP_ObjectType_VECTOR ||
         (type == AEGP_ObjectType_AV && (flags & AEGP_LayerFlag_COLLAPSE) != 0);
}

Rect toRect(const PF_LRect& r) {
  return Rect{r.left, r.top, r.right, r.bottom};
}

// The host is never handed an empty rectangle other than {0,0,0,0}.
PF_LRect toHost(const Rect& r) {
  if (hz::isEmpty(r)) return PF_LRect{0, 0, 0, 0};
  return PF_LRect{r.left, r.top, r.right, r.bottom};
}

// The map layer parameter of a blur type in Render mode: the layer control the
// type always shows (the Foreground Matte is the tracked mode's); 0 for none.
PF_ParamIndex mapLayerOf(hz::BlurType type) {
  for (const Control& c : kControls) {
    if (c.kind == ControlKind::Layer && c.type == type && c.shown == Shown::Always) return c.index;
  }
  return 0;
}

// Probe of the map layer (only its extent), then the checkout of the part
// `need(mapBounds)` says the blur reads, intersected with the probe's extent.
// True when the map is checked out; *bounds is its frame at the downsample and
// *rect the pixels the host will deliver. A failed or empty probe is no error.
template <class Need>
bool checkoutMap(PF_InData* in, PF_PreRenderExtra* extra, const PF_RenderRequest& request,
                 PF_ParamIndex layer, const hz::Geometry& g, Need need, Rect* bounds, Rect* rect) {
  PF_RenderRequest req = request;
  req.rect = PF_LRect{0, 0, 0, 0};
  req.channel_mask = PF_ChannelMask_ARGB;
  req.preserve_rgb_of_zero_alpha = false;
  PF_CheckoutResult probe;
  std::memset(&probe, 0, sizeof probe);
  if (extra->cb->checkout_layer(in->effect_ref, layer, kCheckoutMapProbe, &req, in->current_time,
                                in->time_step, in->time_scale, &probe) != PF_Err_NONE) {
    return false;
  }
  const Rect M = toRect(probe.max_result_rect);
  const bool sized = probe.ref_width > 0 && probe.ref_height > 0;
  if (hz::isEmpty(M) && !sized) return false;
  *bounds = sized ? hz::layerFrame(g, probe.ref_width, probe.ref_height) : M;
  Rect needed = need(*bounds);
  if (!hz::isEmpty(M)) needed = hz::intersect(needed, M);
  req.rect = toHost(needed);
  PF_CheckoutResult res;
  std::memset(&res, 0, sizeof res);
  if (extra->cb->checkout_layer(in->effect_ref, layer, kCheckoutMap, &req, in->current_time,
                                in->time_step, in->time_scale, &res) != PF_Err_NONE) {
    return false;
  }
  *rect = toRect(res.result_rect);
  return true;
}

struct PreDataDelete {
  void operator()(hz::PreData* p) const { hz::deletePreData(p); }
};

}  // namespace

namespace hzae {

PF_Err PreRender(PF_InData* in_data, PF_OutData*, PF_PreRenderExtra* extra) {
  if (!in_data || !extra || !extra->input || !extra->output || !extra->cb ||
      !extra->cb->checkout_layer) {
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  std::unique_ptr<hz::PreData, PreDataDelete> pre(new (std::nothrow) hz::PreData);
  if (!pre) return PF_Err_OUT_OF_MEMORY;

  hz::Settings& s = pre->settings;
  s = readSettings(in_data);
  hz::Geometry& g = pre->geometry;
  g = readGeometry(in_data);
  pre->bitDepth = s.depth = extra->input->bitdepth;
  s.gaussLinear = extra->input->bitdepth < 32;

  const bool tracked = s.type == hz::BlurType::Motion && s.motionType == kTrackedMotion;
  const bool vectorsView = tracked && s.motionOutput == kOutputVectors;
  const bool rasterized = isRasterized(in_data);

  const PF_RenderRequest& request = extra->input->output_request;
  const Rect R = toRect(request.rect);
  const A_long step = in_data->time_step != 0 ? in_data->time_step : in_data->local_time_step;
  const Rect F = hz::layerFrame(g, in_data->width, in_data->height);

  const bool identity =
      tracked ? step == 0 || (!vectorsView && (s.blurAmount <= 0 || s.motionSensitivity <= 0))
              : hz::isIdentity(s, g);
  Rect input = identity ? R : !tracked ? hz::inputNeeded(s, g, R, hz::kHugeRect) : hz::kHugeRect;
  if (rasterized) input = hz::intersect(input, F);

  PF_RenderRequest req = request;
  req.rect = toHost(input);
  req.channel_mask = PF_ChannelMask_ARGB;
  req.preserve_rgb_of_zero_alpha = false;
  PF_CheckoutResult res;
  std::memset(&res, 0, sizeof res);
  const PF_Err err = extra->cb->checkout_layer(in_data->effect_ref, kInputLayer, kCheckoutInput,
                                               &req, in_data->current_time, in_data->time_step,
                                               in_data->time_scale, &res);
  if (err != PF_Err_NONE) return err;

  pre->layerRect = res.ref_width > 0 && res.ref_height > 0
                       ? hz::layerFrame(g, res.ref_width, res.ref_height)
                       : F;
  pre->inRect = rasterized ? pre->layerRect : toRect(res.max_result_rect);
  pre->sourceRect = toRect(res.result_rect);
  pre->mode = identity ? hz::Copy : !tracked ? hz::Render : hz::Tracked;

  // Map layers: the Vector Map and Blur Map in Render mode, the Foreground
  // Matte in Tracked mode.
  switch (pre->mode) {
    case hz::Copy:
      pre->maxResultRect = hz::limitWorld(pre->inRect, pre->inRect, g);
      pre->resultRect = hz::intersect(hz::intersect(R, pre->maxResultRect), pre->sourceRect);
      break;
    case hz::Render:
      pre->maxResultRect = hz::maxOutput(s, g, pre->inRect);
      pre->resultRect = hz::intersect(
          R, hz::outputOfContent(s, g, hz::intersect(pre->sourceRect, pre->inRect), pre->inRect));
      if (const PF_ParamIndex layer = mapLayerOf(s.type)) {
        const auto need = [&](const Rect& mapBounds) {
          return hz::mapNeeded(s, g, pre->resultRect, pre->inRect, pre->layerRect, mapBounds);
        };
        pre->hasMap =
            checkoutMap(in_data, extra, request, layer, g, need, &pre->mapBounds, &pre->mapRect);
        if (s.type == hz::BlurType::Lens) s.lensUseMap = pre->hasMap;
      }
      break;
    case hz::Tracked: {
      // The neighbouring frames, one time step away, over the same rectangle.
      // A neighbour whose time the host's time type cannot hold is missing.
      const struct {
        bool wanted;
        A_long id;
        int64_t time;
        bool* has;
        Rect* rect;
      } neighbours[] = {
          {s.tracking != kTrackNext, kCheckoutPrev, int64_t{in_data->current_time} - step,
           &pre->hasPrev, &pre->prevRect},
          {s.tracking != kTrackPrevious, kCheckoutNext, int64_t{in_data->current_time} + step,
           &pre->hasNext, &pre->nextRect},
      };
      for (const auto& n : neighbours) {
        if (!n.wanted || n.time < INT32_MIN || n.time > INT32_MAX) continue;
        PF_CheckoutResult nres;
        std::memset(&nres, 0, sizeof nres);
        const PF_Err nerr = extra->cb->checkout_layer(
            in_data->effect_ref, kInputLayer, n.id, &req, static_cast<A_long>(n.time),
            in_data->time_step, in_data->time_scale, &nres);
        if (nerr != PF_Err_NONE) return nerr;
        *n.has = true;
        *n.rect = toRect(nres.result_rect);
      }
      // The whole matte layer: smart render centres it on the input layer.
      const auto whole = [](const Rect& mapBounds) { return mapBounds; };
      pre->hasMap =
          checkoutMap(in_data, extra, request, kMatte, g, whole, &pre->mapBounds, &pre->mapRect);
      // The blur may carry the frame's content beyond its delivered pixels.
      const int pad = vectorsView ? 0 : hz::trackReach(s, pre->sourceRect);
      pre->maxResultRect =
          hz::limitWorld(hz::grow(pre->inRect, pad, pad, pad, pad), pre->inRect, g);
      pre->resultRect = hz::intersect(hz::intersect(R, pre->maxResultRect),
                                      hz::grow(pre->sourceRect, pad, pad, pad, pad));
      break;
    }
  }

  const int32_t neighbours = (pre->hasPrev ? 1 : 0) + (pre->hasNext ? 2 : 0);
  const int32_t key[6] = {kKeyTag,
                          pre->mode,
                          rasterized ? 1 : 0,
                          s.type == hz::BlurType::Gaussian && s.gaussLinear ? 1 : 0,
                          pre->mode == hz::Tracked ? step : 0,
                          pre->mode == hz::Tracked ? neighbours : 0};
  if (extra->cb->GuidMixInPtr) {
    extra->cb->GuidMixInPtr(in_data->effect_ref, sizeof key, key);
  }

  PF_PreRenderOutput& out = *extra->output;
  out.result_rect = toHost(pre->resultRect);
  out.max_result_rect = toHost(pre->maxResultRect);
  out.solid = false;
  out.flags = 0;
  out.delete_pre_render_data_func = &hz::deletePreData;
  out.pre_render_data = pre.release();
  return PF_Err_NONE;
}

}  // namespace hzae
