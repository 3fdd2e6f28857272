// The detector from image to grouped rectangles: colour codes, skin mask, pyramid, large-image
// shrinking, grouping, refusals.

#include "face_analysis/face_detect.h"

#include <gtest/gtest.h>

#include <thread>

#include <opencv2/imgproc.hpp>

#include "face_analysis/cascade_models.h"
#include "testsupport/library_output.h"
#include "tests/face_analysis/detect_test_util.h"

namespace mvs {
namespace {


TEST(DetectColour, EngineCodesOnOnePixel) {
  // Results are truncated and then wrapped to a byte, not clamped. Code 6 on {200, 100, 50} gives
  // Y = 59.8 + 117.4 + 5.7 = 182.9, stored as 182. Clamping would turn the wrapped 15 and 241 into
  // 255 and 0.
  struct Case {
    cv::Vec3b in;
    int code;
    std::vector<int> out;
  } cases[] = {
      {{200, 100, 50}, 0, {96}},            // 22.8 + 58.7 + 14.95
      {{200, 100, 50}, 1, {96}},
      {{200, 100, 50}, 2, {124}},           // 59.8 + 58.7 + 5.7
      {{200, 100, 50}, 3, {124}},
      {{200, 100, 50}, 4, {200, 100, 50}},
      {{200, 100, 50}, 5, {50, 100, 200}},
      {{200, 100, 50}, 6, {182, 140, 81}},  // Y from c0 twice; Cb from c1
      {{0, 255, 0}, 6, {0, 128, 15}},       // Cb 271 wraps to 15
      {{255, 0, 250}, 6, {254, 128, 241}},  // Cb -15 wraps to 241
      {{200, 100, 50}, 7, {200, 100, 50, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "code " << c.code << " " << c.in);
    cv::Mat src(1, 1, CV_8UC3, cv::Scalar(c.in[0], c.in[1], c.in[2])), dst;
    // Unqualified, this picks the engine's function, whose codes are its own. OpenCV's function of
    // the same name is called with cv:: in the next test.
    cvtColor(src, dst, c.code);
    // This has to stop the case on a mismatch, because the loop below reads as many raw bytes as
    // the case expects.
    ASSERT_EQ(dst.channels(), static_cast<int>(c.out.size()));
    for (size_t i = 0; i < c.out.size(); ++i) EXPECT_EQ(dst.ptr<uint8_t>()[i], c.out[i]) << i;
  }
  // The 2x2 output differs in size from both sources, 1x1 and 3x3, so a conversion that ran by
  // mistake would show up as a changed size.
  cv::Mat src(1, 1, CV_8UC3, cv::Scalar(1, 2, 3)), dst(2, 2, CV_8UC1, cv::Scalar(9));
  cvtColor(src, dst, 8);
  EXPECT_EQ(dst.size(), cv::Size(2, 2)) << "unknown code leaves dst";
  cv::Mat gray(3, 3, CV_8UC1, cv::Scalar(1));
  cvtColor(gray, dst, 2);
  EXPECT_EQ(dst.size(), cv::Size(2, 2)) << "one channel is never read as three";
}

TEST(DetectColour, GrayCodeAgreesWithOpenCV) {
  cv::Mat rgb(40, 50, CV_8UC3), ours, theirs;
  cv::randu(rgb, 0, 256);
  cvtColor(rgb, ours, 2);
  cv::cvtColor(rgb, theirs, cv::COLOR_RGB2GRAY);
  cv::Mat diff;
  cv::absdiff(ours, theirs, diff);
  double worst;
  cv::minMaxLoc(diff, nullptr, &worst);
  EXPECT_LE(worst, 1.0) << "OpenCV rounds, the engine truncates";
  // A region of a larger picture converts like its copy.
  cv::Mat roi = rgb(cv::Rect(3, 4, 20, 10)), a, b;
  // Rows of the region are 150 bytes apart but only 60 bytes long, while the clone is packed. The
  // results agree only if the conversion steps by the row stride.
  cvtColor(roi, a, 6);
  cvtColor(roi.clone(), b, 6);
  EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0);
}

TEST(DetectColour, SkinMaskReadsTheTableAtHalfCbAndCr) {
  // Whatever addLock prints is captured and dropped. The lock is held from before the table is
  // fetched until after its last use.
  testing::internal::CaptureStdout();
  addLock();
  testing::internal::GetCapturedStdout();
  const auto& table = m_SkinLookupTable_table();
  ASSERT_EQ(table.size(), kSkinTableSize);
  const uint8_t ycc[] = {0, 141, 101, 0, 0, 255};
  uint8_t mask[2] = {7, 7};
  EXPECT_TRUE(GetBayesSkinMask(ycc, 1, 2, mask));
  // The third byte gives the high part of the index and the second the low seven bits: 101 / 2 =
  // 50 and 141 / 2 = 70. For the second pixel, 255 / 2 = 127 and 0. The first byte plays no part.
  EXPECT_EQ(mask[0], table[(50 << 7) | 70]);
  EXPECT_EQ(mask[1], table[(127 << 7) | 0]);
  removeLock();
}

TEST(DetectGrouping, RemoveInclusion) {
  using R = cv::Rect;
  // A rectangle inside another is dropped, exact duplicates collapse to one, and partly
  // overlapping ones both stay. Survivors keep their input order, whether the container comes
  // before or after what it holds.
  struct Case {
    std::vector<R> in, out;
  } cases[] = {
      {{R(0, 0, 50, 50), R(10, 10, 20, 20), R(0, 0, 50, 50)}, {R(0, 0, 50, 50)}},
      {{R(10, 10, 20, 20), R(0, 0, 50, 50)}, {R(0, 0, 50, 50)}},
      {{R(5, 5, 5, 5), R(100, 0, 9, 9), R(0, 0, 20, 20), R(101, 1, 2, 2)},
       {R(100, 0, 9, 9), R(0, 0, 20, 20)}},
      {{R(0, 0, 10, 10), R(5, 5, 10, 10)}, {R(0, 0, 10, 10), R(5, 5, 10, 10)}},
      {{}, {}},
  };
  // The cases are taken by non-const reference because remove_inclusion edits the list in place.
  for (auto& c : cases) {
    remove_inclusion(c.in);
    EXPECT_EQ(c.in, c.out);
  }
}

TEST(DetectPyramid, LevelsAndSmallestWindow) {
  const auto l = pyramidLevels(160, 120, 24, 1.25f);
  ASSERT_EQ(l.size(), 8u);  // 120 / 1.25^7 = 25.2; the next would be 20.1
  EXPECT_EQ(l[0], std::make_pair(1.0f, cv::Size(160, 120)));
  EXPECT_EQ(l[1].second, cv::Size(128, 96));
  EXPECT_EQ(pyramidLevels(160, 120, 10, 1.25f), l) << "below 24 counts as 24";
  const auto big = pyramidLevels(160, 120, 48, 1.25f);
  // A fifth reduction would give 120 / 1.25^5 = 39.3, below the requested 48.
  ASSERT_EQ(big.size(), 5u);  // 120 / 1.25^4 = 49.2
  EXPECT_GE(big.back().second.height, 48);
  // A side of exactly 24 still counts, so the limit is inclusive; the next level would be 19.2.
  // One side of 23 is enough to leave no level at all.
  EXPECT_EQ(pyramidLevels(24, 24, 24, 1.25f).size(), 1u);
  EXPECT_TRUE(pyramidLevels(23, 100, 24, 1.25f).empty());
  // A factor of 1 or less would never shrink the picture below the window, so it yields no levels
  // instead of an endless list.
  EXPECT_TRUE(pyramidLevels(160, 120, 24, 1.0f).empty());
  EXPECT_TRUE(pyramidLevels(160, 120, 24, 0.8f).empty());
}

TEST(DetectLarge, ShrinkPlans) {
  // Without probe faces the longer side goes to 600: 600 / 1200 = 0.5.
  const ShrinkPlan none = shrinkLargeImage(1200, 900, {});
  EXPECT_EQ(none.scale, 0.5f);
  EXPECT_EQ(none.size, cv::Size(600, 450));
  // The scale 0.6 equals 24 / 40, the smallest window over the side of the probe face, and beats
  // 600 / 1280 = 0.47. A 150-pixel face would give only 0.16, so there the 600-pixel reduction is
  // used and the height 337.5 is cut to 337.
  const ShrinkPlan probe = shrinkLargeImage(1280, 720, {FaceRect{{80, 80, 40, 40}, 0}});
  EXPECT_FLOAT_EQ(probe.scale, 0.6f);
  EXPECT_EQ(probe.size, cv::Size(768, 432));
  // Large probe faces: the 600-pixel reduction wins.
  EXPECT_EQ(shrinkLargeImage(1280, 720, {FaceRect{{0, 0, 150, 150}, 0}}).size, cv::Size(600, 337));
}

// Drops the scores, so comparisons through this helper cover only the rectangles and their order.
std::vector<cv::Rect> rects(const std::vector<FaceRect>& f) {
  std::vector<cv::Rect> r;
  for (const auto& x : f) r.push_back(x.rect);
  return r;
}

TEST(DetectEntry, LargeImageIsScannedReducedAndMappedBack) {
  MVS_SKIP_WITHOUT_PHOTOS();
  // The astronaut's face sits up and to the left, outside the 200 × 200 centre probe.
  cv::Mat big;
  cv::resize(test::loadGray("astronaut.png"), big, cv::Size(1200, 900));
  std::vector<FaceRect> faces, probe, reduced;
  ASSERT_EQ(cvdetectface(big, faces, {}), 1);
  // The crop is centred: (1200 - 200) / 2 = 500 and (900 - 200) / 2 = 350. Finding nothing in it
  // is a precondition of the test, since a probe face could change the scale from 0.5.
  EXPECT_EQ(FDFindFace(big(cv::Rect(500, 350, 200, 200)).clone(), probe, {}), 0);
  cv::Mat half;
  cv::resize(big, half, cv::Size(600, 450));
  ASSERT_EQ(FDFindFace(half, reduced, {}), 1);
  const cv::Rect r = reduced[0].rect;
  // Mapping back divides by the scale of 0.5, so each coordinate of the face found in the
  // half-size image doubles.
  EXPECT_EQ(faces[0].rect, cv::Rect(r.x * 2, r.y * 2, r.width * 2, r.height * 2));
  EXPECT_EQ(faces[0].score, 0.5f);
  // 600 × 600 is not large: scanned as it is.
  cv::Mat square;
  cv::resize(test::loadGray("astronaut.png"), square, cv::Size(600, 600));
  std::vector<FaceRect> direct;
  ASSERT_GE(cvdetectface(square, faces, {}), 1);
  FDFindFace(square, direct, {});
  EXPECT_EQ(rects(faces), rects(direct));
}

TEST(DetectEntry, InputForms) {
  MVS_SKIP_WITHOUT_PHOTOS();
  const cv::Mat rgb = test::loadRgb("astronaut.png");
  std::vector<FaceRect> a, b;
  ASSERT_EQ(cvdetectface(rgb, a, {}), 1);
  for (const auto& f : a) EXPECT_EQ(f.score, 0.5f);
  cv::Mat rgba;
  cv::cvtColor(rgb, rgba, cv::COLOR_RGB2RGBA);
  rgba.setTo(cv::Scalar(0, 0, 0, 7), rgba == 0);  // alpha is ignored
  EXPECT_EQ(cvdetectface(rgba, b, {}), 1);
  EXPECT_EQ(rects(a), rects(b));
  // A region of a wider picture reads its own pixels only.
  cv::Mat wide(rgb.rows, rgb.cols + 64, CV_8UC3, cv::Scalar(0, 0, 255));
  // The picture sits between two blue margins of 32 columns, so the region's row stride is longer
  // than its rows. Reading it as packed data would pull in the margins.
  rgb.copyTo(wide(cv::Rect(32, 0, rgb.cols, rgb.rows)));
  EXPECT_EQ(cvdetectface(wide(cv::Rect(32, 0, rgb.cols, rgb.rows)), b, {}), 1);
  EXPECT_EQ(rects(a), rects(b));
  // Refused forms give no faces and clear the list.
  cv::Mat twoChannels(100, 100, CV_8UC2, cv::Scalar(1, 2)), sixteen(100, 100, CV_16UC1),
      floats(100, 100, CV_32FC3);
  for (const cv::Mat& m : {twoChannels, sixteen, floats, cv::Mat()}) {
    // The list is refilled each time, so finding it empty afterwards proves that the refusal
    // cleared it.
    b = a;
    EXPECT_EQ(cvdetectface(m, b, {}), 0);
    EXPECT_TRUE(b.empty());
  }
  // NaN compares false with everything, so a guard that only rejects factors <= 1 would let it
  // through.
  for (float sf : {1.0f, 0.5f, -2.0f, std::numeric_limits<float>::quiet_NaN()}) {
    FaceDetectParam p;
    p.scaleFactor = sf;
    EXPECT_EQ(cvdetectface(rgb, b, p), 0) << sf;
  }
}

TEST(DetectEntry, SmallAndBlankImages) {
  std::vector<FaceRect> f;
  EXPECT_EQ(cvdetectface(cv::Mat(24, 24, CV_8UC1, cv::Scalar(90)), f, {}), 0);
  cv::Mat noise(60, 60, CV_8UC1);
  cv::randu(noise, 0, 256);
  // Without stages every window is a candidate: the grouping alone decides.
  FaceDetectParam all;
  all.maxStages = 0;
  EXPECT_GE(cvdetectface(noise, f, all), 1);
  // The same noise with the default stages gives nothing, which shows that the stages, not the
  // grouping, reject it.
  EXPECT_EQ(cvdetectface(noise, f, {}), 0);
}

TEST(DetectEntry, EarlyStopFindsTheSameFace) {
  MVS_SKIP_WITHOUT_PHOTOS();
  const cv::Mat gray = test::loadGray("grace_hopper_512x512.jpg");
  std::vector<FaceRect> full, early;
  ASSERT_EQ(cvdetectface(gray, full, {}), 1);
  FaceDetectParam p;
  p.stopEarly = true;
  ASSERT_GE(cvdetectface(gray, early, p), 1);
  // Stopping early may settle on a slightly different rectangle, so the faces are compared by
  // overlap and not for equality.
  EXPECT_GE(test::iou(full[0].rect, early[0].rect), 0.5);
  // The reset clears stopEarly, leaving minFaces as the only thing that can bring about the early
  // stop.
  p = {};
  p.minFaces = 1;  // implies the early stop
  std::vector<FaceRect> viaMin;
  cvdetectface(gray, viaMin, p);
  EXPECT_EQ(rects(viaMin), rects(early));
}

// Detections on several threads share the models; the first use loads them once.
TEST(DetectEntry, ConcurrentDetectionsFromAColdStart) {
  MVS_SKIP_WITHOUT_PHOTOS();
  // Releases what earlier tests may have loaded, so that the threads below compete for the first
  // load.
  LumioBeautyManager::sharedManager().freeMemory();
  const cv::Mat gray = test::loadGray("grace_hopper_512x512.jpg");
  // Sized before the threads start, so each one writes to its own list and the references stay
  // valid.
  std::vector<std::vector<FaceRect>> results(4);
  EXPECT_EQ(test::loggedBy([&] {
              // The jthreads join when this vector goes out of scope at the end of the lambda, so
              // all detections have finished before the log and the results are checked. A second
              // load would repeat the two messages.
              std::vector<std::jthread> threads;
              for (auto& r : results) threads.emplace_back([&gray, &r] { cvdetectface(gray, r, {}); });
            }),
            "DEBUG face_analysis: cannot read lefttilt.dat\nDEBUG face_analysis: cannot read righttilt.dat\n")
      << "loaded once";
  ASSERT_EQ(results[0].size(), 1u);
  for (const auto& r : results) EXPECT_EQ(rects(r), rects(results[0]));
  EXPECT_EQ(LumioBeautyManager::sharedManager().state(), 2);
}

}  // namespace
}  // namespace mvs
