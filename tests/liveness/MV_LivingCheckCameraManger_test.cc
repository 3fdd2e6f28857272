// The liveness capture on scripted devices: which camera, what reaches the delegate and the
// recorder, and nothing after stopRunning while buffers are still coming.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <opencv2/videoio.hpp>

#include "liveness/MV_LivingCheckCameraManger.h"
#include "platform/fixed_uuid_source.h"
#include "platform/log.h"
#include "platform/manual_loop.h"
#include "platform/media/audio_generators.h"
#include "platform/paths.h"
#include "testsupport/ffprobe.h"
#include "testsupport/liveness/liveness_driver.h"
#include "testsupport/temp_dir.h"

namespace mvs {
namespace {

using namespace std::chrono_literals;
using platform::CaptureDevice;
using platform::DevicePosition;

// A camera of 30 frames a second that runs until the session stops it: a short clip would be
// thinned to a handful of frames at that rate, and a loaded machine that leaves the capture queue
// busy meanwhile sees most of them dropped as late.
std::unique_ptr<platform::FrameSource> frames(uint8_t shade) {
  return std::make_unique<platform::GeneratorSource>(
      [shade](int) -> std::optional<platform::CameraFrame> {
        return platform::CameraFrame::bgra(64, 96, Bytes(64 * 96 * 4, shade));
      },
      30.0);
}

platform::CaptureDevicePtr camera(const std::string& id, DevicePosition position, uint8_t shade) {
  return platform::ScriptedCaptureSystem::camera(id, position, [shade] { return frames(shade); });
}

platform::CaptureDevicePtr microphone() {
  auto d = std::make_shared<CaptureDevice>();
  d->uniqueID = "mic";
  d->mediaType = platform::MediaType::Audio;
  return d;
}

struct Receiver : MV_LivingCheckCameraMangerProtocol {
  void facecaptureOutput(const std::optional<platform::MediaSample>& s) override {
    if (!s) return;
    if (stopped) ++afterStop;
    if (s->video) {
      ++video;
      lastVideoNs = s->video->timestampNs;
      shade = s->video->planes[0].data.empty() ? 0 : s->video->planes[0].data[0];
    } else {
      ++audio;
    }
  }
  std::atomic<int> video{0}, audio{0}, afterStop{0};
  std::atomic<int> shade{-1};
  std::atomic<int64_t> lastVideoNs{-1};
  std::atomic<bool> stopped{false};
};

// What a microphone has handed over, told by a wrapper around it: how many blocks, and where the
// last one ends on the media clock, as the handing over starts and once it is done.
struct Heard {
  std::mutex mutex;
  std::condition_variable changed;
  int blocks = 0;
  int64_t handingEndNs = 0, handedEndNs = 0;

  int count() {
    std::lock_guard lock(mutex);
    return blocks;
  }
  // Generous: reached only when a test fails.
  bool waitForBlocks(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return blocks >= n; });
  }
};

class TellingMicrophone : public platform::AudioSource {
 public:
  TellingMicrophone(std::unique_ptr<platform::AudioSource> inner, std::shared_ptr<Heard> heard)
      : inner_(std::move(inner)), heard_(std::move(heard)) {}
  platform::AudioAccess start(platform::AudioBufferHandler handler) override {
    auto heard = heard_;
    return inner_->start([heard, handler = std::move(handler)](platform::AudioBufferPtr a) {
      const int64_t end = a->timestampNs + a->durationNs();
      {
        std::lock_guard lock(heard->mutex);
        heard->handingEndNs = end;
      }
      handler(std::move(a));
      std::lock_guard lock(heard->mutex);
      ++heard->blocks;
      heard->handedEndNs = end;
      heard->changed.notify_all();
    });
  }
  void stop() override { inner_->stop(); }
  bool isRunning() const override { return inner_->isRunning(); }

 private:
  std::unique_ptr<platform::AudioSource> inner_;
  std::shared_ptr<Heard> heard_;
};

// A live camera of about 30 frames a second, stamped on the media clock, that tells how many
// frames the session has handed on to the outputs and can be paused: once pause() returns, every
// frame it gave has been handed on, and the next comes after resume().
class TestCamera {
 public:
  void pause() {
    std::unique_lock lock(mutex_);
    paused_ = true;
    changed_.wait(lock, [&] { return parked_ || interrupted_; });
  }
  void resume() {
    std::lock_guard lock(mutex_);
    paused_ = false;
    changed_.notify_all();
  }
  int given() {
    std::lock_guard lock(mutex_);
    return given_;
  }
  // Until `n` frames have been handed on, or the session stops.
  void waitUntilHandedOn(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return handedOn_ >= n || interrupted_; });
  }
  std::unique_ptr<platform::FrameSource> source(const std::shared_ptr<TestCamera>& self) {
    struct Source : platform::FrameSource {
      explicit Source(std::shared_ptr<TestCamera> c) : camera(std::move(c)) {}
      bool open(std::string*) override { return true; }
      bool live() const override { return true; }
      std::optional<platform::CameraFrame> read() override { return camera->read(); }
      void interrupt() override { camera->interrupt(); }
      std::shared_ptr<TestCamera> camera;
    };
    return std::make_unique<Source>(self);
  }

 private:
  std::optional<platform::CameraFrame> read() {
    {
      // The session asks for the next frame only after handing on the last one.
      std::lock_guard lock(mutex_);
      handedOn_ = given_;
      changed_.notify_all();
    }
    std::this_thread::sleep_for(33ms);  // its pace
    std::unique_lock lock(mutex_);
    parked_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !paused_ || interrupted_; });
    parked_ = false;
    if (interrupted_) return std::nullopt;
    return platform::CameraFrame::bgra(96, 128, Bytes(96 * 128 * 4, uint8_t(given_++)),
                                       platform::mediaClockNowNs());
  }
  void interrupt() {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool paused_ = false, parked_ = false, interrupted_ = false;
  int given_ = 0, handedOn_ = 0;
};

// Where the sound of a file ends, in seconds of its timeline; negative without sound.
double soundEnd(const std::string& path) {
  auto probe = test::ffprobe(path);
  if (!probe) return -1;
  auto a = test::streamOf(*probe, "audio");
  if (a.is_null()) return -1;
  return std::stod(a["start_time"].get<std::string>()) +
         std::stod(a["duration"].get<std::string>());
}

// A delegate that runs what the test gives it for every buffer, on the capture queue.
struct Script : MV_LivingCheckCameraMangerProtocol {
  explicit Script(std::function<void(const platform::MediaSample&)> f) : onSample(std::move(f)) {}
  void facecaptureOutput(const std::optional<platform::MediaSample>& s) override {
    if (s) onSample(*s);
  }
  std::function<void(const platform::MediaSample&)> onSample;
};

class CameraManager : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setDataRoot(dir_.path());
    system_ = std::make_shared<platform::ScriptedCaptureSystem>();
    previous_ = platform::setCaptureSystem(system_);
  }
  void TearDown() override {
    platform::setCaptureSystem(previous_);
    EXPECT_THAT(test::openToOthers(dir_.path()), ::testing::IsEmpty());
  }

  // `heard`: told what the microphone hands over.
  std::shared_ptr<MV_LivingCheckCameraManger> make(std::shared_ptr<Heard> heard = nullptr) {
    LivingCheckCaptureEnvironment env;
    env.loop = loop_.link();
    env.uuids = &uuids_;
    env.screen = {360, 640};
    // Paced like a real microphone: an unpaced one keeps the queue busy, and late frames are dropped.
    env.makeMicrophone = [heard](const CaptureDevice&) -> std::unique_ptr<platform::AudioSource> {
      auto tone = std::make_unique<platform::GeneratedAudioSource>(
          platform::makeTone(44100, 1, 2000, 440, 0.2), 1024, /*realTime=*/true, /*loop=*/true);
      if (!heard) return tone;
      return std::make_unique<TellingMicrophone>(std::move(tone), heard);
    };
    auto m = MV_LivingCheckCameraManger::create(env);
    m->setDelegate(receiver_);
    return m;
  }
  // A manager over `camera` and a microphone that tells `heard`, its preview in `root`, with a
  // recorder whose outcomes go to `outcomes`; not yet running.
  std::shared_ptr<MV_LivingCheckCameraManger> overTestCamera(
      ui::View& root, const std::shared_ptr<TestCamera>& camera, std::shared_ptr<Heard> heard,
      std::vector<HJRecordOutcome>& outcomes) {
    system_->setAudioDevice(microphone());
    system_->setVideoDevices({platform::ScriptedCaptureSystem::camera(
        "front", DevicePosition::Front, [camera] { return camera->source(camera); })});
    auto m = make(std::move(heard));
    m->setManager(root);
    attach(*m);
    m->setUpWriter();
    m->onRecordingEnded = [&outcomes](HJRecordOutcome o, const std::string&) {
      outcomes.push_back(o);
    };
    return m;
  }
  void attach(MV_LivingCheckCameraManger& m) { m.videoOutPut()->setSampleBufferDelegate(m.weak_from_this(), m.queue()); }
  // A manager showing its preview in `root`, running, with a recorder set up when asked.
  std::shared_ptr<MV_LivingCheckCameraManger> running(ui::View& root, bool withWriter) {
    auto m = make();
    m->setManager(root);
    attach(*m);
    if (withWriter) m->setUpWriter();
    m->startRunning();
    return m;
  }
  // A stop's end: the capture queue offers what waited on it, the recorder writes that and
  // finishes the file, and the loop hears how the recording ended.
  void settle(MV_LivingCheckCameraManger& m) {
    test::waitForRecorder(m);
    loop_.drain();
  }
  template <class F>
  static bool waitFor(F f) {
    // Generous: reached only when a test fails, and a busy machine can starve the camera threads.
    for (int i = 0; i < 20000 && !f(); ++i) std::this_thread::sleep_for(1ms);
    return f();
  }

  test::TempDir dir_;
  platform::ManualLoop loop_;
  platform::FixedUuidSource uuids_{{"0F0E0D0C-0B0A-4908-8706-050403020100", "1F0E0D0C-0B0A-4908-8706-050403020100"}};
  std::shared_ptr<platform::ScriptedCaptureSystem> system_;
  std::shared_ptr<platform::CaptureSystem> previous_;
  std::shared_ptr<Receiver> receiver_ = std::make_shared<Receiver>();
};

TEST_F(CameraManager, ChoosesTheFrontCameraElseTheFirstElseNothing) {
  struct Case {
    const char* what;
    std::vector<platform::CaptureDevicePtr> cameras;
    bool mic;
    int shade;  // of the frames delivered; -1: none, and the log line
    const char* log;
  };
  std::vector<Case> cases = {
      {"front among two", {camera("back", DevicePosition::Back, 10), camera("front", DevicePosition::Front, 20)}, true, 20, nullptr},
      {"no front camera", {camera("back", DevicePosition::Back, 10), camera("ext", DevicePosition::Unspecified, 30)}, true, 10, nullptr},
      {"no camera", {}, true, -1, "获取摄像头过程中有异常"},
      {"no microphone", {camera("front", DevicePosition::Front, 20)}, false, -1, "获取音频过程中有异常"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    receiver_ = std::make_shared<Receiver>();
    system_->setVideoDevices(c.cameras);
    system_->setAudioDevice(c.mic ? microphone() : nullptr);
    LogCapture log;
    ui::View root({0, 0, 360, 640});
    auto m = running(root, false);
    if (c.shade >= 0) {
      ASSERT_TRUE(waitFor([&] { return receiver_->video > 3 && receiver_->audio > 3; }))
          << receiver_->video << " video, " << receiver_->audio << " audio";
      EXPECT_EQ(receiver_->shade, c.shade);
      ASSERT_EQ(root.subviews().size(), 1u);
      EXPECT_EQ(root.subviews()[0].get(), m->previewLayer().get());
      EXPECT_EQ(m->previewLayer()->mirrored, c.shade == 20);
      EXPECT_EQ(m->previewLayer()->videoGravity, platform::VideoGravity::ResizeAspectFill);
      // The camera is asked for 30 frames a second.
      auto inputs = m->session()->inputs();
      ASSERT_EQ(inputs.size(), 1u);
      EXPECT_EQ(inputs[0]->activeVideoFrameDuration(), std::chrono::nanoseconds(1'000'000'000 / 30));
    } else {
      std::this_thread::sleep_for(20ms);
      EXPECT_EQ(receiver_->video + receiver_->audio, 0);
      EXPECT_TRUE(log.contains(c.log));
      EXPECT_TRUE(root.subviews().empty());
    }
    m->stopRunning();
  }
}

TEST_F(CameraManager, FirstBufferOfEachKindOnlyDescribesTheStream) {
  auto m = make();
  m->startRunning();  // no devices set up: buffers are handed in by the test
  m->setUpWriter();
  auto recorder = m->writeManager();
  recorder->startWrite();
  constexpr int64_t kT0 = 5'000'000'000, kFrame = 33'333'333;
  auto frame = [&](int i) {
    return std::make_shared<platform::CameraFrame>(platform::CameraFrame::bgra(360, 640, Bytes(360 * 640 * 4, 90), kT0 + i * kFrame));
  };
  auto audio = [&](int i) {
    auto a = std::make_shared<platform::AudioBuffer>(platform::makeTone(44100, 1, 33, 440, 0.3));
    a->timestampNs = kT0 + i * kFrame;
    return platform::AudioBufferPtr(a);
  };
  for (int i = 0; i < 31; ++i) {
    m->queue()->async([&, i] {
      m->captureOutput(*m->videoOutPut(), frame(i));
      m->captureAudio(audio(i));
    });
    m->queue()->waitIdle();
    recorder->waitForWriteQueueForTesting();  // an encoder that falls behind drops frames
  }
  EXPECT_EQ(receiver_->video, 31);
  EXPECT_EQ(receiver_->audio, 31);
  ASSERT_TRUE(recorder->outputVideoFormatDescription());
  EXPECT_EQ(recorder->outputAudioFormatDescription()->sampleRate, 44100);
  std::vector<HJRecordOutcome> outcomes;
  m->onRecordingEnded = [&](HJRecordOutcome o, const std::string&) { outcomes.push_back(o); };
  recorder->stopWrite();
  settle(*m);
  ASSERT_EQ(outcomes, std::vector<HJRecordOutcome>{HJRecordOutcome::Finished});
  EXPECT_EQ(test::videoPackets(*m->videoUrl()).size(), 30u);  // the first frame was not written
  auto probe = test::ffprobe(*m->videoUrl());
  ASSERT_TRUE(probe);
  EXPECT_FALSE(test::streamOf(*probe, "audio").is_null());
  m->stopRunning();
}

// Recorded cameras stamp their frames from their own start and the microphone on the media
// clock; the recording still has both tracks starting together, upright and without a turn.
TEST_F(CameraManager, ARecordedCameraAndAMicrophoneRecordTracksThatStartTogether) {
  test::TempDir clips("clip");  // the test's own input, outside the data root
  const std::string clip = clips.file("portrait.avi");
  {
    cv::VideoWriter writer(clip, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25, cv::Size(96, 128));
    ASSERT_TRUE(writer.isOpened());
    for (int i = 0; i < 75; ++i) writer.write(cv::Mat(128, 96, CV_8UC3, cv::Scalar(40 + i, 90, 120)));
  }
  struct Case {
    const char* what;
    std::function<std::unique_ptr<platform::FrameSource>()> source;
  } cases[] = {
      {"a video file", [clip] { return std::make_unique<platform::VideoFileSource>(clip); }},
      {"a generator", [] {
         return std::make_unique<platform::GeneratorSource>(
             [](int i) -> std::optional<platform::CameraFrame> {
               return platform::CameraFrame::bgra(96, 128, Bytes(96 * 128 * 4, uint8_t(i)));
             },
             30.0);
       }},
  };
  system_->setAudioDevice(microphone());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    system_->setVideoDevices({platform::ScriptedCaptureSystem::camera("front", DevicePosition::Front, c.source)});
    receiver_ = std::make_shared<Receiver>();
    ui::View root({0, 0, 360, 640});
    auto m = running(root, true);
    auto recorder = m->writeManager();
    ASSERT_TRUE(waitFor([&] { return recorder->outputVideoFormatDescription() && recorder->outputAudioFormatDescription(); }));
    // 1.2 s of camera time, then the stop, which keeps what is still queued for the encoder. The
    // recording runs from the first frame after the start to the last before the stop, on the
    // camera's stamps, however far behind a loaded machine runs the encoder; the receiver sees
    // each frame just before the recorder does.
    const int64_t from = receiver_->lastVideoNs.load();
    recorder->startWrite();
    const int64_t started = receiver_->lastVideoNs.load();
    ASSERT_TRUE(waitFor([&] { return receiver_->lastVideoNs.load() >= from + 1'200'000'000; }));
    std::vector<HJRecordOutcome> outcomes;
    m->onRecordingEnded = [&](HJRecordOutcome o, const std::string&) { outcomes.push_back(o); };
    const int64_t beforeStop = receiver_->lastVideoNs.load();
    recorder->stopWrite();
    const int64_t afterStop = receiver_->lastVideoNs.load();
    settle(*m);
    m->stopRunning();
    ASSERT_EQ(outcomes, std::vector<HJRecordOutcome>{HJRecordOutcome::Finished});
    auto probe = test::ffprobe(*m->videoUrl(), "-show_entries stream_side_data");
    ASSERT_TRUE(probe);
    auto v = test::streamOf(*probe, "video"), a = test::streamOf(*probe, "audio");
    ASSERT_FALSE(a.is_null());
    EXPECT_LT(v["width"].get<int>(), v["height"].get<int>());
    EXPECT_TRUE(v["side_data_list"].is_null()) << v["side_data_list"];
    const double vStart = std::stod(v["start_time"].get<std::string>());
    const double aStart = std::stod(a["start_time"].get<std::string>());
    const double vDuration = std::stod(v["duration"].get<std::string>());
    const double fileDuration = std::stod((*probe)["format"]["duration"].get<std::string>());
    std::printf("%s: video from %.3f s for %.3f s, audio from %.3f s, file %.3f s\n", c.what, vStart, vDuration, aStart,
                fileDuration);
    EXPECT_NEAR(aStart, vStart, 0.1);
    EXPECT_NEAR(fileDuration, vDuration, 0.2);
    EXPECT_GE(vDuration, double(beforeStop - started) / 1e9 - 0.1);
    EXPECT_LE(vDuration, double(afterStop - from) / 1e9 + 0.1);
  }
}

// What waited on the capture queue when the recording stopped was captured before the stop and
// is in the file. A slow judgement of one frame holds the queue while the camera and the
// microphone go on, as a busy machine holds it; the stop comes from that judgement (as the
// check's end does) or from the main thread meanwhile (as the time limit does). The camera pauses
// for the stop, so every frame is surely captured before or after it. The recording starts at a
// frame the test knows, so the file's times are the media clock's from that frame on.
TEST_F(CameraManager, AStopWritesWhatWaitedOnTheCaptureQueue) {
  struct Case {
    const char* what;
    bool stopOnQueue;
  } cases[] = {{"stopped by the judgement", true}, {"stopped from the main thread", false}};
  constexpr size_t kHeldAt = 6;    // the frame whose judgement holds the queue
  constexpr int kHeldBlocks = 10;  // handed over while it is held: 232 ms of sound
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto camera = std::make_shared<TestCamera>();
    auto heard = std::make_shared<Heard>();
    ui::View root({0, 0, 360, 640});
    std::vector<HJRecordOutcome> outcomes;
    auto m = overTestCamera(root, camera, heard, outcomes);
    auto recorder = m->writeManager();
    // Written on the capture queue, read by the test once the queue has passed the stop.
    int64_t originNs = -1;
    std::vector<int64_t> framesNs;  // every frame seen from the recording's start
    struct Stop {
      int64_t atNs = 0;                   // on the media clock, just before it
      int64_t heardNs = 0, atMostNs = 0;  // the sound surely handed over before it / at most
    } stop;
    auto stopNow = [&] {
      camera->pause();
      {
        std::lock_guard lock(heard->mutex);
        stop.heardNs = heard->handedEndNs;
      }
      stop.atNs = platform::mediaClockNowNs();
      EXPECT_TRUE(recorder->stopWrite());
      std::lock_guard lock(heard->mutex);
      stop.atMostNs = heard->handingEndNs;
    };
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false, stopped = false;
    auto script = std::make_shared<Script>([&](const platform::MediaSample& s) {
      if (!s.video) return;
      if (originNs < 0) {
        if (!recorder->outputVideoFormatDescription()) return;
        if (!recorder->outputAudioFormatDescription()) return;
        recorder->startWrite();  // this frame is the first written
        originNs = s.video->timestampNs;
      }
      framesNs.push_back(s.video->timestampNs);
      if (framesNs.size() != kHeldAt) return;
      EXPECT_TRUE(heard->waitForBlocks(heard->count() + kHeldBlocks));
      if (c.stopOnQueue) stopNow();
      std::unique_lock lock(mutex);
      holding = true;
      stopped = c.stopOnQueue;
      changed.notify_all();
      changed.wait(lock, [&] { return stopped; });
    });
    m->setDelegate(script);
    m->startRunning();
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return holding; }));
    }
    if (!c.stopOnQueue) {
      stopNow();
      std::lock_guard lock(mutex);
      stopped = true;
      changed.notify_all();
    }
    camera->resume();
    settle(*m);
    m->stopRunning();
    ASSERT_EQ(outcomes, std::vector<HJRecordOutcome>{HJRecordOutcome::Finished});
    // Frames: every one seen up to the stop, the judged one and the newest waiting included.
    const auto before = size_t(std::count_if(framesNs.begin(), framesNs.end(),
                                             [&](int64_t t) { return t <= stop.atNs; }));
    ASSERT_GE(before, kHeldAt);
    const size_t written = test::videoPackets(*m->videoUrl()).size();
    EXPECT_EQ(written, before);
    // Sound: up to the end of what was handed over before the stop, within an AAC frame (46 ms).
    const double audioEnd = soundEnd(*m->videoUrl());
    const double heardTo = double(stop.heardNs - originNs) / 1e9;
    std::printf("%s: %zu frames written of %zu seen, %zu before the stop; sound %.3f s of %.3f s\n",
                c.what, written, framesNs.size(), before, audioEnd, heardTo);
    EXPECT_GE(audioEnd, heardTo - 0.05);
    EXPECT_LE(audioEnd, double(stop.atMostNs - originNs) / 1e9 + 0.05);
  }
}

// A judgement slower than the camera (each frame waits here until the next has been handed on,
// so a newer frame always waits when it ends) still leaves the microphone's blocks and the stop
// their turns on the capture queue: the file holds the sound up to the stop and is finished
// while the camera goes on.
TEST_F(CameraManager, AJudgementSlowerThanTheCameraLetsTheSoundAndTheStopThrough) {
  auto camera = std::make_shared<TestCamera>();
  auto heard = std::make_shared<Heard>();
  ui::View root({0, 0, 360, 640});
  std::vector<HJRecordOutcome> outcomes;
  auto m = overTestCamera(root, camera, heard, outcomes);
  auto recorder = m->writeManager();
  constexpr int kStopAt = 8;  // frames judged when the check ends
  // Written on the capture queue, read by the test once it has stopped.
  int64_t originNs = -1, heardNs = 0;
  int judged = 0;
  std::mutex mutex;
  std::condition_variable changed;
  bool stopped = false;
  auto script = std::make_shared<Script>([&](const platform::MediaSample& s) {
    if (!s.video) return;
    if (originNs < 0) {
      if (!recorder->outputVideoFormatDescription()) return;
      if (!recorder->outputAudioFormatDescription()) return;
      recorder->startWrite();
      originNs = s.video->timestampNs;
    }
    camera->waitUntilHandedOn(camera->given() + 1);
    if (++judged != kStopAt) return;
    {
      std::lock_guard lock(heard->mutex);
      heardNs = heard->handedEndNs;
    }
    EXPECT_TRUE(recorder->stopWrite());
    std::lock_guard lock(mutex);
    stopped = true;
    changed.notify_all();
  });
  m->setDelegate(script);
  m->startRunning();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return stopped; }));
  }
  // Generous: a queue that never gives the stop its turn fails here rather than hanging.
  auto passed = std::make_shared<std::promise<void>>();
  m->queue()->async([passed] { passed->set_value(); });
  EXPECT_EQ(passed->get_future().wait_for(20s), std::future_status::ready)
      << "the capture queue never passed the stop while the camera ran";
  recorder->waitForWriteQueueForTesting();
  loop_.drain();
  m->stopRunning();
  ASSERT_EQ(outcomes, std::vector<HJRecordOutcome>{HJRecordOutcome::Finished});
  const double audioEnd = soundEnd(*m->videoUrl());
  std::printf("sound %.3f s of %.3f s handed over before the stop\n", audioEnd,
              double(heardNs - originNs) / 1e9);
  EXPECT_GE(audioEnd, double(heardNs - originNs) / 1e9 - 0.05);
}

// A live camera giving 1280 × 720 BGR pictures at its own pace, stamped on the media clock, with
// a white bar along the top of what it sees (a tenth of the picture's height). A desk webcam
// stores its pictures upright; a sensor mounted sideways stores the portrait it sees turned a
// quarter anticlockwise, and says so.
class Webcam : public platform::FrameSource {
 public:
  explicit Webcam(bool sideways) : sideways_(sideways) {}
  bool open(std::string*) override { return true; }
  bool live() const override { return true; }
  std::optional<platform::CameraFrame> read() override {
    std::this_thread::sleep_for(10ms);
    Bytes px(size_t(1280) * 720 * 3, 60);
    for (int y = 0; y < 720; ++y)
      for (int x = 0; x < (sideways_ ? 128 : y < 72 ? 1280 : 0); ++x)
        std::fill_n(px.begin() + (y * 1280 + x) * 3, 3, uint8_t(255));
    auto frame = platform::bgrFrame(1280, 720, std::move(px), platform::mediaClockNowNs());
    frame.displayRotation = sideways_ ? 90 : 0;
    return frame;
  }

 private:
  bool sideways_;
};

// The video shows what the preview shows: the picture of the output size cut from the middle of
// the upright picture, as the preview fills the screen with it. A webcam held upright is never
// turned; a sensor that says its pictures are stored turned is written as stored, with the turn
// left to the player. Either way a player shows the camera's top at the top of the video.
TEST_F(CameraManager, TheVideoShowsTheUprightPictureThePreviewShows) {
  struct Case {
    const char* what;
    bool sideways;
    int storedW, storedH;
    int rotation;  // the display matrix's, as ffprobe reads it; 0: none
  } cases[] = {
      {"a desk webcam", false, 360, 640, 0},
      {"a sensor mounted sideways", true, 640, 360, -90},
  };
  system_->setAudioDevice(microphone());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto webcam = [sideways = c.sideways] { return std::make_unique<Webcam>(sideways); };
    system_->setVideoDevices(
        {platform::ScriptedCaptureSystem::camera("webcam", DevicePosition::Front, webcam)});
    receiver_ = std::make_shared<Receiver>();
    ui::View root({0, 0, 360, 640});
    auto m = running(root, true);
    auto recorder = m->writeManager();
    ASSERT_TRUE(waitFor([&] {
      return recorder->outputVideoFormatDescription() && recorder->outputAudioFormatDescription();
    }));
    recorder->startWrite();
    const int from = receiver_->video;
    ASSERT_TRUE(waitFor([&] { return receiver_->video >= from + 10; }));
    recorder->waitForWriteQueueForTesting();
    std::vector<HJRecordOutcome> outcomes;
    m->onRecordingEnded = [&](HJRecordOutcome o, const std::string&) { outcomes.push_back(o); };
    recorder->stopWrite();
    settle(*m);
    m->stopRunning();
    ASSERT_EQ(outcomes, std::vector<HJRecordOutcome>{HJRecordOutcome::Finished});
    auto probe = test::ffprobe(*m->videoUrl(), "-show_entries stream_side_data");
    ASSERT_TRUE(probe);
    auto v = test::streamOf(*probe, "video");
    EXPECT_EQ(v["width"], c.storedW);
    EXPECT_EQ(v["height"], c.storedH);
    if (c.rotation == 0) {
      EXPECT_TRUE(v["side_data_list"].is_null()) << v["side_data_list"];
    } else {
      EXPECT_EQ(v["side_data_list"][0]["rotation"], c.rotation);
    }
    auto shown = test::firstFrameAsShown(*m->videoUrl());
    ASSERT_TRUE(shown);
    ASSERT_EQ(shown->width, 360);
    ASSERT_EQ(shown->height, 640);
    // The bar is the top tenth of the picture, the full height of the middle cut.
    EXPECT_GT(shown->rowsMean(0, 56), 230);
    EXPECT_LT(shown->rowsMean(72, 640), 80);
    // The preview shows the same upright picture, the bar on top.
    ui::Canvas canvas;
    m->previewLayer()->draw(canvas);
    ASSERT_EQ(canvas.ops().size(), 1u);
    const auto& picture = *canvas.ops()[0].image;
    EXPECT_EQ(picture.width() > picture.height(), !c.sideways);
    EXPECT_GT(picture.pixel(picture.width() / 2, 4) >> 24, 230u);
    EXPECT_LT(picture.pixel(picture.width() / 2, picture.height() / 2) >> 24, 80u);
  }
}

TEST_F(CameraManager, EachRunNamesANewFileInTheVideoFolder) {
  auto m = make();
  m->setUpWriter();
  auto first = *m->videoUrl();
  m->setUpWriter();
  auto second = *m->videoUrl();
  std::string folder = platform::cachesDir() + "/videoFolder";
  EXPECT_EQ(first, folder + "/0F0E0D0C-0B0A-4908-8706-050403020100.mp4");
  EXPECT_EQ(second, folder + "/1F0E0D0C-0B0A-4908-8706-050403020100.mp4");
  EXPECT_TRUE(std::filesystem::is_directory(folder));
}

TEST_F(CameraManager, NothingArrivesAfterStopRunning) {
  system_->setVideoDevices({camera("front", DevicePosition::Front, 20)});
  system_->setAudioDevice(microphone());
  for (int round = 0; round < 3; ++round) {
    receiver_ = std::make_shared<Receiver>();
    ui::View root({0, 0, 360, 640});
    auto m = running(root, true);
    ASSERT_TRUE(waitFor([&] { return receiver_->video > 2 && receiver_->audio > 2; }));
    m->stopRunning();
    receiver_->stopped = true;
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(receiver_->afterStop, 0);
    EXPECT_TRUE(root.subviews().empty());
    EXPECT_EQ(m->writeManager()->videoUrl(), "");
  }
}

}  // namespace
}  // namespace mvs
