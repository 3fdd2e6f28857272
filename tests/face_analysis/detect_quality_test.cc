// The converted models on real photos from Debian packages, held against OpenCV's own cascade
// classifier running the same XML.

#include <gtest/gtest.h>

#include <opencv2/objdetect.hpp>

#include "face_analysis/face_detect.h"
#include "face_analysis/face_detector.h"
#include "tests/face_analysis/detect_test_util.h"

namespace mvs {
namespace {

constexpr const char* kAlt = "/usr/share/opencv4/haarcascades/haarcascade_frontalface_alt.xml";

std::vector<cv::Rect> detect(const cv::Mat& img, FaceDetectParam p = {}) {
  std::vector<FaceRect> faces;
  cvdetectface(img, faces, p);
  std::vector<cv::Rect> out;
  for (const auto& f : faces) out.push_back(f.rect);
  return out;
}

// OpenCV with the detector's scan settings: scale 1.25, smallest window 24, neighbours 2.
std::vector<cv::Rect> peer(const cv::Mat& gray) {
  cv::CascadeClassifier cc(kAlt);
  std::vector<cv::Rect> r;
  cc.detectMultiScale(gray, r, 1.25, 2, 0, cv::Size(24, 24));
  return r;
}

// Our 24 × 24 window holds the 20 × 20 cascade in its middle: shrink by 20/24 about the centre.
cv::Rect inner(const cv::Rect& r) {
  const int w = r.width * 20 / 24, h = r.height * 20 / 24;
  return {r.x + (r.width - w) / 2, r.y + (r.height - h) / 2, w, h};
}

void expectPeerFacesFound(const std::vector<cv::Rect>& ours, const std::vector<cv::Rect>& theirs) {
  for (const cv::Rect& t : theirs) {
    double best = 0;
    for (const cv::Rect& o : ours) best = std::max(best, test::iou(inner(o), t));
    EXPECT_GE(best, 0.5) << "OpenCV's face " << t << " not found";
  }
}

cv::Mat gray(const cv::Mat& rgb) {
  if (rgb.channels() == 1) return rgb;
  cv::Mat g;
  cv::cvtColor(rgb, g, cv::COLOR_RGB2GRAY);
  return g;
}

TEST(DetectQuality, OneBoxPerFrontalFaceAndEveryPeerFace) {
  MVS_SKIP_WITHOUT_PHOTOS();
  for (const char* name : {"astronaut.png", "grace_hopper.jpg", "grace_hopper_512x512.jpg"}) {
    SCOPED_TRACE(name);
    const cv::Mat img = test::loadRgb(name);
    const auto ours = detect(img);
    ASSERT_EQ(ours.size(), 1u);
    const auto theirs = peer(gray(img));
    EXPECT_EQ(theirs.size(), 1u);
    expectPeerFacesFound(ours, theirs);
    // Gray input takes the same path without the skin mask.
    EXPECT_EQ(detect(gray(img)).size(), 1u);
  }
}

TEST(DetectQuality, TurnedFaceIsFoundOnlyByTheRightProfile) {
  MVS_SKIP_WITHOUT_PHOTOS();
  const cv::Mat img = test::loadRgb("camera.png");
  EXPECT_TRUE(detect(img).empty());
  EXPECT_TRUE(peer(gray(img)).empty());
  FaceDetectParam p;
  p.poseMask = 8;  // halfleftprofile
  EXPECT_TRUE(detect(img, p).empty());
  p.poseMask = 16;  // halfrightprofile
  const auto r = detect(img, p);
  ASSERT_EQ(r.size(), 1u);
  // The cameraman's head: upper middle of the picture.
  EXPECT_TRUE(cv::Rect(120, 40, 240, 200).contains((r[0].tl() + r[0].br()) / 2)) << r[0];
}

struct MosaicCount {
  size_t boxes = 0;
  int tiles = 0;
};

// Faces of the LFW subset tiled 10 × 10 at 75 pixels with a 16-pixel grey margin (a face on
// the picture's edge has no room for the window's border).
MosaicCount countMosaic(const std::vector<cv::Mat>& lfw, int first, FaceDetectParam p,
                        std::vector<cv::Rect>* boxes = nullptr, cv::Mat* picture = nullptr) {
  constexpr int kTile = 75, kMargin = 16;
  cv::Mat m = test::mosaic(lfw, first, kTile);
  cv::copyMakeBorder(m, m, kMargin, kMargin, kMargin, kMargin, cv::BORDER_CONSTANT, 128);
  const auto r = detect(m, p);
  std::vector<bool> hit(100);
  for (const auto& b : r) {
    const cv::Point c = (b.tl() + b.br()) / 2 - cv::Point(kMargin, kMargin);
    if (c.x >= 0 && c.y >= 0 && c.x < 10 * kTile && c.y < 10 * kTile)
      hit[(c.y / kTile) * 10 + c.x / kTile] = true;
  }
  if (boxes) *boxes = r;
  if (picture) *picture = m;
  return {r.size(), static_cast<int>(std::count(hit.begin(), hit.end(), true))};
}

TEST(DetectQuality, LfwFacesFoundAndNonFacesLeftAlone) {
  MVS_SKIP_WITHOUT_PHOTOS();
  const auto lfw = test::loadLfwSubset();
  ASSERT_EQ(lfw.size(), 200u);
  std::vector<cv::Rect> boxes;
  cv::Mat picture;
  const MosaicCount faces = countMosaic(lfw, 0, {}, &boxes, &picture);
  EXPECT_GE(faces.tiles, 97);
  EXPECT_EQ(faces.boxes, static_cast<size_t>(faces.tiles)) << "one box per face";
  expectPeerFacesFound(boxes, peer(picture));
  EXPECT_EQ(countMosaic(lfw, 100, {}).boxes, 0u);

  // The stage cap of 15 finds as many faces but boxes non-faces too: printed for the record.
  FaceDetectParam capped;
  capped.maxStages = 15;
  const MosaicCount f15 = countMosaic(lfw, 0, capped), n15 = countMosaic(lfw, 100, capped);
  std::printf("15 stages: %d/100 faces (%zu boxes), %zu boxes on 100 non-faces\n", f15.tiles,
              f15.boxes, n15.boxes);
}

// 640 × 480 frames through the system's own path (quarter size, no skin, early stop).
TEST(DetectQuality, NoBoxOnNonFaceFramesOnTheSystemPath) {
  MVS_SKIP_WITHOUT_PHOTOS();
  int frames = 0;
  size_t boxes = 0, boxes15 = 0;
  FastDetector detector;
  for (const auto& name : test::nonFacePhotos()) {
    const cv::Mat img = test::loadRgb(name);
    ASSERT_FALSE(img.empty()) << name;
    const cv::Size s = img.size();
    // The whole picture and two crops of two thirds.
    for (const cv::Rect& crop : {cv::Rect({0, 0}, s), cv::Rect(0, 0, s.width * 2 / 3, s.height * 2 / 3),
                                 cv::Rect(s.width / 3, s.height / 3, s.width * 2 / 3, s.height * 2 / 3)}) {
      cv::Mat frame, rgbx;
      cv::resize(img(crop), frame, cv::Size(640, 480), 0, 0, cv::INTER_AREA);
      cv::cvtColor(frame, rgbx, frame.channels() == 1 ? cv::COLOR_GRAY2RGBA : cv::COLOR_RGB2RGBA);
      const auto found = detector.faceRectsWithMat(rgbx);
      EXPECT_TRUE(found.empty()) << name << " " << crop;
      boxes += found.size();
      ++frames;
      // The same search capped at 15 stages, for the record.
      cv::Mat g, small;
      cvtColor(rgbx, g, 3);
      cv::resize(g, small, cv::Size(160, 120), 0, 0, cv::INTER_LINEAR);
      FaceDetectParam capped;
      capped.useSkin = false;
      capped.stopEarly = true;
      capped.maxStages = 15;
      std::vector<FaceRect> f15;
      boxes15 += static_cast<size_t>(cvdetectface(small, f15, capped));
    }
  }
  EXPECT_EQ(frames, 42);
  EXPECT_EQ(boxes, 0u);
  std::printf("15 stages: %zu boxes on %d non-face frames\n", boxes15, frames);
}

TEST(DetectQuality, FaceFoundOnTheSystemPath) {
  MVS_SKIP_WITHOUT_PHOTOS();
  cv::Mat img = test::loadRgb("astronaut.png"), frame, rgbx;
  cv::resize(img, frame, cv::Size(640, 480));
  cv::cvtColor(frame, rgbx, cv::COLOR_RGB2RGBA);
  FastDetector detector;
  const auto found = detector.faceRectsWithMat(rgbx);
  ASSERT_EQ(found.size(), 1u);
  // The face as found on the full frame.
  const auto full = detect(frame);
  ASSERT_EQ(full.size(), 1u);
  const CGRect& b = found[0]->bounds;
  EXPECT_GE(test::iou(cv::Rect(static_cast<int>(b.origin.x), static_cast<int>(b.origin.y),
                               static_cast<int>(b.size.width), static_cast<int>(b.size.height)),
                      full[0]),
            0.5);
}

}  // namespace
}  // namespace mvs
