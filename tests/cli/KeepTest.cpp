// What a file-to-file tool keeps of its input: the data and display windows
// and the pixel aspect, the channel set (RoundTrip holds that), and the
// metadata, with the tool's own Software entry.
#include "CliTestSupport.h"

namespace {

using namespace clitest;
using OIIO::TypeDesc;

class Keep : public CliTest {
 public:
  // A float RGBA EXR of 128 x 96 at (-16, -8) over a 100 x 80 display
  // window, with the metadata a plate carries.
  void writePlate(const std::string& file) {
    OIIO::ImageSpec header(128, 96, 4, TypeDesc::FLOAT);
    header.x = -16;
    header.y = -8;
    header.full_x = 0;
    header.full_y = 0;
    header.full_width = 100;
    header.full_height = 80;
    header.alpha_channel = 3;
    header.attribute("PixelAspectRatio", 2.0f);
    header.attribute("Copyright", "(c) the studio");
    header.attribute("ImageDescription", "plate 12A");
    const unsigned timecode[2] = {0x01020304u, 0u};
    header.attribute("smpte:TimeCode", TypeDesc::TypeTimeCode, timecode);
    const float chromaticities[8] = {0.64f, 0.33f, 0.3f, 0.6f, 0.15f, 0.06f, 0.3127f, 0.329f};
    header.attribute("chromaticities", TypeDesc(TypeDesc::FLOAT, 8), chromaticities);
    const float camera[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, 6, 7, 1};
    header.attribute("worldToCamera", TypeDesc::TypeMatrix, camera);
    header.attribute("compression", "piz");
    std::vector<float> px(128 * 96 * 4);
    for (int y = 0; y < 96; ++y) {
      for (int x = 0; x < 128; ++x) {
        for (int c = 0; c < 4; ++c) {
          const float a = pattern(x, y, 3);
          px[(y * 128 + x) * 4 + c] = c == 3 ? a : pattern(x, y, c) * a;
        }
      }
    }
    auto out = OIIO::ImageOutput::create(file);
    ASSERT_TRUE(out && out->open(file, header) && out->write_image(TypeDesc::FLOAT, px.data()));
    out->close();
  }

  static OIIO::ImageSpec headerOf(const std::string& file) {
    auto in = OIIO::ImageInput::open(file);
    return in ? in->spec() : OIIO::ImageSpec();
  }
};

// Overscan stays where it was against the display window, and the pixel
// aspect with it; a copy frame is the input's data window pixel for pixel.
TEST_F(Keep, WindowsAndPixelAspect) {
  writePlate(path("plate.exr"));
  const std::vector<Result> r =
      runAll({{"render", path("plate.exr"), path("copy.exr"), "--blur", "gaussian", "-q"},
              {"render", path("plate.exr"), path("soft.exr"), "--blur", "gaussian", "--set",
               "Blurriness=3", "-q"},
              {"render", path("plate.exr"), path("half.exr"), "--blur", "gaussian", "--downsample",
               "2", "-q"}});
  for (const Result& each : r) ASSERT_EQ(each.code, 0) << each.err;
  for (const char* name : {"copy.exr", "soft.exr"}) {
    SCOPED_TRACE(name);
    const OIIO::ImageSpec h = headerOf(path(name));
    EXPECT_EQ(h.x, -16);
    EXPECT_EQ(h.y, -8);
    EXPECT_EQ(h.width, 128);
    EXPECT_EQ(h.height, 96);
    EXPECT_EQ(h.full_x, 0);
    EXPECT_EQ(h.full_y, 0);
    EXPECT_EQ(h.full_width, 100);
    EXPECT_EQ(h.full_height, 80);
    EXPECT_EQ(h.get_float_attribute("PixelAspectRatio", 1.0f), 2.0f);
  }
  EXPECT_LE(maxDifference(path("plate.exr"), path("copy.exr")), 1e-6);
  const OIIO::ImageSpec half = headerOf(path("half.exr"));
  EXPECT_EQ(half.x, -8);
  EXPECT_EQ(half.y, -4);
  EXPECT_EQ(half.width, 64);
  EXPECT_EQ(half.full_width, 50);
  EXPECT_EQ(half.full_height, 40);
}

// The input's attributes are carried over, to the same format and to
// another; its compression to the same format; Software names this tool.
TEST_F(Keep, Metadata) {
  writePlate(path("plate.exr"));
  const std::vector<Result> r =
      runAll({{"render", path("plate.exr"), path("out.exr"), "--blur", "gaussian", "-q"},
              {"render", path("plate.exr"), path("out.tif"), "--blur", "gaussian", "-q"}});
  for (const Result& each : r) ASSERT_EQ(each.code, 0) << each.err;
  const OIIO::ImageSpec in = headerOf(path("plate.exr")), exr = headerOf(path("out.exr"));
  for (const char* name :
       {"Copyright", "ImageDescription", "smpte:TimeCode", "chromaticities", "worldToCamera"}) {
    SCOPED_TRACE(name);
    const OIIO::ParamValue* a = in.find_attribute(name);
    const OIIO::ParamValue* b = exr.find_attribute(name);
    ASSERT_TRUE(a != nullptr);
    ASSERT_TRUE(b != nullptr);
    EXPECT_EQ(a->type(), b->type());
    EXPECT_EQ(std::string(static_cast<const char*>(a->data()), a->datasize()),
              std::string(static_cast<const char*>(b->data()), b->datasize()));
  }
  EXPECT_EQ(exr.get_string_attribute("compression"), "piz");
  EXPECT_EQ(std::string(exr.get_string_attribute("Software")).rfind("hazeloom ", 0), 0u);
  const OIIO::ImageSpec tif = headerOf(path("out.tif"));
  EXPECT_EQ(tif.get_string_attribute("Copyright"), "(c) the studio");
  EXPECT_EQ(tif.get_string_attribute("ImageDescription"), "plate 12A");
  EXPECT_EQ(std::string(tif.get_string_attribute("Software")).rfind("hazeloom ", 0), 0u);
}

// "Center" is in the data window's pixels; with --display-coords in the
// display window's: on the plate, whose data window starts at (-16, -8),
// display (40, 30) is data (56, 38).
TEST_F(Keep, PointsInDisplayCoordinates) {
  writePlate(path("plate.exr"));
  auto radial = [&](const char* out, const char* center, bool display) {
    std::vector<std::string> args = {
        "render",    path("plate.exr"), path(out),
        "--blur",    "radial",          "--set",
        "Amount=20", "--set",           std::string("Center=") + center,
        "-q"};
    if (display) args.push_back("--display-coords");
    return args;
  };
  const std::vector<Result> r =
      runAll({radial("data.exr", "56,38", false), radial("display.exr", "40,30", true),
              radial("keyed.exr", "40,30@0,40,30@10", true), radial("plain.exr", "40,30", false)});
  for (const Result& each : r) ASSERT_EQ(each.code, 0) << each.err;
  EXPECT_EQ(rawSamples(path("data.exr")), rawSamples(path("display.exr")));
  EXPECT_EQ(rawSamples(path("data.exr")), rawSamples(path("keyed.exr")));
  EXPECT_NE(rawSamples(path("data.exr")), rawSamples(path("plain.exr")));
}

}  // namespace
