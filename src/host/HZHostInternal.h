// Private declarations shared by the embedded host's sources: the thread pool,
// host worlds, parameter slots, the per-command scope (which is what the
// plug-in holds as its effect_ref), the frame state and the callbacks handed
// to the plug-in.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "HZHost.h"
#include "HZRecycler.h"
#include "HZSdk.h"

namespace hzhost::detail {
struct HostImpl;
struct FrameState;
}  // namespace hzhost::detail

// AEGP handles as this host makes them.
struct AEGP_LayerOpaque {
  hzhost::detail::HostImpl* host;
};
struct AEGP_EffectRefOpaque {
  int32_t serial;
};
struct AEGP_StreamRefOpaque {
  int32_t index;
};

namespace hzhost::detail {

using IterateFn = PF_Err (*)(void* refcon, A_long thread_index, A_long i, A_long iterations);

// Worker threads behind iterate_generic, shared by every frame of a host. The
// calling thread takes part as thread index 0, so several frames iterating at
// once never wait on each other's items.
class Pool {
 public:
  explicit Pool(int threads);  // threads including the caller, at least 1
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  int threads() const { return static_cast<int>(workers_.size()) + 1; }
  // Runs fn(refcon, thread, i, n) once for every i in [0, n). The first item
  // returning non-zero stops the items not yet started; that error is returned.
  // An item's exception stops them too and is thrown again here, on the
  // calling thread, once no worker runs an item of the call.
  // `scope` is made the calling scope on the workers while they run its items.
  PF_Err run(A_long n, void* refcon, IterateFn fn, PF_ProgressInfo* scope);

 private:
  struct Job;
  void work(int index);
  void stopWorkers();
  static void runItems(Job& job, A_long threadIndex);

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Job*> jobs_;
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

// The downsample of a render as factors and exact ratios.
struct Scale {
  int64_t numX = 1, denX = 1, numY = 1, denY = 1;
  double x() const { return static_cast<double>(numX) / static_cast<double>(denX); }
  double y() const { return static_cast<double>(numY) / static_cast<double>(denY); }
};
Scale scaleOf(const Ratio& x, const Ratio& y);  // den 0 counts as 1
// A full-resolution layer rectangle at the render's downsample; a non-empty
// rectangle keeps at least one pixel.
Rect scaled(const Rect& full, const Scale& s);
Rect intersect(const Rect& a, const Rect& b);  // {0,0,0,0} when empty
PF_LRect toLRect(const Rect& r);
Rect fromLRect(const PF_LRect& r);

// Memory of big worlds, kept between commands: on large frames faulting fresh
// pages in costs more than the copies a render makes, so a freed block is
// handed out again to the next world of the same size (hzbase::Recycler, the
// engine's buffer pool's too; each frame is a user). Worlds below
// kRecycledWorldBytes are plain heap allocations.
using Blocks = hzbase::Recycler;
inline constexpr size_t kRecycledWorldBytes = size_t{1} << 20;
inline constexpr double kWorldIdleSeconds = 2.0;

// A pixel world handed to the plug-in; owns its memory.
struct World {
  PF_EffectWorld w{};
  PF_PixelFormat format = 0;
  int32_t depth = 8;
  bool bgra = false;  // floats laid out B, G, R, A
  void* mem = nullptr;
  size_t bytes = 0;               // used
  size_t size = 0;                // allocated
  Blocks::User* owner = nullptr;  // whose block the memory is; null: the heap's
  bool zeroed = true;
  // The memory is storage's: an image's bytes that the world was made in, and
  // that leave with the image made of the world (see imageOfWorld).
  std::vector<uint8_t> storage;
  bool inStorage = false;

  World() = default;
  World(const World&) = delete;
  World& operator=(const World&) = delete;
  ~World();
  Rect rect() const {
    return {w.origin_x, w.origin_y, w.origin_x + w.width, w.origin_y + w.height};
  }
};
// A world of rect's size at a depth; oneRow makes every row share the first
// (rowbytes 0). Its memory is zero unless `zeroed` is false (a recycled
// block, or `reuse`), which a caller that reads before writing must clear.
// With `reuse` (not for oneRow), the world is made in those bytes, taken.
// Null when memory is short.
std::unique_ptr<World> makeWorld(Blocks& blocks, Blocks::User& user, const Rect& rect,
                                 int32_t depth, PF_PixelFormat format, bool oneRow,
                                 std::vector<uint8_t>* reuse = nullptr);
// Sets every byte of a world to zero, on the pool.
void clearWorld(Pool& pool, World& world);
PF_PixelFormat naturalFormat(int32_t depth);
// The depth a world of this format is laid out in; other formats keep `depth`.
int32_t depthOfFormat(PF_PixelFormat format, int32_t depth);

// A layer at one time: nothing, a solid colour, or an image.
struct LayerAt {
  bool present = false;
  bool solid = false;
  float rgba[4] = {0, 0, 0, 0};
  std::shared_ptr<const Image> image;
  Rect extent;  // content, full-resolution layer pixels
  int32_t refW = 0, refH = 0;
};
struct LayerAccess {
  static LayerAt at(const LayerSource& source, int64_t time);
};
// Fills a layer world (its rect at the render's downsample) from the layer.
void fillLayerWorld(Pool& pool, const LayerAt& layer, const Scale& s, World& world);
// Fills a world with NaN (floats) or 0xAB bytes.
void poisonWorld(World& world);
// The world's pixels as an image of the world's depth, placed at its origin,
// written into `storage` (whose memory is reused when big enough; when it is
// the world's own, moved out of World::storage, they are converted in place).
Image imageOfWorld(Pool& pool, const World& world, std::vector<uint8_t> storage);

// One registered parameter.
struct ParamSlot {
  PF_ParamDef def{};  // as registered; namesptr / nameptr point into the strings below
  std::string names;
  std::string label;
  ParamInfo info;
  bool hasValue = false;
  double value = 0, value2 = 0;
  std::vector<Key> keys;
  LayerSource layer;
  bool hidden = false;
};
ParamSlot inputLayerSlot();
// Copies a definition the plug-in hands to add_param into a slot at index.
void copyDefinition(const PF_ParamDef& def, int32_t index, ParamSlot& slot);
// The definition as checked out at a host time; points scale by s, and a point
// without a value takes its default percent of the layer (layerW x layerH).
// value / value2 receive the numbers given, in the parameter's units.
void defAtTime(const ParamSlot& slot, double time, const Scale& s, int32_t layerW, int32_t layerH,
               PF_ParamDef& out, double* value, double* value2);
// Keyframe evaluation: linear (or held) between keys, held outside them.
double evalKeys(const std::vector<Key>& keys, double time, bool hold, bool second);

// Host callbacks of the interact block (parameters and abort).
PF_Err addParam(PF_ProgPtr ref, PF_ParamIndex index, PF_ParamDefPtr def);
PF_Err checkoutParam(PF_ProgPtr ref, PF_ParamIndex index, A_long what_time, A_long time_step,
                     A_u_long time_scale, PF_ParamDef* param);
PF_Err checkinParam(PF_ProgPtr ref, PF_ParamDef* param);
PF_Err abortCallback(PF_ProgPtr ref);
// Smart pre-render and smart render callbacks.
PF_Err checkoutLayer(PF_ProgPtr ref, PF_ParamIndex index, A_long checkout_id,
                     const PF_RenderRequest* req, A_long what_time, A_long time_step,
                     A_u_long time_scale, PF_CheckoutResult* result);
PF_Err guidMixIn(PF_ProgPtr ref, A_u_long size, const void* buf);
PF_Err checkoutPixels(PF_ProgPtr ref, A_long checkout_id, PF_EffectWorld** pixels);
PF_Err checkoutOutput(PF_ProgPtr ref, PF_EffectWorld** output);
// The basic suite every command gets.
SPBasicSuite* basicSuite();

// The scope of the command running on this thread (null outside commands).
// Calls that carry no effect_ref (suites, iterate, world format) find their
// host through it.
PF_ProgressInfo* currentScope();
void setCurrentScope(PF_ProgressInfo* scope);

// Everything a Host holds.
struct HostImpl {
  Config config;
  Faults faults;
  Description desc;
  void* module = nullptr;
  PF_EffectMainFunc entry = nullptr;
  bool globalSetUp = false;  // global setup succeeded and setdown is not sent yet

  std::deque<ParamSlot> slots;  // deque: definitions keep their addresses
  std::vector<ParamInfo> infos;

  std::atomic<bool> cancel{false};
  std::atomic<int64_t> deletes{0};

  mutable std::mutex recMu;  // guards the reports and the AEGP ids
  std::vector<std::string> unreleased;
  std::vector<std::string> violations;
  std::set<AEGP_PluginID> aegpIds;
  AEGP_PluginID nextAegpId = 77;

  std::mutex poolMu;
  std::unique_ptr<Pool> pool_;

  Blocks blocks{kWorldIdleSeconds};    // declared before anything holding worlds
  AEGP_LayerOpaque layerHandle{this};  // the effect's layer, as AEGP_GetEffectLayer gives it

  HostImpl();
  ~HostImpl();
  Pool& pool();
  void violation(const std::string& what);
  void unload();

  // How a command sees time and resolution.
  struct Timing {
    int64_t time = 0, step = 1, localStep = 1;
    Ratio dsX, dsY;  // as the plug-in sees them
    Scale scale;     // as the host computes with them
    Ratio par;
    bool draft = false;
  };
  // Sends one command with the given extra, filling res (err, out, calls,
  // reports); `after` sees the command's scope before its worlds are freed.
  void send(PF_Cmd cmd, FrameState* frame, const Timing& timing, void* extra, CommandResult& res,
            const std::function<void(PF_ProgressInfo&)>& after);
  CommandResult simple(PF_Cmd cmd, int64_t time, void* extra);
  // The layer of parameter index at a host time.
  LayerAt layerAt(FrameState* frame, int32_t index, int64_t time);
  // A checkout time in the host's own units.
  double hostTime(A_long t, A_u_long scale) const;
  bool isLayerParam(int32_t index) const;

  // Applies an injected failure to a call: true with *err set, or throws.
  bool injected(PF_ProgressInfo* s, const char* function, int32_t key, A_long* err);
  static void record(PF_ProgressInfo* s, Call call);
};

// A frame between its pre-render and smart render.
struct Checkout {
  A_long index = 0;
  int64_t time = 0;
  PF_CheckoutResult res{};
  LayerAt layer;
};
struct FrameState {
  HostImpl* host = nullptr;
  RenderOptions opt;
  std::string optionError;
  HostImpl::Timing timing;
  Rect request;

  std::mutex cacheMu;
  std::map<std::pair<int32_t, int64_t>, LayerAt> cache;
  std::map<A_long, Checkout> checkouts;  // written by pre-render only
  std::vector<uint8_t> guid;

  bool preDone = false;
  PF_PreRenderOutput preOut{};
  void* preData = nullptr;
  PF_DeletePreRenderDataFunc del = nullptr;

  // The worlds smart render hands out, made before the command is sent (as a
  // host renders a layer before the effect asks for it) and kept for later
  // smart renders of the same pre-render, as a host's cache keeps them. A
  // layer world is null for an empty layer or rectangle; `err` is what its
  // checkout answers when the world could not be made.
  struct LayerWorld {
    std::unique_ptr<World> world;
    PF_Err err = PF_Err_NONE;
  };
  Blocks::User worldMemory;                  // declared before the worlds it serves
  std::map<A_long, LayerWorld> layerWorlds;  // by checkout id
  std::unique_ptr<World> outputWorld;
  PF_Err outputErr = PF_Err_NONE;
  bool outputMade = false;
  // Smart render is sent once (Host::render): the output world may be made in
  // the storage of opt.recycle, and the output image leave with it.
  bool sentOnce = false;

  ~FrameState() { freePreData(); }
  void freePreData();
  LayerAt layer(int32_t index, int64_t time);
  // Makes the worlds of every checkout and the output that are not made yet;
  // poisons a kept output world again when asked.
  void prepareWorlds();
};

}  // namespace hzhost::detail

// The host's record of one command; the plug-in sees it as its effect_ref.
struct PF_ProgressInfo {
  hzhost::detail::HostImpl* host = nullptr;
  hzhost::detail::FrameState* frame = nullptr;
  PF_Cmd cmd = -1;
  PF_InData* inData = nullptr;

  std::mutex mu;  // guards everything below except polls
  std::vector<hzhost::Call> calls;
  std::map<std::pair<std::string, A_long>, int> suites;  // held: acquires minus releases
  std::vector<int> faultHits;                            // per Faults::calls entry
  std::atomic<int> polls{0};
  int paramCheckouts = 0;
  std::map<AEGP_EffectRefH, std::unique_ptr<AEGP_EffectRefOpaque>> effects;
  std::map<AEGP_StreamRefH, std::unique_ptr<AEGP_StreamRefOpaque>> streams;
  // Worlds handed to the plug-in during this command (owned by the frame).
  std::vector<const hzhost::detail::World*> worlds;
  hzhost::detail::World* output = nullptr;  // once checkout_output handed it out
};
