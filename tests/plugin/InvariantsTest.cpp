// Invariants every blur type keeps, through EffectMain: a frame rendered as
// many small requests equals it rendered whole, the thread count does not
// change a byte, and the input pre-render checks out is all the blur needs.
// Each table runs every blur type row x edge mode x downsample 1 and 1/2 x
// pixel aspect 1 and 2.
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "PluginFixture.h"

namespace hzplug {
namespace {

using hzhost::Image;
using hzhost::RenderOptions;

// One built blur type: controls that make it blur, and the control of its edge
// mode (-1 when it has none).
struct TypeRow {
  const char* name;
  BlurType type;
  int32_t edgeParam;
  std::vector<std::pair<int32_t, double>> controls;
};

// One line per blur type.
const TypeRow kTypes[] = {
    {"Gaussian", BlurType::Gaussian, kGaussRepeat, {{kBlurriness, 11}}},
    {"Box", BlurType::Box, kBoxRepeat, {{kBoxRadius, 3.5}, {kBoxIterations, 2}}},
};

// A type row at one edge mode, downsample and pixel aspect.
struct Row {
  const TypeRow* type;
  bool repeatEdges;
  int downsample;  // 1 or 2: rendered at 1/downsample
  int aspect;      // pixel aspect ratio
};

std::vector<Row> allRows() {
  std::vector<Row> rows;
  for (const TypeRow& t : kTypes)
    for (bool repeat : {false, true}) {
      if (!repeat && t.edgeParam < 0) continue;
      for (int ds : {1, 2})
        for (int aspect : {1, 2}) rows.push_back({&t, repeat, ds, aspect});
    }
  return rows;
}

void PrintTo(const Row& r, std::ostream* os) {
  *os << r.type->name << (r.repeatEdges ? " repeat" : " transparent") << " 1/" << r.downsample
      << " aspect " << r.aspect;
}

std::string rowName(const ::testing::TestParamInfo<Row>& info) {
  const Row& r = info.param;
  return std::string(r.type->name) + (r.repeatEdges ? "_repeat" : "_transparent") + "_ds" +
         std::to_string(r.downsample) + "_aspect" + std::to_string(r.aspect);
}

constexpr int kWidth = 46, kHeight = 34;  // layer size at full resolution
constexpr int kMargin = 5;                // the whole request reaches this far past the layer
constexpr float kTolerance = 1e-5f;

// Sets a host's controls and input layer for a row.
void configure(hzhost::Host& host, const Row& row) {
  std::string error;
  ASSERT_TRUE(host.setValue(kBlurType, popup(row.type->type), &error)) << error;
  for (const auto& [index, value] : row.type->controls) {
    ASSERT_TRUE(host.setValue(index, value, &error)) << error;
  }
  if (row.type->edgeParam >= 0) {
    ASSERT_TRUE(host.setValue(row.type->edgeParam, row.repeatEdges ? 1 : 0, &error)) << error;
  }
  ASSERT_TRUE(
      host.bindLayer(0, hzhost::LayerSource::still(picture(kWidth, kHeight, 32, 1, true)), &error))
      << error;
}

RenderOptions options(const Row& row, const hzhost::Rect& request) {
  RenderOptions o;
  o.downsample(row.downsample);
  o.pixelAspect = {row.aspect, 1};
  o.request = request;
  o.poisonOutput = true;  // an unwritten pixel stays NaN
  return o;
}

// The layer's frame at the row's downsample, grown by kMargin.
hzhost::Rect wholeRequest(const Row& row) {
  const int w = (kWidth + row.downsample - 1) / row.downsample;
  const int h = (kHeight + row.downsample - 1) / row.downsample;
  return {-kMargin, -kMargin, w + kMargin, h + kMargin};
}

// Channel c of a render at layer pixel (x, y), premultiplied (the output is
// straight colour; dividing by a small alpha magnifies rounding); transparent
// outside the render's rectangle.
float premultipliedAt(const hzhost::RenderResult& r, int x, int y, int c) {
  const hzhost::Rect& o = r.rect;
  if (x < o.left || x >= o.right || y < o.top || y >= o.bottom) return 0;
  const float alpha = r.image.at(x - o.left, y - o.top, 3);
  return c == 3 ? alpha : alpha * r.image.at(x - o.left, y - o.top, c);
}

// Every pixel of `area`, in `part` and in `whole`, within kTolerance; the first
// difference fails, as does a pixel left unwritten (NaN).
void expectSamePixels(const hzhost::RenderResult& part, const hzhost::RenderResult& whole,
                      const hzhost::Rect& area) {
  for (int y = area.top; y < area.bottom; ++y)
    for (int x = area.left; x < area.right; ++x)
      for (int c = 0; c < 4; ++c) {
        const float a = premultipliedAt(part, x, y, c), b = premultipliedAt(whole, x, y, c);
        ASSERT_TRUE(std::fabs(a - b) <= kTolerance)
            << "pixel " << x << "," << y << " channel " << c << ": " << a << " against " << b;
      }
}

// The input rectangle the host gave the frame's one layer checkout.
hzhost::Rect inputOf(const hzhost::RenderResult& r) {
  const auto checkouts = hzhost::callsOf(r.pre.calls, hzhost::Call::CheckoutLayer);
  return checkouts.size() == 1 ? checkouts[0].resultRect : hzhost::Rect{};
}

class Invariants : public PluginTest, public ::testing::WithParamInterface<Row> {};

TEST_P(Invariants, TilesEqualTheWhole) {
  const Row& row = GetParam();
  configure(host, row);
  const hzhost::Rect all = wholeRequest(row);
  const hzhost::RenderResult whole = host.render(options(row, all));
  ASSERT_TRUE(whole.ok()) << whole.err << whole.hostError;
  constexpr int kTileW = 11, kTileH = 7;  // odd sizes, so tiles fall across every alignment
  for (int top = all.top; top < all.bottom; top += kTileH)
    for (int left = all.left; left < all.right; left += kTileW) {
      const hzhost::Rect tile{left, top, std::min(left + kTileW, all.right),
                              std::min(top + kTileH, all.bottom)};
      SCOPED_TRACE(::testing::Message() << "tile at " << left << "," << top);
      const hzhost::RenderResult part = host.render(options(row, tile));
      ASSERT_TRUE(part.ok()) << part.err << part.hostError;
      expectSamePixels(part, whole, tile);
    }
}

TEST_P(Invariants, ThreadsDoNotChangePixels) {
  const Row& row = GetParam();
  std::vector<uint8_t> first;
  for (int threads : {1, 0, 5}) {  // 0: every core
    SCOPED_TRACE(::testing::Message() << "threads " << threads);
    hzhost::Host h;
    h.config().threads = threads;
    std::string error;
    ASSERT_TRUE(h.load(HZ_PLUGIN_MODULE, &error) && h.setup(&error)) << error;
    configure(h, row);
    const hzhost::RenderResult r = h.render(options(row, wholeRequest(row)));
    ASSERT_TRUE(r.ok()) << r.err << r.hostError;
    if (first.empty()) {
      first = r.image.bytes;
    } else {
      EXPECT_TRUE(r.image.bytes == first);
    }
  }
}

// Rendering a request from exactly the input pre-render checks out equals
// rendering it from the whole layer, which the host here hands over instead.
TEST_P(Invariants, InputNeededIsEnough) {
  const Row& row = GetParam();
  configure(host, row);
  const hzhost::Rect all = wholeRequest(row);
  const int cx = (all.left + all.right) / 2, cy = (all.top + all.bottom) / 2;
  const hzhost::Rect requests[] = {
      {cx - 3, cy - 2, cx + 4, cy + 3},                        // inside
      {all.left, all.top, all.left + 9, all.top + 8},          // over a corner
      {all.left, cy, all.right, cy + 1},                       // one row across
      {cx, all.top, cx + 1, all.bottom},                       // one column down
      {all.right - 6, all.bottom - 4, all.right, all.bottom},  // the far corner
  };
  for (const hzhost::Rect& request : requests) {
    SCOPED_TRACE(::testing::Message() << "request at " << request.left << "," << request.top);
    host.config().wholeLayers = false;
    const hzhost::RenderResult needed = host.render(options(row, request));
    host.config().wholeLayers = true;
    const hzhost::RenderResult everything = host.render(options(row, request));
    ASSERT_TRUE(needed.ok() && everything.ok()) << needed.err << " " << everything.err;
    // Less than the whole layer was checked out, or the comparison shows nothing.
    EXPECT_NE(inputOf(needed), inputOf(everything));
    expectSamePixels(needed, everything, request);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, Invariants, ::testing::ValuesIn(allRows()), rowName);

}  // namespace
}  // namespace hzplug
