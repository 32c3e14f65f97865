// Invariants every blur type keeps through the plug-in, one row per type and
// case: a frame rendered in tiles equals the frame rendered whole (each tile's
// pre-render checks out only the input it asks for, so the tile also proves
// that input is enough), and the number of threads does not change a pixel.
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "PluginFixture.h"

namespace hzplug {
namespace {

using hzhost::Image;
using hzhost::RenderOptions;
using hzhost::RenderResult;

struct Row {
  const char* name;
  std::function<void(hzhost::Host&)> settings;
  hzhost::Ratio pixelAspect;
  double tolerance;  // tiles against the whole; threads must match exactly
};

void PrintTo(const Row& row, std::ostream* os) {
  *os << row.name;
}

void setValue(hzhost::Host& h, int32_t index, double value) {
  std::string error;
  ASSERT_TRUE(h.setValue(index, value, &error)) << index << ": " << error;
}

void radial(hzhost::Host& h, int type, double amount, double cx, double cy) {
  setValue(h, kBlurType, popup(BlurType::Radial));
  setValue(h, kRadialType, type);
  setValue(h, kRadialAmount, amount);
  std::string error;
  ASSERT_TRUE(h.setPoint(kCenter, cx, cy, &error)) << error;
}

void directional(hzhost::Host& h, double degrees, double length) {
  setValue(h, kBlurType, popup(BlurType::Motion));
  setValue(h, kMotionType, hzae::kDirectional);
  setValue(h, kDirection, degrees);
  setValue(h, kBlurLength, length);
}

// Spin and zoom about centres off the layer's middle (one outside it), and a
// directional blur, each also with pixel aspect 2. Radial tiles resample about
// the centre from their own working area: equal to rounding.
const Row kRows[] = {
    {"radial spin", [](hzhost::Host& h) { radial(h, 1, 35, 61.5, 17.25); }, {1, 1}, 2e-5},
    {"radial spin, pixel aspect 2",
     [](hzhost::Host& h) { radial(h, 1, 20, 30, 50); },
     {2, 1},
     2e-5},
    {"radial zoom", [](hzhost::Host& h) { radial(h, 2, 45, 23, 41); }, {1, 1}, 2e-5},
    {"radial zoom, centre outside",
     [](hzhost::Host& h) { radial(h, 2, 30, 130, -20); },
     {2, 1},
     2e-5},
    {"directional", [](hzhost::Host& h) { directional(h, 30, 17); }, {1, 1}, 0},
    {"directional, pixel aspect 2", [](hzhost::Host& h) { directional(h, 115, 23); }, {2, 1}, 0},
};

constexpr int kWidth = 96, kHeight = 64;

// A host of `threads` threads set up with the row's settings on the test picture.
std::unique_ptr<hzhost::Host> hostFor(const Row& row, int threads) {
  auto h = std::make_unique<hzhost::Host>();
  h->config().threads = threads;
  std::string error;
  EXPECT_TRUE(h->load(HZ_PLUGIN_MODULE, &error)) << error;
  EXPECT_TRUE(h->setup(&error)) << error;
  row.settings(*h);
  EXPECT_TRUE(
      h->bindLayer(0, hzhost::LayerSource::still(picture(kWidth, kHeight, 32, 1, true)), &error))
      << error;
  return h;
}

RenderResult renderOf(hzhost::Host& h, const Row& row, std::optional<hzhost::Rect> request) {
  RenderOptions o;
  o.pixelAspect = row.pixelAspect;
  o.poisonOutput = true;
  o.request = request;
  return h.render(o);
}

class Invariants : public PluginTest, public ::testing::WithParamInterface<Row> {};

TEST_P(Invariants, TilesEqualTheWholeFrame) {
  const Row& row = GetParam();
  row.settings(host);
  bindInput(picture(kWidth, kHeight, 32, 1, true));
  const RenderResult whole = renderOf(host, row, std::nullopt);
  ASSERT_TRUE(whole.ok()) << whole.err << " " << whole.hostError;
  const hzhost::Rect w = whole.rect;
  const int midX = w.left + w.width() / 2 + 3, midY = w.top + w.height() / 3;
  for (const hzhost::Rect tile :
       {hzhost::Rect{w.left, w.top, midX, midY}, hzhost::Rect{midX, w.top, w.right, midY},
        hzhost::Rect{w.left, midY, midX, w.bottom}, hzhost::Rect{midX, midY, w.right, w.bottom},
        hzhost::Rect{midX - 7, midY - 5, midX + 1, midY + 9}}) {
    SCOPED_TRACE(::testing::Message() << "tile " << tile.left << "," << tile.top << " - "
                                      << tile.right << "," << tile.bottom);
    const RenderResult part = renderOf(host, row, tile);
    ASSERT_TRUE(part.ok()) << part.err << " " << part.hostError;
    ASSERT_EQ(part.rect, tile);
    double worst = 0;
    for (int y = tile.top; y < tile.bottom; ++y)
      for (int x = tile.left; x < tile.right; ++x)
        for (int c = 0; c < 4; ++c) {
          const double a = part.image.at(x - tile.left, y - tile.top, c);
          const double b = whole.image.at(x - w.left, y - w.top, c);
          ASSERT_FALSE(std::isnan(a)) << x << "," << y;
          worst = std::max(worst, std::abs(a - b));
        }
    EXPECT_LE(worst, row.tolerance);
  }
}

TEST_P(Invariants, ThreadsDoNotChangePixels) {
  const Row& row = GetParam();
  const auto one = hostFor(row, 1);
  const auto many = hostFor(row, 7);
  const RenderResult a = renderOf(*one, row, std::nullopt);
  const RenderResult b = renderOf(*many, row, std::nullopt);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a.rect, b.rect);
  EXPECT_EQ(a.image.bytes, b.image.bytes);
  EXPECT_TRUE(one->unreleased().empty() && many->unreleased().empty());
}

// Pre-render asks for exactly the directional blur's reach around a tile:
// half the blur vector per axis, rounded up, plus the bilinear pixel.
class Reach : public PluginTest {};

TEST_F(Reach, DirectionalChecksOutItsReach) {
  struct Case {
    double degrees, length;
    hzhost::Ratio pixelAspect;
    int dx, dy;
  } cases[] = {{30, 17, {1, 1}, 6, 9}, {115, 23, {2, 1}, 7, 6}, {0, 10, {1, 1}, 1, 6}};
  bindInput(picture(kWidth, kHeight, 32, 1, true));
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.degrees << " degrees, length " << c.length);
    directional(host, c.degrees, c.length);
    RenderOptions o;
    o.pixelAspect = c.pixelAspect;
    o.request = hzhost::Rect{10, 10, 40, 30};
    auto frame = host.frame(o);
    const hzhost::PreRenderResult pre = frame.preRender();
    const auto checkouts = hzhost::callsOf(pre.calls, hzhost::Call::CheckoutLayer);
    ASSERT_FALSE(checkouts.empty());
    EXPECT_EQ(checkouts[0].rect, (hzhost::Rect{10 - c.dx, 10 - c.dy, 40 + c.dx, 30 + c.dy}));
  }
}

INSTANTIATE_TEST_SUITE_P(RadialAndDirectional, Invariants, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

}  // namespace
}  // namespace hzplug
