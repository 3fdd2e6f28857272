/*
 * Feeds frames to LiveDetector with a scripted face finder and a scripted engine in place of the
 * real ones, and checks the report each frame gives. The finder supplies rectangles, the script
 * supplies scores, shapes and head poses, and the reports reach a Recorder as strings that run()
 * collects. The session behind FaceAlignmenter::sharedManager() is shared by all detectors and
 * outlives each test, so the fixture puts it back to a known state before building a detector.
 * Tests that need a fresh detector halfway call SetUp() again, which also replaces the finder and
 * its face list.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "face_analysis/live_detector.h"
#include "scripted_face_engine.h"
#include "testsupport/photos.h"

namespace mvs {
namespace {

using platform::CameraFrame;
using platform::Image;
using test::AlignAnswer;

struct Recorder : LiveDetectorDelegate {
  std::mutex m;
  std::vector<std::string> calls;
  // Optional hook that runs on the reporting thread, inside the detector's callback.
  std::function<void()> inCallback;
  void add(std::string s) {
    {
      // The lock ends before the hook runs, so a hook that waits for another thread does not hold
      // up access to the list.
      std::lock_guard<std::mutex> l(m);
      calls.push_back(std::move(s));
    }
    if (inCallback) inCallback();
  }
  void onDetectionFailed(LiveDetector&, LivenessDetectionType t, LivenessDetectionFailedType f) override {
    add("failed " + std::to_string(t) + " " + std::to_string(f));
  }
  void onDetectionSuccess(LiveDetector&, LivenessDetectionType t) override {
    add("success " + std::to_string(t));
  }
  void onFrameDetected(LiveDetector&, LivenessDetectionType t, const std::string& msg) override {
    add("frame " + std::to_string(t) + " " + msg);
  }
  // Empties the list as it returns it, so a caller sees only the reports since the last take().
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> l(m);
    return std::exchange(calls, {});
  }
};

// Ignores the picture and returns the listed rectangles. The list and the counter are shared
// pointers because the finder itself is moved into the detector, while the fixture still has to
// change the one and read the other.
struct ScriptedFinder : FaceFinder {
  std::shared_ptr<std::vector<CGRect>> faces = std::make_shared<std::vector<CGRect>>();
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  std::vector<CGRect> faceRectsWithImage(const Image&) override {
    ++*calls;
    return *faces;
  }
};

class LiveDetectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The factory holds its own reference to the script, so tests can change the answers after the
    // engine has been built.
    FaceAlignmenter::setEngineFactory([s = script](const std::string&) { return test::scriptedParts(s); });
    auto& session = FaceAlignmenter::sharedManager();
    // Clears what an earlier test may have left in the shared session: a held face, a running
    // check, the chosen rule, the light settings and the light counter.
    session.resetLiveDetector();
    session.setDetectFlag(false);
    session.chooseLiveType(-1);
    session.bEnableIllumination(false, 1);
    session.setIlluminationScoreThreshold(0.7f);
    session.endLiveCheckI();
    FaceAlignmenter::light_num() = 0;
    auto finder = std::make_unique<ScriptedFinder>();
    // These handles must be taken before the finder is moved away on the next lines.
    faces = finder->faces;
    finderCalls = finder->calls;
    detector = std::make_unique<LiveDetector>(std::move(finder));
    detector->setDelegate(recorder);
  }
  // Removes the scripted factory, so later tests in the same process get the real models.
  void TearDown() override { FaceAlignmenter::setEngineFactory(nullptr); }

  static CameraFrame frame(uint8_t shade = 90, int width = 640, int height = 480) {
    return CameraFrame::bgraFromImage(Image::filled(width, height, shade, shade, shade));
  }
  std::vector<std::string> run(int n, const CameraFrame& f = frame()) {
    for (int i = 0; i < n; ++i) EXPECT_TRUE(detector->detectWithBuffer(f));
    return recorder->take();
  }
  void faceAt(double x = 100, double y = 80, double w = 300, double h = 300) {
    *faces = {CGRect::make(x, y, w, h)};
  }

  std::shared_ptr<test::EngineScript> script = std::make_shared<test::EngineScript>();
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<std::vector<CGRect>> faces;
  std::shared_ptr<int> finderCalls;
  std::unique_ptr<LiveDetector> detector;
};

std::vector<std::string> repeat(const std::string& s, int n) { return std::vector<std::string>(n, s); }

// Frames 1 and 31 search and the 29 between them do not, so 31 frames make two finder calls. The
// prepare flag only changes how a miss is reported: as a frame message, or as a failure.
TEST_F(LiveDetectorTest, SearchesOnceEveryThirtyFramesWhileNoFaceIsHeld) {
  struct Case { bool prepare; std::string first; } cases[] = {
      {true, "frame 0 No face detected."}, {false, "failed 0 0"}};
  for (const auto& c : cases) {
    // A new detector and finder start both counts again for each case.
    SetUp();
    detector->setPrepareStageFlag(c.prepare);
    auto calls = run(31);
    ASSERT_EQ(calls.size(), 31u);
    EXPECT_EQ(calls[0], c.first);
    EXPECT_EQ(std::vector<std::string>(calls.begin() + 1, calls.end() - 1), repeat("frame 0 OK", 29));
    EXPECT_EQ(calls[30], c.first);
    EXPECT_EQ(*finderCalls, 2);
  }
}

// Each bad frame breaks one rule: no width, a grey format, one byte too few, and a stride of 100
// where a row of 640 BGRA pixels needs 2560 bytes. The four are not counted: one good frame plus
// 29 more make 30, and the next one searches as frame 31.
TEST_F(LiveDetectorTest, UnreadableFramesReportInvalidSizeAndKeepTheCounter) {
  std::vector<CameraFrame> bad(4, frame());
  bad[0].width = 0;
  bad[1] = CameraFrame::gray(640, 480, Bytes(640 * 480, 90));
  bad[2].planes[0].data.resize(bad[2].planes[0].data.size() - 1);
  bad[3].planes[0].stride = 100;
  run(1);  // frame 1 searched
  for (const auto& f : bad) EXPECT_EQ(run(1, f), repeat("frame 0 Invalid frame buffer size.", 1));
  EXPECT_EQ(run(29), repeat("frame 0 OK", 29));
  EXPECT_EQ(run(1), repeat("frame 0 No face detected.", 1));
}

TEST_F(LiveDetectorTest, ConvertsNv12AndBgrFramesAndKeepsACopyAsBestImage) {
  faceAt();
  const Image picture = Image::filled(640, 480, 200, 120, 40);
  CameraFrame bgr;
  bgr.format = platform::PixelFormat::BGR;
  bgr.width = 640;
  bgr.height = 480;
  bgr.planes[0].stride = 640 * 3;
  for (int i = 0; i < 640 * 480; ++i) bgr.planes[0].data.insert(bgr.planes[0].data.end(), {40, 120, 200});
  // BGRA and BGR must come through exactly. NV12 may differ by 3 per channel, since the trip
  // through luma and chroma rounds.
  struct Case { CameraFrame f; int tolerance; } cases[] = {
      {CameraFrame::bgraFromImage(picture), 0}, {bgr, 0}, {CameraFrame::nv12FromImage(picture), 3}};
  for (const auto& c : cases) {
    SetUp();  // a new detector searches on its first frame
    faceAt();
    EXPECT_EQ(run(1, c.f), repeat("frame 0 OK", 1));
    ASSERT_TRUE(detector->faceDetected());
    FaceImage best = detector->faceImage();
    EXPECT_EQ(best.getImageCode(), 1);
    ASSERT_TRUE(best.getBestImage());
    ASSERT_EQ(best.getBestImage()->width(), 640);
    const uint32_t px = best.getBestImage()->pixel(10, 10);
    const int want[] = {200, 120, 40};
    // The pixel holds red in its top byte, then green and blue, so the shifts are 24, 16 and 8.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(int((px >> (24 - 8 * k)) & 0xff), want[k], c.tolerance);
  }
}

TEST_F(LiveDetectorTest, TypeSelectsTheRule) {
  faceAt();
  script->yaw = -20;
  detector->setDetectFlag(true);
  // Types 3 and 9 share rule 0, and type 0 maps to -1, which stands for no rule.
  struct Case { LivenessDetectionType type; int liveType; } cases[] = {{3, 0}, {9, 0}, {0, -1}, {1, 1}, {2, 2}};
  for (const auto& c : cases) {
    detector->setNextType(c.type);
    EXPECT_EQ(FaceAlignmenter::sharedManager().liveType(), c.liveType);
  }
  // The head turn passes only after the yaw has been to both sides: 0 and -10 give ordinary
  // frames, and 10 then gives the success.
  for (LivenessDetectionType type : {3u, 9u}) {
    detector->setNextType(type);
    detector->setDetectFlag(true);
    script->yaw = 0;
    run(1);
    script->yaw = -10;
    EXPECT_EQ(run(1), repeat("frame " + std::to_string(type) + " OK", 1));
    script->yaw = 10;
    EXPECT_EQ(run(1), repeat("success " + std::to_string(type), 1));
    // The check is off after the pass until it is switched on again.
    script->yaw = -10;
    run(1);
    script->yaw = 0;
    EXPECT_EQ(run(1), repeat("frame " + std::to_string(type) + " OK", 1));
    detector->setDetectFlag(true);
    // Once the check is on again, the whole sequence is needed anew.
    for (int yaw : {0, -10}) {
      script->yaw = yaw;
      run(1);
    }
    script->yaw = 10;
    EXPECT_EQ(run(1), repeat("success " + std::to_string(type), 1));
  }
  // With type 0 the same motion passes nothing, even with the check switched on.
  detector->setNextType(0);
  detector->setDetectFlag(true);
  for (int yaw : {0, -10, 10, 0}) {
    script->yaw = yaw;
    EXPECT_EQ(run(1), repeat("frame 0 OK", 1));
  }

  // Entering the prepare stage drops the chosen action, both in the detector and in the session.
  detector->setNextType(2);
  detector->setPrepareStageFlag(true);
  EXPECT_EQ(detector->liveType(), 0u);
  EXPECT_EQ(FaceAlignmenter::sharedManager().liveType(), -1);
}

// Queues one aligner answer per frame, so each ratio is what the rule sees on that frame.
TEST_F(LiveDetectorTest, EyeAndMouthActionsThroughTheScriptedAligner) {
  faceAt();
  detector->setNextType(1);
  detector->setDetectFlag(true);
  // The eyes are nearly shut on the third frame (0.02 * 40 = 0.8 pixels) and wide open on the last
  // (12 pixels), where the blink passes.
  for (float ratio : {0.1f, 0.1f, 0.02f, 0.1f, 0.1f, 0.3f}) {
    AlignAnswer a;
    test::setEyeRatio(a.shape.leftEye.points, ratio);
    test::setEyeRatio(a.shape.rightEye.points, ratio);
    script->answers.push_back(a);
  }
  auto calls = run(6);
  EXPECT_EQ(calls.back(), "success 1");

  detector->setNextType(2);
  detector->setDetectFlag(true);
  // The mouth opens on every second frame, by 0.3 * 80 = 24 pixels against 8 in between. The
  // success comes with the third opening, on frame 6.
  for (float ratio : {0.1f, 0.3f, 0.1f, 0.3f, 0.1f, 0.3f}) {
    AlignAnswer a;
    test::setMouthRatio(a.shape, ratio);
    script->answers.push_back(a);
  }
  calls = run(6);
  EXPECT_EQ(calls, (std::vector<std::string>{"frame 2 OK", "frame 2 OK", "frame 2 OK", "frame 2 OK",
                                             "frame 2 OK", "success 2"}));
}

TEST_F(LiveDetectorTest, LostFaceIsSearchedAgainOnTheCounter) {
  faceAt();
  run(1);
  ASSERT_TRUE(detector->faceDetected());
  // A face score of 0.2 drops the held face, yet the frame is reported as an ordinary one.
  script->answers = {AlignAnswer{0, {0.9f, 0.2f}, test::gridShape()}};
  EXPECT_EQ(run(1), repeat("frame 0 OK", 1));
  EXPECT_FALSE(detector->faceDetected());
  // Losing the face does not bring the search forward: frames 3 to 30 pass without one, and frame
  // 31 calls the finder.
  EXPECT_EQ(run(28), repeat("frame 0 OK", 28));
  EXPECT_EQ(*finderCalls, 1);
  run(1);  // frame 31
  EXPECT_EQ(*finderCalls, 2);
  EXPECT_TRUE(detector->faceDetected());
  // A finder rectangle the aligner refuses is an ordinary frame.
  detector->reset();
  script->answers = {AlignAnswer{-1, {}, {}}};
  run(29);
  EXPECT_EQ(run(1), repeat("frame 0 OK", 1));
  EXPECT_FALSE(detector->faceDetected());
}

// Light detection needs both options as numbers and the first equal to 1 once its fraction is cut
// off: 1.7 and 3.9 act as 1 and 3, while 2 leaves it off.
TEST_F(LiveDetectorTest, OptionsSwitchLightDetectionOnlyWithTwoNumbers) {
  auto& s = FaceAlignmenter::sharedManager();
  struct Case { nlohmann::json options; bool enable; int freq; } cases[] = {
      {{{"enableLightDetection", 1}, {"lightDetectionFrequence", 1}}, true, 1},
      {{{"enableLightDetection", 2}, {"lightDetectionFrequence", 1}}, false, -1},
      {{{"enableLightDetection", 1.7}, {"lightDetectionFrequence", 3.9}}, true, 3},
      {{{"enableLightDetection", 1}}, false, -1},
      {{{"enableLightDetection", 1}, {"lightDetectionFrequence", "1"}}, false, -1},
      {{{"lightDetectionFrequence", 4}}, false, -1},
      {nlohmann::json::array(), false, -1},
  };
  for (const auto& c : cases) {
    // Switches the light check off first, so that a case which should not enable it cannot inherit
    // the state of the one before.
    s.bEnableIllumination(false, 1);
    detector->setOptions(c.options);
    EXPECT_EQ(s.enableLight(), c.enable) << c.options.dump();
    EXPECT_EQ(s.lightFreq(), c.freq) << c.options.dump();
    // The options are handed back as given, even those that had no effect.
    EXPECT_EQ(detector->detectOptions(), c.options);
  }
  detector->setOptions({{"enableLightDetection", 1}, {"lightDetectionFrequence", 1}});
  // Without the second number the request is not applied, so light detection stays on.
  detector->setOptions({{"enableLightDetection", 0}});
  EXPECT_TRUE(s.enableLight());

  faceAt();
  // 0.65 is under the threshold of 0.7 set in SetUp, so the frame gets code -2 instead of a best
  // image code of 1.
  script->illuminationScore = 0.65;
  run(1);
  EXPECT_DOUBLE_EQ(detector->getIlluminationScore(), 0.65);
  EXPECT_EQ(detector->faceImage().code, -2);
}

// The threshold set through one detector is read through another, and a face found by the first is
// held for those made later.
TEST_F(LiveDetectorTest, SessionStateIsSharedBetweenDetectors) {
  LiveDetector second{std::make_unique<ScriptedFinder>()};
  second.setIlluminationScoreThreshold(0.6f);
  EXPECT_FLOAT_EQ(detector->getIlluminationScoreThreshold(), 0.6f);
  faceAt();
  run(1);
  {
    // Destroying this detector at the end of the block must not drop the shared face, which the
    // fourth one then checks.
    LiveDetector third{std::make_unique<ScriptedFinder>()};
    EXPECT_TRUE(third.faceDetected());
  }
  LiveDetector fourth{std::make_unique<ScriptedFinder>()};
  EXPECT_TRUE(fourth.faceDetected());
}

TEST_F(LiveDetectorTest, GettersReturnCopiesAndResetKeepsTheLastOutputs) {
  faceAt();
  script->pitch = 1;
  script->yaw = 2;
  script->roll = 3;
  // The live check is started before the first frame so that a result image exists for the
  // comparisons below.
  detector->startLiveCheck();
  run(1);
  const auto poses = detector->getPoses();
  const auto pupils = detector->getPupils();
  const CGRect box = detector->getFaceRect();
  ASSERT_EQ(poses, (std::vector<int>{1, 2, 3}));
  ASSERT_EQ(pupils.size(), 4u);
  ASSERT_TRUE(detector->getResultLiveCheckImage());

  script->yaw = 12;
  AlignAnswer moved;
  // The shape moves 50 pixels to the right, so both pupils and face box must change.
  moved.shape = test::gridShape(250, 450, 150, 380);
  script->answers = {moved};
  run(1);
  // The vector fetched earlier keeps its old yaw of 2, so it is a copy and not a view of the
  // session.
  EXPECT_EQ(poses, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(detector->getPoses(), (std::vector<int>{1, 12, 3}));
  EXPECT_NE(detector->getPupils(), pupils);
  EXPECT_NE(detector->getFaceRect(), box);
  EXPECT_EQ(detector->faceImage().code, -4);

  const auto keptPoses = detector->getPoses();
  const auto keptPupils = detector->getPupils();
  const CGRect keptBox = detector->getFaceRect();
  const auto phaseImage = detector->getResultLiveCheckImage();
  // Reset lets go of the face and the best image, but poses, pupils, box, result image and the
  // last code stay readable.
  detector->reset();
  EXPECT_FALSE(detector->faceDetected());
  EXPECT_EQ(detector->getPoses(), keptPoses);
  EXPECT_EQ(detector->getPupils(), keptPupils);
  EXPECT_EQ(detector->getFaceRect(), keptBox);
  EXPECT_EQ(detector->getResultLiveCheckImage(), phaseImage);
  EXPECT_EQ(detector->faceImage().code, -4);
  EXPECT_EQ(detector->faceImage().bestImage, nullptr);
}

TEST_F(LiveDetectorTest, ReleasedDelegateIsNotCalledAndReportsComeWithoutTheLock) {
  // A delegate that hands a configuration call to another thread and waits for it would hang if
  // the report were made under the engine's lock.
  recorder->inCallback = [this] {
    auto done = std::async(std::launch::async, [this] { detector->setDetectFlag(true); });
    // The timeout alone would not end a deadlock, because the future of std::async waits for its
    // task when destroyed.
    EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  };
  EXPECT_EQ(run(2).size(), 2u);
  recorder->inCallback = nullptr;

  // The detector must not own its delegate: once the test drops its reference the recorder is
  // gone, and the next frame is still processed with nobody to report to.
  std::weak_ptr<Recorder> weak = recorder;
  recorder.reset();
  ASSERT_TRUE(weak.expired());
  EXPECT_TRUE(detector->detectWithBuffer(frame()));
}

// One thread keeps changing rule, flags, options and threshold while this one feeds 300 frames.
// The different periods (4, 2, 3, 7, 11) make the calls meet the frames in many combinations.
TEST_F(LiveDetectorTest, ExactlyOneReportPerFrameWhileAnotherThreadConfigures) {
  // The rectangle ends at 170 in both directions, inside the 320 by 240 frames used here.
  faceAt(20, 20, 150, 150);
  std::atomic<bool> stop{false};
  std::thread config([&] {
    int i = 0;
    while (!stop) {
      detector->setNextType(LivenessDetectionType(i % 4));
      detector->setDetectFlag(i % 2 == 0);
      detector->setOptions({{"enableLightDetection", 1}, {"lightDetectionFrequence", 1 + i % 3}});
      detector->setIlluminationScoreThreshold(i % 2 ? 0.6f : 0.7f);
      if (i % 7 == 0) detector->reset();
      if (i % 11 == 0) detector->startLiveCheck();
      (void)detector->getPoses();
      (void)detector->faceImage();
      ++i;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  const CameraFrame frames[] = {frame(40, 320, 240), frame(200, 320, 240)};
  int n = 0;
  for (int i = 0; i < 300; ++i) {
    {
      std::lock_guard<std::mutex> l(script->m);
      // Every fiftieth frame scores 0.1 and loses the face, while the yaw runs through -10, 0 and
      // 10.
      script->fallback.cls = {0.1f, i % 50 == 49 ? 0.1f : 0.9f};
      script->yaw = (i % 3 - 1) * 10;
    }
    detector->detectWithBuffer(frames[i % 2]);
    n += int(recorder->take().size());
    // Reading the recorder right after the call also requires the report to be made before
    // detectWithBuffer returns. The check is not fatal, because leaving the test early would
    // destroy a thread that has not been joined.
    EXPECT_EQ(n, i + 1);
  }
  stop = true;
  config.join();
  EXPECT_EQ(n, 300);
}

}  // namespace
}  // namespace mvs

namespace mvs {
namespace {

// The cascade finder on a real photo hands the session a rectangle inside the frame.
TEST_F(LiveDetectorTest, CascadeFinderHandsTheFaceRectangleToTheAligner) {
  MVS_SKIP_WITHOUT_PHOTOS();
  auto photo = platform::Image::readFile(test::photoPath("astronaut.png"));
  ASSERT_TRUE(photo);
  // Built without a finder argument, the detector uses the real cascade, while the aligner behind
  // it is still the scripted one.
  LiveDetector real;
  real.setDelegate(recorder);
  const CameraFrame f = CameraFrame::bgraFromImage(*photo);
  EXPECT_TRUE(real.detectWithBuffer(f));
  EXPECT_EQ(recorder->take(), repeat("frame 0 OK", 1));
  ASSERT_EQ(script->detectCalls, 1);
  const cv::Rect r = script->lastRect;
  EXPECT_GE(r.width, 96);
  // Intersecting with the frame changes nothing only when the rectangle lies wholly inside it.
  EXPECT_EQ(r & cv::Rect(0, 0, photo->width(), photo->height()), r);
  EXPECT_TRUE(real.faceDetected());

  // The face found above is held in the shared session, so it must be dropped or the next detector
  // would track it instead of searching.
  FaceAlignmenter::sharedManager().setFace(false);
  LiveDetector blank;
  blank.setDelegate(recorder);
  blank.detectWithBuffer(frame());
  EXPECT_EQ(recorder->take(), repeat("frame 0 No face detected.", 1));
  // With no rectangle found the aligner is not asked, so its count stays at 1.
  EXPECT_EQ(script->detectCalls, 1);
}

}  // namespace
}  // namespace mvs
