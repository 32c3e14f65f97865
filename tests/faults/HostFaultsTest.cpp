// Each checkout failing (input, map probe, map, each neighbour frame, the
// pixels of each, the output), each suite missing, null or hollow, and each
// host callback returning an error, for every blur type and mode: the code
// the host contract gives, nothing held, no crash.
#include "FaultRows.h"

namespace hzfault {
namespace {

constexpr int32_t kInjected = PF_Err_BAD_CALLBACK_PARAM;

// What a fault must give.
enum class Outcome {
  Injected,     // the injected error, exactly
  OutOfMemory,  // the engine's failure code
  Rendered,     // the frame as without the fault (the service is optional)
  Either,       // the injected error, or a frame rendered without what failed
};

struct CallCase {
  const char* function;
  int32_t key;
  Outcome outcome;
};

// The map probe and the map itself are optional: without them the blur reads
// no map. Everything else the frame needs fails it with the host's error.
const CallCase kCalls[] = {
    {"checkout_layer", kCheckoutInput, Outcome::Injected},
    {"checkout_layer", kCheckoutMapProbe, Outcome::Either},
    {"checkout_layer", kCheckoutMap, Outcome::Either},
    {"checkout_layer", kCheckoutPrev, Outcome::Injected},
    {"checkout_layer", kCheckoutNext, Outcome::Injected},
    {"checkout_layer_pixels", kCheckoutInput, Outcome::Injected},
    {"checkout_layer_pixels", kCheckoutMap, Outcome::Injected},
    {"checkout_layer_pixels", kCheckoutPrev, Outcome::Injected},
    {"checkout_layer_pixels", kCheckoutNext, Outcome::Injected},
    {"checkout_output", -1, Outcome::Injected},
    {"PF_GetPixelFormat", -1, Outcome::Injected},
    {"iterate_generic", -1, Outcome::OutOfMemory},
    {"AEGP_GetEffectLayer", -1, Outcome::Rendered},
    {"AEGP_GetLayerObjectType", -1, Outcome::Rendered},
    {"AEGP_GetLayerFlags", -1, Outcome::Rendered},
};

const char* const kSuites[] = {kPFIterate8Suite, kPFWorldSuite, kAEGPPFInterfaceSuite,
                               kAEGPLayerSuite};

// Whether a call to `function` answered the injected error.
bool failed(const std::vector<hzhost::Call>& calls, const std::string& function) {
  for (const hzhost::Call& c : calls)
    if (c.function == function && c.err == kInjected) return true;
  return false;
}

class HostFaults : public FaultTest {
 protected:
  void SetUp() override { start(4); }

  void expect(const hzhost::RenderResult& r, Outcome outcome, const std::vector<uint8_t>& clean) {
    EXPECT_TRUE(r.hostError.empty()) << r.hostError;
    EXPECT_TRUE(r.pre.leftHeld.empty() && r.smart.leftHeld.empty())
        << joined(r.pre.leftHeld) << joined(r.smart.leftHeld);
    switch (outcome) {
      case Outcome::Injected: EXPECT_EQ(r.err, kInjected); break;
      case Outcome::OutOfMemory: EXPECT_EQ(r.err, PF_Err_OUT_OF_MEMORY); break;
      case Outcome::Rendered: EXPECT_TRUE(r.ok() && r.image.bytes == clean) << r.err; break;
      case Outcome::Either: EXPECT_TRUE(r.err == kInjected || r.ok()) << r.err; break;
    }
    if (!r.ok()) expectWholeOrUntouched(r, clean);
  }
};

TEST_P(HostFaults, EachCallbackFailing) {
  const RenderOptions o = optionsFor(kRequests[0].rect);
  const hzhost::RenderResult clean = host.render(o);
  ASSERT_TRUE(clean.ok()) << clean.err;
  int tried = 0;
  for (const CallCase& c : kCalls) {
    SCOPED_TRACE(::testing::Message() << c.function << " " << c.key);
    host.faults() = hzhost::Faults{};
    host.faults().calls.push_back({c.function, c.key, 0, kInjected});
    const hzhost::RenderResult r = host.render(o);
    // A call the frame never makes (no map, no neighbours) changes nothing.
    if (!failed(r.pre.calls, c.function) && !failed(r.smart.calls, c.function)) {
      expect(r, Outcome::Rendered, clean.image.bytes);
      continue;
    }
    expect(r, c.outcome, clean.image.bytes);
    ++tried;
  }
  EXPECT_GT(tried, 0);
}

TEST_P(HostFaults, EachSuiteMissing) {
  const RenderOptions o = optionsFor(kRequests[0].rect);
  const hzhost::RenderResult clean = host.render(o);
  ASSERT_TRUE(clean.ok()) << clean.err;
  for (const char* suite : kSuites)
    for (hzhost::SuiteFault fault :
         {hzhost::SuiteFault::Missing, hzhost::SuiteFault::Null, hzhost::SuiteFault::Hollow}) {
      SCOPED_TRACE(::testing::Message() << suite << " fault " << static_cast<int>(fault));
      host.faults() = hzhost::Faults{};
      host.faults().suites[suite] = fault;
      expect(host.render(o), Outcome::Rendered, clean.image.bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, HostFaults, ::testing::ValuesIn(faultRows()), rowName);

}  // namespace
}  // namespace hzfault
