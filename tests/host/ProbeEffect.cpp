// A small effect module that exercises the host the way an effect does, so the
// host's side of the interface can be tested without the real plug-in:
// registration, a few parameters of each kind, checkouts at pre-render, and a
// smart render that copies the input into the output on the host's threads.
// Commands from 1001 on misuse the host on purpose, or check its pool.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "HZSdk.h"

namespace {

// Global setup fills this in through AEGP_RegisterWithAEGP and updateUI passes it to the stream
// and effect calls. It stays 0 if the utility suite can't be acquired.
AEGP_PluginID g_id = 0;

// Carries the frame's rectangle from pre-render to smart render. preRender allocates it with
// malloc and hands it over with deletePre, so the allocation and the free must stay a pair.
struct Pre {
  PF_LRect out;
};

void deletePre(void* p) {
  std::free(p);
}

// strncpy leaves no terminator when the text fills the field, so the last byte is set by hand. A
// longer name is cut to sizeof(d.name) - 1 characters.
void name(PF_ParamDef& d, const char* n) {
  std::strncpy(d.name, n, sizeof(d.name) - 1);
  d.name[sizeof(d.name) - 1] = 0;
}

// Fills the definitions in place and adds them in array order. That order fixes the indices 1 to 7
// used by preRender and updateUI, so a new parameter belongs at the end.
PF_Err paramsSetup(PF_InData* in, PF_OutData* out) {
  PF_ParamDef defs[7] = {};
  defs[0].param_type = PF_Param_FLOAT_SLIDER;
  name(defs[0], "Amount");
  defs[0].uu.id = 1;
  // The -100 must stay in step with kFailingAmount, which preRender compares the value with.
  defs[0].u.fs_d = {1.0, -100, 100, 0, 10, 1, 1, 0, 0, 0.05f, 0};
  defs[1].param_type = PF_Param_POPUP;
  // Named like the plug-in's type popup, so the command line can drive the probe.
  name(defs[1], "Blur Type");
  defs[1].uu.id = 2;
  defs[1].flags = PF_ParamFlag_CANNOT_TIME_VARY;
  defs[1].u.pd = {2, 3, 2, "Alpha|Beta|Gamma"};
  defs[2].param_type = PF_Param_SLIDER;
  name(defs[2], "Count");
  defs[2].uu.id = 3;
  defs[2].u.sd = {3, 1, 50, 1, 5, 3};
  defs[3].param_type = PF_Param_ANGLE;
  name(defs[3], "Angle");
  defs[3].uu.id = 4;
  defs[4].param_type = PF_Param_POINT;
  name(defs[4], "Center");
  defs[4].uu.id = 5;
  // Point values are 16.16 fixed point: 50 is stored as 3276800 and 25 as 1638400.
  defs[4].u.td = {0, 0, 50 << 16, 25 << 16, 0};
  defs[5].param_type = PF_Param_LAYER;
  name(defs[5], "Other");
  defs[5].uu.id = 6;
  defs[6].param_type = PF_Param_CHECKBOX;
  defs[6].uu.id = 7;
  defs[6].u.bd = {1, 1, "Flag"};
  for (PF_ParamDef& d : defs) {
    if (PF_Err e = in->inter.add_param(in->effect_ref, -1, &d)) return e;
  }
  // Seven parameters added here plus the input layer, which holds index 0.
  out->num_params = 8;
  return PF_Err_NONE;
}

// "Amount" at its minimum fails the frame as an effect out of memory would, so
// the host's callers can test their error path.
constexpr double kFailingAmount = -100;

// Reads the parameters, checks out the layers at three times, then publishes the rectangles and
// the Pre block. Allocation comes after every checkout that can return early, so no failing path
// leaks it.
PF_Err preRender(PF_InData* in, PF_PreRenderExtra* extra) {
  bool fail = false;
  // Index 6 is the layer parameter and is left out here; it goes through checkout_layer below.
  for (PF_ParamIndex i : {1, 2, 3, 4, 5, 7}) {
    PF_ParamDef d{};
    if (in->inter.checkout_param(in->effect_ref, i, in->current_time, in->time_step, in->time_scale,
                                 &d) == PF_Err_NONE) {
      // Only noted, not returned at once, so that the check-in on the next line still balances the
      // checkout.
      if (i == 1 && d.u.fs_d.value <= kFailingAmount) fail = true;
      in->inter.checkin_param(in->effect_ref, &d);
    }
  }
  if (fail) return PF_Err_OUT_OF_MEMORY;
  PF_RenderRequest req = extra->input->output_request;
  PF_CheckoutResult res{}, other{}, prev{}, next{};
  const auto t = in->current_time;
  // The second number, 1, is the checkout id that smartRender passes to checkout_layer_pixels. Ids
  // must differ within a frame, hence 3, 4 and 5 below. Only this checkout can fail the frame.
  if (PF_Err e = extra->cb->checkout_layer(in->effect_ref, 0, 1, &req, t, in->time_step,
                                           in->time_scale, &res))
    return e;
  extra->cb->checkout_layer(in->effect_ref, 6, 3, &req, t, in->time_step, in->time_scale, &other);
  // One step before and one after the current time. At time 0 with a step of 1 this asks for time
  // -1.
  extra->cb->checkout_layer(in->effect_ref, 0, 4, &req, t - in->time_step, in->time_step,
                            in->time_scale, &prev);
  extra->cb->checkout_layer(in->effect_ref, 0, 5, &req, t + in->time_step, in->time_step,
                            in->time_scale, &next);
  // Four characters with no terminating zero, so sizeof gives exactly the 4 bytes to mix in.
  const char key[4] = {'P', 'R', 'B', 'E'};
  if (extra->cb->GuidMixInPtr) extra->cb->GuidMixInPtr(in->effect_ref, sizeof(key), key);
  auto* pre = static_cast<Pre*>(std::malloc(sizeof(Pre)));
  if (!pre) return PF_Err_OUT_OF_MEMORY;
  pre->out = res.result_rect;
  // The output takes the input's rectangle unchanged, which is how the two worlds come to have the
  // equal sizes smartRender insists on.
  extra->output->result_rect = res.result_rect;
  extra->output->max_result_rect = res.max_result_rect;
  extra->output->pre_render_data = pre;
  extra->output->delete_pre_render_data_func = deletePre;
  return PF_Err_NONE;
}

// Shared by all the row items and only read by them. It lives on smartRender's stack, so it is
// valid only until iterate_generic returns.
struct Copy {
  PF_InData* in;
  const PF_EffectWorld* src;
  PF_EffectWorld* dst;
  size_t rowBytes;
};

// Copies row i. Rows don't overlap, so items need no lock. Only thread index 0, the calling
// thread, polls for a cancel, and the non-zero result ends the iteration.
PF_Err copyRow(void* refcon, A_long thread, A_long i, A_long) {
  auto* c = static_cast<Copy*>(refcon);
  if (thread == 0 && c->in->inter.abort && c->in->inter.abort(c->in->effect_ref))
    return PF_Interrupt_CANCEL;
  // Each world is stepped by its own rowbytes, since the strides may differ. Only rowBytes of
  // pixels are copied, so padding is left alone.
  const auto* s =
      static_cast<const char*>(c->src->data) + static_cast<size_t>(i) * c->src->rowbytes;
  char* d = static_cast<char*>(c->dst->data) + static_cast<size_t>(i) * c->dst->rowbytes;
  std::memcpy(d, s, c->rowBytes);
  return PF_Err_NONE;
}

// Once the iterate suite is acquired, errors are kept in err instead of returned, so each later
// step is skipped and control still reaches the one release at the end.
PF_Err smartRender(PF_InData* in, PF_SmartRenderExtra* extra) {
  if (!extra->input->pre_render_data) return PF_Err_INTERNAL_STRUCT_DAMAGED;
  SPBasicSuite* basic = in->pica_basicP;
  const void* iterP = nullptr;
  if (basic->AcquireSuite(kPFIterate8Suite, kPFIterate8SuiteVersion1, &iterP) != kSPNoError)
    return PF_Err_BAD_CALLBACK_PARAM;
  const auto* iter = static_cast<const PF_Iterate8Suite1*>(iterP);
  PF_EffectWorld* src = nullptr;
  PF_EffectWorld* dst = nullptr;
  PF_Err err = extra->cb->checkout_layer_pixels(in->effect_ref, 1, &src);
  if (!err) err = extra->cb->checkout_output(in->effect_ref, &dst);
  if (!err && src && dst) {
    const void* worldP = nullptr;
    PF_PixelFormat format = PF_PixelFormat_INVALID;
    if (basic->AcquireSuite(kPFWorldSuite, kPFWorldSuiteVersion2, &worldP) == kSPNoError) {
      static_cast<const PF_WorldSuite2*>(worldP)->PF_GetPixelFormat(dst, &format);
      basic->ReleaseSuite(kPFWorldSuite, kPFWorldSuiteVersion2);
    }
    // For a 37 pixel row this gives 148, 296 or 592 bytes. Any format but the two named, including
    // INVALID when the world suite is missing, counts as 16 bytes a pixel.
    const size_t bpp = format == PF_PixelFormat_ARGB32   ? 4
                       : format == PF_PixelFormat_ARGB64 ? 8
                                                         : 16;
    // Row count and row length come from dst, so a smaller src would be read past its end.
    if (src->width != dst->width || src->height != dst->height) {
      err = PF_Err_BAD_CALLBACK_PARAM;
    } else {
      // Polled before the fan-out too: workers may take every item first.
      Copy c{in, src, dst, bpp * static_cast<size_t>(dst->width)};
      err = in->inter.abort && in->inter.abort(in->effect_ref)
                ? PF_Interrupt_CANCEL
                : iter->iterate_generic(dst->height, &c, copyRow);
    }
  }
  basic->ReleaseSuite(kPFIterate8Suite, kPFIterate8SuiteVersion1);
  return err;
}

// Runs many items and checks each ran once and thread index 0 is the caller.
struct Count {
  std::vector<std::atomic<int>>* hits;
  std::thread::id caller;
  std::atomic<bool> wrongThread{false};
  // Index of the item that returns 42, or -1 for none.
  A_long failAt;
  int throwOn;  // -1 none; 0 the first item the caller runs, 1 the first a worker runs
  std::atomic<bool> thrown{false};
};

PF_Err countItem(void* refcon, A_long thread, A_long i, A_long) {
  auto* c = static_cast<Count*>(refcon);
  (*c->hits)[static_cast<size_t>(i)].fetch_add(1);
  // Checks both directions: index 0 off the calling thread is wrong, and so is another index on
  // it.
  if ((thread == 0) != (std::this_thread::get_id() == c->caller)) c->wrongThread = true;
  // The exchange comes last, so a thread of the wrong kind can't use up the single throw. With
  // throwOn 1, items at index 0 stop at the second test.
  if (c->throwOn >= 0 && (thread == 0) == (c->throwOn == 0) && !c->thrown.exchange(true))
    throw std::runtime_error("an item threw");
  // For a worker's throw the caller leaves the items to the workers a while.
  for (int wait = 0; c->throwOn == 1 && thread == 0 && !c->thrown.load() && wait < 2000; ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return i == c->failAt ? 42 : PF_Err_NONE;
}

// Returns 1 if the suite is missing, 2 for a failed iteration or wrong thread index, and 3 if an
// item didn't run exactly once. When a failure is asked for, it returns the iteration's own
// result.
PF_Err poolCheck(PF_InData* in, A_long failAt, int throwOn = -1) {
  const void* p = nullptr;
  SPBasicSuite* basic = in->pica_basicP;
  if (basic->AcquireSuite(kPFIterate8Suite, kPFIterate8SuiteVersion1, &p) != kSPNoError) return 1;
  constexpr A_long n = 20000;
  std::vector<std::atomic<int>> hits(n);
  Count c{&hits, std::this_thread::get_id(), {}, failAt, throwOn};
  const PF_Err e = static_cast<const PF_Iterate8Suite1*>(p)->iterate_generic(n, &c, countItem);
  basic->ReleaseSuite(kPFIterate8Suite, kPFIterate8SuiteVersion1);
  // A stopped iteration may leave items unrun, so the counts below would mean nothing.
  if (failAt >= 0 || throwOn >= 0) return e;
  if (e || c.wrongThread) return 2;
  for (auto& h : hits) {
    if (h.load() != 1) return 3;
  }
  return PF_Err_NONE;
}

// Hides the parameters whose value of "Count" divides their index, through the
// AEGP stream suites, and redraws "Blur Type".
PF_Err updateUI(PF_InData* in) {
  SPBasicSuite* b = in->pica_basicP;
  const void *pfi = nullptr, *st = nullptr, *dyn = nullptr, *eff = nullptr, *pu = nullptr;
  PF_Err err = PF_Err_NONE;
  // The chain stops at the first suite that fails, leaving the later pointers null. The releases
  // at the end rely on that to give back only what was acquired.
  if (b->AcquireSuite(kAEGPPFInterfaceSuite, 1, &pfi) ||
      b->AcquireSuite(kAEGPStreamSuite, 11, &st) ||
      b->AcquireSuite(kAEGPDynamicStreamSuite, 5, &dyn) ||
      b->AcquireSuite(kAEGPEffectSuite, 4, &eff) || b->AcquireSuite(kPFParamUtilsSuite, 3, &pu))
    err = PF_Err_BAD_CALLBACK_PARAM;
  PF_ParamDef count{};
  if (!err)
    err = in->inter.checkout_param(in->effect_ref, 3, in->current_time, 1, in->time_scale, &count);
  AEGP_EffectRefH effect = nullptr;
  if (!err) {
    in->inter.checkin_param(in->effect_ref, &count);
    err = static_cast<const AEGP_PFInterfaceSuite1*>(pfi)->AEGP_GetNewEffectForEffect(
        g_id, in->effect_ref, &effect);
  }
  for (PF_ParamIndex i = 1; !err && i < 8; ++i) {
    AEGP_StreamRefH stream = nullptr;
    const auto* streams = static_cast<const AEGP_StreamSuite11*>(st);
    const auto* flags = static_cast<const AEGP_DynamicStreamSuite5*>(dyn);
    if (streams->AEGP_GetNewEffectStreamByIndex(g_id, effect, i, &stream)) continue;
    // A Count of 3 hides parameters 3 and 6, and a Count of 1 hides all seven. The test for above
    // zero also guards the remainder against division by zero.
    const bool hide = count.u.sd.value > 0 && i % count.u.sd.value == 0;
    // Set on every pass, false included, so a parameter hidden under an earlier Count is shown
    // again.
    flags->AEGP_SetDynamicStreamFlag(stream, AEGP_DynStreamFlag_HIDDEN, 0, hide);
    AEGP_DynStreamFlags now = 0;
    flags->AEGP_GetDynamicStreamFlags(stream, &now);
    // Each pass gets a new stream reference and must dispose of it before the next.
    streams->AEGP_DisposeStream(stream);
  }
  // Outside the error checks, so the reference is disposed of whatever happened after it was
  // obtained.
  if (effect) static_cast<const AEGP_EffectSuite4*>(eff)->AEGP_DisposeEffect(effect);
  PF_ParamDef mode{};
  if (!err) static_cast<const PF_ParamUtilsSuite3*>(pu)->PF_UpdateParamUI(in->effect_ref, 2, &mode);
  if (pu) b->ReleaseSuite(kPFParamUtilsSuite, 3);
  if (eff) b->ReleaseSuite(kAEGPEffectSuite, 4);
  if (dyn) b->ReleaseSuite(kAEGPDynamicStreamSuite, 5);
  if (st) b->ReleaseSuite(kAEGPStreamSuite, 11);
  if (pfi) b->ReleaseSuite(kAEGPPFInterfaceSuite, 1);
  return err;
}

}  // namespace

// Dispatches on the command, which also decides what extra points to: the casts below are valid
// only for their own command.
extern "C" __attribute__((visibility("default"))) PF_Err EffectMain(PF_Cmd cmd, PF_InData* in,
                                                                    PF_OutData* out, PF_ParamDef*[],
                                                                    PF_LayerDef*, void* extra) {
  switch (cmd) {
    case PF_Cmd_ABOUT:
      std::snprintf(out->return_msg, sizeof(out->return_msg), "Probe\r\rfor host tests");
      return PF_Err_NONE;
    case PF_Cmd_GLOBAL_SETUP: {
      out->my_version = 7;
      out->out_flags = PF_OutFlag_DEEP_COLOR_AWARE;
      out->out_flags2 = PF_OutFlag2_SUPPORTS_SMART_RENDER;
      const void* p = nullptr;
      // Registration is optional: without the suite, setup still succeeds.
      if (in->pica_basicP && in->pica_basicP->AcquireSuite(
                                 kAEGPUtilitySuite, kAEGPUtilitySuiteVersion13, &p) == kSPNoError) {
        if (p)
          static_cast<const AEGP_UtilitySuite13*>(p)->AEGP_RegisterWithAEGP(nullptr, "Probe",
                                                                            &g_id);
        in->pica_basicP->ReleaseSuite(kAEGPUtilitySuite, kAEGPUtilitySuiteVersion13);
      }
      return PF_Err_NONE;
    }
    case PF_Cmd_PARAMS_SETUP: return paramsSetup(in, out);
    case PF_Cmd_UPDATE_PARAMS_UI: return updateUI(in);
    case PF_Cmd_SMART_PRE_RENDER: return preRender(in, static_cast<PF_PreRenderExtra*>(extra));
    case PF_Cmd_SMART_RENDER: return smartRender(in, static_cast<PF_SmartRenderExtra*>(extra));
    case 1001: {  // leaves a suite acquired
      const void* p = nullptr;
      in->pica_basicP->AcquireSuite(kPFWorldSuite, kPFWorldSuiteVersion2, &p);
      return PF_Err_NONE;
    }
    case 1002:  // releases a suite it never acquired
      in->pica_basicP->ReleaseSuite(kPFIterate8Suite, kPFIterate8SuiteVersion1);
      return PF_Err_NONE;
    case 1003: {  // checks a parameter out and never in
      PF_ParamDef d{};
      in->inter.checkout_param(in->effect_ref, 1, 0, 1, in->time_scale, &d);
      return PF_Err_NONE;
    }
    // With no failure asked for, this is the mode that checks every item's count and the thread
    // indices.
    case 1004: return poolCheck(in, -1);
    case 1005:  // item 5 fails with 42
      return poolCheck(in, 5);
    case 1006:  // an item on the calling thread throws
      return poolCheck(in, -1, 0);
    case 1007:  // an item on a worker throws
      return poolCheck(in, -1, 1);
    // Commands not handled here succeed and do nothing.
    default: return PF_Err_NONE;
  }
}
