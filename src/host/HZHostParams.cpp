// The effect instance's parameters: definitions copied at add_param, values
// and keyframes, and the checkout_param / checkin_param callbacks.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "HZHostInternal.h"

namespace hzhost {
namespace detail {

namespace {

// Keeps one slot per parameter and answers what that parameter is worth at a given time. add_param
// appends slots during parameter setup; the Host setters then store in a slot either one value or
// a sorted list of keyframes, each replacing the other. Both checkout_param and Host::valueAt go
// through defAtTime, which starts from a copy of the registered definition and writes the current
// value into it, so the registered definition itself stays as it was. The plug-in callbacks also
// record each call that returns normally past the initial scope check, and report misuse as
// violations. Slots are addressed by position, in the order they were added.
constexpr double kFixedOne = 65536.0;

double fromFixed(PF_Fixed v) {
  return static_cast<double>(v) / kFixedOne;
}

// Rounds to the nearest 1/65536 and saturates: 1.5 becomes 98304, while 40000 would need
// 2621440000 and is clamped to the largest value, just under 32768. The clamp comes before the
// cast because converting an out-of-range double to an integer is undefined.
PF_Fixed toFixed(double v) {
  const double f = std::round(v * kFixedOne);
  // NaN is the one value unequal to itself; std::clamp would let it through to the cast.
  if (!(f == f)) return 0;
  return static_cast<PF_Fixed>(std::clamp(f,
                                          static_cast<double>(std::numeric_limits<A_long>::min()),
                                          static_cast<double>(std::numeric_limits<A_long>::max())));
}

// Truncates toward zero, so 2.9 gives 2. A caller that wants rounding has to round first, as the
// keyed slider does.
A_long toLong(double v) {
  if (!(v == v)) return 0;
  return static_cast<A_long>(std::clamp(v, static_cast<double>(std::numeric_limits<A_long>::min()),
                                        static_cast<double>(std::numeric_limits<A_long>::max())));
}

// A type outside the known range becomes Unknown, so the cast cannot produce a kind the enum has
// no name for at either end.
ParamKind kindOf(PF_ParamType t) {
  return t >= PF_Param_LAYER && t <= PF_Param_GROUP_END ? static_cast<ParamKind>(t)
                                                        : ParamKind::Unknown;
}

// Empty pieces are kept so that positions still match the choice numbers: "A||B" gives "A", "" and
// "B", and an empty string gives one empty choice.
std::vector<std::string> splitChoices(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t bar = s.find('|', start);
    out.push_back(s.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return out;
}

// Kinds whose keyframes hold instead of interpolating.
bool holds(ParamKind k) {
  return k == ParamKind::Popup || k == ParamKind::Checkbox;
}

}  // namespace

// Expects keys sorted by time, which setKeys ensures. `second` selects value2, the y of a point.
// Halfway between keys of 10 and 20 the result is 15, or 10 when holding.
double evalKeys(const std::vector<Key>& keys, double time, bool hold, bool second) {
  if (keys.empty()) return 0;
  auto get = [second](const Key& k) { return second ? k.value2 : k.value; };
  // Written as a negated comparison so that a NaN time also ends here, at the first key, instead
  // of reaching the search.
  if (!(time > keys.front().time)) return get(keys.front());
  if (time >= keys.back().time) return get(keys.back());
  // Finds the first key strictly later than time. The two checks above guarantee that it exists
  // and has a predecessor. With several keys at one time k0 is the last of them, so k1.time -
  // k0.time is never zero.
  const auto next = std::upper_bound(keys.begin(), keys.end(), time,
                                     [](double t, const Key& k) { return t < k.time; });
  const Key& k1 = *next;
  const Key& k0 = *(next - 1);
  if (hold) return get(k0);
  const double u = (time - k0.time) / (k1.time - k0.time);
  return get(k0) + (get(k1) - get(k0)) * u;
}

ParamSlot inputLayerSlot() {
  ParamSlot slot;
  slot.def.param_type = PF_Param_LAYER;
  slot.def.uu.id = 0;
  slot.def.u.ld.dephault = PF_LayerDefault_MYSELF;
  slot.info.index = 0;
  slot.info.type = PF_Param_LAYER;
  slot.info.kind = ParamKind::Layer;
  slot.info.defaultValue = PF_LayerDefault_MYSELF;
  return slot;
}

void copyDefinition(const PF_ParamDef& def, int32_t index, ParamSlot& slot) {
  slot.def = def;
  ParamInfo& info = slot.info;
  // Starts from a blank record because the switch fills only the fields its kind has; the rest
  // keep their defaults.
  info = ParamInfo{};
  info.index = index;
  info.diskId = def.uu.id;
  info.type = def.param_type;
  info.kind = kindOf(def.param_type);
  // The length is bounded because a name may fill the whole array without a terminator.
  info.name.assign(def.name, strnlen(def.name, sizeof(def.name)));
  info.flags = def.flags;
  const PF_ParamDefUnion& u = def.u;
  switch (info.kind) {
    case ParamKind::Slider:
      info.validMin = u.sd.valid_min;
      info.validMax = u.sd.valid_max;
      info.sliderMin = u.sd.slider_min;
      info.sliderMax = u.sd.slider_max;
      info.defaultValue = u.sd.dephault;
      break;
    case ParamKind::FixedSlider:
      info.validMin = fromFixed(u.fd.valid_min);
      info.validMax = fromFixed(u.fd.valid_max);
      info.sliderMin = fromFixed(u.fd.slider_min);
      info.sliderMax = fromFixed(u.fd.slider_max);
      info.defaultValue = fromFixed(u.fd.dephault);
      info.precision = u.fd.precision;
      info.displayFlags = u.fd.display_flags;
      break;
    case ParamKind::FloatSlider:
      info.validMin = u.fs_d.valid_min;
      info.validMax = u.fs_d.valid_max;
      info.sliderMin = u.fs_d.slider_min;
      info.sliderMax = u.fs_d.slider_max;
      info.defaultValue = u.fs_d.dephault;
      info.precision = u.fs_d.precision;
      info.displayFlags = u.fs_d.display_flags;
      info.curveTolerance = u.fs_d.curve_tolerance;
      break;
    case ParamKind::Angle: info.defaultValue = fromFixed(u.ad.dephault); break;
    case ParamKind::Checkbox:
      info.defaultValue = u.bd.dephault;
      if (u.bd.nameptr) slot.label = u.bd.nameptr;
      // The copied definition still holds the plug-in's pointer. It is redirected to the slot's
      // own string, so the text no longer depends on the plug-in's memory, but the slot must then
      // stay at its address and label must not change.
      slot.def.u.bd.nameptr = slot.label.c_str();
      info.label = slot.label;
      break;
    case ParamKind::Popup:
      info.defaultValue = u.pd.dephault;
      info.validMin = 1;
      info.validMax = u.pd.num_choices;
      if (u.pd.namesptr) slot.names = u.pd.namesptr;
      slot.def.u.pd.namesptr = slot.names.c_str();
      // A null list leaves choices empty, whereas splitting an empty string would yield one blank
      // choice.
      if (u.pd.namesptr) info.choices = splitChoices(slot.names);
      break;
    case ParamKind::Point:
      info.defaultValue = fromFixed(u.td.x_dephault);
      info.defaultY = fromFixed(u.td.y_dephault);
      info.restrictBounds = u.td.restrict_bounds != 0;
      break;
    case ParamKind::Layer: info.defaultValue = u.ld.dephault; break;
    default: break;
  }
}

void defAtTime(const ParamSlot& slot, double time, const Scale& s, int32_t layerW, int32_t layerH,
               PF_ParamDef& out, double* value, double* value2) {
  out = slot.def;
  const ParamKind kind = slot.info.kind;
  const bool keyed = !slot.keys.empty();
  // Keyframes win over a set value, and a set value over the registered one. The fallback passed
  // in is the definition's value field, not its dephault.
  auto pick = [&](double registered) {
    if (keyed) return evalKeys(slot.keys, time, holds(kind), false);
    return slot.hasValue ? slot.value : registered;
  };
  double v = 0, v2 = 0;
  switch (kind) {
    case ParamKind::Slider:
      v = pick(out.u.sd.value);
      // Interpolated keys can fall between integers, so they are rounded: halfway between 0 and 5
      // is 2.5, giving 3. Values from setValue are already whole.
      out.u.sd.value = toLong(keyed ? std::round(v) : v);
      // Read back after conversion, so the caller is told the number the plug-in really receives;
      // the other integer and fixed-point kinds do the same.
      v = out.u.sd.value;
      break;
    case ParamKind::Popup:
      out.u.pd.value = toLong(pick(out.u.pd.value));
      v = out.u.pd.value;
      break;
    case ParamKind::Checkbox:
      out.u.bd.value = pick(out.u.bd.value) != 0 ? 1 : 0;
      v = out.u.bd.value;
      break;
    case ParamKind::FloatSlider:
      v = pick(out.u.fs_d.value);
      out.u.fs_d.value = v;
      break;
    case ParamKind::FixedSlider:
      out.u.fd.value = toFixed(pick(fromFixed(out.u.fd.value)));
      v = fromFixed(out.u.fd.value);
      break;
    case ParamKind::Angle:
      out.u.ad.value = toFixed(pick(fromFixed(out.u.ad.value)));
      v = fromFixed(out.u.ad.value);
      break;
    case ParamKind::Point: {
      // Values are kept in full-resolution layer pixels; the default, a
      // percentage of the layer, also stands for a coordinate that is not a
      // finite number (no fixed-point value holds one). The plug-in sees
      // pixels of the render.
      const double none = std::numeric_limits<double>::quiet_NaN();
      double x = keyed           ? evalKeys(slot.keys, time, false, false)
                 : slot.hasValue ? slot.value
                                 : none;
      double y = keyed           ? evalKeys(slot.keys, time, false, true)
                 : slot.hasValue ? slot.value2
                                 : none;
      // For example, a default of 50 on a layer 1920 wide gives 960, which at half resolution is
      // handed out as 480. Each coordinate falls back on its own, so x may be set while y takes
      // its default.
      if (!std::isfinite(x)) x = fromFixed(slot.def.u.td.x_dephault) / 100.0 * layerW;
      if (!std::isfinite(y)) y = fromFixed(slot.def.u.td.y_dephault) / 100.0 * layerH;
      out.u.td.x_value = toFixed(x * s.x());
      out.u.td.y_value = toFixed(y * s.y());
      v = fromFixed(out.u.td.x_value);
      v2 = fromFixed(out.u.td.y_value);
      break;
    }
    default: break;
  }
  if (value) *value = v;
  if (value2) *value2 = v2;
}

PF_Err addParam(PF_ProgPtr ref, PF_ParamIndex index, PF_ParamDefPtr def) {
  if (!ref || !ref->host) return PF_Err_BAD_CALLBACK_PARAM;
  HostImpl& h = *ref->host;
  Call c;
  c.kind = Call::AddParam;
  c.function = "add_param";
  // The new slot's position is the current slot count, whatever index the plug-in passed.
  const auto next = static_cast<int32_t>(h.slots.size());
  c.index = next;
  c.id = index;
  if (def) c.text.assign(def->name, strnlen(def->name, sizeof(def->name)));
  A_long err = PF_Err_NONE;
  if (ref->cmd != PF_Cmd_PARAMS_SETUP) {
    h.violation("add_param outside parameter setup");
    err = PF_Err_BAD_CALLBACK_PARAM;
  } else if (h.injected(ref, "add_param", next, &err)) {
  } else if (!def) {
    err = PF_Err_BAD_CALLBACK_PARAM;
  } else if (index != -1 && index != next) {
    h.violation("add_param at index " + std::to_string(index) + " instead of -1 (append)");
    err = PF_Err_INVALID_INDEX;
  } else {
    // An explicit index that happens to equal the next position is accepted, yet still reported as
    // a violation.
    if (index != -1)
      h.violation("add_param at index " + std::to_string(index) + " instead of -1 (append)");
    // The slot is created in the deque first and filled there, because copyDefinition stores
    // pointers into the slot's own strings. Moving a filled slot could leave them dangling.
    h.slots.emplace_back();
    copyDefinition(*def, next, h.slots.back());
    h.infos.push_back(h.slots.back().info);
  }
  c.err = err;
  HostImpl::record(ref, std::move(c));
  return err;
}

PF_Err checkoutParam(PF_ProgPtr ref, PF_ParamIndex index, A_long what_time, A_long time_step,
                     A_u_long time_scale, PF_ParamDef* param) {
  if (!ref || !ref->host) return PF_Err_BAD_CALLBACK_PARAM;
  HostImpl& h = *ref->host;
  Call c;
  c.kind = Call::CheckoutParam;
  c.function = "checkout_param";
  c.index = index;
  c.time = what_time;
  c.timeStep = time_step;
  c.timeScale = time_scale;
  A_long err = PF_Err_NONE;
  // An injected failure takes precedence over the argument checks and has already set err, hence
  // the empty branch. If it throws instead, the call is not recorded here.
  if (h.injected(ref, "checkout_param", index, &err)) {
  } else if (!param) {
    err = PF_Err_BAD_CALLBACK_PARAM;
  } else if (index < 0 || index >= static_cast<PF_ParamIndex>(h.slots.size())) {
    err = PF_Err_INVALID_INDEX;
  } else {
    const double t = h.hostTime(what_time, time_scale);
    // Slot 0 is the input layer; its reference size turns percentage defaults of points into
    // pixels. The layer is looked up at a whole time unit, while keyframes below are evaluated at
    // the unrounded t.
    const LayerAt input = h.layerAt(ref->frame, 0, std::llround(t));
    // Outside a frame there is no downsample, so points come out in full-resolution pixels.
    const Scale s = ref->frame ? ref->frame->timing.scale : Scale{};
    defAtTime(h.slots[static_cast<size_t>(index)], t, s, input.refW, input.refH, *param, &c.value,
              &c.value2);
    // Only successful checkouts are counted. The lock ends with this branch, before the call is
    // recorded.
    std::lock_guard<std::mutex> lock(ref->mu);
    ++ref->paramCheckouts;
  }
  c.err = err;
  HostImpl::record(ref, std::move(c));
  return err;
}

PF_Err checkinParam(PF_ProgPtr ref, PF_ParamDef* param) {
  if (!ref || !ref->host) return PF_Err_BAD_CALLBACK_PARAM;
  HostImpl& h = *ref->host;
  Call c;
  c.kind = Call::CheckinParam;
  c.function = "checkin_param";
  A_long err = PF_Err_NONE;
  if (h.injected(ref, "checkin_param", -1, &err)) {
  } else if (!param) {
    err = PF_Err_BAD_CALLBACK_PARAM;
  } else {
    // The result is carried out of the locked block so that the violation is reported without
    // holding mu. An unpaired checkin still returns no error, and the count never drops below
    // zero. Only the number of checkouts is tracked, not which parameter is returned.
    bool unpaired;
    {
      std::lock_guard<std::mutex> lock(ref->mu);
      unpaired = ref->paramCheckouts == 0;
      if (!unpaired) --ref->paramCheckouts;
    }
    if (unpaired) h.violation("checkin_param without a checkout");
  }
  c.err = err;
  HostImpl::record(ref, std::move(c));
  return err;
}

}  // namespace detail

namespace {

// Returns false so that callers can set the message and leave in one statement; a null error just
// drops the message.
bool fail(std::string* error, std::string what) {
  if (error) *error = std::move(what);
  return false;
}

// Whether a value fits the parameter's storage; sets why when not.
bool storable(const ParamInfo& info, double v, std::string* why) {
  const std::string n = "parameter " + std::to_string(info.index);
  switch (info.kind) {
    case ParamKind::Slider:
    case ParamKind::Popup:
    case ParamKind::Checkbox:
      // The bound is 2^31 on both sides, so -2147483648 is refused too. The parameter's registered
      // range is not consulted.
      if (!std::isfinite(v) || std::fabs(v) >= 2147483648.0)
        return fail(why, n + " holds a 32-bit integer");
      return true;
    case ParamKind::Angle:
    case ParamKind::FixedSlider:
      // A 16.16 number has 15 integer bits besides the sign, hence the limit of 32768.
      if (!std::isfinite(v) || std::fabs(v) >= 32768.0)
        return fail(why, n + " holds a 16.16 fixed-point value");
      return true;
    case ParamKind::FloatSlider: return true;
    case ParamKind::Point: return fail(why, n + " is a point: set it with setPoint");
    default: return fail(why, n + " has no value to set");
  }
}

double normalised(ParamKind kind, double v) {
  if (kind == ParamKind::Checkbox) return v != 0 ? 1 : 0;
  if (kind == ParamKind::Slider || kind == ParamKind::Popup) return std::trunc(v);
  return v;
}

}  // namespace

bool Host::setValue(int32_t index, double value, std::string* error) {
  auto& slots = impl_->slots;
  if (index < 0 || index >= static_cast<int32_t>(slots.size()))
    return fail(error, "no parameter " + std::to_string(index));
  detail::ParamSlot& slot = slots[static_cast<size_t>(index)];
  if (!storable(slot.info, value, error)) return false;
  // A fixed value replaces the animation; keys left in place would take precedence over it.
  // Refused input returns earlier and leaves the slot untouched.
  slot.keys.clear();
  slot.hasValue = true;
  slot.value = normalised(slot.info.kind, value);
  slot.value2 = 0;
  return true;
}

bool Host::setPoint(int32_t index, double x, double y, std::string* error) {
  auto& slots = impl_->slots;
  if (index < 0 || index >= static_cast<int32_t>(slots.size()))
    return fail(error, "no parameter " + std::to_string(index));
  detail::ParamSlot& slot = slots[static_cast<size_t>(index)];
  if (slot.info.kind != ParamKind::Point)
    return fail(error, "parameter " + std::to_string(index) + " is not a point");
  slot.keys.clear();
  slot.hasValue = true;
  // Coordinates are full-resolution layer pixels. They are not checked for being finite, since
  // defAtTime substitutes the default for one that is not.
  slot.value = x;
  slot.value2 = y;
  return true;
}

bool Host::setKeys(int32_t index, std::vector<Key> keys, std::string* error) {
  auto& slots = impl_->slots;
  if (index < 0 || index >= static_cast<int32_t>(slots.size()))
    return fail(error, "no parameter " + std::to_string(index));
  detail::ParamSlot& slot = slots[static_cast<size_t>(index)];
  const ParamInfo& info = slot.info;
  if (keys.empty()) return fail(error, "no keyframes given");
  // A single key is allowed even for a parameter that cannot vary, because it evaluates to the
  // same value at every time.
  if (keys.size() > 1 && info.cannotTimeVary())
    return fail(error,
                "parameter " + std::to_string(index) + " (" + info.name + ") cannot vary in time");
  const bool point = info.kind == ParamKind::Point;
  // Every key is checked before the slot is touched, so one bad key leaves the earlier value or
  // keys in force. Point coordinates are exempt, as in setPoint.
  for (const Key& k : keys) {
    if (!std::isfinite(k.time)) return fail(error, "a keyframe time is not finite");
    if (!point && !storable(info, k.value, error)) return false;
  }
  // The sort is stable so that keys sharing a time keep the order given. This makes a jump
  // possible: the value heads for the first of them and continues from the last.
  std::stable_sort(keys.begin(), keys.end(),
                   [](const Key& a, const Key& b) { return a.time < b.time; });
  for (Key& k : keys) {
    if (!point) k.value = normalised(info.kind, k.value);
  }
  slot.keys = std::move(keys);
  slot.hasValue = false;
  return true;
}

bool Host::valueAt(int32_t index, double time, double* value, double* value2) const {
  const auto& slots = impl_->slots;
  if (index < 0 || index >= static_cast<int32_t>(slots.size())) return false;
  // With no frame and a scale of 1, points are reported in full-resolution pixels. They still pass
  // through 16.16, so they carry that rounding.
  const detail::LayerAt input = impl_->layerAt(nullptr, 0, std::llround(time));
  PF_ParamDef scratch{};
  double v = 0, v2 = 0;
  detail::defAtTime(slots[static_cast<size_t>(index)], time, detail::Scale{}, input.refW,
                    input.refH, scratch, &v, &v2);
  if (value) *value = v;
  if (value2) *value2 = v2;
  return true;
}

bool Host::bindLayer(int32_t index, LayerSource source, std::string* error) {
  auto& slots = impl_->slots;
  if (index < 0 || index >= static_cast<int32_t>(slots.size()))
    return fail(error, "no parameter " + std::to_string(index));
  detail::ParamSlot& slot = slots[static_cast<size_t>(index)];
  if (slot.info.kind != ParamKind::Layer)
    return fail(error, "parameter " + std::to_string(index) + " is not a layer");
  slot.layer = std::move(source);
  return true;
}

bool Host::hidden(int32_t index) const {
  const auto& slots = impl_->slots;
  // An unknown index gives the same answer as a visible parameter.
  if (index < 0 || index >= static_cast<int32_t>(slots.size())) return false;
  return slots[static_cast<size_t>(index)].hidden;
}

const std::vector<ParamInfo>& Host::params() const {
  // A copy kept in step with the slots by addParam. References to its elements may be invalidated
  // when another parameter is added, unlike those to slots.
  return impl_->infos;
}

const PF_ParamDef* Host::registeredDef(int32_t index) const {
  const auto& slots = impl_->slots;
  if (index < 0 || index >= static_cast<int32_t>(slots.size())) return nullptr;
  // Values and keys set later do not show up here, since they are stored beside the definition.
  // The pointer refers to the slot itself and survives the addition of more parameters.
  return &slots[static_cast<size_t>(index)].def;
}

}  // namespace hzhost
