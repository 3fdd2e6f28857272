// The eye-contour network: the converted chain against an independent numpy forward pass of
// the original graph, its points on real eyes, and the blink rule on open eyes.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "face_analysis/cnn_net.h"
#include "face_analysis/eye_contour.h"
#include "face_analysis/face_alignment.h"
#include "face_analysis/pose_liveness_detector.h"
#include "platform/paths.h"
#include "testsupport/photos.h"
#include "testsupport/temp_dir.h"

namespace mvs {
namespace {

// Loads the alignment and eye networks from the installed resource bundle for each test, then
// makes one instance of each. Its members are public because the free function realEyes calls
// faceOf on the fixture from outside.
class EyeContourModels : public ::testing::Test {
 public:
  void SetUp() override {
    MVS_SKIP_WITHOUT_PHOTOS();  // every case reads the photos
    const std::string dir = platform::resourceRoot() + "/ufa.bundle/";
    // Both static loads come before the instances are made: a runner built with no models loaded
    // only logs an error, and its alignments then return 1003.
    ASSERT_EQ(PX_FaceAlignmentRunner::iOS_setupEnivroment(dir, nullptr), 0);
    ASSERT_EQ(EyeContour::Init(dir, UFA::model_key), 0);
    runner_ = std::make_unique<PX_FaceAlignmentRunner>();
    eyes_ = std::make_unique<EyeContour>(UFA::model_key);
  }

  // The landmark shape of the largest face OpenCV's own cascade finds in a Debian photo.
  _PX_FaceShape faceOf(const cv::Mat& gray) {
    cv::CascadeClassifier cc("/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml");
    std::vector<cv::Rect> faces;
    cc.detectMultiScale(gray, faces, 1.1, 5, 0, cv::Size(60, 60));
    // Stays an empty rectangle when the cascade finds nothing. The aligner refuses an empty
    // rectangle with -1, so a missed face shows up as a failure of the check below.
    cv::Rect best;
    for (const cv::Rect& f : faces)
      if (f.area() > best.area()) best = f;
    _PX_FaceShape shape;
    std::vector<float> cls;
    // An EXPECT because gtest's ASSERT macros return without a value and so cannot be used in a
    // function that returns one.
    EXPECT_EQ(runner_->doFaceAlignmentWithCls(gray, best, shape, cls), 0);
    return shape;
  }

  std::unique_ptr<PX_FaceAlignmentRunner> runner_;
  std::unique_ptr<EyeContour> eyes_;
};

cv::Mat grayPhoto(const std::string& name) { return cv::imread(test::photoPath(name), cv::IMREAD_GRAYSCALE); }

// The network's 8 points of one eye, mapped back into the image.
std::vector<cv::Point2f> networkPoints(EyeContour& net, const EyeCrop& crop) {
  std::vector<float> out;
  EXPECT_EQ(net.Run(crop.input, out), 0);
  cv::Matx23d back;
  // toCrop maps image coordinates to crop coordinates, so its inverse brings the network's output
  // back. The 1.0 appended to each point below makes the matrix's translation column count.
  cv::invertAffineTransform(crop.toCrop, back);
  std::vector<cv::Point2f> p;
  for (size_t i = 0; i + 1 < out.size(); i += 2) {
    const cv::Vec2d q = back * cv::Vec3d(out[i], out[i + 1], 1.0);
    p.emplace_back(float(q[0]), float(q[1]));
  }
  return p;
}

// The eye crops of the Debian photos' faces, each with its eye list and orientation.
struct RealEye {
  std::string photo;
  bool left;
  // Eight points running round the eye: 0 is the outer corner, 1 to 3 the upper lid, 4 the inner
  // corner and 5 to 7 the lower lid.
  std::vector<cv::Point2f> eye;
};

// Gives two entries per photo, the left eye first. The flag travels with the points because the
// crop has to be turned according to the side of the face.
std::vector<RealEye> realEyes(EyeContourModels& f, const std::vector<std::string>& photos) {
  std::vector<RealEye> out;
  for (const std::string& name : photos) {
    const _PX_FaceShape shape = f.faceOf(grayPhoto(name));
    out.push_back({name, true, shape.leftEye.points});
    out.push_back({name, false, shape.rightEye.points});
  }
  return out;
}

// Height of the opening at mid-lid over the distance between the corners. Corners at x 100 and 140
// with lids at y 50 and 62 give 12 / 40 = 0.3. Only y is used for the lids and only x for the
// corners, so the figure suits roughly level eyes.
float eyeRatio(const std::vector<cv::Point2f>& e) { return std::fabs(e[6].y - e[2].y) / std::fabs(e[0].x - e[4].x); }

// Writes the same byte crops to a file for a Python script and feeds them to the engine, then
// compares the 16 output values of each crop. Noise and a smooth wave exercise the arithmetic away
// from real eyes, and the four photo eyes cover normal input.
TEST_F(EyeContourModels, MatchOriginalNetworkInNumpy) {
  std::vector<cv::Mat> crops;
  cv::Mat noise(EyeContour::kSide, EyeContour::kSide, CV_8UC1);
  // The upper bound of randu is exclusive, so 256 lets the noise reach 255.
  cv::randu(noise, 0, 256);
  crops.push_back(noise);
  cv::Mat smooth(EyeContour::kSide, EyeContour::kSide, CV_8UC1);
  // The wave stays between 28 and 228, so the cast to a byte never wraps.
  for (int y = 0; y < smooth.rows; ++y)
    for (int x = 0; x < smooth.cols; ++x) smooth.at<uchar>(y, x) = uchar(128 + 100 * std::sin(x * 0.2 + y * 0.11));
  crops.push_back(smooth);
  for (const RealEye& e : realEyes(*this, {"astronaut.png", "grace_hopper.jpg"})) {
    const EyeCrop c = MakeEyeCrop(grayPhoto(e.photo), e.eye[0], e.eye[4], e.left);
    cv::Mat u8(EyeContour::kSide, EyeContour::kSide, CV_8UC1);
    // The crop's floats are turned back into bytes so that both sides start from identical values.
    // Feeding the original floats to one side only would add a rounding difference to the
    // comparison.
    for (int i = 0; i < int(c.input.size()); ++i) u8.data[i] = uchar(std::lround(c.input[size_t(i)] * 255));
    crops.push_back(u8);
  }
  test::TempDir dir;
  {
    // The inner block closes the stream, and so flushes it, before the script opens the file.
    // Writing total() bytes relies on each crop being one byte per pixel with no gaps between
    // rows.
    std::ofstream f(dir.file("crops.u8"), std::ios::binary);
    for (const cv::Mat& c : crops) f.write(reinterpret_cast<const char*>(c.data), std::streamsize(c.total()));
  }
  const std::string cmd = std::string("/usr/bin/python3 ") + MVS_SOURCE_DIR +
                          "/resources/eye_contour/reference_forward.py " + dir.file("crops.u8") + " " +
                          dir.file("ref.f64");
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in(dir.file("ref.f64"), std::ios::binary);
  // Eight points of x and y per crop, stored one crop after another: crop 2 occupies entries 32 to
  // 47.
  std::vector<double> ref(crops.size() * 16);
  in.read(reinterpret_cast<char*>(ref.data()), std::streamsize(ref.size() * sizeof(double)));
  // A file shorter than expected sets the stream's fail bit, so a truncated result stops the test
  // here.
  ASSERT_TRUE(in);
  // Both ways the engine can work a convolution: structured rows, and one plain product.
  for (bool structured : {true, false}) {
    cnn_use_structured_convolution(structured);
    for (size_t k = 0; k < crops.size(); ++k) {
      std::vector<float> input, out;
      cv::Mat values;
      crops[k].convertTo(values, CV_32F, 1.0 / 255.0);
      // A freshly converted matrix is continuous, so its rows can be copied as one run of total()
      // floats.
      input.assign(values.ptr<float>(0), values.ptr<float>(0) + values.total());
      ASSERT_EQ(eyes_->Run(input, out), 0);
      ASSERT_EQ(out.size(), 16u);
      double worst = 0;
      for (size_t i = 0; i < 16; ++i) worst = std::max(worst, std::fabs(out[i] - ref[k * 16 + i]));
      EXPECT_LT(worst, 1e-4) << "crop " << k << (structured ? " structured" : " plain");
    }
  }
  // Leaves the structured method on for the tests that follow, since the loop ends with it off.
  cnn_use_structured_convolution(true);
}

TEST_F(EyeContourModels, CornersAndLidsLandOnRealEyes) {
  for (const RealEye& e : realEyes(*this, {"astronaut.png", "grace_hopper.jpg"})) {
    const cv::Mat gray = grayPhoto(e.photo);
    const auto p = networkPoints(*eyes_, MakeEyeCrop(gray, e.eye[0], e.eye[4], e.left));
    ASSERT_EQ(p.size(), 8u);
    // The network's own corners agree with the landmark corners the crop was made from (a crop
    // the wrong way round puts them a whole eye width off).
    const double width = cv::norm(e.eye[4] - e.eye[0]);
    EXPECT_LT(cv::norm(p[0] - e.eye[0]), 0.3 * width) << e.photo << e.left;
    EXPECT_LT(cv::norm(p[4] - e.eye[4]), 0.3 * width) << e.photo << e.left;

    std::vector<cv::Point2f> eye = e.eye;
    // Refinement may move the lids only. The corners must come back bit for bit, hence the exact
    // comparisons.
    ASSERT_EQ(eyes_->RefineEye(gray, eye, e.left), 0);
    EXPECT_EQ(eye[0], e.eye[0]);
    EXPECT_EQ(eye[4], e.eye[4]);
    // Point i on the upper lid faces point 8 - i on the lower one: 1 with 7, 2 with 6 and 3 with
    // 5.
    for (int i = 1; i <= 3; ++i) {
      EXPECT_LT(eye[size_t(i)].y, eye[size_t(8 - i)].y) << "upper lid above the lower one";
      // From the outer corner towards the inner one, on both lids.
      EXPECT_LT(std::fabs(eye[size_t(i)].x - e.eye[0].x), std::fabs(eye[size_t(i + 1)].x - e.eye[0].x));
      // The lower lid runs back towards the outer corner, so distances must shrink from 5 to 6 to
      // 7. For i = 3 the index wraps from 8 to 0, comparing point 7 with the corner itself at
      // distance 0.
      EXPECT_GT(std::fabs(eye[size_t(4 + i)].x - e.eye[0].x), std::fabs(eye[size_t(5 + i) % 8].x - e.eye[0].x));
    }
    EXPECT_GT(eyeRatio(eye), 0.2f) << e.photo << " open eyes";
    EXPECT_LT(eyeRatio(eye), 0.6f) << e.photo;
  }
}

TEST_F(EyeContourModels, UnusableInputLeavesTheListAlone) {
  const cv::Mat gray = grayPhoto("astronaut.png");
  const std::vector<cv::Point2f> good = faceOf(gray).leftEye.points;
  cv::Mat colour;
  cv::cvtColor(gray, colour, cv::COLOR_GRAY2BGR);
  std::vector<cv::Point2f> point = good, nan = good;
  // Coinciding corners give an eye of zero width, from which no crop scale can be worked out.
  point[4] = point[0];
  // The bad value sits on a lid point, not a corner, so checking the corners alone would not catch
  // it.
  nan[2].y = std::nanf("");
  struct Case { const char* what; cv::Mat image; std::vector<cv::Point2f> eye; } cases[] = {
      {"empty image", cv::Mat(), good},
      {"colour image", colour, good},
      {"seven points", gray, std::vector<cv::Point2f>(good.begin(), good.begin() + 7)},
      {"corners together", gray, point},
      {"not a number", gray, nan},
  };
  for (auto& c : cases) {
    std::vector<cv::Point2f> eye = c.eye;
    EXPECT_EQ(eyes_->RefineEye(c.image, eye, true), -1) << c.what;
    EXPECT_EQ(eye.size(), c.eye.size()) << c.what;
    // NaN never compares equal to itself, so the spoilt point is left out. Testing y is enough
    // because only a y is spoilt.
    for (size_t i = 0; i < eye.size(); ++i)
      if (!std::isnan(c.eye[i].y)) {
        EXPECT_EQ(eye[i], c.eye[i]) << c.what;
      }
  }
}

// Open eyes, held still or moving a little (shifts up to a tenth of the eye, scale changes of
// 15 %), never make the blink rule pass.
TEST_F(EyeContourModels, OpenEyesNeverPassTheBlinkRule) {
  for (const char* name : {"astronaut.png", "grace_hopper.jpg"}) {
    const cv::Mat gray = grayPhoto(name);
    const _PX_FaceShape base = faceOf(gray);
    const float w = float(cv::norm(base.leftEye.points[4] - base.leftEye.points[0]));
    // One detector serves all the moves of a photo, so they reach the rule as consecutive frames.
    PoseLivenessDetector rule(100, 5, 0.15f, 0.2f, 1.0f, nullptr);
    const struct { float dx, dy, scale; } moves[] = {
        {0, 0, 1}, {0, 0, 1}, {0.1f, 0, 1}, {-0.1f, 0.05f, 1}, {0, -0.1f, 1}, {0, 0, 1.15f}, {0, 0, 0.85f},
        {0.05f, 0.1f, 1.1f}, {0, 0, 1}, {-0.1f, -0.1f, 0.9f}, {0.1f, 0.1f, 1}, {0, 0, 1}, {0, 0, 1.15f}};
    for (const auto& m : moves) {
      _PX_FaceShape shape = base;
      for (auto* eye : {&shape.leftEye.points, &shape.rightEye.points}) {
        // The midpoint is taken before either corner moves, so both scale about the same centre.
        // With corners at x 100 and 140, a scale of 1.1 and a shift of 0.05, they land on 120 - 22
        // + 2 = 100 and 120 + 22 + 2 = 144.
        const cv::Point2f c = ((*eye)[0] + (*eye)[4]) * 0.5f;
        for (int i : {0, 4}) (*eye)[size_t(i)] = c + ((*eye)[size_t(i)] - c) * m.scale + cv::Point2f(m.dx * w, m.dy * w);
      }
      // Only the corners were moved above; the lids are found again from the unchanged picture
      // through the displaced crop, which imitates landmark jitter.
      ASSERT_EQ(eyes_->RefineEyes(gray, shape), 0);
      EXPECT_EQ(rule.EyeMovement(shape), -1) << name << " moved " << m.dx << "," << m.dy << " x" << m.scale;
    }
  }
}

}  // namespace
}  // namespace mvs
