// A value a user can type never gives a silently wrong frame: a non-finite
// value of any float control renders as that control's default does.
#include <cmath>
#include <limits>

#include "FaultRows.h"

namespace hzfault {
namespace {

class NonFinite : public FaultTest {};

TEST_P(NonFinite, EachNumberControlTakesItsDefault) {
  start(2);
  const RenderOptions o = optionsFor(kRequests[0].rect);
  int tried = 0;
  for (const hzhost::ParamInfo& p : host.params()) {
    // Only float sliders hold a non-finite value: angles, fixed sliders and
    // points are fixed-point in the host.
    if (p.kind != hzhost::ParamKind::FloatSlider) continue;
    double kept = 0;
    ASSERT_TRUE(host.valueAt(p.index, 0, &kept));
    // The frame with this control at its default, the row's other values kept.
    ASSERT_TRUE(host.setValue(p.index, p.defaultValue));
    const hzhost::RenderResult reference = host.render(o);
    ASSERT_TRUE(reference.ok()) << p.name << ": " << reference.err;
    for (double v :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
          -std::numeric_limits<double>::infinity()}) {
      SCOPED_TRACE(::testing::Message() << p.name << " = " << v);
      ASSERT_TRUE(host.setValue(p.index, v));
      const hzhost::RenderResult r = host.render(o);
      ASSERT_TRUE(r.ok()) << r.err;
      EXPECT_TRUE(r.rect == reference.rect && r.image.bytes == reference.image.bytes);
      ++tried;
    }
    ASSERT_TRUE(host.setValue(p.index, kept));
  }
  EXPECT_GT(tried, 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, NonFinite, ::testing::ValuesIn(faultRows()), rowName);

}  // namespace
}  // namespace hzfault
