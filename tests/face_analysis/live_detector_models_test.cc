// LiveDetector on the shipped landmark models and the cascade finder, fed frames made from
// public face photos: whole faces, shifted and mirrored copies, and copies warped so that the
// nose moves sideways (a head turn to the pose estimate) or the lips part (an opened mouth).

#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "face_analysis/live_detector.h"
#include "face_analysis/mini_cnn.h"
#include "face_analysis/ufa_models.h"
#include "testsupport/photos.h"
#include "testsupport/thread_cpu_time.h"

namespace mvs {
namespace {

using platform::CameraFrame;

struct Recorder : LiveDetectorDelegate {
  std::mutex m;
  std::vector<std::string> calls;
  void add(std::string s) {
    std::lock_guard<std::mutex> l(m);
    calls.push_back(std::move(s));
  }
  void onDetectionFailed(LiveDetector&, LivenessDetectionType t, LivenessDetectionFailedType f) override {
    add("failed " + std::to_string(t) + " " + std::to_string(f));
  }
  void onDetectionSuccess(LiveDetector&, LivenessDetectionType t) override { add("success " + std::to_string(t)); }
  void onFrameDetected(LiveDetector&, LivenessDetectionType t, const std::string& msg) override {
    add("frame " + std::to_string(t) + " " + msg);
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> l(m);
    return std::exchange(calls, {});
  }
};

CameraFrame bgraFrame(const cv::Mat& bgr) {
  cv::Mat bgra;
  cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
  return CameraFrame::bgra(bgra.cols, bgra.rows, Bytes(bgra.data, bgra.data + bgra.total() * 4));
}

CameraFrame nv12Frame(const cv::Mat& bgr) {
  cv::Mat rgba;
  cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
  return CameraFrame::nv12FromImage(
      platform::Image(rgba.cols, rgba.rows, Bytes(rgba.data, rgba.data + rgba.total() * 4)));
}

cv::Mat remapped(const cv::Mat& img, const std::function<cv::Point2f(float x, float y)>& from) {
  cv::Mat mx(img.size(), CV_32F), my(img.size(), CV_32F);
  for (int y = 0; y < img.rows; ++y)
    for (int x = 0; x < img.cols; ++x) {
      const cv::Point2f p = from(float(x), float(y));
      mx.at<float>(y, x) = p.x;
      my.at<float>(y, x) = p.y;
    }
  cv::Mat out;
  cv::remap(img, out, mx, my, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  return out;
}

cv::Mat shifted(const cv::Mat& img, double dx, double dy) {
  cv::Mat out;
  const cv::Mat t = (cv::Mat_<double>(2, 3) << 1, 0, dx, 0, 1, dy);
  cv::warpAffine(img, out, t, img.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  return out;
}

// Where the photo's face is, as the models see it on the whole photo.
struct FaceGeometry {
  cv::Point2f nose, mouth;
  float mouthWidth = 0;
};

// One photo and the warps that make its head turn and its mouth open.
struct Photo {
  const char* name;
  float noseShift;     // in mouth widths
  float lipsApart;     // in mouth widths
  float lipsPressed;   // in mouth widths; 0: the photo's own closed mouth
};

const Photo kPhotos[] = {{"astronaut.png", 0.45f, 0.25f, 0.1f},
                         {"grace_hopper.jpg", 0.5f, 0.3f, 0},
                         {"grace_hopper_512x512.jpg", 0.5f, 0.3f, 0}};

class LiveDetectorModels : public ::testing::TestWithParam<Photo> {
 protected:
  void SetUp() override {
    MVS_SKIP_WITHOUT_PHOTOS();
    photo_ = cv::imread(test::photoPath(GetParam().name));
    ASSERT_FALSE(photo_.empty());
    FaceAlignmenter::setEngineFactory(nullptr);  // the real models
    auto& s = FaceAlignmenter::sharedManager();
    s.resetLiveDetector();
    s.setDetectFlag(false);
    s.chooseLiveType(-1);
    s.endLiveCheckI();
    FaceAlignmenter::light_num() = 0;
    detector_ = std::make_unique<LiveDetector>();
    detector_->setDelegate(recorder_);
    // What both callers set.
    detector_->setOptions({{"enableLightDetection", 1}, {"lightDetectionFrequence", 1}});
    detector_->setIlluminationScoreThreshold(0.7f);
  }

  std::vector<std::string> feed(const CameraFrame& f, int n = 1) {
    for (int i = 0; i < n; ++i) detector_->detectWithBuffer(f);
    return recorder_->take();
  }

  // Frame 1 finds the face on the whole photo; its shape gives the warps their places.
  FaceGeometry findFace() {
    EXPECT_EQ(feed(bgraFrame(photo_)), std::vector<std::string>{"frame 0 OK"});
    EXPECT_TRUE(detector_->faceDetected());
    const _PX_FaceShape s = FaceAlignmenter::sharedManager().faceShape();
    FaceGeometry g;
    if (s.mouth.points.size() < 7 || s.nose.points.empty()) return g;
    g.nose = s.nose.points[0];
    g.mouth = (s.mouth.points[0] + s.mouth.points[6]) * 0.5f;
    g.mouthWidth = std::fabs(s.mouth.points[6].x - s.mouth.points[0].x);
    return g;
  }

  // The nose region pulled sideways by `shift` mouth widths; eyes and mouth stay nearly put.
  cv::Mat turned(const FaceGeometry& g, float shift) const {
    const float sigma = 0.5f * g.mouthWidth, dx = shift * g.mouthWidth;
    return remapped(photo_, [&](float x, float y) {
      const float ex = x - g.nose.x, ey = y - g.nose.y;
      return cv::Point2f(x - dx * std::exp(-(ex * ex + ey * ey) / (2 * sigma * sigma)), y);
    });
  }

  // Upper and lower lip pushed apart by `apart` mouth widths (together when negative).
  cv::Mat lipsMoved(const FaceGeometry& g, float apart) const {
    const float w = g.mouthWidth, push = apart * w;
    return remapped(photo_, [&](float x, float y) {
      const float ex = x - g.mouth.x, ey = y - g.mouth.y;
      const float fall = std::exp(-ex * ex / (0.5f * w * w)) * std::exp(-ey * ey / (0.18f * w * w));
      return cv::Point2f(x, y - push * fall * std::copysign(std::min(1.f, std::fabs(ey) / 5), ey));
    });
  }
  // The lips apart and the gap between them dark.
  cv::Mat mouthOpen(const FaceGeometry& g, float apart) const {
    const float w = g.mouthWidth, push = apart * w;
    cv::Mat out = lipsMoved(g, apart);
    cv::ellipse(out, g.mouth, cv::Size(int(0.4f * w), int(0.8f * push)), 0, 0, 360, cv::Scalar(30, 20, 40), -1,
                cv::LINE_AA);
    return out;
  }

  cv::Mat photo_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::unique_ptr<LiveDetector> detector_;
};

TEST_P(LiveDetectorModels, FaceFoundOnTheFirstFrameHeldKeptAndDroppedWithThePicture) {
  const FaceGeometry g = findFace();
  ASSERT_TRUE(detector_->faceDetected());
  FaceImage best = detector_->faceImage();
  EXPECT_EQ(best.getImageCode(), 1);
  ASSERT_TRUE(best.getBestImage());
  EXPECT_EQ(best.getBestImage()->width(), photo_.cols);
  EXPECT_GT(detector_->getIlluminationScore(), 0.7);
  // The box is mirrored: the nose, at x on the photo, lies inside it at W - 1 - x.
  const CGRect box = detector_->getFaceRect();
  const double mirroredNose = photo_.cols - 1 - g.nose.x;
  EXPECT_GT(mirroredNose, box.origin.x);
  EXPECT_LT(mirroredNose, box.origin.x + box.size.width);
  EXPECT_GE(box.size.width, 96);
  const auto pupils = detector_->getPupils();
  ASSERT_EQ(pupils.size(), 4u);
  EXPECT_LT(pupils[0], pupils[2]);  // point 1 (the right pupil) first, mirrored to the left

  // Followed while the picture stays and drifts; no further search is needed.
  for (int dx : {0, 4, 8, 12, 16, 20})
    EXPECT_EQ(feed(bgraFrame(shifted(photo_, dx, dx / 2))), std::vector<std::string>{"frame 0 OK"}) << dx;
  EXPECT_TRUE(detector_->faceDetected());
  EXPECT_EQ(detector_->faceImage().getImageCode(), 1);

  // A picture without a face drops the held face on its first frame.
  best = detector_->faceImage();
  cv::Mat brick = cv::imread(test::photoPath("brick.png"));
  cv::resize(brick, brick, photo_.size());
  feed(bgraFrame(brick));
  EXPECT_FALSE(detector_->faceDetected());
  EXPECT_EQ(detector_->faceImage().getBestImage(), best.getBestImage()) << "the last best image stays";
}

TEST_P(LiveDetectorModels, Nv12FramesFindTheSameFace) {
  SCOPED_TRACE(GetParam().name);
  detector_->detectWithBuffer(nv12Frame(photo_));
  EXPECT_EQ(recorder_->take(), std::vector<std::string>{"frame 0 OK"});
  EXPECT_TRUE(detector_->faceDetected());
  EXPECT_EQ(detector_->faceImage().getImageCode(), 1);
}

TEST_P(LiveDetectorModels, HeadTurnAndMouthOpeningPass) {
  const FaceGeometry g = findFace();
  ASSERT_GT(g.mouthWidth, 10);
  struct Action {
    LivenessDetectionType type;
    std::vector<cv::Mat> frames;  // shown in turn
  } actions[] = {
      {3, {photo_, turned(g, -GetParam().noseShift), turned(g, GetParam().noseShift)}},
      {2, {lipsMoved(g, -GetParam().lipsPressed), mouthOpen(g, GetParam().lipsApart)}},
  };
  for (const auto& a : actions) {
    detector_->setNextType(a.type);
    detector_->setDetectFlag(true);
    std::vector<std::string> calls;
    for (int i = 0; i < 60 && (calls.empty() || calls.back().rfind("success", 0) != 0); ++i) {
      auto c = feed(bgraFrame(a.frames[size_t(i) % a.frames.size()]));
      calls.insert(calls.end(), c.begin(), c.end());
    }
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "success " + std::to_string(a.type)) << "after " << calls.size() << " frames";
    EXPECT_TRUE(detector_->faceDetected());
    // The check is off after the pass: the same motion reports ordinary frames.
    for (const auto& f : a.frames)
      EXPECT_EQ(feed(bgraFrame(f)), std::vector<std::string>{"frame " + std::to_string(a.type) + " OK"});
  }
}

INSTANTIATE_TEST_SUITE_P(Photos, LiveDetectorModels, ::testing::ValuesIn(kPhotos),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& c : n)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

// The eye-contour network is loaded when the engine is set up, so the first blink frame costs
// what any frame costs instead of a pause that the buffers queued meanwhile are counted in.
TEST(LiveDetectorModelsBlink, EyeNetworkLoadedWithTheEngineNotAtTheFirstBlinkFrame) {
  MVS_SKIP_WITHOUT_PHOTOS();
  const cv::Mat photo = cv::imread(test::photoPath("grace_hopper.jpg"));
  ASSERT_FALSE(photo.empty());
  // An engine without models lets every table go, then the real one is set up afresh.
  FaceAlignmenter::setEngineFactory([](const std::string&) { return FaceEngineParts{}; });
  FaceAlignmenter::sharedManager();
  MiniCNN::unloadAllForTesting();
  FaceAlignmenter::setEngineFactory(nullptr);
  for (int i = UFA::kLandmarkModels; i < UFA::kLandmarkModels + 2; ++i)
    EXPECT_TRUE(MiniCNN::is_pre_init_ && MiniCNN::is_param_loaded_[UFA::models[i].id]) << UFA::models[i].weight_file;

  auto& s = FaceAlignmenter::sharedManager();
  s.resetLiveDetector();
  s.endLiveCheckI();
  LiveDetector detector;
  auto recorder = std::make_shared<Recorder>();
  detector.setDelegate(recorder);
  const CameraFrame frame = bgraFrame(photo);
  // Processor time, not the wall clock: a busy machine holds any single frame off the processor
  // for a while, but does not add to the work a frame does (OpenCV may use worker threads).
  auto timed = [&] {
    const auto t0 = test::processCpuTime();
    detector.detectWithBuffer(frame);
    return std::chrono::duration<double, std::milli>(test::processCpuTime() - t0).count();
  };
  timed();  // finds the face
  ASSERT_TRUE(detector.faceDetected());
  // Ordinary frames, tracked, the blink not yet asked for: the slowest of a few.
  double ordinary = 0;
  for (int i = 0; i < 5; ++i) ordinary = std::max(ordinary, timed());
  detector.setNextType(1);
  detector.setDetectFlag(true);
  const double firstBlink = timed();
  double blink = 0;
  for (int i = 0; i < 5; ++i) blink = std::max(blink, timed());
  std::printf("ordinary frame %.1f ms, first blink frame %.1f ms, later blink frames %.1f ms\n", ordinary, firstBlink,
              blink);
  // No more than one ordinary frame's time above the blink frames that follow it. Under
  // ThreadSanitizer on a busy machine single frame times say nothing; the load check above stands.
#if !defined(__SANITIZE_THREAD__)
  EXPECT_LE(firstBlink, blink + ordinary);
#endif
  detector.endLiveCheck();
}

// The callers' contract: exactly one report per frame, whatever the frame holds, while the main
// thread reconfigures the shared session.
TEST(LiveDetectorModelsThreads, ThreeHundredFramesOneReportEachWhileAnotherThreadConfigures) {
  MVS_SKIP_WITHOUT_PHOTOS();
  FaceAlignmenter::setEngineFactory(nullptr);
  std::vector<CameraFrame> frames;
  for (const char* name : {"astronaut.png", "grace_hopper.jpg"}) {
    const cv::Mat photo = cv::imread(test::photoPath(name));
    ASSERT_FALSE(photo.empty());
    cv::Mat mirrored;
    cv::flip(photo, mirrored, 1);
    frames.push_back(bgraFrame(photo));
    frames.push_back(bgraFrame(shifted(photo, 12, 6)));
    frames.push_back(bgraFrame(mirrored));
    frames.push_back(bgraFrame(cv::Mat(photo.size(), CV_8UC3, cv::Scalar(90, 90, 90))));
  }
  auto recorder = std::make_shared<Recorder>();
  LiveDetector detector;
  detector.setDelegate(recorder);
  detector.setPrepareStageFlag(false);

  std::atomic<bool> stop{false};
  std::thread config([&] {
    for (int i = 0; !stop; ++i) {
      detector.setNextType(LivenessDetectionType(i % 4));
      detector.setDetectFlag(i % 2 == 0);
      detector.setOptions({{"enableLightDetection", 1}, {"lightDetectionFrequence", 1 + i % 3}});
      detector.setIlluminationScoreThreshold(i % 2 ? 0.6f : 0.7f);
      if (i % 7 == 0) detector.reset();
      if (i % 11 == 0) detector.startLiveCheck();
      if (i % 13 == 0) detector.endLiveCheck();
      (void)detector.getPoses();
      (void)detector.getPupils();
      (void)detector.faceImage();
      (void)detector.getResultLiveCheckImage();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  int reports = 0;
  for (int i = 0; i < 300; ++i) {
    // Each picture stays for ten frames, so faces are found, followed and lost again.
    detector.detectWithBuffer(frames[size_t(i / 10) % frames.size()]);
    const auto calls = recorder->take();
    EXPECT_EQ(calls.size(), 1u) << "frame " << i;
    reports += int(calls.size());
  }
  stop = true;
  config.join();
  EXPECT_EQ(reports, 300);
}

}  // namespace
}  // namespace mvs
