// `hazeloom render` end to end: files in every format and depth, sequences,
// frame ranges, keyframes, layers, progress and --jobs.
#include <cmath>

#include "CliTestSupport.h"

namespace {

using namespace clitest;
using OIIO::TypeDesc;

// A 16-bit value the host's 15-bit worlds hold exactly (as every file this
// tool writes at 16 bits).
float hostable16(int x, int y, int c) {
  const unsigned w = static_cast<unsigned>(pattern(x, y, c) * 32768.0f + 0.5f);
  return std::floor(w * 65535.0 / 32768.0 + 0.5) / 65535.0f;
}

class RoundTrip : public CliTest {};

// Blurriness 0 makes the plug-in copy its input: what comes out is what went
// in, bit for bit where the file's type allows.
TEST_F(RoundTrip, CopyFrameReturnsTheInputInEveryFormat) {
  const struct {
    const char* file;
    TypeDesc type;
    int channels;
    double tolerance;  // largest sample difference allowed (0: bit for bit)
    bool hostable;     // 16-bit values the host's worlds hold
  } cases[] = {
      {"in8.png", TypeDesc::UINT8, 4, 0, false},
      {"in16.png", TypeDesc::UINT16, 4, 0, true},
      {"in8.tif", TypeDesc::UINT8, 4, 0, false},
      {"in16.tif", TypeDesc::UINT16, 4, 0, true},
      {"inf.tif", TypeDesc::FLOAT, 4, 0, false},
      {"inf.exr", TypeDesc::FLOAT, 4, 1e-6, false},  // unpremultiplied and back; -d float
      {"inh.exr", TypeDesc::HALF, 4, 2e-3, false},
      {"rgb8.png", TypeDesc::UINT8, 3, 0, false},  // gets alpha 1
      {"grey16.png", TypeDesc::UINT16, 1, 0, true},
  };
  std::vector<std::vector<std::string>> commands;
  for (const auto& c : cases) {
    const std::string in = path(c.file);
    // Premultiplied files keep colour within alpha; straight files anything.
    const bool premul = std::string(c.file).find(".exr") != std::string::npos;
    writePicture(
        in, 9, 7, c.channels, c.type,
        [&](int x, int y, int ch) {
          float v = c.hostable ? hostable16(x, y, ch) : pattern(x, y, ch);
          if (premul && ch < 3) v *= pattern(x, y, 3);
          return v;
        },
        !premul);
    commands.push_back(
        {"render", in, path(std::string("out-") + c.file), "--blur", "gaussian", "-q"});
    if (c.type == TypeDesc::FLOAT) commands.back().insert(commands.back().end(), {"-d", "float"});
  }
  const std::vector<Result> results = runAll(commands);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.file);
    const std::string in = path(c.file), out = path(std::string("out-") + c.file);
    ASSERT_EQ(results[i].code, 0) << results[i].err;
    const Pixels a = readPixels(in), b = readPixels(out);
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(b.format, a.format);
    EXPECT_EQ(b.channels, 4);
    if (c.channels == 4) {
      if (c.tolerance == 0) {
        EXPECT_EQ(rawSamples(in), rawSamples(out));
      }
      EXPECT_LE(maxDifference(in, out), c.tolerance);
    } else {
      // Grey spreads to R, G and B; alpha comes out 1.
      for (int p = 0; p < a.width * a.height; ++p) {
        for (int ch = 0; ch < 3; ++ch) {
          EXPECT_EQ(b.v[p * 4 + ch], a.v[p * a.channels + (c.channels == 1 ? 0 : ch)]);
        }
        EXPECT_EQ(b.v[p * 4 + 3], 1.0f);
      }
    }
  }
}

// Any 16-bit file loses at most one code value in the host's 16-bit world,
// whose range is 0..32768; a 32-bit world keeps every value.
TEST_F(RoundTrip, ArbitrarySixteenBitValues) {
  writePicture(path("in.png"), 16, 16, 4, TypeDesc::UINT16, [](int x, int y, int c) {
    return static_cast<float>(((y * 16 + x) * 257 + c * 11) % 65536) / 65535.0f;
  });
  const std::vector<Result> r = runAll(
      {{"render", path("in.png"), path("w16.png"), "--blur", "gaussian", "-q"},
       {"render", path("in.png"), path("w32.png"), "--depth", "32", "--blur", "gaussian", "-q"}});
  ASSERT_EQ(r[0].code, 0) << r[0].err;
  ASSERT_EQ(r[1].code, 0) << r[1].err;
  EXPECT_LE(maxDifference(path("in.png"), path("w16.png")), 1.0 / 65535 + 1e-7);
  EXPECT_NE(rawSamples(path("in.png")), rawSamples(path("w16.png")));
  EXPECT_EQ(rawSamples(path("in.png")), rawSamples(path("w32.png")));
}

// Worlds of another depth than the file, and output types other than the
// world's: the 8-bit values come back exactly.
TEST_F(RoundTrip, DepthAndTypeConversionsKeepEightBitValues) {
  writePicture(path("in.png"), 8, 8, 4, TypeDesc::UINT8,
               [](int x, int y, int c) { return pattern(x, y, c); });
  const struct {
    std::vector<std::string> options;
    const char* out;
    TypeDesc type;
  } cases[] = {
      {{"--depth", "16", "-d", "uint8"}, "d16.png", TypeDesc::UINT8},
      {{"--depth", "32", "-d", "uint8"}, "d32.png", TypeDesc::UINT8},
      {{"-d", "uint16"}, "t16.png", TypeDesc::UINT16},
      {{"-d", "float"}, "tf.tif", TypeDesc::FLOAT},
  };
  std::vector<std::vector<std::string>> commands;
  for (const auto& c : cases) {
    commands.push_back({"render", path("in.png"), path(c.out), "--blur", "gaussian", "-q"});
    commands.back().insert(commands.back().end(), c.options.begin(), c.options.end());
  }
  const std::vector<Result> results = runAll(commands);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.out);
    ASSERT_EQ(results[i].code, 0) << results[i].err;
    EXPECT_EQ(readPixels(path(c.out)).format, c.type);
    EXPECT_LE(maxDifference(path("in.png"), path(c.out)), 1e-7);
  }
}

// EXR is premultiplied on disk (half by default at 32 bits), the worlds
// straight.
TEST_F(RoundTrip, ExrIsPremultipliedOnDisk) {
  writePicture(path("in.png"), 8, 8, 4, TypeDesc::UINT8,
               [](int x, int y, int c) { return pattern(x, y, c); });
  const Result r =
      run({"render", path("in.png"), path("out.exr"), "--depth", "32", "--blur", "gaussian", "-q"});
  ASSERT_EQ(r.code, 0) << r.err;
  const Pixels in = readPixels(path("in.png")), out = readPixels(path("out.exr"));
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.format, TypeDesc::HALF);
  for (size_t i = 0; i < in.v.size(); ++i) {
    const float a = in.v[i - i % 4 + 3];
    const float expect = i % 4 == 3 ? a : in.v[i] * a;
    EXPECT_NEAR(out.v[i], expect, 5e-4) << i;
  }
}

// JPEG has no alpha: read as opaque, written without alpha and with a warning.
// DPX is read.
TEST_F(RoundTrip, JpegDropsAlphaAndDpxIsRead) {
  writePicture(path("in.png"), 8, 8, 4, TypeDesc::UINT8,
               [](int x, int y, int c) { return c == 3 ? 0.5f : pattern(x, y, c); });
  Result r = run({"render", path("in.png"), path("out.jpg"), "--blur", "gaussian"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("alpha"), std::string::npos) << r.err;
  EXPECT_EQ(readPixels(path("out.jpg")).channels, 3);

  writePicture(path("in.dpx"), 8, 8, 3, TypeDesc::UINT16,
               [](int x, int y, int c) { return hostable16(x, y, c); });
  r = run({"render", path("in.dpx"), path("from-dpx.png"), "--blur", "gaussian", "-q"});
  ASSERT_EQ(r.code, 0) << r.err;
  const Pixels a = readPixels(path("in.dpx")), b = readPixels(path("from-dpx.png"));
  ASSERT_EQ(b.channels, 4);
  double d = 0;
  for (int i = 0; i < 64; ++i) {
    for (int c = 0; c < 3; ++c)
      d = std::max(d, static_cast<double>(std::fabs(a.v[i * 3 + c] - b.v[i * 4 + c])));
  }
  EXPECT_LE(d, 1.0 / 65535 + 1e-7);
}

class Sequence : public CliTest {
 protected:
  void makeFrames(int first, int last, int w = 24, int h = 16) {
    for (int f = first; f <= last; ++f) {
      char name[32];
      std::snprintf(name, sizeof name, "in.%04d.png", f);
      writePicture(path(name), w, h, 4, TypeDesc::UINT8,
                   [f](int x, int y, int c) { return c == 3 ? 1.0f : pattern(x, y, c, f); });
    }
  }
};

// Keyframes are linear between keys and held outside them; only the frames
// of the range are written, each at its own time.
TEST_F(Sequence, FrameRangeAndKeyframes) {
  makeFrames(1, 6);
  Result r = run({"render", path("in.####.png"), path("out.####.png"), "--frames", "2-5", "--blur",
                  "gaussian", "--set", "Blurriness=0@3,6@5", "-q"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(fs::exists(path("out.0001.png")));
  EXPECT_FALSE(fs::exists(path("out.0006.png")));
  // Frames 2 and 3 are held at 0: copies.
  EXPECT_EQ(rawSamples(path("in.0002.png")), rawSamples(path("out.0002.png")));
  EXPECT_EQ(rawSamples(path("in.0003.png")), rawSamples(path("out.0003.png")));
  // Frame 4 is half-way: Blurriness 3; frame 5 is the last key.
  for (const auto& [frame, blur] : {std::pair{4, "3"}, std::pair{5, "6"}}) {
    char in[32], out[32], ref[32];
    std::snprintf(in, sizeof in, "in.%04d.png", frame);
    std::snprintf(out, sizeof out, "out.%04d.png", frame);
    std::snprintf(ref, sizeof ref, "ref.%04d.png", frame);
    r = run({"render", path(in), path(ref), "--blur", "gaussian", "--set",
             std::string("Blurriness=") + blur, "-q"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(rawSamples(path(ref)), rawSamples(path(out))) << "frame " << frame;
    EXPECT_NE(rawSamples(path(in)), rawSamples(path(out))) << "frame " << frame;
  }
}

// The radial and directional blurs render through the command, with the
// Center and the Amount keyframed over a sequence: each frame equals a single
// render at its interpolated values.
TEST_F(Sequence, RadialAndDirectionalWithKeyframedCenterAndAmount) {
  makeFrames(1, 3, 40, 24);
  struct Case {
    const char* blur;
    std::vector<std::string> keyed;
    std::vector<std::vector<std::string>> perFrame;  // the same settings, frame by frame
  } cases[] = {
      {"radial",
       {"Amount=10@1,30@3", "Center=8,6@1,32,18@3", "Type=Spin"},
       {{"Amount=10", "Center=8,6", "Type=Spin"},
        {"Amount=20", "Center=20,12", "Type=Spin"},
        {"Amount=30", "Center=32,18", "Type=Spin"}}},
      {"radial",
       {"Amount=40@1,10@3", "Center=30,4@1,10,20@3", "Type=Zoom"},
       {{"Amount=40", "Center=30,4", "Type=Zoom"},
        {"Amount=25", "Center=20,12", "Type=Zoom"},
        {"Amount=10", "Center=10,20", "Type=Zoom"}}},
      {"motion",
       {"Direction=30", "Blur Length=4@1,12@3"},
       {{"Direction=30", "Blur Length=4"},
        {"Direction=30", "Blur Length=8"},
        {"Direction=30", "Blur Length=12"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keyed.front());
    std::vector<std::string> args = {
        "render", path("in.####.png"), path("out.####.png"), "--blur", c.blur, "-q"};
    for (const std::string& k : c.keyed) args.insert(args.end(), {"--set", k});
    Result r = run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    for (int f = 1; f <= 3; ++f) {
      char in[32], out[32];
      std::snprintf(in, sizeof in, "in.%04d.png", f);
      std::snprintf(out, sizeof out, "out.%04d.png", f);
      std::vector<std::string> single = {"render", path(in), path("ref.png"),
                                         "--blur", c.blur,   "-q"};
      for (const std::string& k : c.perFrame[f - 1]) single.insert(single.end(), {"--set", k});
      r = run(single);
      ASSERT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(rawSamples(path("ref.png")), rawSamples(path(out))) << "frame " << f;
      EXPECT_NE(rawSamples(path(in)), rawSamples(path(out))) << "frame " << f;
    }
  }
}

// Without a range every frame on disk is rendered; --start/--end/--step
// narrow it; -n plans without writing.
TEST_F(Sequence, FramesFoundOnDiskAndTheirBounds) {
  makeFrames(3, 7);
  Result r = run({"render", path("in.%04d.png"), path("out.@@@@.png"), "--blur", "gaussian", "-n"});
  ASSERT_EQ(r.code, 0) << r.err;
  for (int f = 3; f <= 7; ++f)
    EXPECT_NE(r.out.find("frame " + std::to_string(f) + ":"), std::string::npos);
  EXPECT_FALSE(fs::exists(path("out.0003.png")));

  r = run({"render", path("in.#.png"), path("out.#.png"), "--start", "4", "--step", "2", "--blur",
           "gaussian", "-q"});
  ASSERT_EQ(r.code, 0) << r.err;
  for (int f = 3; f <= 7; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "out.%04d.png", f);
    EXPECT_EQ(fs::exists(path(name)), f == 4 || f == 6) << name;
  }
}

// The output does not depend on how many frames render at once.
TEST_F(Sequence, SameOutputWithOneJobOrFour) {
  makeFrames(1, 8, 40, 24);
  for (const char* jobs : {"1", "4"}) {
    const Result r =
        run({"render", path("in.####.png"), path(std::string("j") + jobs + ".####.png"), "--jobs",
             jobs, "--blur", "gaussian", "--set", "Blurriness=1@1,9@8", "-q"});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  for (int f = 1; f <= 8; ++f) {
    char a[32], b[32];
    std::snprintf(a, sizeof a, "j1.%04d.png", f);
    std::snprintf(b, sizeof b, "j4.%04d.png", f);
    EXPECT_EQ(rawSamples(path(a)), rawSamples(path(b))) << "frame " << f;
  }
}

// Off a terminal, one line per finished frame on stdout, for render farms.
TEST_F(Sequence, ProgressLinesOnePerFrame) {
  makeFrames(1, 4);
  const Result r = run({"render", path("in.####.png"), path("out.####.png"), "--blur", "gaussian"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  std::vector<int> percents;
  while (std::getline(lines, line)) {
    int percent = 0, frame = 0;
    char target[512] = {0};
    ASSERT_EQ(
        std::sscanf(line.c_str(), "PROGRESS: %d%% frame %d -> %511s", &percent, &frame, target), 3)
        << line;
    char expect[32];
    std::snprintf(expect, sizeof expect, "out.%04d.png", frame);
    EXPECT_EQ(fs::path(target).filename().string(), expect);
    percents.push_back(percent);
  }
  EXPECT_EQ(percents, (std::vector<int>{25, 50, 75, 100}));
}

// --skip-existing leaves outputs alone; --no-clobber refuses to replace one.
TEST_F(Sequence, ExistingOutputsAreKeptOrRefused) {
  makeFrames(1, 3);
  std::ofstream(path("out.0002.png")) << "keep me";
  Result r = run({"render", path("in.####.png"), path("out.####.png"), "--blur", "gaussian",
                  "--skip-existing", "-q"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(slurp(path("out.0002.png")), "keep me");
  EXPECT_TRUE(readPixels(path("out.0003.png")).ok);

  r = run({"render", path("in.####.png"), path("again.####.png"), "--blur", "gaussian", "-q"});
  ASSERT_EQ(r.code, 0);
  std::ofstream(path("again.0001.png")) << "keep me too";
  r = run({"render", path("in.####.png"), path("again.####.png"), "--blur", "gaussian",
           "--no-clobber", "-q"});
  EXPECT_EQ(r.code, 4);
  EXPECT_NE(r.err.find("exists"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(path("again.0001.png")), "keep me too");
}

// Layer controls take images or sequences; the name is resolved among the
// layer controls only.
TEST_F(Sequence, LayerBinding) {
  makeFrames(1, 2);
  writePicture(path("map.png"), 24, 16, 4, TypeDesc::UINT8,
               [](int x, int y, int c) { return pattern(x, y, c, 99); });
  Result r = run({"render", path("in.####.png"), path("out.####.png"), "--blur", "vector",
                  "--layer", "vector map=" + path("map.png"), "--layer",
                  "Foreground Matte=" + path("in.####.png"), "-n"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("layer: Vector Map <- " + path("map.png")), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("layer: Foreground Matte <- " + path("in.####.png")), std::string::npos)
      << r.out;

  // Bound layers are read for each frame as the render goes.
  r = run({"render", path("in.####.png"), path("out.####.png"), "--blur", "gaussian", "--set",
           "Blurriness=2", "--layer", "Foreground Matte=" + path("in.####.png"), "-q"});
  EXPECT_EQ(r.code, 0) << r.err;

  r = run({"render", path("in.####.png"), path("out.####.png"), "--layer",
           "Blurriness=" + path("map.png"), "-n"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("unknown control"), std::string::npos) << r.err;
  r = run({"render", path("in.####.png"), path("out.####.png"), "--layer",
           "Vector Map=" + path("missing.png"), "-n"});
  EXPECT_EQ(r.code, 4);
  EXPECT_NE(r.err.find("missing.png"), std::string::npos) << r.err;
}

// The Vector Map reaches the plug-in: Direction Center reads its angles from
// the bound map instead of the input's own lightness.
TEST_F(RoundTrip, VectorMapSteersTheVectorBlur) {
  writePicture(path("in.png"), 24, 16, 4, TypeDesc::UINT8,
               [](int x, int y, int c) { return pattern(x, y, c); });
  writePicture(path("map.png"), 12, 8, 3, TypeDesc::UINT8,
               [](int x, int, int) { return x / 12.0f; });
  const std::vector<std::string> blur = {"--blur", "vector",   "--set", "Type=Direction Center",
                                         "--set",  "Amount=6", "-q"};
  auto render = [&](const std::string& out, bool map) {
    std::vector<std::string> args = {"render", path("in.png"), path(out)};
    args.insert(args.end(), blur.begin(), blur.end());
    if (map) args.insert(args.end(), {"--layer", "Vector Map=" + path("map.png")});
    const Result r = run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    return readPixels(path(out));
  };
  const Pixels own = render("own.png", false), steered = render("steered.png", true);
  ASSERT_TRUE(own.ok && steered.ok);
  EXPECT_NE(own.v, steered.v);
}

// The lens blur's Blur Map from a still or a sequence: a map at the focal
// value keeps the frame (nearly) sharp, a sequence map is read per frame.
TEST_F(Sequence, BlurMapLayer) {
  makeFrames(1, 2);
  writePicture(path("focus.png"), 24, 16, 4, TypeDesc::UINT8,
               [](int, int, int c) { return c == 3 ? 1.0f : 0.0f; });
  const std::vector<std::string> lens = {"--blur", "lens", "--set", "Blur Radius=6", "-q"};
  auto render = [&](std::vector<std::string> args) {
    args.insert(args.end(), lens.begin(), lens.end());
    return run(args);
  };
  Result r = render({"render", path("in.0001.png"), path("plain.png")});
  ASSERT_EQ(r.code, 0) << r.err;
  r = render(
      {"render", path("in.0001.png"), path("sharp.png"), "--layer", "Layer=" + path("focus.png")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_LT(maxDifference(path("sharp.png"), path("in.0001.png")),
            maxDifference(path("plain.png"), path("in.0001.png")));
  r = render({"render", path("in.####.png"), path("out.####.png"), "--layer",
              "Layer=" + path("in.####.png")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_GT(maxDifference(path("out.0001.png"), path("out.0002.png")), 0);
}

// Downsampling renders a smaller frame (rounded up).
TEST_F(RoundTrip, DownsampleRendersASmallerFrame) {
  writePicture(path("in.png"), 9, 7, 4, TypeDesc::UINT8,
               [](int x, int y, int c) { return pattern(x, y, c); });
  const Result r = run({"render", path("in.png"), path("half.png"), "--downsample", "2", "--blur",
                        "gaussian", "--set", "Blurriness=2", "-q"});
  ASSERT_EQ(r.code, 0) << r.err;
  const Pixels p = readPixels(path("half.png"));
  EXPECT_EQ(p.width, 5);
  EXPECT_EQ(p.height, 4);
}

}  // namespace
