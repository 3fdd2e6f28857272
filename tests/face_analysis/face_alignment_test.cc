// The landmark aligner's geometry (packing, 82 to 90 points, bounding box, tracking square)
// and its refusals, run on the mean-shape models whose landmark head always answers one fixed
// template, so every point in the frame is known exactly.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "face_analysis/face_alignment.h"
#include "testsupport/face_models/cnn_models.h"
#include "testsupport/library_output.h"
#include "testsupport/temp_dir.h"

namespace mvs {
namespace {

// The box spans the points of all parts together: here the nose supplies the top left corner and
// the pupil the bottom right.
TEST(FaceShapeGeometry, GetBBTruncatesAndRefusesNonFinite) {
  _PX_FaceShape s;
  s.nose.points = {{10.7f, 20.2f}};
  s.pupil.points = {{30.9f, 40.5f}};
  cv::Rect r;
  ASSERT_EQ(GetBB(s, r), 0);
  EXPECT_EQ(r, cv::Rect(10, 20, 20, 20));
  s.mouth.points = {{std::numeric_limits<float>::quiet_NaN(), 1}};
  EXPECT_EQ(GetBB(s, r), -1);
  s.mouth.points = {{1, std::numeric_limits<float>::infinity()}};
  EXPECT_EQ(GetBB(s, r), -1);
  // A refusal leaves the caller's rectangle as the last successful call wrote it.
  EXPECT_EQ(r, cv::Rect(10, 20, 20, 20));
}

TEST(FaceShapeGeometry, PackAndConvertTo90Points) {
  std::vector<cv::Point2f> pts(82);
  // Each point's x starts out as its own index, so an expected x below names the source point
  // directly. The 82 points hold brows and eyes first, then the nose from 32, the mouth from 43,
  // the profile from 61 and the pupils from 80.
  for (int i = 0; i < 82; ++i) pts[i] = {static_cast<float>(i), 0};
  // Profile j at (j, 0); nose 1 at (0, 0), nose 3 at (3, 0); mouth 12 and 0 for a mouth third.
  for (int j = 0; j < 19; ++j) pts[61 + j] = {static_cast<float>(j), 0};
  pts[33] = {0, 0};
  pts[35] = {3, 0};
  pts[43] = {0, 3};
  pts[43 + 12] = {3, 0};
  _PX_FaceShape net, s;
  PackFaceShape(pts, net);
  EXPECT_EQ(net.leftEyebrow.points[0].x, 0);
  EXPECT_EQ(net.rightEye.points[7].x, 31);
  EXPECT_EQ(net.nose.points.size(), 11u);
  EXPECT_EQ(net.mouth.points[17].x, 60);
  EXPECT_EQ(net.pupil.points[1].x, 81);
  Convert82ptsTo90pts(net, s);
  const size_t sizes[8] = {s.faceProfile.points.size(), s.leftEyebrow.points.size(), s.rightEyebrow.points.size(),
                           s.leftEye.points.size(),     s.rightEye.points.size(),    s.nose.points.size(),
                           s.mouth.points.size(),       s.pupil.points.size()};
  // These add up to 90: the profile gains two points, the nose two and the mouth four, while
  // brows, eyes and pupils keep their count.
  const size_t want[8] = {21, 8, 8, 8, 8, 13, 22, 2};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(sizes[i], want[i]) << i;
  // The 19 profile points are resampled at steps of 19 / 21, so point 1 lies at about 0.905. The
  // last point is exempt: it is pinned to the final source point at 18, where the formula would
  // give about 18.1.
  for (int k = 0; k < 20; ++k) EXPECT_FLOAT_EQ(s.faceProfile.points[k].x, 19.0f * k / 21) << k;
  EXPECT_EQ(s.faceProfile.points[20].x, 18);
  // The new nose points cut the stretch from nose 1 at x 0 to nose 3 at x 3 into thirds.
  EXPECT_EQ(s.nose.points[2], cv::Point2f(1, 0));
  EXPECT_EQ(s.nose.points[3], cv::Point2f(2, 0));
  EXPECT_EQ(s.mouth.points[12], cv::Point2f(2, 1));  // (m12 + m12 + m0) / 3
  EXPECT_EQ(s.pupil.points[0].x, 80);
  // In place gives the same.
  Convert82ptsTo90pts(net, net);
  // One object may serve as input and output. Overwriting a list before its source points had been
  // read would change the count or the values checked here.
  EXPECT_EQ(net.nose.points.size(), 13u);
  EXPECT_EQ(net.nose.points[3], cv::Point2f(2, 0));
}

TEST(FaceAlignInput, CropPixelsScaleToUnitRange) {
  cv::Mat crop(112, 112, CV_8UC1, cv::Scalar(0));
  crop.at<uchar>(0, 1) = 128;
  crop.at<uchar>(0, 2) = 255;
  std::vector<float> v;
  UFA::Mat2Data(UFA::InputOf(crop), v);
  ASSERT_EQ(v.size(), 12544u);
  // A pixel p becomes (p - 128) / 128, so 255 gives 127 / 128 = 0.9921875. Dividing by a power of
  // two is exact in a float, which allows plain equality. The 12544 values are 112 × 112.
  EXPECT_EQ(v[0], -1.0f);
  EXPECT_EQ(v[1], 0.0f);
  EXPECT_EQ(v[2], 0.9921875f);
}

// Writes small models to a temporary directory and loads them for each test. Loaded models belong
// to the process and not to the fixture, so they are unloaded both before and after; otherwise
// models from another test could answer here, or these could answer there.
class MeanShapeAligner : public ::testing::Test {
 protected:
  void SetUp() override {
    MiniCNN::unloadAllForTesting();
    ASSERT_TRUE(test::writeMeanShapeModels(dir_.path()));
    ASSERT_EQ(PX_FaceAlignmentRunner::iOS_setupEnivroment(dir_.path(), nullptr), 0);
    runner_ = std::make_unique<PX_FaceAlignmentRunner>();
  }
  // Where the template lands for a crop rectangle.
  static std::vector<cv::Point2f> expected(const cv::Rect& r) {
    // The template lists x and y in turn, in pixels of the 112 × 112 network crop. Dividing by 112
    // and scaling each axis by its own side also covers crops that are not square.
    const std::vector<float> t = test::meanShapeTemplate();
    std::vector<cv::Point2f> p(82);
    for (size_t i = 0; i < 82; ++i)
      p[i] = {t[2 * i] / 112 * static_cast<float>(r.width) + static_cast<float>(r.x),
              t[2 * i + 1] / 112 * static_cast<float>(r.height) + static_cast<float>(r.y)};
    return p;
  }
  void TearDown() override {
    // The runner goes first, so nothing built on the models remains when they are unloaded.
    runner_.reset();
    MiniCNN::unloadAllForTesting();
  }
  test::TempDir dir_;
  std::unique_ptr<PX_FaceAlignmentRunner> runner_;
  // A flat grey picture is enough because the landmark head ignores content. Only the size
  // matters: 480 rows by 640 columns.
  cv::Mat frame_ = cv::Mat(480, 640, CV_8UC1, cv::Scalar(90));
};

TEST_F(MeanShapeAligner, DetectionMapsTheCropIntoTheFrame) {
  _PX_FaceShape shape;
  std::vector<float> cls;
  const cv::Rect rect(100, 200, 224, 224);
  ASSERT_EQ(runner_->doFaceAlignmentWithCls(frame_, rect, shape, cls), 0);
  ASSERT_EQ(cls.size(), 2u);
  EXPECT_NEAR(cls[1], 0.9f, 1e-6);
  _PX_FaceShape net, want;
  // The expected shape passes through the same packing and conversion as the runner's, so the
  // lists can be compared exactly.
  PackFaceShape(expected(rect), net);
  Convert82ptsTo90pts(net, want);
  EXPECT_EQ(shape.leftEye.points, want.leftEye.points);
  EXPECT_EQ(shape.faceProfile.points, want.faceProfile.points);
  EXPECT_EQ(shape.mouth.points, want.mouth.points);
  // A landmark value of 56 maps to the crop's middle: 100 + 56 / 112 * 224.
  EXPECT_FLOAT_EQ(56.0f / 112 * 224 + 100, 212);
}

TEST_F(MeanShapeAligner, TrackingSquareAroundThePreviousBox) {
  _PX_FaceShape previous, shape;
  previous.nose.points = {{50.5f, 60.2f}, {150.9f, 140.7f}};  // box (50, 60, 100, 80)
  std::vector<float> cls;
  ASSERT_EQ(runner_->doFaceAlignmentTrackWithCls(frame_, previous, shape, cls), 0);
  _PX_FaceShape net, want;
  // The square is centred on the box at (100, 100), and its side is 1.3 times the longer edge: 100
  // × 1.3 = 130. It therefore starts at 100 - 65 = 35 on both axes.
  PackFaceShape(expected(cv::Rect(35, 35, 130, 130)), net);
  Convert82ptsTo90pts(net, want);
  EXPECT_EQ(shape.nose.points, want.nose.points);
  // Near the corner the square is cut back to the frame.
  previous.nose.points = {{0.5f, 0.5f}, {100.5f, 80.5f}};
  ASSERT_EQ(runner_->doFaceAlignmentTrackWithCls(frame_, previous, shape, cls), 0);
  // The box (0, 0, 100, 80) has its centre at (50, 40), so the square would run from -15 to 115
  // and from -25 to 105. Cutting at zero leaves 115 × 105, no longer a square, and the landmarks
  // must scale by those cut sides.
  PackFaceShape(expected(cv::Rect(0, 0, 115, 105)), net);
  Convert82ptsTo90pts(net, want);
  EXPECT_EQ(shape.pupil.points, want.pupil.points);
  // The template is centred in its crop, so tracking in place (one shape as both) settles.
  previous = {};
  ASSERT_EQ(runner_->doFaceAlignmentWithCls(frame_, cv::Rect(200, 100, 200, 200), previous, cls), 0);
  cv::Rect box[4];
  for (cv::Rect& b : box) {
    // The same object is both the previous face and the result, so the tracker has to take its box
    // before it clears or writes the shape.
    ASSERT_EQ(runner_->doFaceAlignmentTrackWithCls(frame_, previous, previous, cls), 0);
    ASSERT_EQ(GetBB(previous, b), 0);
  }
  // Boxes are whole pixels, so a small wobble between the last two rounds is allowed.
  EXPECT_LE(std::abs(box[3].x - box[2].x) + std::abs(box[3].width - box[2].width), 2);
}

// Every refusal must also empty the outputs, so that a caller who overlooks the return value
// cannot take the last face for a new one.
TEST_F(MeanShapeAligner, UnusableInputFailsAndClearsTheLastFace) {
  _PX_FaceShape shape, previous;
  std::vector<float> cls;
  ASSERT_EQ(runner_->doFaceAlignmentWithCls(frame_, cv::Rect(10, 10, 100, 100), previous, cls), 0);
  const cv::Mat colour3(480, 640, CV_8UC3), colour4(480, 640, CV_8UC4);
  struct {
    const char* what;
    cv::Mat image;
    // 540 + 101 = 641, one more than the frame's 640 columns. Detection refuses such a rectangle,
    // unlike tracking, which cuts its own square to the frame.
    cv::Rect rect;
  } cases[] = {{"one pixel past the right edge", frame_, cv::Rect(540, 10, 101, 100)},
               {"above the frame", frame_, cv::Rect(10, -1, 50, 50)},
               {"empty rectangle", frame_, cv::Rect(0, 0, 0, 0)},
               {"3 channels", colour3, cv::Rect(10, 10, 100, 100)},
               {"4 channels", colour4, cv::Rect(10, 10, 100, 100)},
               {"no pixels", cv::Mat(), cv::Rect(0, 0, 0, 0)}};
  for (const auto& c : cases) {
    // Both outputs are filled again for each case; after the first refusal they would already be
    // empty and the checks would prove nothing.
    shape = previous;
    cls = {0.1f, 0.9f};
    EXPECT_EQ(runner_->doFaceAlignmentWithCls(c.image, c.rect, shape, cls), -1) << c.what;
    EXPECT_TRUE(cls.empty()) << c.what;
    EXPECT_TRUE(shape.nose.points.empty() && shape.faceProfile.points.empty()) << c.what;
  }
  cls = {0.1f, 0.9f};
  // A previous shape without points has no box to track from.
  EXPECT_EQ(runner_->doFaceAlignmentTrackWithCls(frame_, _PX_FaceShape{}, shape, cls), -1);
  EXPECT_TRUE(cls.empty());
  _PX_FaceShape outside;
  // The square around this box runs from -515 to -385, so nothing is left after cutting it to the
  // frame.
  outside.nose.points = {{-500, -500}, {-400, -400}};
  EXPECT_EQ(runner_->doFaceAlignmentTrackWithCls(frame_, outside, shape, cls), -1);
  outside.nose.points = {{std::numeric_limits<float>::quiet_NaN(), 3}, {10, 10}};
  EXPECT_EQ(runner_->doFaceAlignmentTrackWithCls(frame_, outside, shape, cls), -1);
  EXPECT_EQ(runner_->doFaceAlignmentTrackWithCls(colour3, previous, shape, cls), -1);
}

TEST(FaceAlignNotLoaded, RunnerReportsAndEveryAlignmentFails) {
  MiniCNN::unloadAllForTesting();
  // Declared outside the lambda so that the runner outlives the log capture and can be used below.
  std::unique_ptr<PX_FaceAlignmentRunner> made;
  EXPECT_EQ(test::loggedBy([&] { made = std::make_unique<PX_FaceAlignmentRunner>(); }),
            "ERROR face_analysis: init lite failed\n");
  PX_FaceAlignmentRunner& runner = *made;
  _PX_FaceShape shape;
  std::vector<float> cls{0.5f, 0.5f};
  const cv::Mat frame(100, 100, CV_8UC1, cv::Scalar(0));
  // Missing models are told apart from unusable input by the code, 1003 against -1, but the scores
  // are cleared just the same.
  EXPECT_EQ(runner.doFaceAlignmentWithCls(frame, cv::Rect(0, 0, 50, 50), shape, cls), 1003);
  EXPECT_TRUE(cls.empty());
  test::TempDir empty;
  EXPECT_EQ(PX_FaceAlignmentRunner::iOS_setupEnivroment(empty.path(), nullptr), 1003);
}

}  // namespace
}  // namespace mvs
