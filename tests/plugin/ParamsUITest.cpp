// Showing and hiding the controls through their streams' HIDDEN flags.
#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "HZSdk.h"
#include "PluginFixture.h"
#include "UITestSupport.h"

namespace hzplug {
namespace {

using hzhost::Call;

// Both ends are included, so range(9, 11) is {9, 10, 11}; a first above last gives an empty set.
std::set<int> range(int first, int last) {
  std::set<int> s;
  for (int i = first; i <= last; ++i) s.insert(i);
  return s;
}

// The left operand is taken by value, so the sum grows in a copy and constants such as kUntouched
// stay as they are. An index found on both sides counts once: the Lens controls 12 to 33 already
// hold 19, 26 and 31.
std::set<int> operator+(std::set<int> a, const std::set<int>& b) {
  a.insert(b.begin(), b.end());
  return a;
}

// Blur Type and the three group ends are never hidden: they are never touched.
const std::set<int> kUntouched = {1, 19, 26, 31};

// The set drops repeats and the order of the calls; where the number of calls matters, countOf is
// used instead.
std::set<int> aegpIndices(const std::vector<Call>& calls, const std::string& function) {
  std::set<int> s;
  for (const Call& c : hzhost::callsOf(calls, Call::Aegp))
    if (c.function == function) s.insert(c.index);
  return s;
}

// Adds one for each call with this name, whatever its kind, repeats included.
int countOf(const std::vector<Call>& calls, const std::string& function) {
  int n = 0;
  for (const Call& c : calls) n += c.function == function;
  return n;
}

// Unlike PluginTest, nothing is loaded up front: a test calls start, or builds hosts of its own,
// because some faults have to be in place before setup. TearDown looks only at the member host, so
// a test with other hosts must check those itself.
class ParamsUITest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_TRUE(host.unreleased().empty()) << joined(host.unreleased());
    EXPECT_TRUE(host.violations().empty()) << joined(host.violations());
  }

  // Loads a fresh copy of the module; `beforeSetup` may set faults and config.
  void start(const std::function<void(hzhost::Host&)>& beforeSetup = {}) {
    ASSERT_FALSE(module.path().empty());
    std::string error;
    ASSERT_TRUE(host.load(module.path(), &error)) << error;
    // The hook runs after the load and before setup, so setup itself already meets the faults. A
    // failed ASSERT in here leaves only this helper; the calling test goes on.
    if (beforeSetup) beforeSetup(host);
    ASSERT_TRUE(host.setup(&error)) << error;
  }
  void set(int32_t index, double value) {
    std::string error;
    ASSERT_TRUE(host.setValue(index, value, &error)) << index << ": " << error;
  }
  std::set<int> shown() const {
    std::set<int> s;
    // Index 0 is the host's own input layer, so the controls are 1 to 51.
    for (int i = 1; i < 52; ++i)
      if (!host.hidden(i)) s.insert(i);
    return s;
  }
  std::string log() const { return readFile(home.logFile()); }

  // The order of these members matters. homeScope reads the path of home while it is constructed,
  // and destruction runs backwards: the host goes before the module copy it loaded, and the home
  // directory goes last.
  LogHome home;
  ScopedHome homeScope{home.dir.path().string()};
  ModuleCopy module;
  hzhost::Host host;
};

TEST_F(ParamsUITest, ShowsOnlyTheControlsOfTheChosenTypes) {
  start();
  // The steps share one host and build on each other: a step starts from the popups and flags that
  // the one before it left, so moving or inserting one changes what later steps expect.
  struct Step {
    const char* what;
    int32_t param;  // the popup changed, sent as a user change; -1: an update without one
    double value;
    std::set<int> shown;
  };
  const std::set<int> directional = {42, 43, 44};
  // Motion Blur Type (42) belongs to both motion sets. 51 is added only where Output is 2 as well.
  const std::set<int> tracked = std::set<int>{42} + range(45, 50);
  // Output stays 2 once set: with Motion Blur Type back at 1, 51 is hidden again, and the last
  // step, where 7 reads as Tracked, shows it without touching Output. The Blur Type of 99 gives
  // the directional set because Motion Blur Type is still 1 by then.
  const Step steps[] = {
      {"Gaussian", kBlurType, popup(BlurType::Gaussian), range(9, 11)},
      {"same again: nothing to change", -1, popup(BlurType::Gaussian), range(9, 11)},
      {"Camera Lens with its group starts", kBlurType, popup(BlurType::Lens), range(12, 33)},
      {"Vector", -1, popup(BlurType::Vector), range(2, 8)},
      {"Box", kBlurType, popup(BlurType::Box), range(34, 37)},
      {"Radial", kBlurType, popup(BlurType::Radial), range(38, 41)},
      {"Motion, Directional", kBlurType, popup(BlurType::Motion), directional},
      {"Tracked", kMotionType, 2, tracked},
      {"Tracked with Motion Vectors", kOutput, 2, tracked + std::set<int>{51}},
      {"Directional keeps Max Displacement hidden", kMotionType, 1, directional},
      {"Blur Type below the range is Vector", kBlurType, -5, range(2, 8)},
      {"Blur Type above the range is Motion", kBlurType, 99, directional},
      {"Motion Blur Type above the range is Tracked", kMotionType, 7, tracked + std::set<int>{51}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    set(step.param < 0 ? kBlurType : step.param, step.value);
    // Taken before the command, since the flags expected to change are the difference between this
    // set and the step's own.
    const std::set<int> before = shown();
    const hzhost::CommandResult r =
        step.param < 0 ? host.updateParamsUI() : host.userChangedParam(step.param);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(shown(), step.shown + kUntouched);

    // Only the flags that differ are set, and only the controls are touched.
    std::set<int> flipped;
    // From Gaussian to Camera Lens, 9 to 11 go and 12 to 33 come. Without 19, 26 and 31, which are
    // never touched, that makes 3 + 19 = 22 flags.
    for (int i = 1; i < 52; ++i)
      if (before.count(i) != step.shown.count(i) && !kUntouched.count(i)) flipped.insert(i);
    EXPECT_EQ(aegpIndices(r.calls, "AEGP_SetDynamicStreamFlag"), flipped);
    for (int i : kUntouched)
      EXPECT_EQ(aegpIndices(r.calls, "AEGP_GetNewEffectStreamByIndex").count(i), 0u) << i;
    // Equal counts mean that the streams fetched were given back within the same command, before
    // TearDown looks.
    EXPECT_EQ(countOf(r.calls, "AEGP_GetNewEffectStreamByIndex"),
              countOf(r.calls, "AEGP_DisposeStream"));

    // A change is redrawn; a refresh is asked for only after a user change.
    const auto redraws = hzhost::callsOf(r.calls, Call::UpdateParamUI);
    ASSERT_EQ(redraws.size(), flipped.empty() ? 0u : 1u);
    if (!redraws.empty()) {
      EXPECT_EQ(redraws[0].index, kBlurType);
    }
    // The step to Vector flips flags but comes as an update, so it redraws without asking for a
    // refresh; the repeated Gaussian flips nothing and does neither.
    const bool refresh = (r.out.outFlags & PF_OutFlag_REFRESH_UI) != 0;
    EXPECT_EQ(refresh, !flipped.empty() && step.param >= 0);
  }
}

TEST_F(ParamsUITest, SuitesAreReleasedInReverseOrder) {
  start();
  set(kBlurType, popup(BlurType::Box));
  const hzhost::CommandResult r = host.userChangedParam(kBlurType);
  std::vector<std::string> acquired, released;
  for (const Call& c : hzhost::callsOf(r.calls, Call::AcquireSuite)) acquired.push_back(c.text);
  for (const Call& c : hzhost::callsOf(r.calls, Call::ReleaseSuite)) released.push_back(c.text);
  // The whole lists are compared, so a suite acquired twice, or one more suite, fails the test as
  // surely as a wrong order.
  const std::vector<std::string> order = {kPFParamUtilsSuite, kAEGPPFInterfaceSuite,
                                          kAEGPStreamSuite, kAEGPDynamicStreamSuite,
                                          kAEGPEffectSuite};
  EXPECT_EQ(acquired, order);
  EXPECT_EQ(released, std::vector<std::string>(order.rbegin(), order.rend()));
  // The effect is given back before the controls are redrawn.
  int disposed = -1, redrawn = -1;
  // Both positions end at the last match and stay -1 if there is none. Disposal is therefore
  // checked on its own below: with disposed at -1, any redraw would pass the comparison.
  for (size_t i = 0; i < r.calls.size(); ++i) {
    if (r.calls[i].function == "AEGP_DisposeEffect") disposed = static_cast<int>(i);
    if (r.calls[i].kind == Call::UpdateParamUI) redrawn = static_cast<int>(i);
  }
  EXPECT_GE(disposed, 0);
  EXPECT_GT(redrawn, disposed);
}

TEST_F(ParamsUITest, HidesNothingWithoutAUsableHost) {
  // Registration and the utility suite matter at setup, so those faults go in before it; the
  // others are added afterwards and meet only the UI commands.
  struct Case {
    const char* what;
    std::function<void(hzhost::Host&)> beforeSetup, afterSetup;
  };
  auto missing = [](const char* suite, hzhost::SuiteFault fault) {
    // Captured by value, because the returned function outlives the parameters of the lambda that
    // makes it.
    return [=](hzhost::Host& h) { h.faults().suites[suite] = fault; };
  };
  auto failing = [](const char* function) {
    return [=](hzhost::Host& h) { h.faults().calls.push_back({function}); };
  };
  const Case cases[] = {
      {"the other host (PrMr)",
       [](hzhost::Host& h) { h.config().applId = PF_APPL_ID_PREMIERE; },
       {}},
      {"registration refused", failing("AEGP_RegisterWithAEGP"), {}},
      {"no utility suite at setup", missing(kAEGPUtilitySuite, hzhost::SuiteFault::Missing), {}},
      {"no PF interface suite", {}, missing(kAEGPPFInterfaceSuite, hzhost::SuiteFault::Missing)},
      {"null stream suite", {}, missing(kAEGPStreamSuite, hzhost::SuiteFault::Null)},
      {"hollow dynamic stream suite",
       {},
       missing(kAEGPDynamicStreamSuite, hzhost::SuiteFault::Hollow)},
      {"no effect suite", {}, missing(kAEGPEffectSuite, hzhost::SuiteFault::Missing)},
      {"no effect handle", {}, failing("AEGP_GetNewEffectForEffect")},
      {"no basic suite", {}, [](hzhost::Host& h) { h.faults().noBasicSuite = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A host and module copy for each case keep one case's setup from deciding the next.
    hzhost::Host fresh;
    ModuleCopy copy;
    std::string error;
    ASSERT_TRUE(fresh.load(copy.path(), &error)) << error;
    if (c.beforeSetup) c.beforeSetup(fresh);
    ASSERT_TRUE(fresh.setup(&error)) << error;
    if (c.afterSetup) c.afterSetup(fresh);
    // On a usable host this choice would hide 44 of the 47 controls, so finding none hidden below
    // means something.
    ASSERT_TRUE(fresh.setValue(kBlurType, popup(BlurType::Gaussian)));
    // The calls of an update and of a user change are put together, so the checks below cover both
    // ways in.
    std::vector<Call> calls = fresh.updateParamsUI().calls;
    const auto more = fresh.userChangedParam(kBlurType).calls;
    calls.insert(calls.end(), more.begin(), more.end());
    for (int i = 1; i < 52; ++i) EXPECT_FALSE(fresh.hidden(i)) << i;
    EXPECT_EQ(countOf(calls, "AEGP_SetDynamicStreamFlag"), 0);
    EXPECT_TRUE(hzhost::callsOf(calls, Call::UpdateParamUI).empty());
    // The case is picked by its text: rename it in the table alone and this check is silently
    // skipped.
    if (std::string(c.what) == "the other host (PrMr)") {
      EXPECT_TRUE(hzhost::callsOf(calls, Call::AcquireSuite).empty());
    }
    EXPECT_TRUE(fresh.unreleased().empty()) << joined(fresh.unreleased());
    EXPECT_TRUE(fresh.violations().empty()) << joined(fresh.violations());
  }
}

TEST_F(ParamsUITest, AFailingStreamCallSkipsOnlyItsControl) {
  start([](hzhost::Host& h) {
    // Gaussian would hide both 2 and 3. One loses its stream and the other its flags, so both stay
    // shown, while the remaining controls are still hidden, the command succeeds and nothing is
    // logged.
    h.faults().calls.push_back({"AEGP_GetNewEffectStreamByIndex", 2});
    h.faults().calls.push_back({"AEGP_GetDynamicStreamFlags", 3});
  });
  set(kBlurType, popup(BlurType::Gaussian));
  ASSERT_TRUE(host.userChangedParam(kBlurType).ok());
  EXPECT_EQ(shown(), (std::set<int>{2, 3} + range(9, 11) + kUntouched));
  EXPECT_TRUE(log().empty());
}

// The host's callbacks may throw: the entry answers with the error and every
// suite, stream and effect handle is still given back (checked in TearDown).
TEST_F(ParamsUITest, AnExceptionFromTheHostReleasesEverything) {
  struct Case {
    const char* function;
    int32_t nth;  // the call of the command that throws
    hzhost::Raise raise;
    int32_t err;
  };
  // A failed allocation keeps its own error code, while the other exception comes back as a
  // damaged structure. The three functions throw while flags are read, while they are set, and in
  // the redraw after that.
  const Case cases[] = {
      {"AEGP_SetDynamicStreamFlag", 3, hzhost::Raise::BadAlloc, PF_Err_OUT_OF_MEMORY},
      {"AEGP_GetDynamicStreamFlags", 3, hzhost::Raise::Exception, PF_Err_INTERNAL_STRUCT_DAMAGED},
      {"PF_UpdateParamUI", 1, hzhost::Raise::BadAlloc, PF_Err_OUT_OF_MEMORY},
  };
  start();
  int32_t type = popup(BlurType::Vector);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    // Assigning the list, not adding to it, drops the fault of the case before.
    host.faults().calls = {{c.function, -1, c.nth, 1, c.raise}};
    set(kBlurType, ++type);  // something to change each time
    EXPECT_EQ(host.userChangedParam(kBlurType).err, c.err);
  }
}

// A host that accepts HIDDEN but reports the flags without it: found out on
// the first hide, logged once; from then on only a change of a controlling
// popup sets the flags, all of them and without reading them.
TEST_F(ParamsUITest, UnreportedHiddenIsSetOnTypeChangesOnly) {
  start([](hzhost::Host& h) { h.faults().hiddenUnreadable = true; });
  set(kBlurType, popup(BlurType::Gaussian));
  ASSERT_TRUE(host.updateParamsUI().ok());
  EXPECT_EQ(shown(), range(9, 11) + kUntouched);
  const std::string line = log();
  EXPECT_NE(line.find(kUnreportedMessage), std::string::npos) << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);

  set(kBlurType, popup(BlurType::Box));
  // The popup now says Box, yet the Gaussian controls must stay: an update, a change of control 2,
  // and a user change with no extra to name its parameter do not count as a type change.
  for (const int changed : {-1, 2, int{kBlurType}}) {  // -1: an update; 1 with a null extra
    SCOPED_TRACE(changed);
    host.faults().nullUserChangedExtra = changed == kBlurType;
    const hzhost::CommandResult r =
        changed < 0 ? host.updateParamsUI() : host.userChangedParam(changed);
    EXPECT_TRUE(hzhost::callsOf(r.calls, Call::Aegp).empty());
    EXPECT_EQ(shown(), range(9, 11) + kUntouched);
  }
  host.faults().nullUserChangedExtra = false;

  // Each change sets 47 flags, the 51 controls less the four untouched ones, even for Output,
  // where the visible set stays the same.
  for (const int changed : {int{kBlurType}, int{kMotionType}, int{kOutput}}) {
    SCOPED_TRACE(changed);
    if (changed == kMotionType) set(kBlurType, popup(BlurType::Motion));
    const hzhost::CommandResult r = host.userChangedParam(changed);
    EXPECT_EQ(countOf(r.calls, "AEGP_SetDynamicStreamFlag"), 47);
    EXPECT_EQ(countOf(r.calls, "AEGP_GetDynamicStreamFlags"), 0);
    EXPECT_EQ(hzhost::callsOf(r.calls, Call::UpdateParamUI).size(), 1u);
    EXPECT_NE(r.out.outFlags & PF_OutFlag_REFRESH_UI, 0);
  }
  EXPECT_EQ(shown(), (std::set<int>{42, 43, 44} + kUntouched));
  EXPECT_EQ(log(), line);
}

// Two effect instances finding the flag unreported at once: one log line.
TEST_F(ParamsUITest, RacingUpdatesLogOnce) {
  ASSERT_FALSE(module.path().empty());
  // Both hosts load the same path instead of a copy each, and their different types give both
  // something to hide.
  hzhost::Host a, b;
  startHost(a, module.path(), true);
  startHost(b, module.path(), true);
  ASSERT_TRUE(a.setValue(kBlurType, popup(BlurType::Gaussian)));
  ASSERT_TRUE(b.setValue(kBlurType, popup(BlurType::Radial)));
  std::atomic<int> ready{0};
  auto update = [&ready](hzhost::Host& h) {
    ++ready;
    // Neither thread goes on until both have counted themselves in, so that the two updates start
    // close together.
    while (ready.load() < 2) {
    }
    h.updateParamsUI();
  };
  // Thread arguments are copied unless wrapped; std::ref hands each thread the host itself.
  std::thread ta(update, std::ref(a)), tb(update, std::ref(b));
  ta.join();
  tb.join();
  const std::string text = log();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find(kUnreportedMessage), std::string::npos);
  // TearDown sees only the fixture's host, which this test never starts.
  for (hzhost::Host* h : {&a, &b}) {
    EXPECT_TRUE(h->unreleased().empty()) << joined(h->unreleased());
    EXPECT_TRUE(h->violations().empty()) << joined(h->violations());
  }
}

}  // namespace
}  // namespace hzplug
