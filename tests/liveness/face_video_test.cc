// The generated face video judged by the real face engine (cascade finder, landmark models,
// rules): each action's segment measures as the rules need and passes them, and a whole check
// on the real screen and view model, the test acting as the person in front of the camera.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "face_analysis/live_detector.h"
#include "face_analysis/pose_estimation.h"
#include "liveness/MERQFaceManger.h"
#include "liveness/MERQ_FaceUtils.h"
#include "liveness/PlayCenter.h"
#include "platform/base64.h"
#include "platform/log.h"
#include "platform/media/media_file_source.h"
#include "platform/paths.h"
#include "platform/seeded_rng.h"
#include "testsupport/ffprobe.h"
#include "testsupport/liveness/face_video.h"
#include "testsupport/liveness/liveness_driver.h"
#include "testsupport/photos.h"
#include "testsupport/temp_dir.h"
#include "testsupport/ui/ui_test_bed.h"

namespace mvs {
namespace {

// Hundreds of frames through the real models take minutes under the sanitizers; these runs pass
// there too, run by hand.
#ifdef MVS_SANITIZER_BUILD
#define SKIP_ENGINE_RUN() GTEST_SKIP() << "the engine runs take minutes in sanitizer builds"
#else
#define SKIP_ENGINE_RUN() (void)0
#endif

struct Recorder : LiveDetectorDelegate {
  std::vector<std::string> calls;
  void onDetectionFailed(LiveDetector&, LivenessDetectionType t, LivenessDetectionFailedType f) override {
    calls.push_back("failed " + std::to_string(t) + " " + std::to_string(f));
  }
  void onDetectionSuccess(LiveDetector&, LivenessDetectionType t) override {
    calls.push_back("success " + std::to_string(t));
  }
  void onFrameDetected(LiveDetector&, LivenessDetectionType t, const std::string& m) override {
    calls.push_back("frame " + std::to_string(t) + " " + m);
  }
};

class FaceVideoEngine : public ::testing::TestWithParam<size_t> {
 protected:
  void SetUp() override {
    const auto& portrait = test::facePortraits()[GetParam()];
    std::string error;
    auto v = test::cachedFaceVideo(portrait, test::photoPath(portrait.photo), MVS_FACE_VIDEO_CACHE, &error);
    ASSERT_TRUE(v) << error;
    video_ = *v;
    FaceAlignmenter::setEngineFactory(test::blinkingEngine(closed_));
    auto& s = FaceAlignmenter::sharedManager();
    s.resetLiveDetector();
    s.setDetectFlag(false);
    s.chooseLiveType(-1);
    s.endLiveCheckI();
    detector_ = std::make_unique<LiveDetector>();
    detector_->setDelegate(recorder_);
    detector_->setOptions({{"enableLightDetection", 1}, {"lightDetectionFrequence", 1}});
    detector_->setIlluminationScoreThreshold(0.7f);
  }
  void TearDown() override { FaceAlignmenter::setEngineFactory(nullptr); }

  test::TempDir dir_;
  test::FaceVideo video_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::unique_ptr<LiveDetector> detector_;
};

// The sidecar describes what was written: four two-second segments, each a whole number of
// frames, and the blink segment's shut frames inside it.
TEST_P(FaceVideoEngine, SidecarMatchesTheFile) {
  auto loaded = test::FaceVideo::load(std::filesystem::path(video_.path).replace_extension(".json").string());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->path, video_.path);
  ASSERT_EQ(loaded->segments.size(), 4u);
  for (const char* s : {"neutral", "mouth", "head", "blink"}) {
    ASSERT_TRUE(loaded->segments.count(s)) << s;
    EXPECT_EQ(loaded->segments[s].frames(), 60) << s;
  }
  EXPECT_FALSE(loaded->blinkClosed.empty());
  EXPECT_FALSE(test::FaceVideo::load(dir_.file("none.json")));
}

// Each action segment, played over and over, measures as its rule needs and passes it; the
// neutral segment keeps the face without passing anything.
TEST_P(FaceVideoEngine, EachActionSegmentPassesItsRule) {
  SKIP_ENGINE_RUN();
  auto src = platform::MediaFileSource::open(video_.path);
  ASSERT_TRUE(src);
  struct Action {
    const char* segment;
    LivenessDetectionType type;
  };
  for (const Action& a : {Action{"neutral", 0}, Action{"mouth", 2}, Action{"head", 3}, Action{"blink", 1}}) {
    SCOPED_TRACE(a.segment);
    const auto span = video_.segments.at(a.segment);
    ASSERT_TRUE(src->playSegment(span.startNs, span.endNs));
    detector_->setNextType(a.type);
    detector_->setDetectFlag(a.type != 0);
    float minMouth = 1e9f, maxMouth = 0;
    int minYaw = 1000, maxYaw = -1000, frames = 0, faces = 0;
    bool passed = false;
    int64_t first = -1;
    while (frames < (a.type ? 120 : 30) && !passed) {
      auto s = src->next();
      ASSERT_TRUE(s);
      if (!s->video) continue;
      if (first < 0) first = s->video->timestampNs;
      const int index = int(std::lround(double(s->video->timestampNs - first) * video_.fps / 1e9)) % span.frames();
      *closed_ = std::string(a.segment) == "blink" &&
                 std::count(video_.blinkClosed.begin(), video_.blinkClosed.end(), index) > 0;
      detector_->detectWithBuffer(*s->video);
      ++frames;
      for (const auto& c : std::exchange(recorder_->calls, {})) passed |= c.rfind("success", 0) == 0;
      if (!detector_->faceDetected()) continue;
      ++faces;
      const _PX_FaceShape shape = FaceAlignmenter::sharedManager().faceShape();
      const auto& m = shape.mouth.points;
      if (m.size() >= 20) {
        const float r = std::fabs(m[19].y - m[14].y) / std::fabs(m[0].x - m[6].x);
        minMouth = std::min(minMouth, r);
        maxMouth = std::max(maxMouth, r);
      }
      int pitch = 0, yaw = 0, roll = 0;
      pose_estimate(shape, pitch, yaw, roll);
      minYaw = std::min(minYaw, yaw);
      maxYaw = std::max(maxYaw, yaw);
    }
    std::printf("%s %s: %d frames, %d with a face, mouth ratio %.3f..%.3f, yaw %d..%d%s\n",
                test::facePortraits()[GetParam()].photo.c_str(), a.segment, frames, faces, minMouth, maxMouth,
                minYaw, maxYaw, passed ? ", passed" : "");
    EXPECT_GE(faces, frames - 2);
    EXPECT_EQ(passed, a.type != 0) << "after " << frames << " frames";
  }
}

// OpenCV's own frontal face cascade: an outside judge of "there is one face in this picture".
int facesIn(const cv::Mat& bgr) {
  static cv::CascadeClassifier cascade("/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml");
  if (cascade.empty() || bgr.empty()) return -1;
  cv::Mat gray;
  cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
  std::vector<cv::Rect> faces;
  cascade.detectMultiScale(gray, faces, 1.1, 5, 0, cv::Size(60, 60));
  return int(faces.size());
}

// Gives the listed numbers in turn, then a seeded stream.
class ListRng : public platform::Rng {
 public:
  explicit ListRng(std::vector<uint32_t> v) : values_(std::move(v)) {}
  uint32_t next32() override {
    if (next_ < values_.size()) return values_[next_++];
    return seeded_.next32();
  }

 private:
  std::vector<uint32_t> values_;
  size_t next_ = 0;
  platform::SeededRng seeded_{11};
};

struct Run {
  const char* name;
  size_t portrait;
  std::vector<uint32_t> draws;  // choose the order
  std::vector<LivenessActionType> order;
};

void PrintTo(const Run& r, std::ostream* os) { *os << r.name; }

class FaceVideoCheck : public ::testing::TestWithParam<Run> {
 protected:
  void SetUp() override {
    SKIP_ENGINE_RUN();
    platform::setDataRoot(dir_.path());
    MERQ_FaceUtils::resetForTesting();
    PlayCenter::share().resetForTesting();
    const auto& portrait = test::facePortraits()[GetParam().portrait];
    std::string error;
    auto v = test::cachedFaceVideo(portrait, test::photoPath(portrait.photo), MVS_FACE_VIDEO_CACHE, &error);
    ASSERT_TRUE(v) << error;
    video_ = *v;
    FaceAlignmenter::setEngineFactory(test::blinkingEngine(closed_));
    LivenessEnvironment env;
    env.uiHost = bed_.host.get();
    env.soundSink = &sink_;
    env.rng = &rng_;
    env.captureSystem = &system_;  // no camera: the test hands the frames over
    LivenessEnvironment::shared() = env;
    root_ = std::make_shared<ui::ViewController>();
    root_->id = "caller";
    bed_.setRoot(root_);
  }
  void TearDown() override {
    system_.waitForAnswers();
    LivenessEnvironment::shared() = {};
    PlayCenter::share().resetForTesting();
    MERQ_FaceUtils::resetForTesting();
    FaceAlignmenter::setEngineFactory(nullptr);
  }

  test::TempDir dir_;
  test::FaceVideo video_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  test::UiTestBed bed_{platform::ScreenMetrics{375, 667}};
  platform::RecordingSoundSink sink_;
  ListRng rng_{GetParam().draws};
  platform::ScriptedCaptureSystem system_;
  std::shared_ptr<ui::ViewController> root_;
};

TEST_P(FaceVideoCheck, AWholeCheckEndsInSuccessWithAFaceAndAFinishedVideo) {
  LogCapture log;
  std::optional<std::string> image, url;
  int handOvers = 0;
  std::function<void()> ok;
  std::vector<std::string> reports;
  MERQFaceManger::faceLivingCheck(
      root_,
      [&](const std::optional<std::string>& i, const std::optional<std::string>& u, std::function<void()> o,
          std::function<void(long, const std::string&)>) {
        ++handOvers;
        image = i;
        url = u;
        ok = o;
      },
      [&] { reports.push_back("success"); },
      [&](long code, const std::string& m) { reports.push_back(std::to_string(code) + " " + m); });
  bed_.advance(std::chrono::milliseconds(60));
  auto screen = std::dynamic_pointer_cast<MV_LivingCheckViewController>(
      root_->presentedViewController() ? root_->presentedViewController()->shared_from_this() : nullptr);
  ASSERT_TRUE(screen);
  bed_.advance(std::chrono::seconds(1));
  system_.waitForAnswers();
  bed_.settle();
  auto& vm = *screen->viewModel();
  EXPECT_EQ(vm.faceTypeArr(), GetParam().order);

  const test::FaceVideoPlay play =
      test::playFaceVideo(bed_, vm, video_, sink_, *closed_, [&] { return handOvers != 0; });
  ASSERT_EQ(play.error, "");
  ASSERT_EQ(handOvers, 1) << "segments played: " << testing::PrintToString(play.segmentsPlayed);
  std::printf("%s: third pass to hand-over %lld ms on the loop, %lld ms on the wall clock; %d frames recorded\n",
              GetParam().name,
              (long long)std::chrono::duration_cast<std::chrono::milliseconds>(bed_.host->now() - play.completedAt)
                  .count(),
              (long long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                              play.wallCompleted)
                  .count(),
              play.recorded);
  EXPECT_EQ(play.segmentsPlayed.front(), "neutral");  // looking at the camera until asked

  // The best frame: a JPEG with one face in it, as OpenCV's own cascade sees it.
  ASSERT_TRUE(image);
  EXPECT_EQ(image->find('\n'), std::string::npos);
  auto jpeg = platform::base64Decode(*image);
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(facesIn(cv::imdecode(cv::Mat(1, int(jpeg->size()), CV_8U, jpeg->data()), cv::IMREAD_COLOR)), 1);
  EXPECT_FALSE(log.contains(*image));

  // The video: finished, H.264 and AAC, every recorded frame, their span, the face in it.
  ASSERT_TRUE(url);
  ASSERT_TRUE(std::filesystem::exists(*url));
  auto probe = test::ffprobe(*url, "-count_frames");
  ASSERT_TRUE(probe);
  auto v = test::streamOf(*probe, "video"), a = test::streamOf(*probe, "audio");
  ASSERT_FALSE(v.is_null());
  ASSERT_FALSE(a.is_null());
  EXPECT_EQ(v["codec_name"], "h264");
  EXPECT_EQ(a["codec_name"], "aac");
  EXPECT_EQ(std::stoi(v["nb_read_frames"].get<std::string>()), play.recorded);
  const double frame = double(test::kFaceVideoStride) / video_.fps,
               span = double(play.lastRecorded - play.firstRecorded) / 1e9;
  EXPECT_NEAR(std::stod(v["duration"].get<std::string>()), span, frame + 1e-3);
  auto back = platform::MediaFileSource::open(*url);
  ASSERT_TRUE(back);
  int decoded = 0, withFace = 0;
  while (auto s = back->next()) {
    if (!s->video || decoded++ % 5 != 0) continue;
    cv::Mat bgra(s->video->height, s->video->width, CV_8UC4, const_cast<uint8_t*>(s->video->planes[0].data.data())), bgr;
    cv::cvtColor(bgra, bgr, cv::COLOR_BGRA2BGR);
    withFace += facesIn(bgr) == 1;
  }
  EXPECT_EQ(decoded, play.recorded);
  EXPECT_GE(withFace, (decoded + 4) / 5 - 1);

  // "完成验证": the final success once, and the video gone with the screen.
  ok();
  bed_.settle();
  EXPECT_EQ(screen->faceCheckView()->checkLabel->text, "验证成功");
  bed_.driver->tap("faceCheckView.confirm");
  bed_.advance(std::chrono::seconds(1));
  EXPECT_EQ(reports, std::vector<std::string>{"success"});
  EXPECT_FALSE(std::filesystem::exists(*url));
}

INSTANTIATE_TEST_SUITE_P(
    Orders, FaceVideoCheck,
    ::testing::Values(Run{"astronaut_blink_mouth_head", 0, {0, 0}, {1, 2, 3}},
                      Run{"hopper_head_mouth_blink", 1, {2, 1}, {3, 2, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Portraits, FaceVideoEngine, ::testing::Values(0u, 1u),
                         [](const auto& info) { return info.param == 0 ? "astronaut" : "grace_hopper"; });

}  // namespace
}  // namespace mvs
