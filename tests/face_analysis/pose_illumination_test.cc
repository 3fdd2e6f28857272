// Head pose from table lookups and eye slant, and the illumination score: the worked values,
// the border and input refusals, and a full-frame OpenCV reference on a real photo (which
// also shows that working in the face box alone changes nothing).

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "face_analysis/illumination.h"
#include "face_analysis/pose_estimation.h"
#include "testsupport/face_models/face_references.h"
#include "testsupport/photos.h"

namespace mvs {
namespace {

TEST(PoseTables, PitchYawRollLookups) {
  struct {
    double ratio;
    int pitch;
  } pitches[] = {{31, -30}, {1.0, 4}, {0.2, 30}, {std::nan(""), 30}};
  for (const auto& c : pitches) EXPECT_EQ(PoseEstimation::PitchOf(c.ratio), c.pitch) << c.ratio;
  struct {
    double ratio;
    int yaw;
  } yaws[] = {{0, 0}, {0.008, 2}, {0.01, 2}, {-0.0199153, 0}, {-0.02, -1}, {-0.35, -30}, {0.4, 30}};
  for (const auto& c : yaws) EXPECT_EQ(PoseEstimation::YawOf(c.ratio, 0), c.yaw) << c.ratio;
  // No ratio at all gives yaw 1: the table's entry 30 is above entry 31.
  for (double h = -0.05; h < 0.05; h += 1e-5) EXPECT_NE(PoseEstimation::YawOf(h, 0), 1) << h;
  EXPECT_EQ(PoseEstimation::RollOf(2.5), 3);
  EXPECT_EQ(PoseEstimation::RollOf(-2.5), -2);
  EXPECT_EQ(PoseEstimation::RollOf(std::numeric_limits<double>::quiet_NaN()), 0);
}

// A frontal shape: eyes at y 0, mouth at y 10, nose at (noseX, noseY); eye slant `dy`.
_PX_FaceShape poseShape(float noseX, float noseY, float dy = 0) {
  _PX_FaceShape s;
  s.leftEye.points.assign(8, {-3, 0});
  s.leftEye.points[4] = {-1, 0};
  s.rightEye.points.assign(8, {3, dy});
  s.rightEye.points[4] = {1, dy};
  s.mouth.points.assign(22, {0, 10});
  s.mouth.points[0] = {-2, 10};
  s.mouth.points[6] = {2, 10};
  s.nose.points.assign(13, {noseX, noseY});
  return s;
}

TEST(PoseEstimate, GeometryOfAFace) {
  PE_GeoInfo g;
  PoseEstimation::GetGeoInfo(poseShape(1, 5), g);
  g.CalculateSelfGeoRatio();
  EXPECT_FLOAT_EQ(g.eyeCenter.x, 0);
  EXPECT_FLOAT_EQ(g.mouthCenter.y, 10);
  EXPECT_FLOAT_EQ(g.foot.x, 0);
  EXPECT_FLOAT_EQ(g.foot.y, 5);
  EXPECT_DOUBLE_EQ(g.verticalRatio, 1.0);
  EXPECT_DOUBLE_EQ(g.horizontalRatio, 0.1);

  int pitch = 9, yaw = 9, roll = 9;
  EXPECT_EQ(pose_estimate(poseShape(0, 5), pitch, yaw, roll), 0);
  EXPECT_EQ(pitch, 4);
  EXPECT_EQ(roll, 0);
  // Nose left of the midline turns the yaw negative; the table is not symmetric about 0.
  pose_estimate(poseShape(-1, 10 / 2.2f), pitch, yaw, roll);
  EXPECT_EQ(pitch, 0);
  EXPECT_EQ(yaw, -7);
  pose_estimate(poseShape(1, 10 / 2.2f), pitch, yaw, roll);
  EXPECT_EQ(yaw, 10);
  // Right eye lower on screen: atan(-dy / 4) degrees.
  pose_estimate(poseShape(0, 5, -4 * std::tan(2.5f * 3.14159f / 180)), pitch, yaw, roll);
  EXPECT_EQ(roll, 3);
}

TEST(PoseEstimate, CoincidingEyeCentresGiveNoRoll) {
  _PX_FaceShape s = poseShape(0, 5);
  s.rightEye.points.assign(8, {-2, 0});
  s.leftEye.points.assign(8, {-2, 0});
  int pitch, yaw, roll = 7;
  pose_estimate(s, pitch, yaw, roll);
  EXPECT_EQ(roll, 0);
}

// 90 flat landmarks of a face centred at (cx, cy) with radius r: profile on the lower half
// circle, nose down the middle, the rest above.
std::vector<cv::Point2f> faceLandmarks(float cx, float cy, float r) {
  std::vector<cv::Point2f> p(90, {cx, cy - r * 0.3f});
  for (int i = 0; i < 32; ++i) p[i] = {cx - r * 0.6f + r * 1.2f * i / 31.0f, cy - r * 0.4f + (i % 3)};
  for (int k = 0; k < 13; ++k) {
    const float side = k < 6 ? -1.0f : 1.0f;
    p[32 + k] = {cx + side * r * 0.05f * (k % 6), cy - r * 0.2f + r * 0.05f * (k % 6)};
  }
  for (int k = 0; k < 22; ++k) p[45 + k] = {cx - r * 0.3f + r * 0.6f * k / 21.0f, cy + r * 0.5f + (k % 2) * 3};
  for (int k = 0; k <= 20; ++k) {
    const double t = 3.14159265 * (1 - k / 20.0);
    p[67 + k] = {cx + r * static_cast<float>(std::cos(t)), cy + r * static_cast<float>(std::sin(t))};
  }
  p[88] = {cx - r * 0.3f, cy - r * 0.3f};
  p[89] = {cx + r * 0.3f, cy - r * 0.3f};
  return p;
}

const double kWeights[4] = {0.15, 0.1, 0.3, 0.45};

TEST(Illumination, UniformGreyScores) {
  struct {
    int grey;
    double total, exposure;
  } cases[] = {{128, 0.985588244, -0.951960814}, {200, 0.929705878, 0.765686262}};
  for (const auto& c : cases) {
    const cv::Mat img(240, 320, CV_8UC3, cv::Scalar::all(c.grey));
    double total, sym, bal, exp, uni;
    ASSERT_EQ(faceIlluminationScore(img, faceLandmarks(160, 110, 80), kWeights, total, sym, bal, exp, uni), 0);
    EXPECT_NEAR(total, c.total, 1e-9);
    EXPECT_NEAR(exp, c.exposure, 1e-9);
    EXPECT_DOUBLE_EQ(sym, 1);
    EXPECT_DOUBLE_EQ(bal, 1);
    EXPECT_DOUBLE_EQ(uni, 1);
  }
}

TEST(Illumination, RefusalsLeaveOutputsUntouched) {
  const cv::Mat img(240, 320, CV_8UC3, cv::Scalar::all(128));
  std::vector<cv::Point2f> lastColumn = faceLandmarks(160, 110, 80);
  lastColumn[70].x = 319.5f;
  std::vector<cv::Point2f> lastRow = faceLandmarks(160, 110, 80);
  lastRow[77].y = 239;
  std::vector<cv::Point2f> negative = faceLandmarks(160, 110, 80);
  negative[3].x = -1;
  std::vector<cv::Point2f> shortList = faceLandmarks(160, 110, 80);
  shortList.resize(89);
  struct {
    const char* what;
    cv::Mat image;
    std::vector<cv::Point2f> pts;
  } cases[] = {{"last column", img, lastColumn},
               {"last row", img, lastRow},
               {"x of -1", img, negative},
               {"89 landmarks", img, shortList},
               {"no pixels", cv::Mat(), faceLandmarks(160, 110, 80)}};
  for (const auto& c : cases) {
    double out[5] = {7, 7, 7, 7, 7};
    EXPECT_EQ(faceIlluminationScore(c.image, c.pts, kWeights, out[0], out[1], out[2], out[3], out[4]), -1) << c.what;
    for (double v : out) EXPECT_EQ(v, 7) << c.what;
  }
  // One column short of the border still scores.
  lastColumn[70].x = 318.9f;
  double t, s, b, e, u;
  EXPECT_EQ(faceIlluminationScore(img, lastColumn, kWeights, t, s, b, e, u), 0);
}

TEST(Illumination, MatchesFullFrameReferenceOnAPhoto) {
  MVS_SKIP_WITHOUT_PHOTOS();
  cv::Mat rgb = cv::imread(test::photoPath("astronaut.png"), cv::IMREAD_COLOR);
  ASSERT_FALSE(rgb.empty());
  for (const auto& [cx, cy, r] : {std::tuple{250.f, 150.f, 80.f}, {200.f, 170.f, 61.f}, {300.f, 300.f, 120.f}}) {
    const std::vector<cv::Point2f> lm = faceLandmarks(cx, cy, r);
    double total, sym, bal, exp, uni;
    ASSERT_EQ(faceIlluminationScore(rgb, lm, kWeights, total, sym, bal, exp, uni), 0);
    const test::IlluminationScores ref = test::fullFrameIllumination(rgb, lm);
    EXPECT_NEAR(sym, ref.symmetry, 1e-7);  // OpenCV sums the correlation in another order
    EXPECT_NEAR(bal, ref.balance, 1e-12);
    EXPECT_NEAR(exp, ref.exposure, 1e-12);
    EXPECT_NEAR(uni, ref.uniformity, 1e-9);
    EXPECT_NEAR(total, ref.total, 1e-7);
    EXPECT_LT(sym, 1);  // a real picture is not symmetric
  }
}

}  // namespace
}  // namespace mvs
