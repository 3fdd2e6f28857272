// The verification recorder, the capture service and the detection driver. Every file is read
// back by ffprobe (libavformat), an outside view of what was written.
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "face_verification/NQFaceContract.h"
#include "face_verification/NQFaceVideoRecorder.h"
#include "platform/media/audio_generators.h"
#include "testsupport/ffprobe.h"
#include "testsupport/temp_dir.h"

namespace mvs {
namespace {

using namespace std::chrono_literals;
using platform::AudioBuffer;
using platform::CameraFrame;
using platform::CameraFramePtr;

constexpr int64_t kFrameNs = 1'000'000'000 / 30;

// Frames of moving noise, so the encoder has detail to spend its bit rate on.
std::vector<CameraFramePtr> noiseFrames(int count, int width = 480, int height = 640) {
  std::vector<CameraFramePtr> frames;
  uint32_t x = 12345;
  for (int i = 0; i < count; ++i) {
    Bytes px(size_t(width * height * 4));
    for (size_t p = 0; p < px.size(); p += 4) {
      x = x * 1664525u + 1013904223u;
      px[p] = uint8_t(x >> 24);
      px[p + 1] = uint8_t(x >> 16);
      px[p + 2] = uint8_t(x >> 8);
      px[p + 3] = 255;
    }
    frames.push_back(std::make_shared<CameraFrame>(CameraFrame::bgra(width, height, std::move(px))));
  }
  return frames;
}

[[maybe_unused]] CameraFramePtr at(const CameraFramePtr& f, int64_t ts) {
  auto copy = std::make_shared<CameraFrame>(*f);
  copy->timestampNs = ts;
  return copy;
}

// Collects contract breaches instead of aborting, for the length of a test.
struct Breaches {
  std::mutex mutex;
  std::vector<std::string> reasons;
  NQFaceContractHandler saved;
  Breaches() {
    saved = NQFaceSetContractHandler([this](const std::string& r) {
      std::lock_guard lock(mutex);
      reasons.push_back(r);
    });
  }
  ~Breaches() { NQFaceSetContractHandler(saved); }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(reasons, {});
  }
};

// A folder only this user may enter, as the package's record folder is.
struct PrivateDir : test::TempDir {
  PrivateDir() { ::chmod(path().c_str(), 0700); }
};

struct RecorderEvents : NQFaceVideoRecorderDelegate {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> events;
  NQFaceMediaError error;
  void add(std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
    cv.notify_all();
  }
  void recorderDidFinishPreparing(NQFaceVideoRecorder&) override { add("prepared"); }
  void recorderDidFailWithError(NQFaceVideoRecorder&, const NQFaceMediaError& e) override {
    error = e;
    add("failed");
  }
  void recorderDidFinishRecording(NQFaceVideoRecorder&) override { add("finished"); }
  bool waitFor(const std::string& e) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 20s, [&] { return std::find(events.begin(), events.end(), e) != events.end(); });
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return events;
  }
};

struct RecorderFixture : ::testing::Test {
  PrivateDir dir;
  Breaches breaches;
  std::shared_ptr<RecorderEvents> events = std::make_shared<RecorderEvents>();
  std::shared_ptr<platform::DispatchQueue> callbacks = platform::DispatchQueue::serial("test.recorder.callbacks");

  std::shared_ptr<NQFaceVideoRecorder> make(const std::string& name, bool video, bool audio,
                                            nlohmann::json videoSettings = nullptr) {
    auto r = NQFaceVideoRecorder::initWithURL(dir.file(name));
    if (video)
      r->addVideoTrackWithSourceFormatDescription(NQFaceFormatDescription{platform::MediaType::Video, 480, 640},
                                                  {}, std::move(videoSettings));
    if (audio)
      r->addAudioTrackWithSourceFormatDescription(
          NQFaceFormatDescription{platform::MediaType::Audio, 0, 0, 44100, 1}, nullptr);
    r->setDelegate(events, callbacks);
    return r;
  }
  void finish(NQFaceVideoRecorder& r) {
    r.finishRecording();
    ASSERT_TRUE(events->waitFor("finished"));
  }
};

TEST_F(RecorderFixture, StatusesRunInOrderAndCallsOutOfOrderAreRefused) {
  EXPECT_EQ(NQFaceVideoRecorder::initWithURL(""), nullptr);
  auto r = make("order.mp4", true, false);
  EXPECT_THROW(r->setDelegate(events, nullptr), std::invalid_argument);
  EXPECT_THROW(r->appendVideoSampleBuffer(nullptr), std::invalid_argument);
  r->addVideoTrackWithSourceFormatDescription(NQFaceFormatDescription{}, {}, nullptr);
  r->finishRecording();
  r->appendVideoSampleBuffer(noiseFrames(1, 8, 8)[0]);
  EXPECT_EQ(breaches.take(), (std::vector<std::string>{"Cannot add more than one video track", "Not recording",
                                                       "Not ready to record yet"}));
  EXPECT_EQ(r->status(), NQFaceRecorderStatusIdle);

  r->prepareToRecord();
  ASSERT_TRUE(events->waitFor("prepared"));
  EXPECT_EQ(r->status(), NQFaceRecorderStatusRecording);
  r->prepareToRecord();
  r->addAudioTrackWithSourceFormatDescription(NQFaceFormatDescription{platform::MediaType::Audio, 0, 0, 8000, 1},
                                              nullptr);
  EXPECT_EQ(breaches.take(),
            (std::vector<std::string>{"Already prepared, cannot prepare again", "Cannot add tracks while not idle"}));
  auto frames = noiseFrames(2);
  for (int i = 0; i < 30; ++i) r->appendVideoPixelBuffer(frames[size_t(i % 2)], i * kFrameNs);
  finish(*r);
  EXPECT_EQ(r->status(), NQFaceRecorderStatusFinished);
  r->finishRecording();
  EXPECT_EQ(breaches.take(), std::vector<std::string>{"Not recording"});
  // Appends after the end are dropped quietly.
  r->appendVideoPixelBuffer(frames[0], 40 * kFrameNs);
  EXPECT_TRUE(breaches.take().empty());
  EXPECT_EQ(events->all(), (std::vector<std::string>{"prepared", "finished"}));
}

// Two seconds with the defaults of a track declared without settings.
TEST_F(RecorderFixture, DefaultVideoIsConstrainedBaselineAtTheBitRateWithKeyFramesAndMetadata) {
  auto r = make("video.mp4", true, false);
  r->prepareToRecord();
  ASSERT_TRUE(events->waitFor("prepared"));
  auto frames = noiseFrames(4);
  const int count = 60;
  for (int i = 0; i < count; ++i) {
    r->appendVideoPixelBuffer(frames[size_t(i % 4)], 7'000'000'000 + i * kFrameNs);
    while (r->queuedBuffers() > 8) std::this_thread::sleep_for(1ms);  // a camera's pace, not a burst
  }
  finish(*r);
  EXPECT_EQ(r->droppedBuffers(), 0u);
  auto probe = test::ffprobe(dir.file("video.mp4"));
  ASSERT_TRUE(probe);
  EXPECT_TRUE(test::streamOf(*probe, "audio").is_null());
  auto v = test::streamOf(*probe, "video");
  EXPECT_EQ(v["codec_name"], "h264");
  EXPECT_EQ(v["profile"], "Constrained Baseline");
  EXPECT_EQ(v["width"], 480);
  EXPECT_EQ(v["height"], 640);
  double seconds = std::stod(v["duration"].get<std::string>());
  EXPECT_NEAR(seconds, 2.0, 0.05);
  double bitRate = std::stod(v["bit_rate"].get<std::string>());
  EXPECT_NEAR(bitRate, 645120, 645120 * 0.15);
  auto tags = (*probe)["format"]["tags"];
  EXPECT_EQ(tags["quicktime.userdata.fullname"], "mumble faceVerify");
  EXPECT_EQ(tags["quicktime.userdata.author"], "brother");
  EXPECT_EQ(tags["common.author"], "ostbank");
  EXPECT_EQ(tags["isouserdata.3gpp.title"], "mumble video");
  auto packets = test::videoPackets(dir.file("video.mp4"));
  ASSERT_EQ(packets.size(), size_t(count));
  // The interval is a maximum: the encoder may add key frames at scene cuts.
  EXPECT_TRUE(packets[0].key);
  int lastKey = 0;
  for (int i = 1; i < count; ++i)
    if (packets[size_t(i)].key) {
      EXPECT_LE(i - lastKey, 30);
      lastKey = i;
    }
  EXPECT_GE(lastKey, 30);
}

TEST_F(RecorderFixture, TheFirstBufferOfEitherTrackStartsTheSessionAndAudioIsAac) {
  auto r = make("av.mp4", true, true);
  r->prepareToRecord();
  ASSERT_TRUE(events->waitFor("prepared"));
  const int64_t t0 = 3'000'000'000;
  // Half a second of sound before the first frame belongs to the recording.
  auto audio = platform::splitAudio(platform::makeTone(44100, 1, 1500, 440, 0.3), 1024, t0);
  auto frames = noiseFrames(2);
  size_t a = 0;
  for (int i = 0; i < 30; ++i) {
    int64_t ts = t0 + 500'000'000 + i * kFrameNs;
    while (a < audio.size() && audio[a]->timestampNs <= ts) r->appendAudioSampleBuffer(audio[a++]);
    r->appendVideoPixelBuffer(frames[size_t(i % 2)], ts);
  }
  finish(*r);
  auto probe = test::ffprobe(dir.file("av.mp4"));
  ASSERT_TRUE(probe);
  auto v = test::streamOf(*probe, "video");
  auto au = test::streamOf(*probe, "audio");
  EXPECT_EQ(au["codec_name"], "aac");
  EXPECT_NEAR(std::stod(au["start_time"].get<std::string>()), 0.0, 0.03);
  EXPECT_NEAR(std::stod(v["start_time"].get<std::string>()), 0.5, 0.01);
  EXPECT_TRUE(test::decodesCleanly(dir.file("av.mp4")));
}

TEST_F(RecorderFixture, AFailedAppendRemovesTheFileReportsOnceAndAFinishAfterItIsQuiet) {
  auto r = make("fail.mp4", true, false);
  r->prepareToRecord();
  ASSERT_TRUE(events->waitFor("prepared"));
  auto frames = noiseFrames(1, 480, 640);
  for (int i = 0; i < 5; ++i) r->appendVideoPixelBuffer(frames[0], i * kFrameNs);
  r->failNextAppendForTesting();
  for (int i = 5; i < 10; ++i) r->appendVideoPixelBuffer(frames[0], i * kFrameNs);
  ASSERT_TRUE(events->waitFor("failed"));
  r->finishRecording();
  r->writingQueueForTesting()->waitIdle();
  callbacks->waitIdle();
  EXPECT_EQ(events->all(), (std::vector<std::string>{"prepared", "failed"}));
  EXPECT_TRUE(breaches.take().empty());
  EXPECT_EQ(r->status(), NQFaceRecorderStatusFailed);
  EXPECT_FALSE(std::filesystem::exists(dir.file("fail.mp4")));
}

TEST_F(RecorderFixture, SetUpFailuresEndInTheirErrorAndLeaveNoFile) {
  struct Case {
    const char* name;
    nlohmann::json settings;
    bool privateFolder;
    const char* domain;
  };
  const Case cases[] = {
      {"codec", {{"AVVideoCodecKey", "jpeg"}, {"AVVideoWidthKey", 480}, {"AVVideoHeightKey", 640}}, true,
       "com.ostbank.captureservice"},
      {"odd", {{"AVVideoCodecKey", "avc1"}, {"AVVideoWidthKey", 481}, {"AVVideoHeightKey", 640}}, true,
       "com.ostbank.captureservice"},
      {"shared-folder", nullptr, false, "com.ostbank.nqrecorder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events = std::make_shared<RecorderEvents>();
    if (!c.privateFolder) ::chmod(dir.path().c_str(), 0755);
    // A file already there, as a previous recording would leave it.
    test::writeFile(dir.file("x.mp4"), "old");
    auto r = make("x.mp4", true, false, c.settings);
    r->prepareToRecord();
    ASSERT_TRUE(events->waitFor("failed"));
    EXPECT_EQ(events->error.domain, c.domain);
    if (c.privateFolder) {
      EXPECT_FALSE(std::filesystem::exists(dir.file("x.mp4")));
      auto e = NQFaceVideoRecorder::cannotSetupInputError();
      EXPECT_EQ(events->error.code, 0);
      EXPECT_EQ(events->error.localizedDescription, "Recording cannot be started");
      EXPECT_EQ(events->error.localizedFailureReason, "Cannot setup asset writer input.");
      EXPECT_EQ(e.localizedFailureReason, events->error.localizedFailureReason);
    }
    ::chmod(dir.path().c_str(), 0700);
  }
}

TEST_F(RecorderFixture, AStalledWriterDropsBuffersWhileItsQueueStaysBounded) {
  auto r = make("stall.mp4", true, true);
  r->prepareToRecord();
  ASSERT_TRUE(events->waitFor("prepared"));
  std::mutex m;
  std::condition_variable cv;
  bool go = false;
  r->writingQueueForTesting()->async([&] {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return go; });
  });
  auto frames = noiseFrames(1);
  auto tone = std::make_shared<AudioBuffer>(platform::makeTone(44100, 1, 23, 440, 0.3));
  for (int i = 0; i < 600; ++i) {
    r->appendVideoPixelBuffer(frames[0], i * kFrameNs);
    r->appendAudioSampleBuffer(tone);
    EXPECT_LE(r->queuedBuffers(), NQFaceVideoRecorder::kMaxQueuedBuffers);
  }
  EXPECT_EQ(r->droppedBuffers(), 1200u - NQFaceVideoRecorder::kMaxQueuedBuffers);
  {
    std::lock_guard lock(m);
    go = true;
  }
  cv.notify_all();
  finish(*r);
  EXPECT_TRUE(std::filesystem::exists(dir.file("stall.mp4")));
}

TEST_F(RecorderFixture, AnAbandonedRecordingFailsAndRemovesItsFile) {
  auto r = make("gone.mp4", true, false);
  r->prepareToRecord();
  r->abandonRecording();
  ASSERT_TRUE(events->waitFor("failed"));
  r->writingQueueForTesting()->waitIdle();
  callbacks->waitIdle();
  EXPECT_EQ(events->all(), std::vector<std::string>{"failed"});
  EXPECT_FALSE(std::filesystem::exists(dir.file("gone.mp4")));
}

}  // namespace
}  // namespace mvs
