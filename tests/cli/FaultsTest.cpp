// Faults of the files around a render: a full disk, damaged or oversized
// inputs, signals. None may give exit 0 with a wrong file, leave a temporary
// behind, or end the process without our own message.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "CliTestSupport.h"

namespace {

using namespace clitest;
using OIIO::TypeDesc;

const char* const kOutputs[] = {"out.png", "out.tif", "out.exr", "out.jpg",
                                "out.dpx", "out.mov", "out.mkv", "out.mp4"};

// A folder on a tiny filesystem of its own that a test fills up.
class FullDisk : public CliTest {
 public:
  void SetUp() override {
    CliTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root; full-disk test skipped";
    disk_ = dir_ / "disk";
    fs::create_directory(disk_);
    if (mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=512k") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno)
                   << "); full-disk test skipped";
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) umount2(disk_.c_str(), MNT_DETACH);
    CliTest::TearDown();
  }

  // Takes every byte left on the disk.
  void fill() {
    std::ofstream f(disk_ / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (f.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }

  fs::path disk_;
  bool mounted_ = false;
};

// Every format, written onto a full disk, fails with exit 4 and leaves the old
// output as it was.
TEST_F(FullDisk, EveryFormatFailsAndKeepsTheOldOutput) {
  writePicture(path("small.png"), 8, 8, 3, TypeDesc::UINT8,
               [](int x, int y, int c) { return pattern(x, y, c); });
  // Noise does not compress: every format needs far more than the disk has left.
  writePicture(path("big.png"), 160, 160, 3, TypeDesc::UINT8,
               [](int x, int y, int c) { return pattern(x, y, c, 7); });
  std::vector<std::vector<std::string>> first, second;
  for (const char* out : kOutputs) {
    first.push_back(
        {"render", path("small.png"), (disk_ / out).string(), "--blur", "gaussian", "-q"});
    second.push_back(
        {"render", path("big.png"), (disk_ / out).string(), "--blur", "gaussian", "-q"});
  }
  for (const Result& r : runAll(first)) ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> before;
  for (const char* out : kOutputs) before.push_back(slurp(disk_ / out));
  fill();
  const std::vector<Result> results = runAll(second);
  for (size_t i = 0; i < std::size(kOutputs); ++i) {
    SCOPED_TRACE(kOutputs[i]);
    EXPECT_EQ(results[i].code, 4) << results[i].err;
    EXPECT_NE(results[i].err.find("cannot write"), std::string::npos) << results[i].err;
    EXPECT_NE(results[i].err.find("No space left"), std::string::npos) << results[i].err;
    EXPECT_EQ(slurp(disk_ / kOutputs[i]), before[i]);
  }
  EXPECT_TRUE(temporaries().empty());
}

}  // namespace

class Faults : public CliTest {};

// A file the reader flags is a failed frame, however much of it decoded.
TEST_F(Faults, TruncatedInputsOfEveryFormatFail) {
  const struct {
    const char* file;
    TypeDesc type;
  } cases[] = {
      {"in.png", TypeDesc::UINT8},  {"in16.png", TypeDesc::UINT16}, {"in.tif", TypeDesc::UINT8},
      {"inf.tif", TypeDesc::FLOAT}, {"in.exr", TypeDesc::HALF},     {"in.jpg", TypeDesc::UINT8},
      {"in.dpx", TypeDesc::UINT16},
  };
  std::vector<std::vector<std::string>> commands;
  for (const auto& c : cases) {
    const std::string file = path(c.file);
    writePicture(file, 48, 40, 3, c.type, [](int x, int y, int ch) { return pattern(x, y, ch); });
    fs::resize_file(file, fs::file_size(file) * 2 / 3);
    commands.push_back(
        {"render", file, path(std::string("out-") + c.file + ".png"), "--blur", "gaussian", "-q"});
  }
  const std::vector<Result> results = runAll(commands);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].file);
    EXPECT_EQ(results[i].code, 4) << results[i].err;
    EXPECT_NE(results[i].err.find(std::string("cannot read ") + path(cases[i].file)),
              std::string::npos)
        << results[i].err;
    EXPECT_FALSE(fs::exists(path(std::string("out-") + cases[i].file + ".png")));
#if !HZ_TEST_ASAN
    // One message of our own, the library's words in it; none of the
    // library's own lines (sanitizer builds leave stderr to the libraries).
    EXPECT_EQ(std::count(results[i].err.begin(), results[i].err.end(), '\n'), 1) << results[i].err;
    EXPECT_EQ(results[i].err.rfind("hazeloom: ", 0), 0u) << results[i].err;
#endif
  }
}

// A neighbour frame the tracked motion blur reads is a frame like any other:
// one its reader flags fails the frames that asked for it.
TEST_F(Faults, UnreadableNeighbourFramesFail) {
  for (int f = 1; f <= 3; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "m.%04d.png", f);
    writePicture(path(name), 32, 24, 3, TypeDesc::UINT8,
                 [f](int x, int y, int c) { return pattern(x, y, c, f); });
  }
  fs::resize_file(path("m.0002.png"), fs::file_size(path("m.0002.png")) / 2);
  const Result r =
      run({"render", path("m.####.png"), path("o.####.png"), "--frames", "1,3", "--blur", "motion",
           "--set", "Motion Blur Type=Tracked Motion Blur", "-q", "--skip-bad-frames"});
  if (r.code == 5 && r.err.find("cannot read") == std::string::npos)
    GTEST_SKIP() << "the plug-in fails the tracked motion blur before it reads the neighbours";
  EXPECT_EQ(r.code, 4) << r.err;
  EXPECT_NE(r.err.find("frame 1: cannot read " + path("m.0002.png")), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("frame 3: cannot read " + path("m.0002.png")), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(path("o.0001.png")));
  EXPECT_FALSE(fs::exists(path("o.0003.png")));
}

// A declared size beyond the limit is refused before anything is allocated.
TEST_F(Faults, ImagesBeyondThePixelLimitAreRefused) {
  writeOversizedPng(path("huge.png"), 100000, 100000);
  writeOversizedPng(path("wide.png"), 30000, 30000);
  writePicture(path("small.png"), 40, 30, 3, TypeDesc::UINT8,
               [](int x, int y, int c) { return pattern(x, y, c); });
  const std::string out = path("out.png");
  const struct {
    std::vector<std::string> args;
    int code;
    const char* message;
  } cases[] = {
      {{"render", path("huge.png"), out}, 4, "100000 x 100000 pixels, more than 268435456"},
      {{"render", path("wide.png"), out}, 4, "30000 x 30000 pixels"},
      {{"render", path("small.png"), out, "--max-pixels", "1000"},
       4,
       "more than 1000 (--max-pixels)"},
      {{"render", path("small.png"), path("ok.png"), "--max-pixels", "1200"}, 0, ""},
      {{"render", path("small.png"), out, "--blur", "box", "--layer", "Layer=" + path("huge.png")},
       4,
       "huge.png"},
      {{"render", path("small.png"), out, "--max-pixels", "0"}, 2, "--max-pixels"},
  };
  std::vector<std::vector<std::string>> commands;
  for (const auto& c : cases) commands.push_back(c.args);
  const std::vector<Result> results = runAll(commands);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].args[1] + " " + cases[i].args.back());
    EXPECT_EQ(results[i].code, cases[i].code) << results[i].err;
    EXPECT_NE(results[i].err.find(cases[i].message), std::string::npos) << results[i].err;
  }
  EXPECT_FALSE(fs::exists(out));
}

// Memory running out mid-run ends the command with a message and an exit code
// of its own, not an abort.
TEST_F(Faults, MemoryExhaustionExitsWithAMessage) {
#if HZ_TEST_ASAN
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit under an address-space limit";
#endif
  writeOversizedPng(path("wide.png"), 30000, 30000);
  constexpr rlim_t kLimit = rlim_t{2} << 30;
  const Result r =
      run({"render", path("wide.png"), path("out.png"), "--max-pixels", "1000000000"}, kLimit);
  EXPECT_EQ(r.code, 4) << r.err;
  EXPECT_NE(r.err.find("out of memory"), std::string::npos) << r.err;
}

// Every signal that ends the tool removes its temporary files first: SIGHUP
// cancels as SIGINT and SIGTERM do (exit 129), and a second signal, which
// ends the process at once, still cleans up.
TEST_F(Faults, SignalsLeaveNoTemporaries) {
  writePicture(path("big.png"), 1024, 768, 4, TypeDesc::UINT16,
               [](int x, int y, int c) { return pattern(x, y, c); });
  const struct {
    int sig;
    int count;  // signals sent, 50 ms apart
    int code;
  } cases[] = {{SIGHUP, 1, 129}, {SIGINT, 2, 130}, {SIGTERM, 2, 143}, {SIGHUP, 2, 129}};
  for (const auto& c : cases) {
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "s%dx%d", c.sig, c.count);
    SCOPED_TRACE(prefix);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = spawn(
        {"render", path("big.png"), path(std::string(prefix) + ".####.tif"), "--frames", "1-400",
         "--jobs", "4", "--blur", "gaussian", "--set", "Blurriness=3", "--progress", "lines"},
        dir_, fds[1]);
    close(fds[1]);
    // Once every encoder is busy, interrupt.
    std::string seen;
    char buf[256];
    while (std::count(seen.begin(), seen.end(), '\n') < 3) {
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
    }
    for (int i = 0; i < c.count; ++i) {
      if (i > 0) usleep(50'000);
      kill(pid, c.sig);
    }
    while (read(fds[0], buf, sizeof buf) > 0) {
    }
    close(fds[0]);
    EXPECT_EQ(exitCodeOf(pid), c.code) << slurp(dir_ / "stderr.txt");
    EXPECT_TRUE(temporaries().empty());
    for (const std::string& t : temporaries()) fs::remove(dir_ / t);
  }
}
