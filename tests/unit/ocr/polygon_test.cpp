/*
 * Measures shapes small enough to work out by hand, first on the polygon itself and then through
 * the provider that install() registers. Bad input and operations that are not implemented must
 * throw, so a caller never gets a number computed from them.
 */
#include <gtest/gtest.h>

#include "core/errors.h"
#include "ocr/polygon.h"

namespace kb::ocr {
namespace {

TEST(Polygon, SquareAreaAndLengthInEitherOrientation) {
  const std::vector<Polygon::Point> ccw = {{0, 0}, {2, 0}, {2, 2}, {0, 2}};
  // Walked backwards, the square's signed area sum would be -4 instead of 4; both orders must give
  // the same positive area.
  std::vector<Polygon::Point> cw(ccw.rbegin(), ccw.rend());
  for (const auto& pts : {ccw, cw}) {
    Polygon p(pts);
    EXPECT_DOUBLE_EQ(p.area(), 4.0);
    EXPECT_DOUBLE_EQ(p.length(), 8.0);
    EXPECT_TRUE(p.is_valid());
    EXPECT_EQ(p.size(), 4u);
  }
}

TEST(Polygon, ClosingEdgeCountsAndFlatArrayIsRead) {
  // Right triangle 3-4-5: the closing edge is the hypotenuse.
  Polygon t = Polygon::from_flat({0, 0, 3, 0, 0, 4});
  EXPECT_DOUBLE_EQ(t.area(), 6.0);
  // The sides are 3, 5 and the 4 from the last point back to the first; without that return the
  // length would be 8.
  EXPECT_DOUBLE_EQ(t.length(), 12.0);
  // Five numbers leave the last x without a y.
  EXPECT_THROW(Polygon::from_flat({0, 0, 1, 1, 2}), core::ValueError);
}

TEST(Polygon, RefusesTooFewPointsAndHoles) {
  try {
    Polygon p({{0, 0}, {1, 1}});
    FAIL() << "two points accepted";
  } catch (const core::ValueError& e) {
    EXPECT_STREQ(e.what(), "多邊形至少要三個點,收到 2 個");
  }
  EXPECT_THROW(Polygon({{0, 0}, {1, 0}, {1, 1}}, {{{0.1, 0.1}, {0.2, 0.1}, {0.2, 0.2}}}), NotImplementedError);
}

TEST(Polygon, OtherOperationsNameThemselves) {
  Polygon p({{0, 0}, {1, 0}, {1, 1}});
  try {
    p.buffer(1.0);
    FAIL();
  } catch (const NotImplementedError& e) {
    EXPECT_NE(std::string(e.what()).find("buffer"), std::string::npos);
  }
  EXPECT_THROW(p.intersection(p), NotImplementedError);
  EXPECT_THROW(p.contains({0.5, 0.2}), NotImplementedError);
}

TEST(Polygon, InstallMakesItTheEngineProvider) {
  EXPECT_TRUE(install());
  auto provider = polygon_provider();
  ASSERT_TRUE(provider);
  auto m = provider({{0, 0}, {2, 0}, {2, 2}, {0, 2}});
  EXPECT_DOUBLE_EQ(m.area, 4.0);
  EXPECT_DOUBLE_EQ(m.length, 8.0);
}

}  // namespace
}  // namespace kb::ocr
