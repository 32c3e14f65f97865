// The layers the host asks for by time: the frame being rendered, its
// neighbours read from the sequence on demand, and empty layers where there
// is no file.
#include "CliTestSupport.h"
#include "LayerFiles.h"

namespace {

using namespace clitest;

class Layers : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    for (int f : {1, 2, 3, 5}) {
      char name[32];
      std::snprintf(name, sizeof name, "s.%04d.png", f);
      writePicture(path(name), 4, 3, 4, OIIO::TypeDesc::UINT8,
                   [f](int x, int y, int c) { return pattern(x, y, c, f); });
    }
  }
  hzcli::SequencePath sequence(const std::string& name) {
    hzcli::SequencePath p;
    std::string error;
    EXPECT_TRUE(hzcli::parseSequencePath(path(name), p, error));
    return p;
  }
};

TEST_F(Layers, NeighboursComeFromTheSequenceAndMissingOnesAreEmpty) {
  hzcli::LayerFiles files(sequence("s.####.png"), 8, 4, hzcli::kDefaultMaxPixels);
  hzcli::Failure failure;
  std::shared_ptr<hzcli::Image> current = files.decode(3, failure);
  ASSERT_TRUE(current);
  files.hold(3, current);
  EXPECT_EQ(files.fetch(3).get(), current.get());  // the frame being rendered, not read again

  const std::shared_ptr<const hzcli::Image> prev = files.fetch(2);
  ASSERT_TRUE(prev);
  hzcli::Failure ignored;
  EXPECT_EQ(prev->bytes, files.decode(2, ignored)->bytes);
  EXPECT_NE(prev->bytes, current->bytes);
  EXPECT_EQ(files.fetch(4), nullptr);  // no file for frame 4: an empty layer

  // Once neighbours are asked for, a finished frame stays at hand for the next.
  EXPECT_EQ(files.release(3), nullptr);
  EXPECT_EQ(files.fetch(3).get(), current.get());
  EXPECT_EQ(files.recent(2).get(), prev.get());
}

TEST_F(Layers, FinishedFramesAreHandedBackWithoutNeighbours) {
  hzcli::LayerFiles files(sequence("s.####.png"), 8, 4, hzcli::kDefaultMaxPixels);
  hzcli::Failure failure;
  std::shared_ptr<hzcli::Image> img = files.decode(1, failure);
  ASSERT_TRUE(img);
  files.hold(1, img);
  EXPECT_EQ(files.release(1).get(), img.get());
  EXPECT_FALSE(files.decode(4, failure));
  EXPECT_NE(failure.message.find("s.0004.png"), std::string::npos);
  EXPECT_EQ(failure.code, hzcli::kExitIO);
}

TEST_F(Layers, AStillIsTheSameAtEveryTime) {
  hzcli::LayerFiles files(sequence("s.0005.png"), 16, 4, hzcli::kDefaultMaxPixels);
  ASSERT_TRUE(files.still());
  const auto a = files.fetch(-7), b = files.fetch(1000);
  ASSERT_TRUE(a);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(a->depth, 16);
}

}  // namespace
