// The shipped landmark models: the converted chain against an independent numpy forward pass
// of the original network, and the aligner on real faces found by OpenCV's own cascade.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "face_analysis/face_alignment.h"
#include "face_analysis/pose_estimation.h"
#include "platform/paths.h"
#include "testsupport/photos.h"
#include "testsupport/temp_dir.h"

namespace mvs {
namespace {

// Gives each test its own runner, made only after the engine has loaded the models from the
// resource bundle. A failed load is a fatal failure in SetUp, so googletest skips the test body
// and nothing uses the null runner.
class LandmarkModels : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(PX_FaceAlignmentRunner::iOS_setupEnivroment(platform::resourceRoot() + "/ufa.bundle", nullptr), 0);
    runner_ = std::make_unique<PX_FaceAlignmentRunner>();
  }
  std::unique_ptr<PX_FaceAlignmentRunner> runner_;
};

cv::Mat grayPhoto(const std::string& name) { return cv::imread(test::photoPath(name), cv::IMREAD_GRAYSCALE); }

// Feeds the same three crops to the C++ networks and to the numpy script, then compares every
// output value. The crops go out as raw bytes, and the script writes back doubles: for each crop
// 128 features, then 164 landmark values.
TEST_F(LandmarkModels, MatchOriginalNetworkInNumpy) {
  MVS_SKIP_WITHOUT_PHOTOS();
  std::mt19937 rng(7);
  std::vector<cv::Mat> crops;
  cv::Mat noise(112, 112, CV_8UC1);
  cv::randu(noise, 0, 256);
  crops.push_back(noise);
  cv::Mat smooth(112, 112, CV_8UC1);
  // The sine keeps the shade within 28 to 228, so the cast to uchar cannot wrap.
  for (int y = 0; y < 112; ++y)
    for (int x = 0; x < 112; ++x) smooth.at<uchar>(y, x) = static_cast<uchar>(128 + 100 * std::sin(x * 0.07 + y * 0.04));
  crops.push_back(smooth);
  cv::Mat face;
  cv::resize(grayPhoto("astronaut.png")(cv::Rect(160, 30, 140, 140)), face, cv::Size(112, 112), 0, 0, cv::INTER_LINEAR);
  crops.push_back(face);

  test::TempDir dir;
  {
    // The inner block closes the stream, so all bytes are on disk before the script reads them.
    std::ofstream f(dir.file("crops.u8"), std::ios::binary);
    // One write per crop relies on rows without gaps, which holds because each crop is a matrix of
    // its own and not a view into a larger one.
    for (const cv::Mat& c : crops) f.write(reinterpret_cast<const char*>(c.data), 112 * 112);
  }
  const std::string cmd = std::string("/usr/bin/python3 ") + MVS_SOURCE_DIR + "/resources/ufa_landmarks/reference_forward.py " +
                          dir.file("crops.u8") + " " + dir.file("ref.f64");
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in(dir.file("ref.f64"), std::ios::binary);
  // Three crops give 3 * 292 = 876 doubles. A shorter file leaves the stream in a failed state,
  // which the check after the read catches.
  std::vector<double> ref(crops.size() * (128 + 164));
  in.read(reinterpret_cast<char*>(ref.data()), static_cast<std::streamsize>(ref.size() * sizeof(double)));
  ASSERT_TRUE(in);

  for (size_t k = 0; k < crops.size(); ++k) {
    std::vector<float> input, features, landmarks;
    UFA::Mat2Data(UFA::InputOf(crops[k]), input);
    ASSERT_EQ(runner_->ufa->net1->extract_feature(input, features), 0);
    // The second network takes the features of the first, so an error in the first shows up in
    // both comparisons.
    ASSERT_EQ(runner_->ufa->align->extract_feature(features, landmarks), 0);
    ASSERT_EQ(features.size(), 128u);
    ASSERT_EQ(landmarks.size(), 164u);
    // Crop 1 starts at value 292, and its landmarks at 292 + 128 = 420.
    const double* r = &ref[k * (128 + 164)];
    double worstF = 0, worstL = 0;
    for (size_t i = 0; i < 128; ++i) worstF = std::max(worstF, std::fabs(features[i] - r[i]));
    for (size_t i = 0; i < 164; ++i) worstL = std::max(worstL, std::fabs(landmarks[i] - r[128 + i]));
    EXPECT_LT(worstF, 1e-4) << "crop " << k;
    EXPECT_LT(worstL, 1e-4) << "crop " << k;
  }
}

// Returns the largest face found, or an empty rectangle when there is none, so callers must check
// the area first.
cv::Rect cascadeFace(const cv::Mat& gray) {
  cv::CascadeClassifier cc("/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml");
  std::vector<cv::Rect> faces;
  cc.detectMultiScale(gray, faces, 1.1, 5, 0, cv::Size(60, 60));
  cv::Rect best;
  for (const cv::Rect& f : faces)
    if (f.area() > best.area()) best = f;
  return best;
}

class RealFaces : public LandmarkModels, public ::testing::WithParamInterface<const char*> {};

// Aligns from the cascade's box, tracks on the still photo, then compares the head pose with that
// of the mirrored photo.
TEST_P(RealFaces, AlignTrackAndFaceTheCamera) {
  MVS_SKIP_WITHOUT_PHOTOS();
  {
    const char* name = GetParam();
    const cv::Mat gray = grayPhoto(name);
    ASSERT_FALSE(gray.empty());
    const cv::Rect box = cascadeFace(gray);
    ASSERT_GT(box.area(), 0);
    _PX_FaceShape shape;
    std::vector<float> cls;
    ASSERT_EQ(runner_->doFaceAlignmentWithCls(gray, box, shape, cls), 0);
    // The return code only says that the aligner ran; cls[1] is the score that tells a face from
    // anything else.
    EXPECT_GE(cls[1], 0.5f);
    if (const char* dir = std::getenv("MVS_LANDMARK_RENDER")) {  // to look at the points by eye
      cv::Mat out;
      cv::cvtColor(gray, out, cv::COLOR_GRAY2BGR);
      cv::rectangle(out, box, {0, 255, 0});
      for (const auto* list : {&shape.leftEyebrow.points, &shape.rightEyebrow.points, &shape.leftEye.points,
                               &shape.rightEye.points, &shape.nose.points, &shape.mouth.points,
                               &shape.faceProfile.points, &shape.pupil.points})
        for (const cv::Point2f& p : *list) cv::circle(out, p, 2, {0, 0, 255}, -1);
      // OpenCV throws on a region that leaves the image, hence the intersection.
      cv::imwrite(std::string(dir) + "/" + name + ".png", out(box & cv::Rect(0, 0, out.cols, out.rows)));
    }
    // Eyes above the nose tip above the mouth, left eye left of the right one, all in the box.
    EXPECT_LT(shape.leftEye.points[0].x, shape.rightEye.points[0].x);
    EXPECT_LT(shape.pupil.points[0].y, shape.nose.points[0].y);
    EXPECT_LT(shape.nose.points[0].y, shape.mouth.points[0].y);
    for (const cv::Point2f& p : shape.nose.points) EXPECT_TRUE(box.contains(p));
    // Each round starts from the shape the previous one wrote, since the same object is passed in
    // and out. Only the last two boxes are compared, so the first round may still move away from
    // the cascade's result.
    cv::Rect boxes[3];
    for (cv::Rect& b : boxes) {
      ASSERT_EQ(runner_->doFaceAlignmentTrackWithCls(gray, shape, shape, cls), 0);
      ASSERT_EQ(GetBB(shape, b), 0);
    }
    EXPECT_GE(cls[1], 0.5f);
    // For a box 200 pixels wide, the shifts in x and y together may reach 10 pixels.
    EXPECT_LE(std::abs(boxes[2].x - boxes[1].x) + std::abs(boxes[2].y - boxes[1].y), 0.05 * boxes[2].width);
    EXPECT_LE(std::abs(boxes[2].width - boxes[1].width), 0.05 * boxes[2].width);
    int pitch, yaw, roll;
    pose_estimate(shape, pitch, yaw, roll);
    EXPECT_LE(std::abs(pitch), 14);
    EXPECT_LE(std::abs(yaw), 9);
    // The mirror image turns the other way; the network's own slight asymmetry shifts the
    // horizontal ratio by about 0.02 (some 3 degrees) on near-frontal faces.
    cv::Mat mirror;
    cv::flip(gray, mirror, 1);
    // Pixel x lands on cols - 1 - x, so the box's old right edge becomes its left one: with 512
    // columns, x 160 and width 140 the mirrored box starts at 212.
    const cv::Rect mbox(gray.cols - box.x - box.width, box.y, box.width, box.height);
    _PX_FaceShape mshape;
    ASSERT_EQ(runner_->doFaceAlignmentWithCls(mirror, mbox, mshape, cls), 0);
    int mp, my, mr;
    pose_estimate(mshape, mp, my, mr);
    // The original is aligned afresh from its box because the earlier pose came from a tracked
    // shape; both poses now come from the same kind of call.
    _PX_FaceShape again;
    ASSERT_EQ(runner_->doFaceAlignmentWithCls(gray, box, again, cls), 0);
    pose_estimate(again, pitch, yaw, roll);
    // Opposite turns cancel in the sum: yaws of 6 and -4 give 2, which passes.
    EXPECT_LE(std::abs(my + yaw), 5) << yaw << " " << my;
  }
}

INSTANTIATE_TEST_SUITE_P(Photos, RealFaces,
                         ::testing::Values("astronaut.png", "grace_hopper.jpg", "grace_hopper_512x512.jpg"));

TEST_F(LandmarkModels, NonFacesScoreBelowHalf) {
  MVS_SKIP_WITHOUT_PHOTOS();
  struct {
    const char* photo;
    cv::Rect rect;
  } cases[] = {{"astronaut.png", cv::Rect(300, 300, 150, 150)},  // the suit
               {"astronaut.png", cv::Rect(0, 0, 512, 512)},      // the face far too small
               {"grace_hopper.jpg", cv::Rect(0, 400, 200, 200)},
               {"coffee.png", cv::Rect(100, 50, 300, 300)},
               {"brick.png", cv::Rect(50, 50, 200, 200)},
               {"page.png", cv::Rect(0, 0, 150, 150)},
               {"moon.png", cv::Rect(100, 100, 250, 250)}};
  for (const auto& c : cases) {
    const cv::Mat gray = grayPhoto(c.photo);
    ASSERT_FALSE(gray.empty()) << c.photo;
    const cv::Rect r = c.rect & cv::Rect(0, 0, gray.cols, gray.rows);
    _PX_FaceShape shape;
    std::vector<float> cls;
    // A picture without a face still returns 0, so the rejection has to be read from the score.
    ASSERT_EQ(runner_->doFaceAlignmentWithCls(gray, r, shape, cls), 0) << c.photo;
    EXPECT_LT(cls[1], 0.5f) << c.photo << " " << r;
  }
}

}  // namespace
}  // namespace mvs
