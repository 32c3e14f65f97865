// The basic suite and every suite it hands out (iterate, world, param utils
// and the AEGP suites), the abort callback, fault matching and call records.
#include <cstring>
#include <new>
#include <stdexcept>

#include "HZHostInternal.h"

namespace hzhost::detail {

namespace {

thread_local PF_ProgressInfo* t_scope = nullptr;

Call makeCall(Call::Kind kind, const char* function) {
  Call c;
  c.kind = kind;
  c.function = function;
  return c;
}

template <class E>
E finish(PF_ProgressInfo* s, Call& c, E err) {
  c.err = static_cast<int32_t>(err);
  if (s) HostImpl::record(s, std::move(c));
  return err;
}

// ---------------------------------------------------------------- iterate, world, param utils

PF_Err iterateGeneric(A_long iterations, void* refcon, IterateFn fn) {
  PF_ProgressInfo* s = currentScope();
  if (!s || !s->host) return PF_Err_BAD_CALLBACK_PARAM;
  Call c = makeCall(Call::Iterate, "iterate_generic");
  c.count = iterations;
  A_long err = PF_Err_NONE;
  if (!s->host->injected(s, "iterate_generic", -1, &err)) {
    try {
      err = fn ? s->host->pool().run(iterations, refcon, fn, s) : PF_Err_BAD_CALLBACK_PARAM;
    } catch (...) {
      // An exception may not cross the callback back into the plug-in; the
      // host the plug-in runs in would not survive it.
      s->host->violation("an item of iterate_generic threw an exception");
      err = PF_Err_INTERNAL_STRUCT_DAMAGED;
    }
  }
  return finish(s, c, err);
}

PF_Err getPixelFormat(const PF_EffectWorld* world, PF_PixelFormat* format) {
  PF_ProgressInfo* s = currentScope();
  if (!s || !s->host) return PF_Err_BAD_CALLBACK_PARAM;
  Call c = makeCall(Call::GetPixelFormat, "PF_GetPixelFormat");
  A_long err = PF_Err_NONE;
  if (s->host->injected(s, "PF_GetPixelFormat", -1, &err)) return finish(s, c, err);
  if (!format) return finish(s, c, PF_Err_BAD_CALLBACK_PARAM);
  const World* found = nullptr;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    for (const World* w : s->worlds) {
      if (&w->w == world) found = w;
    }
  }
  if (!found) {
    s->host->violation("PF_GetPixelFormat of a world the host did not hand out");
    return finish(s, c, PF_Err_BAD_CALLBACK_PARAM);
  }
  *format = found->format;
  c.format = found->format;
  return finish(s, c, PF_Err_NONE);
}

PF_Err updateParamUI(PF_ProgPtr ref, PF_ParamIndex index, const PF_ParamDef* def) {
  PF_ProgressInfo* s = ref;
  if (!s || !s->host) return PF_Err_BAD_CALLBACK_PARAM;
  Call c = makeCall(Call::UpdateParamUI, "PF_UpdateParamUI");
  c.index = index;
  A_long err = PF_Err_NONE;
  if (s->host->injected(s, "PF_UpdateParamUI", index, &err)) return finish(s, c, err);
  if (!def || index < 0 || index >= static_cast<PF_ParamIndex>(s->host->slots.size()))
    return finish(s, c, PF_Err_BAD_CALLBACK_PARAM);
  return finish(s, c, PF_Err_NONE);
}

// ---------------------------------------------------------------- AEGP

bool registered(HostImpl& h, AEGP_PluginID id) {
  std::lock_guard<std::mutex> lock(h.recMu);
  return h.aegpIds.count(id) != 0;
}

A_Err registerWithAegp(AEGP_GlobalRefcon, const A_char* name, AEGP_PluginID* id) {
  PF_ProgressInfo* s = currentScope();
  if (!s || !s->host) return A_Err_GENERIC;
  HostImpl& h = *s->host;
  Call c = makeCall(Call::Aegp, "AEGP_RegisterWithAEGP");
  if (name) c.text = name;
  A_long err = A_Err_NONE;
  if (h.injected(s, c.function.c_str(), -1, &err)) return finish(s, c, err);
  if (s->cmd != PF_Cmd_GLOBAL_SETUP) {
    h.violation("AEGP_RegisterWithAEGP outside global setup");
    return finish(s, c, A_Err_GENERIC);
  }
  if (!id || !name) return finish(s, c, A_Err_GENERIC);
  {
    std::lock_guard<std::mutex> lock(h.recMu);
    *id = h.nextAegpId++;
    h.aegpIds.insert(*id);
  }
  return finish(s, c, A_Err_NONE);
}

A_Err getEffectLayer(PF_ProgPtr ref, AEGP_LayerH* layer) {
  PF_ProgressInfo* s = ref;
  if (!s || !s->host) return A_Err_GENERIC;
  Call c = makeCall(Call::Aegp, "AEGP_GetEffectLayer");
  A_long err = A_Err_NONE;
  if (s->host->injected(s, c.function.c_str(), -1, &err)) return finish(s, c, err);
  if (!layer) return finish(s, c, A_Err_GENERIC);
  *layer = &s->host->layerHandle;
  return finish(s, c, A_Err_NONE);
}

// The layer functions carry only the handle; it must be this host's layer.
A_Err layerQuery(AEGP_LayerH layer, const char* function, A_long* out, bool flags) {
  PF_ProgressInfo* s = currentScope();
  if (!s || !s->host) return A_Err_GENERIC;
  HostImpl& h = *s->host;
  Call c = makeCall(Call::Aegp, function);
  A_long err = A_Err_NONE;
  if (h.injected(s, function, -1, &err)) return finish(s, c, err);
  if (layer != &h.layerHandle) {
    h.violation(std::string(function) + " with a layer handle the host did not give");
    return finish(s, c, A_Err_GENERIC);
  }
  if (!out) return finish(s, c, A_Err_GENERIC);
  *out = flags ? h.config.layerFlags : h.config.layerObjectType;
  return finish(s, c, A_Err_NONE);
}

A_Err getLayerObjectType(AEGP_LayerH layer, AEGP_ObjectType* type) {
  return layerQuery(layer, "AEGP_GetLayerObjectType", type, false);
}

A_Err getLayerFlags(AEGP_LayerH layer, AEGP_LayerFlags* flags) {
  return layerQuery(layer, "AEGP_GetLayerFlags", flags, true);
}

A_Err getNewEffectForEffect(AEGP_PluginID id, PF_ProgPtr ref, AEGP_EffectRefH* effect) {
  PF_ProgressInfo* s = ref;
  if (!s || !s->host) return A_Err_GENERIC;
  Call c = makeCall(Call::Aegp, "AEGP_GetNewEffectForEffect");
  A_long err = A_Err_NONE;
  if (s->host->injected(s, c.function.c_str(), -1, &err)) return finish(s, c, err);
  if (!effect || !registered(*s->host, id)) return finish(s, c, A_Err_GENERIC);
  std::lock_guard<std::mutex> lock(s->mu);
  auto handle = std::make_unique<AEGP_EffectRefOpaque>();
  handle->serial = static_cast<int32_t>(s->effects.size());
  *effect = handle.get();
  s->effects[handle.get()] = std::move(handle);
  c.err = A_Err_NONE;
  s->calls.push_back(std::move(c));
  return A_Err_NONE;
}

A_Err disposeEffect(AEGP_EffectRefH effect) {
  PF_ProgressInfo* s = currentScope();
  if (!s || !s->host) return A_Err_GENERIC;
  Call c = makeCall(Call::Aegp, "AEGP_DisposeEffect");
  A_long err = A_Err_NONE;
  if (s->host->injected(s, c.function.c_str(), -1, &err)) return finish(s, c, err);
  bool known;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    known = s->effects.erase(effect) != 0;
  }
  if (!known) s->host->violation("AEGP_DisposeEffect of an effect handle not held");
  return finish(s, c, known ? A_Err_NONE : A_Err_GENERIC);
}

A_Err getNewStream(AEGP_PluginID id, AEGP_EffectRefH effect, PF_ParamIndex index,
                   AEGP_StreamRefH* stream) {
  PF_ProgressInfo* s = currentScope();
  if (!s || !s->host) return A_Err_GENERIC;
  HostImpl& h = *s->host;
  Call c = makeCall(Call::Aegp, "AEGP_GetNewEffectStreamByIndex");
  c.index = index;
  A_long err = A_Err_NONE;
  if (h.injected(s, c.function.c_str(), index, &err)) return finish(s, c, err);
  if (!stream || !registered(h, id) || index < 0 ||
      index >= static_cast<PF_ParamIndex>(h.slots.size()))
    return finish(s, c, A_Err_GENERIC);
  std::lock_guard<std::mutex> lock(s->mu);
  if (!s->effects.count(effect)) {
    c.err = A_Err_GENERIC;
    s->calls.push_back(std::move(c));
    return A_Err_GENERIC;
  }
  auto handle = std::make_unique<AEGP_StreamRefOpaque>();
  handle->index = index;
  *stream = handle.get();
  s->streams[handle.get()] = std::move(handle);
  c.err = A_Err_NONE;
  s->calls.push_back(std::move(c));
  return A_Err_NONE;
}

// The parameter index behind a stream handle of this command, or -1.
int32_t streamIndex(PF_ProgressInfo* s, AEGP_StreamRefH stream) {
  std::lock_guard<std::mutex> lock(s->mu);
  auto it = s->streams.find(stream);
  return it == s->streams.end() ? -1 : it->second->index;
}

A_Err disposeStream(AEGP_StreamRefH stream) {
  PF_ProgressInfo* s = currentScope();
  if (!s || !s->host) return A_Err_GENERIC;
  Call c = makeCall(Call::Aegp, "AEGP_DisposeStream");
  c.index = streamIndex(s, stream);
  A_long err = A_Err_NONE;
  if (s->host->injected(s, c.function.c_str(), c.index, &err)) return finish(s, c, err);
  bool known;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    known = s->streams.erase(stream) != 0;
  }
  if (!known) s->host->violation("AEGP_DisposeStream of a stream handle not held");
  return finish(s, c, known ? A_Err_NONE : A_Err_GENERIC);
}

A_Err getStreamFlags(AEGP_StreamRefH stream, AEGP_DynStreamFlags* flags) {
  PF_ProgressInfo* s = currentScope();
  if (!s || !s->host) return A_Err_GENERIC;
  HostImpl& h = *s->host;
  Call c = makeCall(Call::Aegp, "AEGP_GetDynamicStreamFlags");
  c.index = streamIndex(s, stream);
  A_long err = A_Err_NONE;
  if (h.injected(s, c.function.c_str(), c.index, &err)) return finish(s, c, err);
  if (c.index < 0 || !flags) return finish(s, c, A_Err_GENERIC);
  const bool hidden = h.slots[static_cast<size_t>(c.index)].hidden && !h.faults.hiddenUnreadable;
  *flags = hidden ? AEGP_DynStreamFlag_HIDDEN : AEGP_DynStreamFlag_NONE;
  c.flag = *flags;
  return finish(s, c, A_Err_NONE);
}

A_Err setStreamFlag(AEGP_StreamRefH stream, AEGP_DynStreamFlags flag, A_Boolean, A_Boolean set) {
  PF_ProgressInfo* s = currentScope();
  if (!s || !s->host) return A_Err_GENERIC;
  HostImpl& h = *s->host;
  Call c = makeCall(Call::Aegp, "AEGP_SetDynamicStreamFlag");
  c.index = streamIndex(s, stream);
  c.flag = flag;
  c.set = set != 0;
  A_long err = A_Err_NONE;
  if (h.injected(s, c.function.c_str(), c.index, &err)) return finish(s, c, err);
  if (c.index < 0) return finish(s, c, A_Err_GENERIC);
  if (flag == AEGP_DynStreamFlag_HIDDEN) h.slots[static_cast<size_t>(c.index)].hidden = set != 0;
  return finish(s, c, A_Err_NONE);
}

// ---------------------------------------------------------------- the suite table

const PF_Iterate8Suite1 kIterate = {iterateGeneric};
const PF_WorldSuite2 kWorld = {getPixelFormat};
const PF_ParamUtilsSuite3 kParamUtils = {updateParamUI};
const AEGP_UtilitySuite13 kUtility = {registerWithAegp};
const AEGP_PFInterfaceSuite1 kPFInterface = {getEffectLayer, getNewEffectForEffect};
const AEGP_LayerSuite15 kLayer = {getLayerObjectType, getLayerFlags};
const AEGP_StreamSuite11 kStream = {getNewStream, disposeStream};
const AEGP_DynamicStreamSuite5 kDynamicStream = {getStreamFlags, setStreamFlag};
const AEGP_EffectSuite4 kEffect = {disposeEffect};

// Suites without functions, for hosts that lack them.
const PF_Iterate8Suite1 kIterateHollow{};
const PF_WorldSuite2 kWorldHollow{};
const PF_ParamUtilsSuite3 kParamUtilsHollow{};
const AEGP_UtilitySuite13 kUtilityHollow{};
const AEGP_PFInterfaceSuite1 kPFInterfaceHollow{};
const AEGP_LayerSuite15 kLayerHollow{};
const AEGP_StreamSuite11 kStreamHollow{};
const AEGP_DynamicStreamSuite5 kDynamicStreamHollow{};
const AEGP_EffectSuite4 kEffectHollow{};

struct SuiteEntry {
  const char* name;
  A_long version;
  const void* suite;
  const void* hollow;
};

const SuiteEntry kSuites[] = {
    {kPFIterate8Suite, kPFIterate8SuiteVersion1, &kIterate, &kIterateHollow},
    {kPFWorldSuite, kPFWorldSuiteVersion2, &kWorld, &kWorldHollow},
    {kPFParamUtilsSuite, kPFParamUtilsSuiteVersion3, &kParamUtils, &kParamUtilsHollow},
    {kAEGPUtilitySuite, kAEGPUtilitySuiteVersion13, &kUtility, &kUtilityHollow},
    {kAEGPPFInterfaceSuite, kAEGPPFInterfaceSuiteVersion1, &kPFInterface, &kPFInterfaceHollow},
    {kAEGPLayerSuite, kAEGPLayerSuiteVersion15, &kLayer, &kLayerHollow},
    {kAEGPStreamSuite, kAEGPStreamSuiteVersion11, &kStream, &kStreamHollow},
    {kAEGPDynamicStreamSuite, kAEGPDynamicStreamSuiteVersion5, &kDynamicStream,
     &kDynamicStreamHollow},
    {kAEGPEffectSuite, kAEGPEffectSuiteVersion4, &kEffect, &kEffectHollow},
};

SPErr acquireSuite(const char* name, A_long version, const void** suite) {
  if (suite) *suite = nullptr;
  PF_ProgressInfo* s = currentScope();
  if (!s || !s->host) return kSPSuiteNotFoundError;
  HostImpl& h = *s->host;
  Call c = makeCall(Call::AcquireSuite, "AcquireSuite");
  c.version = version;
  if (name) c.text = name;
  if (!name || !suite) return finish(s, c, kSPSuiteNotFoundError);
  const SuiteEntry* entry = nullptr;
  for (const SuiteEntry& e : kSuites) {
    if (e.version == version && std::strcmp(e.name, name) == 0) entry = &e;
  }
  if (!entry) return finish(s, c, kSPSuiteNotFoundError);
  const void* given = entry->suite;
  auto fault = h.faults.suites.find(name);
  if (fault != h.faults.suites.end()) {
    if (fault->second == SuiteFault::Missing) return finish(s, c, kSPSuiteNotFoundError);
    given = fault->second == SuiteFault::Null ? nullptr : entry->hollow;
  }
  {
    std::lock_guard<std::mutex> lock(s->mu);
    ++s->suites[{name, version}];
  }
  *suite = given;
  return finish(s, c, kSPNoError);
}

SPErr releaseSuite(const char* name, A_long version) {
  PF_ProgressInfo* s = currentScope();
  if (!s || !s->host) return kSPSuiteNotFoundError;
  Call c = makeCall(Call::ReleaseSuite, "ReleaseSuite");
  c.version = version;
  if (name) c.text = name;
  bool held = false;
  if (name) {
    std::lock_guard<std::mutex> lock(s->mu);
    auto it = s->suites.find({name, version});
    if (it != s->suites.end() && it->second > 0) {
      held = true;
      if (--it->second == 0) s->suites.erase(it);
    }
  }
  if (!held) {
    s->host->violation(std::string("ReleaseSuite of \"") + (name ? name : "(null)") +
                       "\" version " + std::to_string(version) + " not held");
  }
  return finish(s, c, held ? kSPNoError : kSPSuiteNotFoundError);
}

SPBasicSuite g_basic = {acquireSuite, releaseSuite};

}  // namespace

PF_ProgressInfo* currentScope() {
  return t_scope;
}
void setCurrentScope(PF_ProgressInfo* scope) {
  t_scope = scope;
}
SPBasicSuite* basicSuite() {
  return &g_basic;
}

PF_Err abortCallback(PF_ProgPtr ref) {
  if (!ref || !ref->host) return PF_Err_NONE;
  const int polls = ref->polls.fetch_add(1, std::memory_order_relaxed) + 1;
  const HostImpl& h = *ref->host;
  if (h.cancel.load(std::memory_order_relaxed)) return PF_Interrupt_CANCEL;
  if (ref->frame && ref->frame->opt.cancel && ref->frame->opt.cancel->load()) {
    return PF_Interrupt_CANCEL;
  }
  const int after = h.faults.cancelAfterPolls;
  if (after >= 0 && polls > after) return PF_Interrupt_CANCEL;
  return PF_Err_NONE;
}

bool HostImpl::injected(PF_ProgressInfo* s, const char* function, int32_t key, A_long* err) {
  const auto& list = faults.calls;
  if (!s || list.empty()) return false;
  const CallFault* hit = nullptr;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->faultHits.size() < list.size()) s->faultHits.resize(list.size(), 0);
    for (size_t i = 0; i < list.size() && !hit; ++i) {
      const CallFault& f = list[i];
      if (f.function != function || (f.key != -1 && f.key != key)) continue;
      const int n = ++s->faultHits[i];
      if (f.nth == 0 || n == f.nth) hit = &f;
    }
  }
  if (!hit) return false;
  if (hit->raise == Raise::BadAlloc) throw std::bad_alloc();
  if (hit->raise == Raise::Exception) {
    throw std::runtime_error(std::string("injected failure in ") + function);
  }
  *err = hit->error;
  return true;
}

void HostImpl::record(PF_ProgressInfo* s, Call call) {
  std::lock_guard<std::mutex> lock(s->mu);
  s->calls.push_back(std::move(call));
}

void HostImpl::violation(const std::string& what) {
  std::lock_guard<std::mutex> lock(recMu);
  violations.push_back(what);
}

}  // namespace hzhost::detail
