// Invariants every blur type keeps, through EffectMain: a frame rendered as
// many small requests equals it rendered whole, the thread count does not
// change a byte, and the input pre-render checks out is all the blur needs.
// Each table runs every blur type row x edge mode x downsample 1 and 1/2 x
// pixel aspect 1 and 2.
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "PluginFixture.h"

namespace hzplug {
namespace {

using hzhost::Image;
using hzhost::RenderOptions;

constexpr float kTolerance = 1e-5f;

// A point control's value, in full-resolution layer pixels.
struct PointValue {
  int32_t index;
  double x, y;
};

// One built blur type: controls that make it blur, and the control of its edge
// mode (-1 when it has none), and the layer control a map is bound to (-1:
// none). A tracked row's input is a sequence moving two
// pixels a frame, and it reads the whole layer whatever the request.
struct TypeRow {
  const char* name;
  BlurType type;
  int32_t edgeParam;
  std::vector<std::pair<int32_t, double>> controls;
  std::vector<PointValue> points = {};
  float tolerance = kTolerance;  // tiles against the whole
  bool tracked = false;
  bool reachesAll = false;  // its reach covers the whole test layer from any request
  int32_t mapParam = -1;
};

// Radial tiles resample about the centre from their own working area: equal to
// rounding of a few passes.
constexpr float kRadialTolerance = 2e-5f;

// Vector Blur in one mode, from the image itself or from a "Vector Map", its
// map softened or not. The map's placement and its softening's box sums start
// at each request's own working rectangle, and the field's direction (a
// normalised gradient) magnifies their rounding.
TypeRow vectorRow(const char* name, int mode, bool map, double softness) {
  constexpr float kFieldTolerance = 5e-4f;
  return TypeRow{name,
                 BlurType::Vector,
                 -1,
                 {{kVectorType, mode},
                  {kVectorAmount, mode % 2 ? 5 : -6},
                  {kMapSoftness, softness},
                  {kMapProperty, 5}},  // Luminance
                 {},
                 kFieldTolerance,
                 false,
                 softness > 0,
                 map ? kVectorMap : -1};
}

// One line per blur type and case (Vector: per source, mode and softness).
// Radial centres lie off the layer's middle, one outside it.
const TypeRow kTypes[] = {
    vectorRow("Vector_self_natural_soft0", 1, false, 0),
    vectorRow("Vector_self_natural_soft15", 1, false, 15),
    vectorRow("Vector_self_constantlength_soft0", 2, false, 0),
    vectorRow("Vector_self_constantlength_soft15", 2, false, 15),
    vectorRow("Vector_self_perpendicular_soft0", 3, false, 0),
    vectorRow("Vector_self_perpendicular_soft15", 3, false, 15),
    vectorRow("Vector_self_directioncenter_soft0", 4, false, 0),
    vectorRow("Vector_self_directioncenter_soft15", 4, false, 15),
    vectorRow("Vector_self_directionfading_soft0", 5, false, 0),
    vectorRow("Vector_self_directionfading_soft15", 5, false, 15),
    vectorRow("Vector_map_natural_soft0", 1, true, 0),
    vectorRow("Vector_map_natural_soft15", 1, true, 15),
    vectorRow("Vector_map_constantlength_soft0", 2, true, 0),
    vectorRow("Vector_map_constantlength_soft15", 2, true, 15),
    vectorRow("Vector_map_perpendicular_soft0", 3, true, 0),
    vectorRow("Vector_map_perpendicular_soft15", 3, true, 15),
    vectorRow("Vector_map_directioncenter_soft0", 4, true, 0),
    vectorRow("Vector_map_directioncenter_soft15", 4, true, 15),
    vectorRow("Vector_map_directionfading_soft0", 5, true, 0),
    vectorRow("Vector_map_directionfading_soft15", 5, true, 15),
    {"Gaussian", BlurType::Gaussian, kGaussRepeat, {{kBlurriness, 11}}},
    {"Box", BlurType::Box, kBoxRepeat, {{kBoxRadius, 3.5}, {kBoxIterations, 2}}},
    {"Spin",
     BlurType::Radial,
     -1,
     {{kRadialType, 1}, {kRadialAmount, 35}},
     {{kCenter, 30.5, 9.25}},
     kRadialTolerance},
    {"Zoom",
     BlurType::Radial,
     -1,
     {{kRadialType, 2}, {kRadialAmount, 45}},
     {{kCenter, 12, 22}},
     kRadialTolerance},
    {"ZoomOutside",
     BlurType::Radial,
     -1,
     {{kRadialType, 2}, {kRadialAmount, 30}},
     {{kCenter, 70, -12}},
     kRadialTolerance},
    {"Directional",
     BlurType::Motion,
     -1,
     {{kMotionType, hzae::kDirectional}, {kDirection, 30}, {kBlurLength, 17}}},
    {"DirectionalSteep",
     BlurType::Motion,
     -1,
     {{kMotionType, hzae::kDirectional}, {kDirection, 115}, {kBlurLength, 9}}},
    {"Tracked",
     BlurType::Motion,
     -1,
     {{kMotionType, hzae::kTrackedMotion}, {kBlurAmount, 2}},
     {},
     kTolerance,
     true},
    {"TrackedVectors",
     BlurType::Motion,
     -1,
     {{kMotionType, hzae::kTrackedMotion}, {kOutput, hzae::kOutputVectors}},
     {},
     kTolerance,
     true},
    {"LensHexagon",
     BlurType::Lens,
     kLensRepeat,
     {{kLensRadius, 4}, {kIrisRotation, 25}, {kIrisAspect, 2}, {kHighlightGain, 5}}},
    // Reduced by 4 for the work (2 at half resolution).
    {"LensWide",
     BlurType::Lens,
     kLensRepeat,
     {{kLensRadius, 330}, {kIrisShape, 2}},
     {},
     kTolerance,
     false,
     true},
    // A map of another size, centred. Out of linear light: the running sums'
    // rounding (about 1e-6 of a row's sum, which depends on where a request
    // starts) would be magnified near black by the encoding curve.
    {"LensMap",
     BlurType::Lens,
     kLensRepeat,
     {{kLensRadius, 5}, {kFocalDistance, 0.3}, {kLinearWorking, 0}},
     {},
     kTolerance,
     false,
     false,
     kBlurMapLayer},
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
      if (repeat && t.edgeParam < 0) continue;
      for (int ds : {1, 2})
        for (int aspect : {1, 2}) rows.push_back({&t, repeat, ds, aspect});
    }
  return rows;
}

const char* edgeName(const Row& r) {
  return r.type->edgeParam < 0 ? "" : r.repeatEdges ? "_repeat" : "_transparent";
}

void PrintTo(const Row& r, std::ostream* os) {
  *os << r.type->name << edgeName(r) << " 1/" << r.downsample << " aspect " << r.aspect;
}

std::string rowName(const ::testing::TestParamInfo<Row>& info) {
  const Row& r = info.param;
  return std::string(r.type->name) + edgeName(r) + "_ds" + std::to_string(r.downsample) +
         "_aspect" + std::to_string(r.aspect);
}

constexpr int kWidth = 46, kHeight = 34;  // layer size at full resolution
constexpr int kMargin = 5;                // the whole request reaches this far past the layer

// Sets a host's controls and input layer for a row.
void configure(hzhost::Host& host, const Row& row) {
  std::string error;
  ASSERT_TRUE(host.setValue(kBlurType, popup(row.type->type), &error)) << error;
  for (const auto& [index, value] : row.type->controls) {
    ASSERT_TRUE(host.setValue(index, value, &error)) << error;
  }
  for (const PointValue& point : row.type->points) {
    ASSERT_TRUE(host.setPoint(point.index, point.x, point.y, &error)) << error;
  }
  if (row.type->edgeParam >= 0) {
    ASSERT_TRUE(host.setValue(row.type->edgeParam, row.repeatEdges ? 1 : 0, &error)) << error;
  }
  if (row.type->mapParam >= 0) {
    ASSERT_TRUE(host.bindLayer(row.type->mapParam,
                               hzhost::LayerSource::still(picture(kWidth / 2 + 3, kHeight / 2, 32)),
                               &error))
        << error;
  }
  if (!row.type->tracked) {
    ASSERT_TRUE(host.bindLayer(0, hzhost::LayerSource::still(picture(kWidth, kHeight, 32, 1, true)),
                               &error))
        << error;
    return;
  }
  // Frames -1, 0 and 1 (the render is at time 0): the picture moved right.
  ASSERT_TRUE(host.bindLayer(
      0, hzhost::LayerSource::perTime(movingFrames(kWidth, kHeight, 32, -1, 1)), &error))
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

// Every pixel of `area`, in `part` and in `whole`, within `tolerance`; the first
// difference fails, as does a pixel left unwritten (NaN).
void expectSamePixels(const hzhost::RenderResult& part, const hzhost::RenderResult& whole,
                      const hzhost::Rect& area, float tolerance) {
  for (int y = area.top; y < area.bottom; ++y)
    for (int x = area.left; x < area.right; ++x)
      for (int c = 0; c < 4; ++c) {
        const float a = premultipliedAt(part, x, y, c), b = premultipliedAt(whole, x, y, c);
        ASSERT_TRUE(std::fabs(a - b) <= tolerance)
            << "pixel " << x << "," << y << " channel " << c << ": " << a << " against " << b;
      }
}

// The input rectangle the host gave the frame's input checkout.
hzhost::Rect inputOf(const hzhost::RenderResult& r) {
  for (const hzhost::Call& c : hzhost::callsOf(r.pre.calls, hzhost::Call::CheckoutLayer))
    if (c.id == kCheckoutInput) return c.resultRect;
  return hzhost::Rect{};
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
      expectSamePixels(part, whole, tile, row.type->tolerance);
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
  int partial = 0;  // requests that checked out less than the whole layer
  for (const hzhost::Rect& request : requests) {
    SCOPED_TRACE(::testing::Message() << "request at " << request.left << "," << request.top);
    host.config().wholeLayers = false;
    const hzhost::RenderResult needed = host.render(options(row, request));
    host.config().wholeLayers = true;
    const hzhost::RenderResult everything = host.render(options(row, request));
    ASSERT_TRUE(needed.ok() && everything.ok()) << needed.err << " " << everything.err;
    if (row.type->tracked) {
      // The flow needs the whole frame; the output reaches past it by the pad.
      EXPECT_EQ(inputOf(needed), inputOf(everything));
    } else if (inputOf(needed) != inputOf(everything)) {
      ++partial;
    }
    expectSamePixels(needed, everything, request, row.type->tolerance);
  }
  // A wide blur (a spin) may need the whole layer for a row across it, but some
  // request must check out less, or the comparison shows nothing.
  if (!row.type->tracked && !row.type->reachesAll) {
    EXPECT_GT(partial, 0);
  }
}

// Pre-render asks for exactly the directional blur's reach around a tile:
// half the blur vector per axis, rounded up, plus the bilinear pixel.
TEST_F(PluginTest, DirectionalChecksOutItsReach) {
  struct Case {
    double degrees, length;
    hzhost::Ratio pixelAspect;
    int dx, dy;
  } cases[] = {{30, 17, {1, 1}, 6, 9}, {115, 23, {2, 1}, 7, 6}, {0, 10, {1, 1}, 1, 6}};
  bindInput(picture(kWidth, kHeight, 32, 1, true));
  std::string error;
  ASSERT_TRUE(host.setValue(kBlurType, popup(BlurType::Motion), &error) &&
              host.setValue(kMotionType, hzae::kDirectional, &error))
      << error;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.degrees << " degrees, length " << c.length);
    ASSERT_TRUE(host.setValue(kDirection, c.degrees, &error) &&
                host.setValue(kBlurLength, c.length, &error))
        << error;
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

INSTANTIATE_TEST_SUITE_P(Rows, Invariants, ::testing::ValuesIn(allRows()), rowName);

}  // namespace
}  // namespace hzplug
