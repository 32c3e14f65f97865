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

const char* const kOutputs[] = {"out.png", "out.tif", "out.exr", "out.jpg", "out.dpx"};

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
  }
}
