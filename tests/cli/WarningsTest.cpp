// What the render cannot keep, or a render that changes nothing, is said once.
#include <cmath>

#include "CliTestSupport.h"

namespace {

using namespace clitest;
using OIIO::TypeDesc;

class Warnings : public CliTest {};

// Each search restarts one character after the previous hit, so overlapping matches count too:
// "aa" occurs twice in "aaa".
size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The inputs are written first, then every command runs through one runAll call, and the stderr of
// each is searched. Three-frame renders are what make "once" meaningful: a message repeated per
// frame would count 3.
TEST_F(Warnings, SaidOncePerRender) {
  for (int f = 1; f <= 3; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "in.%04d.png", f);
    writePicture(path(name), 8, 6, 4, TypeDesc::UINT8,
                 [f](int x, int y, int c) { return pattern(x, y, c, f); });
  }
  // Five channels, the fifth a depth; and a float file holding a NaN.
  {
    OIIO::ImageSpec header(8, 6, 5, TypeDesc::FLOAT);
    header.channelnames = {"R", "G", "B", "A", "Z"};
    header.alpha_channel = 3;
    std::vector<float> px(8 * 6 * 5, 0.5f);
    auto out = OIIO::ImageOutput::create(path("deep.exr"));
    ASSERT_TRUE(out && out->open(path("deep.exr"), header) &&
                out->write_image(TypeDesc::FLOAT, px.data()));
    // The file has to be closed before the commands run, since a reader could otherwise find it
    // incomplete.
    out->close();
  }
  // One NaN, in the green channel of pixel (2, 3), has to be enough to trigger the message.
  writePicture(path("nan.tif"), 8, 6, 3, TypeDesc::FLOAT, [](int x, int y, int c) {
    return x == 2 && y == 3 && c == 1 ? NAN : pattern(x, y, c);
  });
  const char* const kCopy = "the settings change nothing: the output is a copy of the input";
  // A case may require a message, forbid one, or both; null skips that check. The animated case
  // forbids the copy message because Blurriness is 0 at frame 1 but 4 at frame 3, so the range as
  // a whole does change.
  const struct {
    std::vector<std::string> args;
    const char* said;     // once, or nothing when null
    const char* notSaid;  // never
  } cases[] = {
      {{"render", path("in.####.png"), path("copy.####.png")}, kCopy, nullptr},
      {{"render", path("in.####.png"), path("zero.####.png"), "--blur", "box", "--set",
        "Blur Radius=0"},
       kCopy,
       nullptr},
      {{"render", path("in.####.png"), path("soft.####.png"), "--blur", "gaussian", "--set",
        "Blurriness=0@1,4@3"},
       nullptr,
       kCopy},
      {{"render", path("deep.exr"), path("deep-out.png"), "--blur", "gaussian", "--set",
        "Blurriness=2", "--frames", "1-3", "-q"},
       "channels beyond RGBA (Z) are not written: png files cannot hold them",
       nullptr},
      {{"render", path("nan.tif"), path("nan-out.tif"), "--blur", "gaussian", "--set",
        "Blurriness=2"},
       "NaN or infinite values",
       nullptr},
  };
  std::vector<std::vector<std::string>> commands;
  for (const auto& c : cases) commands.push_back(c.args);
  // One still rendered three times: each output is a file of its own.
  commands[3][2] = path("deep-out.@.png");
  const std::vector<Result> results = runAll(commands);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].args[2]);
    EXPECT_EQ(results[i].code, 0) << results[i].err;
    if (cases[i].said) {
      EXPECT_EQ(occurrences(results[i].err, cases[i].said), 1u) << results[i].err;
    }
    if (cases[i].notSaid) {
      EXPECT_EQ(occurrences(results[i].err, cases[i].notSaid), 0u) << results[i].err;
    }
  }
  // The input had five channels; the output for frame 1 keeps RGBA, which matches the warning
  // about Z.
  EXPECT_EQ(readPixels(path("deep-out.1.png")).channels, 4);
}

}  // namespace
