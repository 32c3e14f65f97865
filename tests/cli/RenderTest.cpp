// `hazeloom render` end to end: files in every format and depth, sequences,
// frame ranges, keyframes, layers, progress and --jobs.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "CliTestSupport.h"

namespace {

using namespace clitest;
using OIIO::TypeDesc;

class RoundTrip : public CliTest {};

// Blurriness 0 makes the plug-in copy its input: what comes out is what went
// in, in the input's type and channels, bit for bit where the file's type
// allows (16-bit files render in a 32-bit world, float files stay float).
TEST_F(RoundTrip, CopyFrameReturnsTheInputInEveryFormat) {
  const struct {
    const char* file;
    TypeDesc type;
    int channels;
    double tolerance;  // largest sample difference allowed (0: bit for bit)
  } cases[] = {
      {"in8.png", TypeDesc::UINT8, 4, 0},
      {"in16.png", TypeDesc::UINT16, 4, 0},
      {"in8.tif", TypeDesc::UINT8, 4, 0},
      {"in16.tif", TypeDesc::UINT16, 4, 0},
      {"inf.tif", TypeDesc::FLOAT, 4, 0},
      {"inf.exr", TypeDesc::FLOAT, 4, 1e-6},  // unpremultiplied and back
      {"inh.exr", TypeDesc::HALF, 4, 2e-3},
      {"rgb8.png", TypeDesc::UINT8, 3, 0},
      {"rgbf.exr", TypeDesc::FLOAT, 3, 0},
      {"rgb16.tif", TypeDesc::UINT16, 3, 0},
      {"grey16.png", TypeDesc::UINT16, 1, 0},
      {"greya8.png", TypeDesc::UINT8, 2, 0},
  };
  std::vector<std::vector<std::string>> commands;
  for (const auto& c : cases) {
    const std::string in = path(c.file);
    // Premultiplied files keep colour within alpha; straight files anything.
    const bool premul = c.channels == 4 && std::string(c.file).find(".exr") != std::string::npos;
    writePicture(
        in, 9, 7, c.channels, c.type,
        [&](int x, int y, int ch) {
          float v = pattern(x, y, ch);
          if (premul && ch < 3) v *= pattern(x, y, 3);
          return v;
        },
        !premul);
    commands.push_back(
        {"render", in, path(std::string("out-") + c.file), "--blur", "gaussian", "-q"});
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
    EXPECT_EQ(b.channels, c.channels);
    if (c.tolerance == 0) {
      EXPECT_EQ(rawSamples(in), rawSamples(out));
    }
    EXPECT_LE(maxDifference(in, out), c.tolerance);
  }
}

// The host's 16-bit world (0..32768) moves an arbitrary 16-bit value by at
// most one code value: it is used only when asked for, and a copy frame
// does not go through it.
TEST_F(RoundTrip, ArbitrarySixteenBitValues) {
  writePicture(path("in.png"), 16, 16, 4, TypeDesc::UINT16, [](int x, int y, int c) {
    return static_cast<float>(((y * 16 + x) * 257 + c * 11) % 65536) / 65535.0f;
  });
  // -d makes the output of the world's values; without it a copy frame
  // writes the file's own samples, whatever the world.
  const std::vector<Result> r =
      runAll({{"render", path("in.png"), path("default.png"), "--blur", "gaussian", "-q"},
              {"render", path("in.png"), path("w16.png"), "--depth", "16", "-d", "uint16", "--blur",
               "gaussian", "-q"},
              {"render", path("in.png"), path("copy16.png"), "--depth", "16", "-q"}});
  for (const Result& each : r) ASSERT_EQ(each.code, 0) << each.err;
  EXPECT_EQ(rawSamples(path("in.png")), rawSamples(path("default.png")));
  EXPECT_EQ(rawSamples(path("in.png")), rawSamples(path("copy16.png")));
  EXPECT_LE(maxDifference(path("in.png"), path("w16.png")), 1.0 / 65535 + 1e-7);
  EXPECT_NE(rawSamples(path("in.png")), rawSamples(path("w16.png")));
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

// An output without alpha (JPEG, or the RGB file of an RGB input) holds the
// colour over black, with a warning only when the alpha left out is below 1.
// DPX is read.
TEST_F(RoundTrip, AlphaLeftOutAndDpxIsRead) {
  writePicture(path("half.png"), 8, 8, 4, TypeDesc::UINT8,
               [](int x, int y, int c) { return c == 3 ? 0.5f : pattern(x, y, c); });
  writePicture(path("opaque.png"), 8, 8, 4, TypeDesc::UINT8,
               [](int x, int y, int c) { return c == 3 ? 1.0f : pattern(x, y, c); });
  writePicture(path("rgb.png"), 8, 8, 3, TypeDesc::UINT8,
               [](int x, int y, int c) { return pattern(x, y, c); });
  // An RGB input fades at the edges with Repeat Edge Pixels off.
  const std::vector<Result> r =
      runAll({{"render", path("half.png"), path("half.jpg"), "--blur", "gaussian"},
              {"render", path("opaque.png"), path("opaque.jpg"), "--blur", "gaussian"},
              {"render", path("rgb.png"), path("rgb.jpg"), "--blur", "gaussian"},
              {"render", path("rgb.png"), path("faded.png"), "--blur", "gaussian", "--set",
               "Blurriness=4", "--set", "Repeat Edge Pixels=off"}});
  for (const Result& each : r) ASSERT_EQ(each.code, 0) << each.err;
  const char* const kWarning = "warning: the output has no alpha channel";
  EXPECT_NE(r[0].err.find(kWarning), std::string::npos) << r[0].err;
  EXPECT_EQ(r[1].err.find(kWarning), std::string::npos) << r[1].err;
  EXPECT_EQ(r[2].err.find(kWarning), std::string::npos) << r[2].err;
  EXPECT_NE(r[3].err.find(kWarning), std::string::npos) << r[3].err;
  const Pixels half = readPixels(path("half.png")), jpg = readPixels(path("half.jpg"));
  ASSERT_EQ(jpg.channels, 3);
  double mean = 0, expect = 0;
  for (int p = 0; p < 64; ++p) {
    for (int c = 0; c < 3; ++c) {
      mean += jpg.v[p * 3 + c];
      expect += half.v[p * 4 + c] * 0.5;
    }
  }
  EXPECT_NEAR(mean / 192, expect / 192, 0.02);
  const Pixels faded = readPixels(path("faded.png")), rgb = readPixels(path("rgb.png"));
  ASSERT_EQ(faded.channels, 3);
  EXPECT_LT(faded.v[0], rgb.v[0] + 1e-6);  // the corner fades towards black

  writePicture(path("in.dpx"), 8, 8, 3, TypeDesc::UINT16,
               [](int x, int y, int c) { return pattern(x, y, c); });
  const Result d =
      run({"render", path("in.dpx"), path("from-dpx.png"), "--blur", "gaussian", "-q"});
  ASSERT_EQ(d.code, 0) << d.err;
  EXPECT_EQ(readPixels(path("from-dpx.png")).channels, 3);
  EXPECT_EQ(rawSamples(path("in.dpx")), rawSamples(path("from-dpx.png")));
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

  // A gap in the sequence on disk is rendered around, and said (even with -q).
  makeFrames(10, 11);
  makeFrames(14, 14);
  r = run({"render", path("in.####.png"), path("gap.####.png"), "--blur", "gaussian", "-q"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("warning: 4 frames of " + path("in.####.png") +
                       " missing on disk, not rendered: 8-9, 12-13"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(fs::exists(path("gap.0014.png")));
  // Every second frame from 3: 9 and 13 are missing.
  r = run({"render", path("in.####.png"), path("gap.####.png"), "--start", "3", "--step", "2",
           "--blur", "gaussian", "-n"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(
      r.out.find("2 frames of " + path("in.####.png") + " missing on disk, not rendered: 9, 13"),
      std::string::npos)
      << r.out;
}

// Threads follow the CPUs the process may run on (taskset, a cpuset), not the
// machine's count; --threads overrides.
TEST_F(Sequence, ThreadsFollowTheAffinity) {
  makeFrames(1, 2);
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const Result pinned = run({"render", path("in.####.png"), path("o.####.png"), "-n"});
  const Result chosen =
      run({"render", path("in.####.png"), path("o.####.png"), "--threads", "3", "-n"});
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_NE(pinned.out.find("threads: 1, 1 frame at once"), std::string::npos) << pinned.out;
  EXPECT_NE(chosen.out.find("threads: 3, 1 frame at once"), std::string::npos) << chosen.out;
}

// The output does not depend on how many frames render at once, for every
// blur type (the tracked blur reads its neighbours from the other jobs' frames).
TEST_F(Sequence, SameOutputWithOneJobOrFour) {
  makeFrames(1, 8, 40, 24);
  const std::vector<std::string> types[] = {
      {"--blur", "gaussian", "--set", "Blurriness=1@1,9@8"},
      {"--blur", "box", "--set", "Blur Radius=3"},
      {"--blur", "vector", "--set", "Amount=5"},
      {"--blur", "lens", "--set", "Blur Radius=4"},
      {"--blur", "radial", "--set", "Amount=20"},
      {"--blur", "motion", "--set", "Blur Length=6"},
      {"--blur", "motion", "--set", "Motion Blur Type=Tracked Motion Blur"},
  };
  std::vector<std::vector<std::string>> commands;
  for (size_t t = 0; t < std::size(types); ++t)
    for (const char* jobs : {"1", "4"}) {
      char out[32];
      std::snprintf(out, sizeof out, "t%zuj%s.####.png", t, jobs);
      std::vector<std::string> args = {"render", path("in.####.png"), path(out), "--jobs", jobs,
                                       "-q"};
      args.insert(args.end(), types[t].begin(), types[t].end());
      commands.push_back(args);
    }
  const std::vector<Result> results = runAll(commands);
  for (const Result& r : results) ASSERT_EQ(r.code, 0) << r.err;
  for (size_t t = 0; t < std::size(types); ++t)
    for (int f = 1; f <= 8; ++f) {
      char a[32], b[32];
      std::snprintf(a, sizeof a, "t%zuj1.%04d.png", t, f);
      std::snprintf(b, sizeof b, "t%zuj4.%04d.png", t, f);
      EXPECT_EQ(rawSamples(path(a)), rawSamples(path(b))) << types[t][1] << " frame " << f;
    }
}

// Off a terminal, one line per finished frame on stdout, for render farms, in
// frame order even where a later frame is written first (a large frame 2
// among small ones, several writers).
TEST_F(Sequence, ProgressLinesOnePerFrame) {
  makeFrames(1, 6);
  makeFrames(2, 2, 1200, 1000);
  const Result r = run({"render", path("in.####.png"), path("out.####.png"), "--blur", "gaussian",
                        "--set", "Blurriness=2", "--jobs", "1", "--threads", "8"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  std::vector<int> percents, frames;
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
    frames.push_back(frame);
  }
  EXPECT_EQ(percents, (std::vector<int>{16, 33, 50, 66, 83, 100}));
  EXPECT_EQ(frames, (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

// Bad frames are told on stdout among the progress lines, in frame order;
// with --skip-bad-frames missing first frames do not stop the frames that
// exist.
TEST_F(Sequence, BadFramesAmongTheProgressLines) {
  for (int f : {1001, 1002, 1004}) makeFrames(f, f);
  std::ofstream(path("in.1004.png")) << "not a png";
  const Result r = run({"render", path("in.####.png"), path("out.####.png"), "--frames", "999-1004",
                        "--blur", "gaussian", "--skip-bad-frames", "--progress", "lines"});
  EXPECT_EQ(r.code, 4) << r.err;
  std::vector<std::string> lines;
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 6u) << r.out;
  const struct {
    const char* start;
    const char* names;  // a file the line names
  } expected[] = {
      {"FAILED: frame 999: ", "in.0999.png"},
      {"FAILED: frame 1000: ", "in.1000.png"},
      {"PROGRESS: 50% frame 1001 -> ", "out.1001.png"},
      {"PROGRESS: 66% frame 1002 -> ", "out.1002.png"},
      {"FAILED: frame 1003: ", "in.1003.png"},
      {"FAILED: frame 1004: ", "in.1004.png"},
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind(expected[i].start, 0), 0u) << lines[i];
    EXPECT_NE(lines[i].find(expected[i].names), std::string::npos) << lines[i];
  }
  EXPECT_NE(r.err.find("4 bad frames skipped: 999, 1000, 1003, 1004"), std::string::npos) << r.err;
  EXPECT_TRUE(readPixels(path("out.1001.png")).ok);
  EXPECT_TRUE(readPixels(path("out.1002.png")).ok);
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

// --skip-existing=newer renders again the outputs older than a file their
// frame reads: its input, a layer's frame, and for the motion blur the
// input's neighbours (which its tracked form reads).
TEST_F(Sequence, SkipExistingNewerFollowsTheFilesRead) {
  makeFrames(1, 3);
  for (int f = 1; f <= 3; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "matte.%04d.png", f);
    fs::copy_file(path("in.0001.png"), path(name));
  }
  const struct {
    const char* touched;  // made newer than the outputs
    const char* blur;
    std::vector<int> rendered;
  } cases[] = {
      {nullptr, "gaussian", {}},           {"in.0002.png", "gaussian", {2}},
      {"matte.0003.png", "gaussian", {3}}, {"in.0002.png", "motion", {1, 2, 3}},
      {"in.0003.png", "motion", {2, 3}},
  };
  const auto now = fs::file_time_type::clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.touched ? c.touched : "nothing") + " " + c.blur);
    for (int f = 1; f <= 3; ++f) {
      char in[32], matte[32], out[32];
      std::snprintf(in, sizeof in, "in.%04d.png", f);
      std::snprintf(matte, sizeof matte, "matte.%04d.png", f);
      std::snprintf(out, sizeof out, "out.%04d.png", f);
      std::ofstream(path(out)) << "old";
      fs::last_write_time(path(in), now - std::chrono::hours(2));
      fs::last_write_time(path(matte), now - std::chrono::hours(2));
      fs::last_write_time(path(out), now - std::chrono::hours(1));
    }
    if (c.touched) fs::last_write_time(path(c.touched), now);
    const Result r =
        run({"render", path("in.####.png"), path("out.####.png"), "--blur", c.blur, "--layer",
             "Foreground Matte=" + path("matte.####.png"), "--skip-existing=newer", "-q"});
    ASSERT_EQ(r.code, 0) << r.err;
    for (int f = 1; f <= 3; ++f) {
      char out[32];
      std::snprintf(out, sizeof out, "out.%04d.png", f);
      const bool rendered = std::find(c.rendered.begin(), c.rendered.end(), f) != c.rendered.end();
      EXPECT_EQ(slurp(path(out)) != "old", rendered) << out;
    }
  }
  const Result r =
      run({"render", path("in.####.png"), path("out.####.png"), "--skip-existing=old"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("--skip-existing=old"), std::string::npos) << r.err;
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

namespace {

// Runs hazeloom to its end; its peak resident memory in bytes.
long peakMemoryOf(const std::vector<std::string>& args, const fs::path& dir) {
  const pid_t pid = spawn(args, dir);
  int status = 0;
  struct rusage usage = {};
  wait4(pid, &status, 0, &usage);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(dir / "stderr.txt");
  return usage.ru_maxrss * 1024L;
}

}  // namespace

// With one job the frames in flight (decoded ahead, rendered, being written,
// kept for reuse) stay a few: a sequence costs a few frames more than one
// frame does, however long it is.
TEST_F(Sequence, MemoryStaysWithinAFewFrames) {
#if HZ_TEST_ASAN
  GTEST_SKIP() << "the sanitizer keeps freed memory in quarantine";
#endif
  constexpr int kSide = 2048, kFrames = 12;
  constexpr long kWorldFrame = long{kSide} * kSide * 16;  // float RGBA
  // A flat frame: nothing to decode or compress, so the frames queue up.
  writePicture(path("in.0001.exr"), kSide, kSide, 4, TypeDesc::HALF,
               [](int, int, int c) { return c == 3 ? 1.0f : 0.25f * (c + 1); });
  for (int f = 2; f <= kFrames; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "in.%04d.exr", f);
    fs::copy_file(path("in.0001.exr"), path(name));
  }
  const long one = peakMemoryOf({"render", path("in.0001.exr"), path("one.exr"), "--blur",
                                 "gaussian", "--set", "Blurriness=3", "-q"},
                                dir_);
  const long all = peakMemoryOf({"render", path("in.####.exr"), path("out.####.exr"), "--blur",
                                 "gaussian", "--set", "Blurriness=3", "-q", "--jobs", "1"},
                                dir_);
  EXPECT_LE(all - one, 12 * kWorldFrame) << "one frame " << one / 1048576 << " MiB, " << kFrames
                                         << " frames " << all / 1048576 << " MiB";
}

// A --jobs whose frames cannot fit in the machine's memory is refused, with
// the figures; one job is never refused.
TEST_F(Sequence, JobsBeyondTheMemoryAreRefused) {
  writeOversizedPng(path("big.png"), 16000, 16000);
  const std::vector<Result> r = runAll(
      {{"render", path("big.png"), path("o.####.png"), "--frames", "1-64", "--jobs", "64", "-n"},
       {"render", path("big.png"), path("o.####.png"), "--frames", "1-64", "-n"}});
  EXPECT_EQ(r[0].code, 2) << r[0].err;
  EXPECT_NE(r[0].err.find("--jobs 64: the frames in flight would take about"), std::string::npos)
      << r[0].err;
  EXPECT_NE(r[0].err.find("GiB of memory; use --jobs"), std::string::npos) << r[0].err;
  EXPECT_EQ(r[1].code, 0) << r[1].err;
}
