// What the command checks of an input before and around its reader: only the
// listed formats open by default (by content), only regular files, a DPX file
// holds the data its header declares, and a file's pixel aspect stays in the
// option's range.
#include <sys/stat.h>

#include "CliTestSupport.h"

namespace {

using namespace clitest;
using OIIO::TypeDesc;

class InputChecks : public CliTest {
 protected:
  // A 160 x 120 RGB picture; `bits` sets the bits per sample written (DPX).
  void write(const std::string& file, TypeDesc type, int bits = 0, float aspect = 0) {
    constexpr int kW = 160, kH = 120;
    std::vector<float> px(size_t{kW} * kH * 3);
    for (size_t i = 0; i < px.size(); ++i)
      px[i] = pattern(static_cast<int>(i / 3 % kW), static_cast<int>(i / 3 / kW), 0);
    OIIO::ImageSpec header(kW, kH, 3, type);
    if (bits) header.attribute("oiio:BitsPerSample", bits);
    if (aspect) header.attribute("PixelAspectRatio", aspect);
    auto out = OIIO::ImageOutput::create(file);
    ASSERT_TRUE(out && out->open(file, header) && out->write_image(TypeDesc::FLOAT, px.data()))
        << file;
    out->close();
  }
  std::vector<std::string> render(const std::string& in, const std::string& out) {
    return {"render", in, path(out), "--blur", "gaussian", "--set", "Blurriness=4", "-q"};
  }
};

// The DPX reader invents the rows a truncated file lacks and reports success:
// a file shorter than its declared image data is refused, with a reason.
TEST_F(InputChecks, CutDpxFilesAreRefused) {
  const struct {
    const char* file;
    TypeDesc type;
    int bits;
  } files[] = {{"p8.dpx", TypeDesc::UINT8, 8},
               {"p10.dpx", TypeDesc::UINT16, 10},
               {"p16.dpx", TypeDesc::UINT16, 16}};
  std::vector<std::vector<std::string>> commands;
  std::vector<std::string> cut;
  for (const auto& f : files) {
    write(path(f.file), f.type, f.bits);
    const std::string whole = slurp(path(f.file));
    commands.push_back(render(path(f.file), std::string("whole-") + f.file + ".png"));
    cut.push_back("");
    for (int percent : {25, 50, 75, 95}) {
      const std::string name = std::to_string(percent) + "-" + f.file;
      std::ofstream(path(name), std::ios::binary) << whole.substr(0, whole.size() * percent / 100);
      commands.push_back(render(path(name), name + ".png"));
      cut.push_back(name);
    }
  }
  const std::vector<Result> results = runAll(commands);
  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(commands[i][1]);
    if (cut[i].empty()) {
      EXPECT_EQ(results[i].code, 0) << results[i].err;
      continue;
    }
    EXPECT_EQ(results[i].code, 4) << results[i].err;
    EXPECT_NE(results[i].err.find("cannot read " + path(cut[i]) + ": the file is cut short"),
              std::string::npos)
        << results[i].err;
    EXPECT_FALSE(fs::exists(path(cut[i] + ".png")));
  }
}

// Formats beyond the listed ones (here IFF, whose reader has crashed on a
// small damaged file) open only with --any-format; the format is the
// content's, whatever the name says.
TEST_F(InputChecks, OnlyListedFormatsOpenByDefault) {
  write(path("pic.iff"), TypeDesc::UINT8);
  write(path("pic.png"), TypeDesc::UINT8);
  fs::copy_file(path("pic.iff"), path("iff-named.png"));
  fs::copy_file(path("pic.png"), path("png-named.iff"));
  auto anyFormat = [&](std::vector<std::string> args) {
    args.push_back("--any-format");
    return args;
  };
  const struct {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {render(path("pic.iff"), "a.png"), 4},
      {render(path("iff-named.png"), "b.png"), 4},
      {render(path("png-named.iff"), "c.png"), 0},
      {anyFormat(render(path("pic.iff"), "d.png")), 0},
  };
  std::vector<std::vector<std::string>> commands;
  for (const auto& c : cases) commands.push_back(c.args);
  const std::vector<Result> results = runAll(commands);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].args[1]);
    EXPECT_EQ(results[i].code, cases[i].code) << results[i].err;
    if (cases[i].code != 0) {
      EXPECT_NE(results[i].err.find("(--any-format opens"), std::string::npos) << results[i].err;
    }
  }
}

// A FIFO would be opened twice (header, then pixels) and hang; a directory is
// no image. Both are refused before any reader opens them.
TEST_F(InputChecks, OnlyRegularFilesAreRead) {
  ASSERT_EQ(mkfifo(path("pipe.png").c_str(), 0644), 0);
  fs::create_directory(path("folder.png"));
  const struct {
    const char* file;
    const char* message;
  } cases[] = {{"pipe.png", "not a regular file"}, {"folder.png", "it is a directory"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Result r = run(render(path(c.file), "out.png"));
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_NE(r.err.find(std::string("cannot read ") + path(c.file) + ": " + c.message),
              std::string::npos)
        << r.err;
  }
}

// A file's own pixel aspect is held to --pixel-aspect's range (1e4 made a
// small Vector blur take gigabytes); the option overrides it.
TEST_F(InputChecks, FilePixelAspectKeepsTheOptionRange) {
  write(path("wide.png"), TypeDesc::UINT8, 0, 1e4f);
  write(path("two.png"), TypeDesc::UINT8, 0, 2.0f);
  auto vector = [&](const std::string& in, const std::string& out) {
    return std::vector<std::string>{"render", in, path(out), "--blur", "vector", "-q"};
  };
  std::vector<std::string> overridden = vector(path("wide.png"), "b.png");
  overridden.insert(overridden.end(), {"--pixel-aspect", "1"});
  const std::vector<Result> results =
      runAll({vector(path("wide.png"), "a.png"), overridden, vector(path("two.png"), "c.png")});
  EXPECT_EQ(results[0].code, 4) << results[0].err;
  EXPECT_NE(results[0].err.find("its pixel aspect 10000 is not a ratio above 0 and at most 100"),
            std::string::npos)
      << results[0].err;
  EXPECT_EQ(results[1].code, 0) << results[1].err;
  EXPECT_EQ(results[2].code, 0) << results[2].err;
}

}  // namespace
