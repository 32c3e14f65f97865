// Private declarations shared by the plug-in's host-side sources: the effect's
// identity, the process-wide registration state, the command handlers, the
// suite scope guard and the thread pool over the host.
#pragma once

#include <atomic>
#include <exception>

#include "HZEngine.h"
#include "HZSdk.h"
#include "HZWorlds.h"

namespace hzae {

inline constexpr const char* kProductName = "Hazeloom";
// The one statement of the version (the build reads it for the command too).
inline constexpr const char* kVersionText = "1.1.0";

// Part `part` (0 major, 1 minor, 2 bug fix) of a "major.minor.fix" text.
constexpr A_u_long versionPart(const char* text, int part) {
  A_u_long v = 0;
  for (; *text; ++text) {
    if (*text == '.') {
      if (part-- == 0) return v;
      v = 0;
    } else {
      v = v * 10 + static_cast<A_u_long>(*text - '0');
    }
  }
  return v;
}
inline constexpr A_u_long kEffectVersion =
    PF_VERSION(versionPart(kVersionText, 0), versionPart(kVersionText, 1),
               versionPart(kVersionText, 2), PF_Stage_RELEASE, 0);
inline constexpr PF_OutFlags kOutFlags = PF_OutFlag_WIDE_TIME_INPUT | PF_OutFlag_I_EXPAND_BUFFER |
                                         PF_OutFlag_DEEP_COLOR_AWARE |
                                         PF_OutFlag_SEND_UPDATE_PARAMS_UI;
inline constexpr PF_OutFlags2 kOutFlags2 =
    PF_OutFlag2_PARAM_GROUP_START_COLLAPSED_FLAG | PF_OutFlag2_SUPPORTS_SMART_RENDER |
    PF_OutFlag2_FLOAT_COLOR_AWARE | PF_OutFlag2_AUTOMATIC_WIDE_TIME_INPUT |
    PF_OutFlag2_I_MIX_GUID_DEPENDENCIES | PF_OutFlag2_SUPPORTS_THREADED_RENDERING;

// Parameter indices, in registration order; 0 is the host's own input layer.
enum Param : int32_t {
  kInputLayer = 0,
  kBlurType = 1,
  // Vector
  kVectorType = 2,
  kVectorAmount = 3,
  kAngleOffset = 4,
  kRidgeSmoothness = 5,
  kVectorMap = 6,
  kMapProperty = 7,
  kMapSoftness = 8,
  // Gaussian
  kBlurriness = 9,
  kGaussDimensions = 10,
  kGaussRepeat = 11,
  // Camera Lens
  kLensRadius = 12,
  kIrisGroup = 13,
  kIrisShape = 14,
  kIrisRoundness = 15,
  kIrisAspect = 16,
  kIrisRotation = 17,
  kDiffractionFringe = 18,
  kIrisGroupEnd = 19,
  kBlurMapGroup = 20,
  kBlurMapLayer = 21,
  kMapChannel = 22,
  kMapPlacement = 23,
  kFocalDistance = 24,
  kInvertMap = 25,
  kBlurMapGroupEnd = 26,
  kHighlightGroup = 27,
  kHighlightGain = 28,
  kHighlightThreshold = 29,
  kHighlightSaturation = 30,
  kHighlightGroupEnd = 31,
  kLensRepeat = 32,
  kLinearWorking = 33,
  // Box
  kBoxRadius = 34,
  kBoxIterations = 35,
  kBoxDimensions = 36,
  kBoxRepeat = 37,
  // Radial
  kRadialAmount = 38,
  kCenter = 39,
  kRadialType = 40,
  kRadialQuality = 41,
  // Motion: directional, then tracked
  kMotionType = 42,
  kDirection = 43,
  kBlurLength = 44,
  kBlurAmount = 45,
  kMotionSensitivity = 46,
  kTracking = 47,
  kVectorDetail = 48,
  kMatte = 49,
  kOutput = 50,
  kMaxDisplacement = 51,
};
// The input layer plus 51 controls.
inline constexpr int kParamCount = kMaxDisplacement + 1;

// Choices of the Motion Blur Type and Output popups.
enum MotionType : int32_t { kDirectional = 1, kTrackedMotion = 2 };
enum MotionOutput : int32_t { kOutputBlur = 1, kOutputVectors = 2 };
// Choices of the Tracking popup.
enum Tracking : int32_t { kTrackBoth = 1, kTrackPrevious = 2, kTrackNext = 3 };

// Checkout ids of the layers pre-render checks out and smart render reads.
enum Checkout : int32_t {
  kCheckoutInput = 1,
  kCheckoutMapProbe = 2,  // the map layer's extent only
  kCheckoutMap = 3,
  kCheckoutPrev = 4,
  kCheckoutNext = 5
};

// Set by global setup only; without a registration no AEGP call needs an id.
extern AEGP_PluginID g_aegpId;
extern bool g_aegpOk;
// The host accepts the HIDDEN stream flag but does not report it back.
extern std::atomic<bool> g_hiddenUnreadable;

// Registers the 51 controls in order; the first add_param error stops it.
PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data);
// Settles the frame's mode, checkouts and rectangles and hands a PreData to the host.
PF_Err PreRender(PF_InData* in_data, PF_OutData* out_data, PF_PreRenderExtra* extra);
// Produces the output world from the PreData pre-render left with the host.
PF_Err SmartRender(PF_InData* in_data, PF_SmartRenderExtra* extra);

// Shows the controls of the chosen blur type, motion type and output and hides
// the others through their streams' HIDDEN flags. changedIndex is the parameter
// the user changed (-1 for none). Host failures only shorten the update.
void UpdateUI(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], bool userChanged,
              int changedIndex);

// A host world as a view; empty for a null world, no pixels or no size. The
// view covers `rect` when its size matches the world, else the world's origin.
// A failed pixel-format query is stored in *formatErr (when given and still
// PF_Err_NONE): the world cannot be read or written without its format.
hz::WorldView viewOf(PF_InData* in_data, PF_EffectWorld* world, const hz::Rect& rect,
                     PF_Err* formatErr = nullptr);

// A suite acquired from the basic suite for one scope. get() is non-null only
// when the acquire succeeded with a suite; a successful acquire is released on
// destruction under the same name and version, whichever way the scope ends.
template <class T>
class Suite {
 public:
  Suite(SPBasicSuite* basic, const char* name, A_long version) : name_(name), version_(version) {
    if (!basic || !basic->AcquireSuite) return;
    const void* p = nullptr;
    if (basic->AcquireSuite(name, version, &p) != kSPNoError) return;
    basic_ = basic;
    suite_ = static_cast<const T*>(p);
  }
  ~Suite() {
    if (basic_ && basic_->ReleaseSuite) basic_->ReleaseSuite(name_, version_);
  }
  Suite(const Suite&) = delete;
  Suite& operator=(const Suite&) = delete;

  const T* get() const { return suite_; }
  const T* operator->() const { return suite_; }
  explicit operator bool() const { return suite_ != nullptr; }

 private:
  const char* name_;
  A_long version_;
  SPBasicSuite* basic_ = nullptr;  // set once acquired, so the release pairs with it
  const T* suite_ = nullptr;
};

// The engine's thread pool over the host's iterate suite; remembers a cancel
// for the rest of the call. Lives on the stack of one smart render.
class AEParallel final : public hz::Parallel {
 public:
  explicit AEParallel(PF_InData* in_data);
  ~AEParallel() override;
  AEParallel(const AEParallel&) = delete;
  AEParallel& operator=(const AEParallel&) = delete;

  int threads() const override { return threadCount_; }
  bool run(int n, void* context, void (*task)(void* context, int i)) override;
  bool aborted() const { return aborted_.load(std::memory_order_relaxed); }

  // While alive, fan-outs run to their end whatever the host asks: a world
  // being written is written whole, never left half old and half new. Each
  // still polls once as it starts, so a cancel makes the frame a cancelled one.
  class Whole {
   public:
    explicit Whole(AEParallel& p) : p_(p) { p_.whole_ = true; }
    ~Whole() { p_.whole_ = false; }
    Whole(const Whole&) = delete;
    Whole& operator=(const Whole&) = delete;

   private:
    AEParallel& p_;
  };

  // The abort query handed to the CPU backend; pool is an AEParallel.
  static bool abortFlag(void* pool);
  // Threads as reported, capped at 64; 4 when 0 is reported.
  static int threadCountFor(unsigned reported);
  // CPUs the process may run on (its affinity mask, which taskset or a render
  // farm's cgroup limit sets); the machine's hardware threads without a mask.
  static unsigned cpusAllowed();

 private:
  struct IterContext {
    AEParallel* self;
    void* context;
    void (*task)(void*, int);
    // A task's exception, kept on the host's side of the callback and thrown
    // again on the calling thread once the fan-out has returned.
    std::atomic<bool> threw{false};
    std::exception_ptr error;
    bool whole = false;  // the fan-out runs to its end
  };
  static PF_Err trampoline(void* refcon, A_long thread_index, A_long i, A_long iterations);
  // Polls the host's abort callback unless a cancel is already known.
  void poll();

  PF_InData* inData_;
  SPBasicSuite* basic_;
  const char* suiteName_ = kPFIterate8Suite;
  A_long suiteVersion_ = kPFIterate8SuiteVersion1;
  const PF_Iterate8Suite1* suite_ = nullptr;
  bool acquired_ = false;
  int threadCount_;
  std::atomic<bool> aborted_{false};
  bool whole_ = false;  // set and read by the calling thread only, between fan-outs
};

}  // namespace hzae
