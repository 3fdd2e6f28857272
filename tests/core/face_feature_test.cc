// The ID-photo check: the decision over scripted features, and the real detector on card
// cut-outs of rendered cards of fictitious holders.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "core/MERQCommonFunction.h"
#include "core/MERQFaceFeature.h"
#include "testsupport/cards/cards.h"
#include "testsupport/photos.h"

namespace mvs {
namespace {

using platform::FaceFeature;
using platform::Image;

// A face given in top-left terms, stored bottom-left as the detector reports it.
FaceFeature face(double x, double top, double w, double h, float angle = 0, double height = 504) {
  FaceFeature f;
  f.bounds = {x, height - top - h, w, h};
  f.faceAngle = angle;
  f.hasFaceAngle = true;
  return f;
}

TEST(MERQFaceFeature, DecisionTable) {
  struct Case {
    const char* name;
    std::vector<FaceFeature> features;
    int result;
  };
  const Case cases[] = {
      {"none", {}, 0},
      {"two, one in place", {face(540, 170, 140, 140), face(100, 100, 140, 140)}, 0},
      {"in place", {face(540, 170, 140, 140)}, 1},
      {"on the limits", {face(515, 175, 140, 140)}, 2},
      {"angle 2.9", {face(540, 170, 140, 140, 2.9f)}, 1},
      {"angle 3.0", {face(540, 170, 140, 140, 3.0f)}, 2},
      {"angle -2.9", {face(540, 170, 140, 140, -2.9f)}, 1},
      {"too low", {face(540, 200, 140, 140)}, 2},
      {"too small", {face(540, 170, 125, 140)}, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(MERQFaceFeature::decide(c.features, 504), c.result) << c.name;
  // The bounds count from the bottom: read as top-left they would be out of place.
  FaceFeature raw;
  raw.bounds = {540, 140, 140, 140};
  EXPECT_EQ(MERQFaceFeature::decide({raw}, 504), 2);
  EXPECT_EQ(MERQFaceFeature::decide({raw}, 450), 1);  // top = 450 - 140 - 140 = 170
}

Image cardFace() {
  auto h = test::fictitiousHolder(0);
  auto photo = Image::readFile(test::photoPath(h.photo));
  EXPECT_TRUE(photo.has_value());
  return test::renderCardFace(h, photo.value_or(Image()));
}

Image cropOf(const Image& card, const test::CardPlacement& p = {}) { return test::guideCrop(test::frameWithCard(card, p)); }

TEST(MERQFaceFeature, CardCutOuts) {
  ASSERT_NE(MERQDetector::faceDetector(), nullptr);
  Image card = cardFace();
  struct Case {
    const char* name;
    test::CardPlacement placement;
    int result;
  };
  const Case cases[] = {
      {"in the guide", {}, 1},
      {"moved 40 px right", {.dx = 40}, 2},
      {"moved 40 px down", {.dy = 40}, 2},
      {"turned 1.5", {.angle = 1.5}, 1},
      {"turned -1.5", {.angle = -1.5}, 1},
      {"turned 6", {.angle = 6}, 2},
      {"turned -6", {.angle = -6}, 2},
      {"blank", {.present = false}, 0},
  };
  // The portrait's own head tilt, measured on the card lying straight.
  auto straight = MERQDetector::faceDetector()->features(cropOf(card));
  ASSERT_EQ(straight.size(), 1u);
  const double ownTilt = straight[0].faceAngle;
  EXPECT_LT(std::abs(ownTilt), 3.0);
  for (const auto& c : cases) {
    Image crop = cropOf(card, c.placement);
    EXPECT_EQ(crop.width(), 794);
    EXPECT_EQ(MERQFaceFeature::checkIsIDPicFaceWithImage(crop), c.result) << c.name;
    if (c.placement.present && c.placement.angle != 0) {
      auto f = MERQDetector::faceDetector()->features(crop);
      ASSERT_EQ(f.size(), 1u) << c.name;
      // Eye boxes come in whole pixels of a reduced picture: clockwise turns read up to 1.4 degrees short.
      EXPECT_NEAR(f[0].faceAngle - ownTilt, -c.placement.angle, 1.5) << c.name << " own tilt " << ownTilt;  // counter-clockwise
    }
  }
}

TEST(MERQFaceFeature, TwoPortraitsOtherSizeAndEmpty) {
  Image crop = cropOf(cardFace());
  // Two cut-outs side by side: two faces.
  Bytes both(size_t(crop.width()) * 2 * crop.height() * 4);
  for (int y = 0; y < crop.height(); ++y)
    for (int k = 0; k < 2; ++k)
      std::memcpy(&both[(size_t(y) * crop.width() * 2 + size_t(k) * crop.width()) * 4],
                  &crop.rgba()[size_t(y) * crop.width() * 4], size_t(crop.width()) * 4);
  EXPECT_EQ(MERQFaceFeature::checkIsIDPicFaceWithImage(Image(crop.width() * 2, crop.height(), both)), 0);
  // The same card at another size finds its face elsewhere, against the same limits.
  auto big = MERQCommonFunction::compressImage(crop, crop.width() * 1.3, crop.height() * 1.3);
  ASSERT_TRUE(big);
  auto moved = MERQDetector::faceDetector()->features(*big);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(MERQFaceFeature::checkIsIDPicFaceWithImage(*big), 2);
  EXPECT_EQ(MERQFaceFeature::checkIsIDPicFaceWithImage(Image()), 0);
}

}  // namespace
}  // namespace mvs
