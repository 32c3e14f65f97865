// The frame-list grammar, sequence paths and which channels count as
// colour layers, checked directly.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "FrameRange.h"
#include "ImageIO.h"
#include "SequencePath.h"

namespace {

using hzcli::parseFrameRange;

// A step keeps the direction of its range, so 10-1x4 counts down 10, 6, 2. The y form gives what x
// leaves out: 1-10x3 takes 1, 4, 7, 10, and 1-10y3 the six frames between them. A minus after a
// number separates the ends, one before a number is its sign, so -1--3 runs from -1 to -3.
TEST(FrameRange, ParsesTheListsArtistsWrite) {
  const struct {
    const char* list;
    std::vector<int> frames;
  } cases[] = {
      {"7", {7}},
      {"1-5", {1, 2, 3, 4, 5}},
      {"1-10x3", {1, 4, 7, 10}},
      {"1-10y3", {2, 3, 5, 6, 8, 9}},
      {"3,4,10-20x5", {3, 4, 10, 15, 20}},
      {"5-1", {5, 4, 3, 2, 1}},
      {"10-1x4", {10, 6, 2}},
      {"-2-1", {-2, -1, 0, 1}},
      {"-1--3", {-1, -2, -3}},
      {"1-3,2-5", {1, 2, 3, 4, 5}},  // a frame is rendered once
  };
  for (const auto& c : cases) {
    std::vector<int> frames;
    std::string error;
    EXPECT_TRUE(parseFrameRange(c.list, frames, error)) << c.list << ": " << error;
    // Vector equality also checks the order, so 5-1 has to come out descending.
    EXPECT_EQ(frames, c.frames) << c.list;
  }
}

TEST(FrameRange, RejectsWhatDoesNotParse) {
  // A step needs a range (2x2) and must be above zero. The last list is well formed and its end
  // fits a 32-bit int, so it is the length of the range that gets it refused.
  for (const char* list :
       {"", "a", "1-", "1-5x", "1-5x0", "1-5x-2", "1,,2", "1-5z2", "1.5", "2x2", "1-2000000000"}) {
    std::vector<int> frames;
    std::string error;
    EXPECT_FALSE(parseFrameRange(list, frames, error)) << list;
    EXPECT_FALSE(error.empty()) << list;
  }
}

TEST(SequencePath, ExpandsEachPlaceholder) {
  // A lone # pads to four digits, while in a longer run each # or @ counts as one, so #@ gives 05.
  // The width is a minimum (123 under @ stays whole) and includes the minus sign: -3 becomes -003.
  // A name without a placeholder is the same for every frame.
  const struct {
    const char* pattern;
    int frame;
    const char* file;
  } cases[] = {
      {"a.#.exr", 7, "a.0007.exr"},        {"a.####.exr", 7, "a.0007.exr"},
      {"a.@@@.png", 7, "a.007.png"},       {"a.@.png", 123, "a.123.png"},
      {"a.#@.png", 5, "a.05.png"},         {"a.%04d.tif", 42, "a.0042.tif"},
      {"a.%d.tif", 42, "a.42.tif"},        {"a_#.png", -3, "a_-003.png"},
      {"100%%.#.png", 1, "100%.0001.png"}, {"still.png", 9, "still.png"},
  };
  for (const auto& c : cases) {
    hzcli::SequencePath p;
    std::string error;
    ASSERT_TRUE(hzcli::parseSequencePath(c.pattern, p, error)) << c.pattern;
    EXPECT_EQ(p.at(c.frame), c.file) << c.pattern;
  }
  hzcli::SequencePath p;
  std::string error;
  // Only a decimal conversion is accepted, and a % must be followed by one or by a second %.
  EXPECT_FALSE(hzcli::parseSequencePath("a.%4x.png", p, error));
  EXPECT_FALSE(hzcli::parseSequencePath("a.%", p, error));
}

TEST(SequencePath, FindsOnlyTheFramesThePatternWrites) {
  namespace fs = std::filesystem;
  // mkdtemp writes the final name over the Xs, so this has to be a writable array.
  char tmpl[] = "/tmp/hz-seq-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  // s.12.png has the right shape, but the pattern would write frame 12 as s.0012.png, so it does
  // not count. Frame 3 is created before frame 1, yet the result is expected in ascending order.
  for (const char* name : {"s.0003.png", "s.0001.png", "s.12.png", "s.0002.exr", "t.0004.png",
                           "s.0010.png", "s.-001.png"}) {
    std::ofstream(dir / name) << "x";
  }
  hzcli::SequencePath p;
  std::string error;
  ASSERT_TRUE(hzcli::parseSequencePath((dir / "s.#.png").string(), p, error));
  EXPECT_EQ(hzcli::existingFrames(p), (std::vector<int>{-1, 1, 3, 10}));
  fs::remove_all(dir);
}

// Colour layers are those with R, G and B; ID mattes, depths, normals,
// positions and vectors stored as R, G, B are not.
TEST(ColourLayers, NameTheLayersThatAreColour) {
  // half lacks a B and so is no colour layer, while the extra A of specular does no harm. The
  // layer name ends at the last dot, which keeps light.key whole.
  const std::vector<std::string> channels = {"Z",
                                             "diffuse.R",
                                             "diffuse.G",
                                             "diffuse.B",
                                             "specular.R",
                                             "specular.G",
                                             "specular.B",
                                             "specular.A",
                                             "half.R",
                                             "half.G",
                                             "CryptoObject00.R",
                                             "CryptoObject00.G",
                                             "CryptoObject00.B",
                                             "objectId.R",
                                             "objectId.G",
                                             "objectId.B",
                                             "N.R",
                                             "N.G",
                                             "N.B",
                                             "P.R",
                                             "P.G",
                                             "P.B",
                                             "light.key.R",
                                             "light.key.G",
                                             "light.key.B",
                                             "motion.R",
                                             "motion.G",
                                             "motion.B"};
  // Layers come in the order of their channels, not sorted: light.key stays after specular.
  EXPECT_EQ(hzcli::colourLayers(channels),
            (std::vector<std::string>{"diffuse", "specular", "light.key"}));
}

}  // namespace
