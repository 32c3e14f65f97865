// The Host: loading a module and its description, sending commands with the
// host's data blocks, and the contract reports.
#include "HZHost.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "HZHostInternal.h"

namespace hzhost {

std::vector<Call> callsOf(const std::vector<Call>& calls, Call::Kind kind) {
  std::vector<Call> out;
  for (const Call& c : calls) {
    if (c.kind == kind) out.push_back(c);
  }
  return out;
}

namespace detail {

// Slot 0 is the input layer from the start and after each rebuild: unload() and paramsSetup() take
// slots.front() without a check. `infos` is filled in step with `slots`.
HostImpl::HostImpl() {
  slots.push_back(inputLayerSlot());
  infos.push_back(slots.front().info);
}

// The pool goes first, while the module is still mapped; unload() then sends any setdown still
// owed and closes the module.
HostImpl::~HostImpl() {
  {
    std::lock_guard<std::mutex> lock(poolMu);
    pool_.reset();
  }
  unload();
}

// Built on first use: config.threads is read then, and a later change does not resize the existing
// pool. Zero or a negative count picks the default.
Pool& HostImpl::pool() {
  std::lock_guard<std::mutex> lock(poolMu);
  if (!pool_) {
    const int threads = config.threads > 0 ? config.threads : defaultThreads();
    pool_ = std::make_unique<Pool>(threads);
  }
  return *pool_;
}

// Setdown goes out first, because send() needs the entry and the parameter slots. The input layer
// is moved aside and put back, so it can be bound before a module is loaded, as Instance's
// constructor does. With no module loaded this only resets the state.
void HostImpl::unload() {
  if (entry && globalSetUp) simple(PF_Cmd_GLOBAL_SETDOWN, 0, nullptr);
  globalSetUp = false;
  // Bound layers hold user callbacks and images, not module code: they stay.
  LayerSource input = std::move(slots.front().layer);
  slots.clear();
  infos.clear();
  slots.push_back(inputLayerSlot());
  slots.front().layer = std::move(input);
  infos.push_back(slots.front().info);
  if (module) dlclose(module);
  module = nullptr;
  entry = nullptr;
  desc = Description{};
}

// Converts t, counted in units of 1/scale second, to the host's units: with a host time scale of
// 1000000, t = 1 at scale 25 becomes 40000. A scale of 0 is taken as the host's own, which also
// avoids a division by zero.
double HostImpl::hostTime(A_long t, A_u_long scale) const {
  if (scale == 0 || scale == config.timeScale) return static_cast<double>(t);
  return static_cast<double>(t) * static_cast<double>(config.timeScale) /
         static_cast<double>(scale);
}

bool HostImpl::isLayerParam(int32_t index) const {
  return index >= 0 && index < static_cast<int32_t>(slots.size()) &&
         slots[static_cast<size_t>(index)].info.kind == ParamKind::Layer;
}

// Within a frame, the frame's own layer() answers; outside one, the slot's source is asked
// directly. An index that is not a layer gives a default LayerAt.
LayerAt HostImpl::layerAt(FrameState* frame, int32_t index, int64_t time) {
  if (frame) return frame->layer(index, time);
  if (!isLayerParam(index)) return {};
  return LayerAccess::at(slots[static_cast<size_t>(index)].layer, time);
}

// Builds the data blocks, calls the entry once and then gathers what the module returned and what
// it left held. The blocks live on this stack frame, so pointers to them are dead after the
// return. Without a module only hostError is set, so callers must not judge by err alone.
void HostImpl::send(PF_Cmd cmd, FrameState* frame, const Timing& timing, void* extra,
                    CommandResult& res, const std::function<void(PF_ProgressInfo&)>& after) {
  if (!entry) {
    res.hostError = "no module loaded";
    return;
  }
  PF_ProgressInfo scope;
  scope.host = this;
  scope.frame = frame;
  scope.cmd = cmd;

  const LayerAt input = layerAt(frame, 0, timing.time);
  PF_InData in{};
  in.inter.add_param = addParam;
  in.inter.checkout_param = checkoutParam;
  in.inter.checkin_param = checkinParam;
  in.inter.abort = faults.noAbortCallback ? nullptr : abortCallback;
  in.effect_ref = &scope;
  in.quality = timing.draft ? PF_Quality_LO : PF_Quality_HI;
  in.appl_id = config.applId;
  in.num_params = static_cast<A_long>(slots.size());
  in.current_time = static_cast<A_long>(timing.time);
  in.time_step = static_cast<A_long>(timing.step);
  in.local_time_step = static_cast<A_long>(timing.localStep);
  in.time_scale = config.timeScale;
  in.width = input.present ? input.refW : 0;
  in.height = input.present ? input.refH : 0;
  in.downsample_x = {timing.dsX.num, timing.dsX.den};
  in.downsample_y = {timing.dsY.num, timing.dsY.den};
  in.pixel_aspect_ratio = {timing.par.num, timing.par.den};
  in.pica_basicP = faults.noBasicSuite ? nullptr : basicSuite();
  scope.inData = &in;

  // The parameter array holds every parameter at the command's time.
  std::vector<PF_ParamDef> defs(slots.size());
  // One extra null pointer ends the array. `defs` already has its final size, since growing it
  // after this would leave the pointers in `params` dangling.
  std::vector<PF_ParamDef*> params(slots.size() + 1, nullptr);
  for (size_t i = 0; i < slots.size(); ++i) {
    defAtTime(slots[i], static_cast<double>(timing.time), timing.scale, in.width, in.height,
              defs[i], nullptr, nullptr);
    params[i] = &defs[i];
  }

  PF_OutData out{};
  // Saved here and put back after the call, so that a command sent from inside another leaves the
  // outer one with its own scope and not with a pointer to this dead one.
  PF_ProgressInfo* const saved = currentScope();
  setCurrentScope(&scope);
  const auto start = std::chrono::steady_clock::now();
  // An exception must not unwind into the host's callers: it becomes an error code, a host error
  // and a recorded violation, and the bookkeeping below still runs.
  try {
    res.err = entry(cmd, &in, &out, params.data(), nullptr, extra);
  } catch (...) {
    res.err = PF_Err_INTERNAL_STRUCT_DAMAGED;
    res.hostError = "an exception escaped the module's entry";
    violation("an exception escaped the entry (command " + std::to_string(cmd) + ")");
  }
  res.commandMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  setCurrentScope(saved);
  // Runs before the leftovers are counted and while the scope is still alive, so what it changes
  // in the scope shows in the report.
  if (after) after(scope);

  res.out.myVersion = out.my_version;
  res.out.outFlags = out.out_flags;
  res.out.outFlags2 = out.out_flags2;
  res.out.numParams = out.num_params;
  // strnlen bounds the read: a message that fills the whole buffer has no terminating null.
  res.out.returnMsg.assign(out.return_msg, strnlen(out.return_msg, sizeof(out.return_msg)));
  res.abortPolls = scope.polls.load();

  // recMu is taken further down while scope.mu is held, so code that needs both must lock them in
  // this order.
  std::lock_guard<std::mutex> lock(scope.mu);
  for (const auto& [suite, count] : scope.suites) {
    res.leftHeld.push_back("suite \"" + suite.first + "\" version " + std::to_string(suite.second) +
                           ": " + std::to_string(count) + " acquire(s) not released");
  }
  if (scope.paramCheckouts > 0) {
    res.leftHeld.push_back("checkout_param: " + std::to_string(scope.paramCheckouts) +
                           " without checkin_param");
  }
  if (!scope.effects.empty()) {
    res.leftHeld.push_back("AEGP effect handles not disposed: " +
                           std::to_string(scope.effects.size()));
  }
  if (!scope.streams.empty()) {
    res.leftHeld.push_back("AEGP stream handles not disposed: " +
                           std::to_string(scope.streams.size()));
  }
  if (!res.leftHeld.empty()) {
    std::lock_guard<std::mutex> rec(recMu);
    for (const std::string& s : res.leftHeld) {
      unreleased.push_back("command " + std::to_string(cmd) + ": " + s);
    }
  }
  res.calls = std::move(scope.calls);
}

// Sends a command that belongs to no frame: layerAt() then reads the slots, and the timing keeps
// its defaults apart from the time.
CommandResult HostImpl::simple(PF_Cmd cmd, int64_t time, void* extra) {
  CommandResult res;
  Timing t;
  t.time = time;
  send(cmd, nullptr, t, extra, res, nullptr);
  return res;
}

namespace {

// Carriage return is in the set so that files with CRLF line ends read the same.
std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  const size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// The digits are checked first because strtoull would accept a sign or leading spaces. "0x1F"
// gives 31, "010" gives 10 as there is no octal form, "0x" fails on the x, and 4294967296 fails
// because it does not fit 32 bits.
bool parseUnsigned(const std::string& text, uint32_t* out) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  if (digits.empty()) return false;
  for (char ch : digits) {
    if (!(hex ? std::isxdigit(static_cast<unsigned char>(ch))
              : std::isdigit(static_cast<unsigned char>(ch))))
      return false;
  }
  errno = 0;
  const unsigned long long v = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
  if (errno != 0 || v > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Reads <stem>.effect: `key = value` lines, '#' comments. Unknown keys are
// left for later versions of the format.
bool readDescription(const std::string& path, Description* d, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  // Turns on the comparison in globalSetup(), which covers all three numbers, including those the
  // file leaves at their defaults.
  d->present = true;
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    const std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    // The first '=' splits the line, so a value may contain more of them; '#' starts a comment
    // only at the beginning of a line.
    const size_t eq = t.find('=');
    const std::string where = path + ":" + std::to_string(n) + ": ";
    if (eq == std::string::npos) {
      *error = where + "expected key = value";
      return false;
    }
    const std::string key = trim(t.substr(0, eq)), value = trim(t.substr(eq + 1));
    uint32_t* number = key == "version"      ? &d->version
                       : key == "out_flags"  ? &d->outFlags
                       : key == "out_flags2" ? &d->outFlags2
                                             : nullptr;
    if (number) {
      if (!parseUnsigned(value, number)) {
        *error = where;
        *error += key + " is not an unsigned number: ";
        *error += value;
        return false;
      }
    } else if (key == "name") {
      d->name = value;
    } else if (key == "match_name") {
      d->matchName = value;
    } else if (key == "category") {
      d->category = value;
    } else if (key == "entry") {
      if (value.empty()) {
        *error = where + "empty entry";
        return false;
      }
      d->entry = value;
    }
  }
  return true;
}

bool fail(std::string* error, std::string what) {
  if (error) *error = std::move(what);
  return false;
}

}  // namespace
}  // namespace detail

Host::Host() : impl_(std::make_unique<detail::HostImpl>()) {}
Host::~Host() = default;

Config& Host::config() {
  return impl_->config;
}
Faults& Host::faults() {
  return impl_->faults;
}
bool Host::loaded() const {
  return impl_->entry != nullptr;
}
const Description& Host::description() const {
  return impl_->desc;
}

// The old module is unloaded before anything is checked, so a failed load leaves the host empty
// and not with the previous module. The new handle, entry and description are stored only at the
// end, once each step has worked.
bool Host::load(const std::string& path, std::string* error) {
  detail::HostImpl& h = *impl_;
  h.unload();
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return detail::fail(error, "no such file: " + path);
  if (!S_ISREG(st.st_mode)) return detail::fail(error, "not a file: " + path);

  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  // A dot counts only after the last slash: "/a/Blur.so" gives "/a/Blur", while "/a.b/Blur" is
  // kept whole.
  const std::string stem = (dot != std::string::npos && (slash == std::string::npos || dot > slash))
                               ? path.substr(0, dot)
                               : path;
  Description desc;
  const std::string descPath = stem + ".effect";
  if (stat(descPath.c_str(), &st) == 0) {
    std::string why;
    if (!detail::readDescription(descPath, &desc, &why)) return detail::fail(error, why);
  }

  // dlopen searches the library path for a bare name; a path is meant here.
  const std::string open = slash == std::string::npos ? "./" + path : path;
  dlerror();
  // RTLD_NOW makes an unresolved function fail here and not in the middle of a render; RTLD_LOCAL
  // keeps the module's symbols from serving libraries loaded later.
  void* module = dlopen(open.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* why = dlerror();
    return detail::fail(
        error, "not a loadable module: " + path + (why ? std::string(" (") + why + ")" : ""));
  }
  void* symbol = dlsym(module, desc.entry.c_str());
  if (!symbol) {
    dlclose(module);
    return detail::fail(error, "the module has no entry point " + desc.entry + ": " + path);
  }
  h.module = module;
  h.entry = reinterpret_cast<PF_EffectMainFunc>(symbol);
  h.desc = desc;
  return true;
}

CommandResult Host::about() {
  return impl_->simple(PF_Cmd_ABOUT, 0, nullptr);
}

CommandResult Host::globalSetup() {
  detail::HostImpl& h = *impl_;
  CommandResult res = h.simple(PF_Cmd_GLOBAL_SETUP, 0, nullptr);
  // One success is remembered through later failures, because unload() still owes the module a
  // setdown.
  h.globalSetUp = h.globalSetUp || res.ok();
  // The description is what the host knows before loading; it must agree.
  if (res.ok() && h.desc.present) {
    if (h.desc.version != res.out.myVersion)
      h.violation("global setup version differs from the description");
    if (h.desc.outFlags != static_cast<uint32_t>(res.out.outFlags))
      h.violation("global setup out_flags differ from the description");
    if (h.desc.outFlags2 != static_cast<uint32_t>(res.out.outFlags2))
      h.violation("global setup out_flags2 differ from the description");
  }
  return res;
}

CommandResult Host::globalSetdown() {
  detail::HostImpl& h = *impl_;
  // Cleared first, so that unload() does not send a second setdown.
  h.globalSetUp = false;
  return h.simple(PF_Cmd_GLOBAL_SETDOWN, 0, nullptr);
}

// Starts again from the input slot, so that running setup twice does not register the parameters
// twice; layers bound to other slots are dropped. The count check includes slot 0: three added
// parameters must be reported as num_params 4.
CommandResult Host::paramsSetup() {
  detail::HostImpl& h = *impl_;
  LayerSource input = std::move(h.slots.front().layer);
  h.slots.clear();
  h.infos.clear();
  h.slots.push_back(detail::inputLayerSlot());
  h.slots.front().layer = std::move(input);
  h.infos.push_back(h.slots.front().info);
  CommandResult res = h.simple(PF_Cmd_PARAMS_SETUP, 0, nullptr);
  if (res.ok() && res.out.numParams != static_cast<int32_t>(h.slots.size())) {
    h.violation("num_params " + std::to_string(res.out.numParams) + " after registering " +
                std::to_string(h.slots.size()) + " parameters");
  }
  return res;
}

CommandResult Host::updateParamsUI(int64_t time) {
  return impl_->simple(PF_Cmd_UPDATE_PARAMS_UI, time, nullptr);
}

CommandResult Host::userChangedParam(int32_t index, int64_t time) {
  PF_UserChangedParamExtra extra{index};
  return impl_->simple(PF_Cmd_USER_CHANGED_PARAM, time,
                       impl_->faults.nullUserChangedExtra ? nullptr : &extra);
}

CommandResult Host::command(int32_t cmd, int64_t time) {
  return impl_->simple(cmd, time, nullptr);
}

// Parameters are set up only after global setup succeeds. A host error takes the place of the bare
// error number in the message, as it says more.
bool Host::setup(std::string* error) {
  const CommandResult g = globalSetup();
  if (!g.ok()) {
    return detail::fail(error, g.hostError.empty()
                                   ? "global setup returned " + std::to_string(g.err)
                                   : g.hostError);
  }
  const CommandResult p = paramsSetup();
  if (!p.ok()) {
    return detail::fail(error, p.hostError.empty()
                                   ? "parameter setup returned " + std::to_string(p.err)
                                   : p.hostError);
  }
  return true;
}

std::string Host::aboutText() {
  std::string text = about().out.returnMsg;
  std::replace(text.begin(), text.end(), '\r', '\n');
  return text;
}

// The flag is atomic and carries no other data with it, so relaxed ordering is enough and another
// thread may set it.
void Host::requestCancel() {
  impl_->cancel.store(true, std::memory_order_relaxed);
}
void Host::clearCancel() {
  impl_->cancel.store(false, std::memory_order_relaxed);
}

// Returns a copy made under the lock, so the caller can read it without holding recMu.
std::vector<std::string> Host::unreleased() const {
  std::lock_guard<std::mutex> lock(impl_->recMu);
  return impl_->unreleased;
}

std::vector<std::string> Host::violations() const {
  std::lock_guard<std::mutex> lock(impl_->recMu);
  return impl_->violations;
}

int64_t Host::preRenderDataDeleted() const {
  return impl_->deletes.load();
}
Host::WorldMemory Host::worldMemory() const {
  const detail::Blocks::State s = impl_->blocks.state();
  return WorldMemory{s.held, s.bound};
}

// Asking for the count builds the pool if there is none yet.
int32_t Host::poolThreads() const {
  return impl_->pool().threads();
}

// Instance::update() puts this text into its one-line report, so keep each sentence free of line
// breaks.
std::string describeError(int32_t err) {
  switch (err) {
    case 0: return "no error";
    case 4:
      return "PF_Err_OUT_OF_MEMORY: the plug-in could not render the frame (it reports every "
             "failure of its engine so: memory exhausted, or settings it cannot render)";
    case 512:
      return "PF_Err_INTERNAL_STRUCT_DAMAGED: the plug-in failed inside (its render data was "
             "missing, or an internal error occurred)";
    case 513: return "PF_Err_INVALID_INDEX: the plug-in asked for a parameter that does not exist";
    case 515: return "PF_Err_INVALID_CALLBACK: the plug-in found a host callback missing";
    case 516:
      return "PF_Err_BAD_CALLBACK_PARAM: the plug-in could not use the output world it was given";
    case 517: return "PF_Interrupt_CANCEL: the render was cancelled";
    default: return "an error code the host does not know";
  }
}

}  // namespace hzhost
