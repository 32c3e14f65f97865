// The lens iris: its inside test and rows against the shape's geometry, the
// span list's edge rows and weights, and the unit profile.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "HZEngine.h"

namespace {

using hz::Iris;

constexpr double kPi = 3.14159265358979323846;

Iris iris(int blades, double roundness = 0, double aspect = 1, double rotationDeg = 0) {
  return Iris{blades, roundness, aspect, rotationDeg * kPi / 180};
}

double rowWidth(const Iris& i, double dy, double radius) {
  double x0, x1;
  return i.rowPx(dy, radius, &x0, &x1) ? x1 - x0 : 0;
}

TEST(Iris, SettingsGiveTheShape) {
  hz::Settings s;
  s.irisShape = 4;  // hexagon
  s.irisRoundness = 150;
  s.irisAspect = 0;
  s.irisRotation = 90;
  const Iris i = hz::irisOf(s);
  EXPECT_EQ(i.blades, 6);
  EXPECT_EQ(i.roundness, 1);
  EXPECT_EQ(i.aspect, 0.01);
  EXPECT_DOUBLE_EQ(i.rotation, kPi / 2);
  s.irisShape = 0;
  EXPECT_EQ(hz::irisOf(s).blades, 3);
  s.irisShape = 9;
  EXPECT_EQ(hz::irisOf(s).blades, 10);
}

// Full roundness is the disc of radius + 0.5 whatever the blades.
TEST(Iris, RoundIrisIsADisc) {
  for (int blades = 3; blades <= 10; ++blades)
    for (const double dy : {0.0, 3.0, -7.5, 9.9}) {
      double x0, x1;
      ASSERT_TRUE(iris(blades, 1).rowPx(dy, 10, &x0, &x1));
      const double half = std::sqrt(10.5 * 10.5 - dy * dy);
      EXPECT_NEAR(x0, -half, 1e-9) << blades << " " << dy;
      EXPECT_NEAR(x1, half, 1e-9);
    }
}

TEST(Iris, CornerUpAndStretches) {
  // A square with a corner at the top: widest at the centre, short at the top.
  const Iris square = iris(4);
  EXPECT_GT(rowWidth(square, 0, 10), rowWidth(square, 3, 10));
  EXPECT_LT(rowWidth(square, -9, 10), 4);
  // The inside test agrees with the corner: straight up reaches the radius,
  // along the side's middle only cos(45 degrees) of it.
  EXPECT_TRUE(square.inside(0, -10.4, 10));
  EXPECT_FALSE(square.inside(10.4 * std::sqrt(0.5), -10.4 * std::sqrt(0.5), 10));
  // Aspect 2 doubles every row at rotation 0; at 90 degrees the height instead.
  const Iris hexagon = iris(6), wide = iris(6, 0, 2), tall = iris(6, 0, 2, 90);
  for (const double dy : {0.0, 2.0, 5.0, -6.0})
    EXPECT_NEAR(rowWidth(wide, dy, 8), 2 * rowWidth(hexagon, dy, 8), 1e-6) << dy;
  EXPECT_GT(rowWidth(tall, 14, 8), 0);
  EXPECT_EQ(rowWidth(hexagon, 14, 8), 0);
  // Positive rotation turns the shape clockwise on screen: a triangle's top
  // corner moves to the right.
  const Iris turned = iris(3, 0, 1, 30);
  double x0, x1;
  ASSERT_TRUE(turned.rowPx(-7, 10, &x0, &x1));
  EXPECT_GT(x0 + x1, 0);
}

TEST(Iris, RowsNearTheCentreAlwaysMeetTheShape) {
  for (int blades = 3; blades <= 10; ++blades)
    for (const double dy : {-0.5, 0.0, 0.5}) EXPECT_GT(rowWidth(iris(blades, 0, 0.01), dy, 0), 0);
  double x0, x1;
  EXPECT_FALSE(iris(5).rowPx(30, 10, &x0, &x1));
}

TEST(Iris, SpansOfRadiusZeroAreFourQuarterSamples) {
  std::vector<float> spans;
  double area = 0;
  hz::irisSpans(iris(6), 0, 1, 2, spans, &area);
  ASSERT_EQ(spans.size(), 16u);
  double sum = 0;
  for (size_t i = 0; i < spans.size(); i += 4) {
    EXPECT_EQ(spans[i], 0);         // row 0
    EXPECT_EQ(spans[i + 3], 0.5f);  // weight / 4
    EXPECT_LT(spans[i + 1], spans[i + 2]);
    sum += (spans[i + 2] - spans[i + 1]) * spans[i + 3];
  }
  EXPECT_NEAR(area, sum, 1e-6);
}

// The spans cover the shape's area (counted on a fine grid of inside tests):
// inner rows once, edge rows in quarters.
TEST(Iris, SpanAreaIsTheShapesArea) {
  for (int blades = 3; blades <= 10; ++blades) {
    std::vector<float> spans;
    double area = 0;
    const double radius = 20, xscale = 1.5, step = 0.1;
    const Iris shape = iris(blades, 0.3, 1, 11);
    hz::irisSpans(shape, radius, xscale, 1, spans, &area);
    double counted = 0;
    for (double y = -21; y < 21; y += step)
      for (double x = -21; x < 21; x += step)
        if (shape.inside(x + step / 2, y + step / 2, radius)) counted += step * step;
    EXPECT_NEAR(area / xscale, counted, counted * 0.005) << blades;
    for (size_t i = 0; i + 4 <= spans.size(); i += 4)
      EXPECT_EQ(spans[i], std::round(spans[i]));  // integer row offsets
  }
}

TEST(Iris, ProfileIsTheIrisAtUnitRadius) {
  std::vector<float> profile;
  const double largest = hz::irisProfile(iris(4), profile);
  ASSERT_EQ(profile.size(), 2u * hz::kProfileRows);
  EXPECT_NEAR(largest, 1, 0.01);
  // The centre row of a square with a corner up spans about +-1.
  EXPECT_NEAR(profile[2 * 128], -1, 0.01);
  EXPECT_NEAR(profile[2 * 128 + 1], 1, 0.01);
  // Rows beyond a flattened iris are (0, 0).
  const double flat = hz::irisProfile(iris(6, 0, 1, 90), profile);
  EXPECT_LT(flat, 0.9);
  EXPECT_EQ(profile[0], 0);
  EXPECT_EQ(profile[1], 0);
}

}  // namespace
