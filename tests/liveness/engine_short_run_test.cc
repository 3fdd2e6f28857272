// A short run of the shipped face engine (cascade finder, landmark models, eye-contour network,
// rules) and the liveness recorder on the generated face video, with no test parts anywhere on
// the path. It is short enough for the AddressSanitizer build, where the longer engine runs
// skip, so a memory fault on the frame path shows there.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "face_analysis/live_detector.h"
#include "liveness/AVAssetWriteManager.h"
#include "platform/manual_loop.h"
#include "platform/media/media_file_source.h"
#include "testsupport/ffprobe.h"
#include "testsupport/liveness/face_video.h"
#include "testsupport/photos.h"
#include "testsupport/temp_dir.h"

namespace mvs {
namespace {

struct Calls : LiveDetectorDelegate {
  int failed = 0, success = 0, frame = 0;
  void onDetectionFailed(LiveDetector&, LivenessDetectionType, LivenessDetectionFailedType) override { ++failed; }
  void onDetectionSuccess(LiveDetector&, LivenessDetectionType) override { ++success; }
  void onFrameDetected(LiveDetector&, LivenessDetectionType, const std::string&) override { ++frame; }
  int all() const { return failed + success + frame; }
};

struct Ended : AVAssetWriteManagerDelegate {
  std::vector<HJRecordOutcome> outcomes;
  void recordingEnded(HJRecordOutcome o, const std::string&) override { outcomes.push_back(o); }
};

TEST(EngineShortRun, ShippedModelsFindTheFaceAndTheRecorderWritesTheFrames) {
  MVS_SKIP_WITHOUT_PHOTOS();
  const auto& portrait = test::facePortraits()[0];
  std::string error;
  auto video = test::cachedFaceVideo(portrait, test::photoPath(portrait.photo), MVS_FACE_VIDEO_CACHE, &error);
  ASSERT_TRUE(video) << error;
  auto src = platform::MediaFileSource::open(video->path);
  ASSERT_TRUE(src);

  FaceAlignmenter::setEngineFactory(nullptr);  // the shipped models
  auto& session = FaceAlignmenter::sharedManager();
  session.resetLiveDetector();
  session.setDetectFlag(false);
  session.chooseLiveType(-1);
  session.endLiveCheckI();
  auto calls = std::make_shared<Calls>();
  LiveDetector detector;
  detector.setDelegate(calls);
  detector.setOptions({{"enableLightDetection", 1}, {"lightDetectionFrequence", 1}});

  test::TempDir dir;
  platform::ManualLoop loop;
  auto ended = std::make_shared<Ended>();
  auto recorder = AVAssetWriteManager::initWithURL(loop, dir.file("run.mp4"), 2, {375, 667});
  recorder->setDelegate(ended);
  recorder->startWrite();

  // Half a second looking at the camera, then the blink segment with the blink rule armed, so
  // the eye-contour network runs on every accepted frame.
  struct Span {
    const char* segment;
    LivenessDetectionType type;
    int frames;
  };
  int frames = 0, faces = 0, blinkPassedAt = -1;
  const auto wallStart = std::chrono::steady_clock::now();
  for (const Span& span : {Span{"neutral", 0, 15}, Span{"blink", 1, 60}}) {
    SCOPED_TRACE(span.segment);
    const auto& s = video->segments.at(span.segment);
    ASSERT_TRUE(src->playSegment(s.startNs, s.endNs));
    detector.setNextType(span.type);
    detector.setDetectFlag(span.type != 0);
    for (int seen = 0; seen < span.frames;) {
      auto sample = src->next();
      ASSERT_TRUE(sample);
      if (sample->audio) {
        recorder->appendSampleBuffer(*sample, platform::MediaType::Audio);
        continue;
      }
      const int before = calls->all();
      detector.detectWithBuffer(*sample->video);
      EXPECT_EQ(calls->all(), before + 1) << "one answer a frame";
      if (calls->success && blinkPassedAt < 0) blinkPassedAt = seen;
      faces += detector.faceDetected();
      recorder->appendSampleBuffer(*sample, platform::MediaType::Video);
      ++frames;
      // A camera's pace: the write queue never fills up, so no frame is dropped.
      if (++seen % 8 == 0) recorder->waitForWriteQueueForTesting();
    }
  }
  recorder->waitForWriteQueueForTesting();  // buffers still queued at the stop are dropped
  recorder->stopWrite();
  recorder->waitForWriteQueueForTesting();
  loop.drain();
  std::printf("%d frames, %d with a face, %d failed, blink passed at %d: %.1f s on the wall clock\n", frames,
              faces, calls->failed, blinkPassedAt,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count());
  // The cascade and the landmark models hold the face from the first frames on; the landmark
  // network takes a painted lid for an open eye, so the blink passes only when the eye-contour
  // network sees the first shut frames, a few frames after them (the eyes open again).
  EXPECT_GE(faces, frames - 2);
  EXPECT_EQ(calls->failed, 0);
  EXPECT_EQ(calls->success, 1);
  const int shut = video->blinkClosed.front();
  EXPECT_GT(blinkPassedAt, shut);
  EXPECT_LE(blinkPassedAt, shut + 10);
  ASSERT_EQ(ended->outcomes, std::vector<HJRecordOutcome>{HJRecordOutcome::Finished});

  const std::string file = dir.file("run.mp4");
  auto probe = test::ffprobe(file, "-count_frames");
  ASSERT_TRUE(probe);
  const auto v = test::streamOf(*probe, "video"), a = test::streamOf(*probe, "audio");
  ASSERT_FALSE(v.is_null());
  ASSERT_FALSE(a.is_null());
  EXPECT_EQ(v["codec_name"], "h264");
  EXPECT_EQ(a["codec_name"], "aac");
  EXPECT_EQ(std::stoi(v["nb_read_frames"].get<std::string>()), frames);
  EXPECT_TRUE(test::decodesCleanly(file));
}

}  // namespace
}  // namespace mvs
