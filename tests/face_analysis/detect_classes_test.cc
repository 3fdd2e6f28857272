// The detector classes and the face record.

#include "face_analysis/face_detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace mvs {
namespace {

// Of the types tried, only 2 yields a detector. Type 0 is reported as available and still gives
// null from createDetector, so a caller has to test the returned pointer and not rely on
// isDetectorTypeAvailable.
TEST(DetectClasses, FactoryAndEmptyAccessors) {
  for (int32_t type : {0, 1, 3, -1}) EXPECT_EQ(FaceDetector::createDetector(type), nullptr) << type;
  auto d = FaceDetector::createDetector(2);
  ASSERT_NE(d, nullptr);
  EXPECT_NE(dynamic_cast<FastDetector*>(d.get()), nullptr);
  EXPECT_EQ(d->accuracy(), 1);
  EXPECT_EQ(d->targetMaxEdge(), 640.0f);
  EXPECT_FALSE(d->faceBoundsOnly());
  EXPECT_TRUE(FaceDetector::isDetectorTypeAvailable(2));
  EXPECT_TRUE(FaceDetector::isDetectorTypeAvailable(0));  // never "7.0" on arm64 here

  EXPECT_EQ(d->faceCount(), 0);
  EXPECT_EQ(d->faceRectAtIndex(0), _Rect{});
  // With no faces held, the indexed accessors answer with zero values or null instead of failing,
  // for indices past the end as well as for -1.
  EXPECT_EQ(d->mouthRectAtIndex(3), _Rect{});
  EXPECT_EQ(d->leftEyeCenterAtIndex(0), CGPoint{});
  EXPECT_EQ(d->featureAtIndex(0), nullptr);
  EXPECT_EQ(d->featureAtIndex(-1), nullptr);
  // An absent face also answers true, so the result means something only for an index below
  // faceCount.
  EXPECT_TRUE(d->isFemaleFaceAtIndex(7));
  FaceDetectorFeature::Points pts;
  // The points start at 5 so that the zeros below prove the call overwrote the buffer even though
  // there is no face 0.
  for (auto& p : pts) p = {5, 5};
  d->getFeaturePoints(pts, 0);
  for (const auto& p : pts) EXPECT_EQ(p, (std::array<int32_t, 2>{0, 0}));
  _Rect a{1, 2, 3, 4}, b{5, 6, 7, 8}, c{9, 10, 11, 12}, e{13, 14, 15, 16};
  EXPECT_TRUE(d->correctFaceRect(a, b, c, e, 10, 10));
  EXPECT_EQ(a, (_Rect{1, 2, 3, 4}));
  EXPECT_EQ(e, (_Rect{13, 14, 15, 16}));
}

TEST(DetectClasses, QuarterSizeRectanglesMapAboutTheCentres) {
  struct Case {
    int w, h;
    // A 642-wide frame has a quarter width of 160, which covers 640 pixels. The 2 left over are
    // split evenly, so x = 80 becomes 80 * 4 + 1 = 321. For 643 the remainder of 3 halves to 1,
    // giving 1 * 4 + 1 = 5. Sizes are simply multiplied by 4.
    cv::Rect found, frame;
  } cases[] = {
      {640, 480, {40, 30, 50, 50}, {160, 120, 200, 200}},
      {642, 480, {0, 0, 10, 10}, {1, 0, 40, 40}},
      {642, 480, {80, 0, 10, 10}, {321, 0, 40, 40}},
      {643, 483, {1, 1, 6, 6}, {5, 5, 24, 24}},
  };
  for (const Case& c : cases) EXPECT_EQ(quarterToFrame(c.found, c.w, c.h), c.frame) << c.w << "x" << c.h;
}

TEST(DetectClasses, TinyAndEmptyPicturesGiveNoFaces) {
  FastDetector d;
  EXPECT_TRUE(d.faceRectsWithImage(platform::Image()).empty());
  // Divided by 4 as integers, sides 1 and 3 leave nothing, while 4 and 7 leave a single pixel. The
  // 640 by 3 picture below is degenerate in height alone.
  for (int side : {1, 3, 4, 7})
    EXPECT_TRUE(d.faceRectsWithImage(platform::Image::filled(side, side, 200, 150, 120)).empty()) << side;
  EXPECT_TRUE(d.faceRectsWithImage(platform::Image::filled(640, 3, 200, 150, 120)).empty());
  EXPECT_EQ(d.faceCount(), 0);
}

TEST(DetectClasses, PictureToMatrix) {
  EXPECT_TRUE(getCVMat_Ext(platform::Image()).empty());
  // The second pixel has colour but alpha 0, so all four of its channels must come out as 0. The
  // opaque first pixel keeps its channel order.
  platform::Image img(2, 1, Bytes{10, 20, 30, 255, 200, 100, 50, 0});
  const cv::Mat m = getCVMat_Ext(img);
  ASSERT_EQ(m.type(), CV_8UC4);
  ASSERT_EQ(m.size(), cv::Size(2, 1));
  EXPECT_EQ(m.at<cv::Vec4b>(0, 0)[0], 10);
  EXPECT_EQ(m.at<cv::Vec4b>(0, 0)[1], 20);
  EXPECT_EQ(m.at<cv::Vec4b>(0, 0)[2], 30);
  EXPECT_EQ(m.at<cv::Vec4b>(0, 1), cv::Vec4b(0, 0, 0, 0)) << "transparent over black";
}

TEST(DetectFeature, OutlineAndCopy) {
  FaceDetectorFeature f;
  EXPECT_FALSE(f.hasOutline());
  FaceDetectorFeature::Points pts{};
  // Only the y of point 82 is non-zero, so an outline check that looked at the first point or at x
  // alone would fail here.
  pts[82] = {0, 1};
  f.setFeatures(pts);
  EXPECT_TRUE(f.hasOutline());
  f.bounds = CGRect::make(1, 2, 3, 4);
  f.imageSize = {10, 20};
  auto c = f.copy();
  EXPECT_EQ(c->bounds, f.bounds);
  EXPECT_EQ(c->imageSize, f.imageSize);
  FaceDetectorFeature::Points out{};
  c->getFeatures(out);
  EXPECT_EQ(out, pts);
}

TEST(DetectFeature, ScaleRotateClipAndBounds) {
  FaceDetectorFeature f;
  f.imageSize = {100, 80};
  f.bounds = CGRect::make(10, 10, 20, 20);
  FaceDetectorFeature::Points pts{};
  pts[0] = {3, 5};
  f.setFeatures(pts);
  // This scales the receiver in place, the bounds and points along with the image size. Point y 5
  // * 0.5 = 2.5 is stored as the integer 2.
  f.setScaleX(2, 0.5);
  EXPECT_EQ(f.imageSize, (CGSize{200, 40}));
  EXPECT_EQ(f.bounds, CGRect::make(20, 5, 40, 10));
  f.getFeatures(pts);
  EXPECT_EQ(pts[0], (std::array<int32_t, 2>{6, 2}));

  // The argument is a target size, not a factor: 100 / 200 halves x and 80 / 40 doubles y, which
  // restores the original bounds.
  auto scaled = f.scaleFeatureSize({100, 80});
  EXPECT_EQ(scaled->imageSize, (CGSize{100, 80}));
  EXPECT_EQ(scaled->bounds, CGRect::make(10, 10, 20, 20));
  EXPECT_EQ(f.imageSize, (CGSize{200, 40})) << "receiver unchanged";

  FaceDetectorFeature r;
  r.imageSize = {100, 50};
  r.bounds = CGRect::make(10, 0, 20, 10);
  r.setFeatures(pts);
  auto turned = r.rotateFeature(std::numbers::pi / 2);
  EXPECT_NEAR(turned->imageSize.width, 50, 1e-9);
  EXPECT_NEAR(turned->imageSize.height, 100, 1e-9);
  // (x, y) → (-y, x) then moved right by 50.
  EXPECT_NEAR(turned->bounds.origin.x, 40, 1e-9);
  // The box spans x 10 to 30 and y 0 to 10. Turned, y becomes x from -10 to 0, moved to 40 to 50,
  // and x becomes y from 10 to 30. The tolerance is needed because the cosine of pi / 2 is not
  // exactly 0 in doubles.
  EXPECT_NEAR(turned->bounds.origin.y, 10, 1e-9);
  EXPECT_NEAR(turned->bounds.size.width, 10, 1e-9);
  EXPECT_FALSE(turned->hasOutline());
  EXPECT_EQ(r.imageSize, (CGSize{100, 50}));
  EXPECT_TRUE(r.hasOutline());

  FaceDetectorFeature outside;
  outside.imageSize = {100, 100};
  outside.bounds = CGRect::make(200, 200, 10, 10);
  outside.leBounds = CGRect::make(1, 1, 2, 2);
  // The face lies wholly outside the image, so the eye box is cleared too, although it was inside.
  EXPECT_FALSE(outside.correct());
  EXPECT_EQ(outside.bounds, CGRect{});
  EXPECT_EQ(outside.leBounds, CGRect{});

  FaceDetectorFeature overlap;
  overlap.imageSize = {100, 100};
  overlap.bounds = CGRect::make(80, 80, 40, 40);
  overlap.leBounds = CGRect::make(90, 90, 20, 5);
  overlap.mouthBounds = CGRect::make(150, 150, 5, 5);
  EXPECT_TRUE(overlap.correct());
  EXPECT_EQ(overlap.bounds, CGRect::make(80, 80, 40, 40)) << "the face stays unclipped";
  // The eye box runs from x 90 to 110 and is cut at the image edge of 100, leaving a width of 10.
  EXPECT_EQ(overlap.leBounds, CGRect::make(90, 90, 10, 5));
  EXPECT_TRUE(overlap.mouthBounds.isNull());

  const std::array<int32_t, 2> two[] = {{1, 2}, {4, 7}};
  // The size is the plain difference of the extremes, 4 - 1 and 7 - 2, with no extra pixel added.
  EXPECT_EQ(FaceDetectorFeature::calcPointsBounds(two, 2), CGRect::make(1, 2, 3, 5));
  // With no points the origin stays at DBL_MAX and the width overflows to minus infinity, so the
  // count must be checked before the result is used as a rectangle.
  const CGRect none = FaceDetectorFeature::calcPointsBounds(two, 0);
  EXPECT_EQ(none.origin.x, DBL_MAX);
  EXPECT_TRUE(std::isinf(none.size.width) && none.size.width < 0);
}

}  // namespace
}  // namespace mvs
