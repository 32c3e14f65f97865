// Every failure ends with its documented exit code and a message saying what
// went wrong, and never leaves a partial file or replaces a good one.
#include <optional>

#include "CliTestSupport.h"

namespace {

using namespace clitest;
using OIIO::TypeDesc;

// Gives every test a small four-channel, 8-bit in.png. The base fixture is set up first, before
// anything is written under path().
class Errors : public CliTest {
 public:
  void SetUp() override {
    CliTest::SetUp();
    writePicture(path("in.png"), 8, 6, 4, TypeDesc::UINT8,
                 [](int x, int y, int c) { return pattern(x, y, c); });
  }
};

// One command line without the tool's name, the exit code it must end with, and a text that must
// occur somewhere in its stderr. The text is a fragment, so the rest of the message may change
// freely.
struct Case {
  std::vector<std::string> args;
  int code;
  const char* message;
};

// Declared ahead of its definition because the tests above that point call it. It is a free
// function, so it takes the fixture by reference to reach runAll.
void expectCases(Errors& t, const std::vector<Case>& cases);

// Code 2 covers what is wrong with the request itself: unknown words, values out of range, and
// combinations that cannot work. Blurriness=40000 fails against a maximum of 30000, and Blur
// Type=1@1,2@5 fails because that popup takes one value for the whole render. "Blur Radius" is
// ambiguous here because no --blur is given; NamesResolveWithinTheBlurType shows it accepted once
// the type is known.
TEST_F(Errors, UsageErrorsExitTwo) {
  const std::string in = path("in.png"), out = path("out.png");
  expectCases(
      *this,
      {
          {{"frobnicate"}, 2, "unknown command"},
          {{"render", in}, 2, "INPUT and OUTPUT"},
          {{"render", in, out, "--bogus"}, 2, "unknown option --bogus"},
          {{"render", in, out, "--blr", "box"}, 2, "unknown option --blr; did you mean --blur?"},
          {{"params", "--jsn"}, 2, "--jsn is not an option of params; did you mean --json?"},
          {{"render", in, out, "--frames"}, 2, "--frames needs a value"},
          {{"render", in, out, "--frames", "1-x"}, 2, "--frames"},
          {{"render", in, out, "--depth", "12"}, 2, "not 8, 16 or 32"},
          {{"render", in, out, "--blur", "sharpen"}, 2, "not a blur type"},
          {{"render", in, out, "--set", "Sharpness=3"}, 2, "unknown control \"Sharpness\""},
          {{"render", in, out, "--set", "Blur Radius=3"}, 2, "ambiguous"},
          {{"render", in, out, "--blur", "gaussian", "--set", "Blurriness=40000"},
           2,
           "outside the valid range 0..30000"},
          {{"render", in, out, "--set", "#10=Diagonal"}, 2, "not one of"},
          {{"render", in, out, "--set", "#11=maybe"}, 2, "on, off"},
          {{"render", in, out, "--set", "Blur Type=1@1,2@5"}, 2, "cannot vary in time"},
          {{"render", in, path("out.#.png"), "--frames", "1-2", "--set", "Blurriness=1@x"},
           2,
           "bad keyframe"},
          {{"render", in, out, "--frames", "1-3"}, 2, "put #, @ or %04d in it"},
          {{"render", in, in}, 2, "would replace its INPUT"},
          {{"render", in, out, "-d", "half"}, 2, "png files hold"},
          {{"render", in, out, "--pixel-aspect", "1e30"}, 2, "at most 100"},
          {{"render", in, out, "extra"}, 2, "unexpected argument \"extra\""},
          {{"render", in, out, "--blur", "box", "--layer", "Foo=x.png"},
           2,
           "Box Blur has no layer controls"},
          {{"render", in, out, "--blur", "lens", "--layer", "Layer="}, 2, "use NAME=PATH"},
          {{"render", in, path("")}, 2, "is a folder: name a file in it"},
          // Movie outputs name what the libraries have.
          {{"render", in, path("o.mp4"), "--codec", "bogus"}, 2, "available for .mp4: "},
          {{"render", in, path("o.mp4"), "--codec", "prores_ks"}, 2, "cannot hold it"},
          {{"render", in, path("o.mp4"), "--pix-fmt", "yuv9"}, 2, "libx264 encodes yuv420p"},
          {{"render", in, path("o.mov"), "--crf", "20"}, 2, "prores_ks has no constant rate"},
          {{"render", in, path("o.mov"), "--frame-rate", "0"}, 2, "--frame-rate: \"0\""},
      });
}

// Short flags combine, values follow "=" or come next, and "--" ends the options.
TEST_F(Errors, OptionWordsAsUsual) {
  const std::string in = path("in.png");
  // In the first command -nq stands for -n and -q together, and --blur=box carries its value in
  // the same word. The second puts its options first, and "--" separates them from INPUT and
  // OUTPUT.
  const std::vector<Result> r =
      runAll({{"render", in, path("out.png"), "-nq", "--blur=box", "--set", "Blur Radius=2"},
              {"render", "--blur", "box", "-n", "--", in, path("-out.png")}});
  for (const Result& each : r) ASSERT_EQ(each.code, 0) << each.err;
  EXPECT_NE(r[0].out.find("set: Blur Radius = 2"), std::string::npos) << r[0].out;
  // The -q in the same command must not silence what -n prints.
  EXPECT_NE(r[0].out.find("frame 0:"), std::string::npos) << r[0].out;  // -n
  EXPECT_NE(r[1].out.find("-out.png"), std::string::npos) << r[1].out;
}

// Names resolve among the chosen blur type's controls first, which needs the
// plug-in to say which controls it shows for which type.
TEST_F(Errors, NamesResolveWithinTheBlurType) {
  const std::string in = path("in.png"), out = path("out.png");
  // Without --blur this control name is ambiguous; naming the box blur settles which one is meant.
  // Both controls belong to that type, so no warning may appear.
  const Result r = run({"render", in, out, "--blur", "box", "--set", "Blur Radius=6", "--set",
                        "Repeat Edge Pixels=off", "-n"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("set: Blur Radius = 6"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("warning"), std::string::npos) << r.out;
  // Another type's control is accepted, with a warning that it changes nothing.
  const Result other = run({"render", in, out, "--blur", "box", "--set", "Blurriness=6", "-n"});
  // A control of another type is no error: the command still ends with 0 and the warning goes to
  // stdout, not stderr.
  EXPECT_EQ(other.code, 0) << other.err;
  EXPECT_NE(
      other.out.find("warning: --set \"Blurriness\" has no effect: Box Blur does not show it"),
      std::string::npos)
      << other.out;
  // The messages complain about the value, which shows that each name was resolved first. An
  // unknown or ambiguous name would also exit with 2, so the code alone could not tell these
  // apart.
  expectCases(*this,
              {
                  {{"render", in, out, "--blur", "gaussian", "--set", "Blur Dimensions=Diagonal"},
                   2,
                   "not one of"},
                  {{"render", in, out, "--blur", "gaussian", "--set", "Repeat Edge Pixels=maybe"},
                   2,
                   "on, off"},
              });
}

// --plugin comes first, then $HAZELOOM_PLUGIN, then the module beside the
// binary (here the build tree's).
TEST_F(Errors, PluginLookupOrder) {
  // A text file cannot load as a module. The error then names the path that was tried, which is
  // how the test sees which source won.
  std::ofstream(path("env.so")) << "text";
  const char* const before = std::getenv("HAZELOOM_PLUGIN");
  // The value is copied because the pointer from getenv may no longer be valid after setenv. The
  // optional keeps a variable that was unset apart from one set to an empty text.
  const std::optional<std::string> saved =
      before ? std::optional<std::string>(before) : std::nullopt;
  setenv("HAZELOOM_PLUGIN", path("env.so").c_str(), 1);
  const Result fromEnv = run({"about"});
  // The variable still names env.so during this run, so an error about missing.so proves that the
  // option goes first.
  const Result fromOption = run({"about", "--plugin", path("missing.so")});
  // The third source is reached only with the variable gone, so it must be unset before this run.
  unsetenv("HAZELOOM_PLUGIN");
  const Result beside = run({"about"});
  // The environment belongs to the whole test process, so it is put back before the results are
  // checked. A variable that was unset at the start stays unset.
  if (saved) setenv("HAZELOOM_PLUGIN", saved->c_str(), 1);
  EXPECT_EQ(fromEnv.code, 3);
  EXPECT_NE(fromEnv.err.find("env.so"), std::string::npos) << fromEnv.err;
  EXPECT_EQ(fromOption.code, 3);
  EXPECT_NE(fromOption.err.find("missing.so"), std::string::npos) << fromOption.err;
  EXPECT_EQ(beside.code, 0) << beside.err;
}

TEST_F(Errors, PluginLoadFailureExitsThree) {
  // This file exists but is no module, while missing.so does not exist: two different load
  // failures, one exit code.
  std::ofstream(path("not-a-module.so")) << "text";
  expectCases(*this,
              {
                  {{"render", path("in.png"), path("out.png"), "--plugin", path("missing.so")},
                   3,
                   "cannot load the plug-in"},
                  {{"about", "--plugin", path("not-a-module.so")}, 3, "not-a-module.so"},
              });
}

TEST_F(Errors, InputOutputFailureExitsFour) {
  // Both files exist and carry a known extension, so the commands get past the lookup and fail on
  // the content.
  std::ofstream(path("not-an-image.png")) << "text";
  std::ofstream(path("not-a-movie.mkv")) << "text";
  const std::string in = path("in.png");
  // Code 4 is for files that cannot be found, read or written. An output extension without a
  // writer counts here too, whereas a depth that a known format cannot hold is a usage error with
  // code 2. A layer's file is treated like the main input: the missing no.mkv gives the same code.
  expectCases(
      *this,
      {
          {{"render", path("missing.png"), path("out.png")}, 4, "no such file"},
          {{"render", path("not-an-image.png"), path("out.png")}, 4, "not-an-image.png"},
          {{"render", in, path("out.xyz")}, 4, "unsupported format"},
          {{"render", in, path("out")}, 4, "no extension to choose the format by"},
          {{"render", path("in.#.png"), path("o.#.png")}, 4, "no frames of"},
          {{"render", in, path("no/such/dir/out.png"), "--blur", "gaussian"}, 4, "cannot write"},
          {{"render", path("missing.mov"), path("o.#.png")}, 4, "missing.mov: No such file"},
          {{"render", path("not-a-movie.mkv"), path("o.#.png")}, 4, "cannot read"},
          {{"render", in, path("out.png"), "--blur", "lens", "--layer", "Layer=" + path("no.mkv")},
           4,
           "no.mkv"},
      });
  // Checked once after the whole batch, so it covers every row above.
  EXPECT_TRUE(temporaries().empty());
}

// Runs all the commands in one runAll call and matches results to cases by index, so the results
// must come back in the order of the commands. The checks are EXPECT, not ASSERT, so one bad row
// does not hide the rows after it.
void expectCases(Errors& t, const std::vector<Case>& cases) {
  std::vector<std::vector<std::string>> commands;
  for (const Case& c : cases) commands.push_back(c.args);
  const std::vector<Result> results = t.runAll(commands);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Result& r = results[i];
    // Rebuilt only for the failure text, to show which row went wrong.
    std::string cmd;
    for (const std::string& a : c.args) cmd += " " + a;
    EXPECT_EQ(r.code, c.code) << cmd << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << cmd << "\nstderr: " << r.err;
  }
}

// A plug-in error names its code and its meaning, and leaves no output behind.
// The host's probe effect fails a frame whose Amount is at its minimum.
TEST_F(Errors, RenderFailureNamesThePluginError) {
  // The probe module takes the plug-in's place, so the failure comes from the effect and not from
  // the files.
  const Result r = run({"render", path("in.png"), path("out.png"), "--plugin", HZ_PROBE_MODULE,
                        "--set", "Amount=-100"});
  // Two numbers are in play: 5 is the tool's exit code for a failed render, and 4 is the plug-in's
  // own error, which appears only in the message.
  EXPECT_EQ(r.code, 5) << r.err;
  EXPECT_NE(r.err.find("the plug-in returned error 4"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(path("out.png")));
  EXPECT_TRUE(temporaries().empty());
}

// Fail fast by default; --skip-bad-frames goes on and lists what it skipped.
TEST_F(Errors, BadFramesStopTheRenderUnlessSkipped) {
  // Frame 2 is left out, so there is a good frame before the gap and two after it. The %04d gives
  // s.0001.png, the name that s.####.png stands for.
  for (int f : {1, 3, 4}) {
    char name[32];
    std::snprintf(name, sizeof name, "s.%04d.png", f);
    fs::copy_file(path("in.png"), path(name));
  }
  Result r = run({"render", path("s.####.png"), path("o.####.png"), "--frames", "1-4", "--blur",
                  "gaussian", "--skip-bad-frames", "-q"});
  // Skipping lets the render go on but does not turn it into a success: the exit code is still 4.
  EXPECT_EQ(r.code, 4);
  EXPECT_NE(r.err.find("s.0002.png"), std::string::npos) << r.err;
  // The 2 is the frame's number, not a count, as only one frame is missing.
  EXPECT_NE(r.err.find("skipped: 2"), std::string::npos) << r.err;
  for (const char* name : {"o.0001.png", "o.0003.png", "o.0004.png"})
    EXPECT_TRUE(fs::exists(path(name))) << name;

  // The second run writes under another prefix, so files from the first run cannot satisfy its
  // checks.
  r = run({"render", path("s.####.png"), path("f.####.png"), "--frames", "1-4", "--blur",
           "gaussian", "-q"});
  EXPECT_EQ(r.code, 4);
  EXPECT_NE(r.err.find("frame 2"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("skipped"), std::string::npos) << r.err;
  // Frame 1 was finished before the failure and is kept. The input for frame 4 exists, so its
  // missing output shows that the render stopped.
  EXPECT_TRUE(fs::exists(path("f.0001.png")));
  EXPECT_FALSE(fs::exists(path("f.0004.png")));
  EXPECT_TRUE(temporaries().empty());
}

// A failed write leaves the good file in place and no temporary behind (JPEG
// cannot hold a frame 70000 pixels wide).
TEST_F(Errors, FailedWriteKeepsTheGoodFile) {
  // JPEG stores the width in 16 bits, so it ends at 65535, while PNG can hold 70000. One row keeps
  // the picture small.
  writePicture(path("wide.png"), 70000, 1, 3, TypeDesc::UINT8,
               [](int x, int, int c) { return pattern(x, 0, c); });
  // An ASSERT, because without this file there is nothing for the failed write to spare.
  ASSERT_EQ(run({"render", path("in.png"), path("good.jpg"), "--blur", "gaussian", "-q"}).code, 0);
  const std::string before = slurp(path("good.jpg"));
  const Result r = run({"render", path("wide.png"), path("good.jpg"), "--blur", "gaussian", "-q"});
  EXPECT_EQ(r.code, 4) << r.err;
  EXPECT_NE(r.err.find("cannot write"), std::string::npos) << r.err;
  // The bytes are compared, since a truncated or replaced file would still exist.
  EXPECT_EQ(slurp(path("good.jpg")), before);
  EXPECT_TRUE(temporaries().empty());
}

// SIGINT and SIGTERM cancel the render through the plug-in's abort check: the
// tool ends with 130 or 143 and every file it leaves is complete.
TEST_F(Errors, InterruptLeavesOnlyCompleteFiles) {
  // Large enough, with 400 frames to render, that the signal arrives long before the work is done.
  writePicture(path("big.png"), 256, 256, 4, TypeDesc::UINT8,
               [](int x, int y, int c) { return pattern(x, y, c); });
  // The codes follow the shell's custom of 128 plus the signal number: SIGINT is 2 and gives 130,
  // SIGTERM is 15 and gives 143.
  for (const auto& [sig, code] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
    SCOPED_TRACE(code);
    // Each round has its own prefix, so the second does not count the files the first left in the
    // same folder.
    const std::string prefix = "int" + std::to_string(code);
    // Interrupted after the first finished frame, mid-render.
    pid_t pid = -1;
    // Progress is asked for as lines because the helper waits for the first one before it sends
    // the signal.
    const std::string seen = signalAfterFirstLine(
        {"render", path("big.png"), path(prefix + ".####.png"), "--frames", "1-400", "--blur",
         "gaussian", "--set", "Blurriness=60", "--progress", "lines"},
        dir_, sig, pid);
    ASSERT_GT(pid, 0);
    // The exit code is collected before the folder is read, so the tool has ended and no file is
    // still being written.
    EXPECT_EQ(exitCodeOf(pid), code) << slurp(dir_ / "stderr.txt");
    EXPECT_NE(seen.find("PROGRESS:"), std::string::npos);
    int written = 0;
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string n = e.path().filename().string();
      // Passes over big.png, stderr.txt and the other round's frames.
      if (n.rfind(prefix, 0) != 0) continue;
      ++written;
      // A file cut short should fail here, as it has to be opened and decoded to give its width.
      EXPECT_EQ(readPixels(e.path().string()).width, 256) << n;
    }
    // At least one frame must be there, since the signal waited for progress; fewer than 400 shows
    // that it really cut the render short.
    EXPECT_GE(written, 1);
    EXPECT_LT(written, 400);
    EXPECT_TRUE(temporaries().empty());
  }
}

}  // namespace
