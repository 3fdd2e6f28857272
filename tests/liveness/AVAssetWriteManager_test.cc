// The liveness recorder: its states and timer on a manual loop, its files read back by
// ffprobe and decoded by ffmpeg.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <optional>

#include "liveness/AVAssetWriteManager.h"
#include "platform/log.h"
#include "platform/manual_loop.h"
#include "platform/media/audio_generators.h"
#include "testsupport/ffprobe.h"
#include "testsupport/temp_dir.h"

namespace mvs {
namespace {

using namespace std::chrono_literals;
using platform::MediaSample;
using platform::MediaType;
namespace fs = std::filesystem;

constexpr int64_t kFrameNs = 33'333'333;
constexpr int64_t kT0 = 7'000'000'000;

MediaSample videoAt(int i, int w = 360, int h = 640, int displayRotation = 0) {
  Bytes px(size_t(w) * size_t(h) * 4, uint8_t(40 + i));
  auto frame = platform::CameraFrame::bgra(w, h, std::move(px), kT0 + i * kFrameNs);
  frame.displayRotation = displayRotation;
  return MediaSample::of(std::make_shared<platform::CameraFrame>(std::move(frame)));
}

MediaSample audioAt(int64_t ts, int ms = 20) {
  auto a = std::make_shared<platform::AudioBuffer>(platform::makeTone(44100, 1, ms, 440, 0.3));
  a->timestampNs = ts;
  return MediaSample::of(platform::AudioBufferPtr(a));
}

struct Delegate : AVAssetWriteManagerDelegate {
  void finishWriting() override { ++finished; }
  void updateWritingProgress(double p) override { progress.push_back(p); }
  void recordingEnded(HJRecordOutcome o, const std::string& url) override {
    outcomes.push_back(o);
    urls.push_back(url);
  }
  int finished = 0;
  std::vector<double> progress;
  std::vector<HJRecordOutcome> outcomes;
  std::vector<std::string> urls;
};

class Recorder : public ::testing::Test {
 protected:
  std::shared_ptr<AVAssetWriteManager> make(const std::string& name, platform::ScreenMetrics screen = {360, 640},
                                            long viewType = 2) {
    auto r = AVAssetWriteManager::initWithURL(loop_, name.empty() ? "" : dir_.file(name), viewType, screen);
    r->setDelegate(delegate_);
    return r;
  }
  // Lets the write queue and then the loop catch up.
  void settle(AVAssetWriteManager& r) {
    r.waitForWriteQueueForTesting();
    loop_.drain();
  }
  void record(AVAssetWriteManager& r, int frames, int w = 480, int h = 640,
              int displayRotation = 0) {
    r.appendSampleBuffer(audioAt(kT0 - 200'000'000), MediaType::Audio);  // before the timeline
    for (int i = 0; i < frames; ++i) {
      r.appendSampleBuffer(videoAt(i, w, h, displayRotation), MediaType::Video);
      r.appendSampleBuffer(audioAt(kT0 + i * kFrameNs, 34), MediaType::Audio);
      if (i % 8 == 7) r.waitForWriteQueueForTesting();  // a real-time pace, no drops
    }
    settle(r);
  }

  test::TempDir dir_;
  platform::ManualLoop loop_;
  std::shared_ptr<Delegate> delegate_ = std::make_shared<Delegate>();
};

TEST_F(Recorder, OutputSizeFollowsTheViewTypeAndTheSettingsSayHowToEncode) {
  struct Case {
    long viewType;
    OutputSize size;
  };
  for (Case c : {Case{0, {375, 375}}, Case{1, {375, 500}}, Case{2, {375, 667}}, Case{9, {375, 375}}}) {
    auto r = make("v.mp4", {375, 667}, c.viewType);
    EXPECT_EQ(r->outputSize(), c.size) << c.viewType;
  }
  auto r = make("v.mp4", {375, 667});
  EXPECT_EQ(r->videoCompressionSettings()["averageBitRate"], 375 * 667);
  EXPECT_EQ(r->audioCompressionSettings()["sampleRate"], 22050);
  EXPECT_EQ(r->audioCompressionSettings()["bitRatePerChannel"], 28000);
}

TEST_F(Recorder, StatesAndWhatEachDoesWithABuffer) {
  LogCapture log;
  auto r = make("s.mp4");
  EXPECT_EQ(r->writeState(), HJRecordStateIdle);
  r->appendSampleBuffer(videoAt(0), MediaType::Video);
  EXPECT_TRUE(log.contains("not ready yet"));
  r->appendSampleBuffer(MediaSample{}, MediaType::Video);
  r->appendSampleBuffer(videoAt(0), MediaType::Audio);  // no audio in it
  size_t empties = 0;
  for (auto& line : log.lines()) empties += line.message == "empty sampleBuffer";
  EXPECT_EQ(empties, 2u);

  // Without a URL the writer is never set up: state 1, buffers refused.
  auto noUrl = make("");
  noUrl->startWrite();
  EXPECT_EQ(noUrl->writeState(), HJRecordStateStarting);

  r->startWrite();
  EXPECT_EQ(r->writeState(), HJRecordStateWriting);
  EXPECT_FALSE(r->canWrite());
  r->appendSampleBuffer(audioAt(kT0 - 1000), MediaType::Audio);  // before any video: not the start
  settle(*r);
  EXPECT_FALSE(r->canWrite());
  r->appendSampleBuffer(videoAt(0), MediaType::Video);
  settle(*r);
  EXPECT_TRUE(r->canWrite());
  r->stopWrite();
  EXPECT_EQ(r->writeState(), HJRecordStateStopped);
  log.clear();
  r->appendSampleBuffer(videoAt(1), MediaType::Video);  // dropped without a word
  settle(*r);
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(delegate_->outcomes, std::vector<HJRecordOutcome>{HJRecordOutcome::Finished});
  EXPECT_EQ(delegate_->urls, std::vector<std::string>{dir_.file("s.mp4")});
}

// Upright buffers of any shape fill an upright file of the output size with no display
// rotation; buffers their source marks as stored turned are kept as stored, with a turn for
// players, so players show the output size either way.
TEST_F(Recorder, WritesTheRunsVideoAsTheFileFormatAsks) {
  struct Case {
    platform::ScreenMetrics screen;
    int bufferW, bufferH;  // what the camera gives
    int turn;              // the turn the buffers declare
    int w, h;              // the stored picture
    int rotation;          // the display matrix's, as ffprobe reads it; 0: none
  };
  int n = 0;
  const Case cases[] = {
      {{375, 667}, 480, 640, 0, 374, 666, 0},
      {{360, 640}, 480, 640, 0, 360, 640, 0},
      {{360, 640}, 640, 480, 0, 360, 640, 0},
      {{360, 640}, 640, 480, 90, 640, 360, -90},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bufferW) + "x" + std::to_string(c.bufferH) + " turned " +
                 std::to_string(c.turn));
    std::string name = std::to_string(n++) + ".mp4";
    auto r = make(name, c.screen);
    r->startWrite();
    record(*r, 45, c.bufferW, c.bufferH, c.turn);
    r->stopWrite();
    settle(*r);
    ASSERT_EQ(delegate_->outcomes.back(), HJRecordOutcome::Finished);
    std::string path = dir_.file(name);
    auto probe = test::ffprobe(path, "-count_frames -show_entries stream_side_data");
    ASSERT_TRUE(probe);
    auto v = test::streamOf(*probe, "video");
    EXPECT_EQ(v["profile"], "Constrained Baseline");
    EXPECT_EQ(v["width"], c.w);
    EXPECT_EQ(v["height"], c.h);
    EXPECT_EQ(v["nb_read_frames"], "45");
    EXPECT_NEAR(std::stod(v["duration"].get<std::string>()), 45 / 30.0, 1 / 30.0);
    if (c.rotation == 0) {
      EXPECT_TRUE(v["side_data_list"].is_null()) << v["side_data_list"];
    } else {
      EXPECT_EQ(v["side_data_list"][0]["rotation"], c.rotation);
    }
    auto a = test::streamOf(*probe, "audio");
    EXPECT_EQ(a["profile"], "LC");
    EXPECT_EQ(a["sample_rate"], "22050");
    EXPECT_EQ(a["channels"], 1);
    EXPECT_GE(std::stod(a["start_time"].get<std::string>()), 0.0);
    EXPECT_LT(std::stod(a["duration"].get<std::string>()), 45 / 30.0 + 0.1);
    int lastKey = -100, maxGap = 0;
    auto packets = test::videoPackets(path);
    for (int i = 0; i < int(packets.size()); ++i)
      if (packets[size_t(i)].key) {
        if (lastKey >= 0) maxGap = std::max(maxGap, i - lastKey);
        lastKey = i;
      }
    EXPECT_LE(maxGap, 30);
    EXPECT_TRUE(test::decodesCleanly(path));
  }
}

// A camera whose first picture comes late: the sound from before it is kept, and the part past
// the picture's time opens the audio track, so both tracks start together.
TEST_F(Recorder, SoundBeforeALateFirstPictureStartsWithIt) {
  auto r = make("late.mp4");
  r->startWrite();
  r->appendSampleBuffer(audioAt(kT0 - 900'000'000, 500), MediaType::Audio);  // wholly before: left out
  r->appendSampleBuffer(audioAt(kT0 - 100'000'000, 300), MediaType::Audio);  // covers the first picture
  settle(*r);
  for (int i = 0; i < 30; ++i) {
    r->appendSampleBuffer(videoAt(i), MediaType::Video);
    if (i >= 6) r->appendSampleBuffer(audioAt(kT0 + i * kFrameNs, 34), MediaType::Audio);
    if (i % 8 == 7) r->waitForWriteQueueForTesting();
  }
  settle(*r);
  r->stopWrite();
  settle(*r);
  ASSERT_EQ(delegate_->outcomes.back(), HJRecordOutcome::Finished);
  auto probe = test::ffprobe(dir_.file("late.mp4"));
  ASSERT_TRUE(probe);
  auto v = test::streamOf(*probe, "video"), a = test::streamOf(*probe, "audio");
  ASSERT_FALSE(a.is_null());
  const double vStart = std::stod(v["start_time"].get<std::string>()), aStart = std::stod(a["start_time"].get<std::string>());
  EXPECT_NEAR(aStart, vStart, 0.025);
  // 200 ms of the early buffer, then 24 buffers of 34 ms.
  EXPECT_NEAR(std::stod(a["duration"].get<std::string>()), 0.2 + 24 * 0.034, 0.03);
  EXPECT_NEAR(std::stod((*probe)["format"]["duration"].get<std::string>()), std::stod(v["duration"].get<std::string>()),
              0.06);
}

TEST_F(Recorder, TheTimerStopsTheRecordingAtThe1202ndTick) {
  auto r = make("t.mp4");
  r->startWrite();
  for (int i = 0; i < 5; ++i) r->appendSampleBuffer(videoAt(i), MediaType::Video);
  settle(*r);
  EXPECT_EQ(loop_.pendingTimers(), 1u);  // one timer, however many buffers asked for it
  loop_.advance(1201 * 50ms);
  EXPECT_EQ(r->writeState(), HJRecordStateWriting);
  ASSERT_EQ(delegate_->progress.size(), 1201u);
  double sum = 0;
  for (size_t i = 0; i < 1201; ++i) {
    if (i == 1200) {
      EXPECT_LT(sum, 60.0);  // still below after 1200 additions, so one more
    }
    sum += 0.05;
    ASSERT_EQ(delegate_->progress[i], sum / 60) << i;
  }
  EXPECT_NEAR(delegate_->progress.back(), 60.05 / 60, 1e-12);
  EXPECT_EQ(delegate_->finished, 0);
  loop_.advance(50ms);
  EXPECT_EQ(delegate_->finished, 1);
  EXPECT_EQ(r->writeState(), HJRecordStateStopped);
  EXPECT_EQ(loop_.pendingTimers(), 0u);
  settle(*r);
  EXPECT_EQ(delegate_->outcomes, std::vector<HJRecordOutcome>{HJRecordOutcome::Finished});
}

TEST_F(Recorder, StopBeforeAnyBufferLeavesNoFile) {
  auto r = make("none.mp4");
  r->startWrite();
  r->appendSampleBuffer(audioAt(kT0), MediaType::Audio);
  r->stopWrite();
  settle(*r);
  EXPECT_FALSE(fs::exists(dir_.file("none.mp4")));
  EXPECT_EQ(delegate_->outcomes, std::vector<HJRecordOutcome>{HJRecordOutcome::NothingRecorded});
}

TEST_F(Recorder, DestroyedOrReleasedRecordersStillLeaveAFileThatDecodes) {
  {
    auto r = make("destroyed.mp4");
    r->startWrite();
    record(*r, 10);
    r->stopWrite();
    r->destroyWrite();  // before the finishing task has had its turn
    EXPECT_EQ(r->videoUrl(), "");
    EXPECT_EQ(r->recordTime(), 0);
  }
  {
    auto r = make("released.mp4");
    r->startWrite();
    record(*r, 10);
  }  // released while writing
  loop_.drain();
  for (auto name : {"destroyed.mp4", "released.mp4"}) {
    SCOPED_TRACE(name);
    auto probe = test::ffprobe(dir_.file(name), "-count_frames");
    ASSERT_TRUE(probe);
    EXPECT_EQ(test::streamOf(*probe, "video")["nb_read_frames"], "10");
    EXPECT_TRUE(test::decodesCleanly(dir_.file(name)));
  }
  // The released one's delegate call found no recorder, and came all the same.
  EXPECT_EQ(delegate_->outcomes, (std::vector<HJRecordOutcome>{HJRecordOutcome::Finished, HJRecordOutcome::Finished}));
}

TEST_F(Recorder, AFailedWriteStopsAndDestroysAndLaterBuffersDropSilently) {
  LogCapture log;
  auto r = make("fail.mp4");
  r->startWrite();
  record(*r, 3);
  r->failWritesForTesting(true);
  r->appendSampleBuffer(videoAt(3), MediaType::Video);
  settle(*r);
  EXPECT_EQ(r->writeState(), HJRecordStateStopped);
  EXPECT_EQ(r->videoUrl(), "");
  EXPECT_EQ(loop_.pendingTimers(), 0u);
  log.clear();
  r->appendSampleBuffer(videoAt(4), MediaType::Video);
  settle(*r);
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(delegate_->outcomes, std::vector<HJRecordOutcome>{HJRecordOutcome::Failed});
  EXPECT_TRUE(test::decodesCleanly(dir_.file("fail.mp4")));  // closed, if cut short
}

TEST_F(Recorder, AWriterThatCannotBeMadeReportsNothingRecorded) {
  LogCapture log;
  auto r = AVAssetWriteManager::initWithURL(loop_, dir_.file("missing/folder/x.mp4"), 2, {360, 640});
  r->setDelegate(delegate_);
  r->startWrite();
  r->appendSampleBuffer(videoAt(0), MediaType::Video);
  settle(*r);
  EXPECT_EQ(r->writeState(), HJRecordStateStopped);
  EXPECT_TRUE(log.contains("MP4 open")) << log.text();
  EXPECT_TRUE(log.contains("AssetWriter videoInput append Failed"));
  EXPECT_FALSE(fs::exists(dir_.file("missing/folder/x.mp4")));
  EXPECT_EQ(delegate_->outcomes, std::vector<HJRecordOutcome>{HJRecordOutcome::NothingRecorded});
}

TEST_F(Recorder, ABusyEncoderDropsVideoPastThirtyWaitingAndNeverBlocksCapture) {
  LogCapture log;
  auto r = make("busy.mp4");
  r->startWrite();
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  r->writeQueue().post([&] {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
  });
  // The write queue stays held until every append has returned: an append that waited on it
  // would hang here.
  for (int i = 0; i < 45; ++i) r->appendSampleBuffer(videoAt(i), MediaType::Video);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  settle(*r);
  r->stopWrite();
  settle(*r);
  std::string text = log.text();
  size_t first = text.find("video buffers dropped");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(text.find("video buffers dropped", first + 1), std::string::npos) << "logged more than once";
  auto probe = test::ffprobe(dir_.file("busy.mp4"), "-count_frames");
  ASSERT_TRUE(probe);
  EXPECT_EQ(test::streamOf(*probe, "video")["nb_read_frames"], "30");
}

// A stop keeps what was handed over before it: an encoder held back (as a busy machine holds
// it) still writes every buffer queued before the stop, within the stop's limit, then finishes
// the file; what comes after the stop is left out.
TEST_F(Recorder, AStopWritesWhatWasQueuedBeforeItWithinItsLimit) {
  struct Case {
    const char* file;
    std::optional<std::chrono::milliseconds> limit;
    int frames;
    bool cutLogged;
  } cases[] = {{"within.mp4", std::nullopt, 15, false}, {"past.mp4", 0ms, 5, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    delegate_ = std::make_shared<Delegate>();
    LogCapture log;
    auto r = make(c.file);
    if (c.limit) r->setStopDrainLimitForTesting(*c.limit);
    r->startWrite();
    record(*r, 5);
    std::promise<void> gate;
    r->writeQueue().post([held = gate.get_future().share()] { held.wait(); });
    for (int i = 5; i < 15; ++i) {
      r->appendSampleBuffer(videoAt(i), MediaType::Video);
      r->appendSampleBuffer(audioAt(kT0 + i * kFrameNs, 34), MediaType::Audio);
    }
    EXPECT_TRUE(r->stopWrite());
    r->appendSampleBuffer(videoAt(15), MediaType::Video);  // after the stop
    gate.set_value();
    settle(*r);
    EXPECT_EQ(delegate_->outcomes, std::vector<HJRecordOutcome>{HJRecordOutcome::Finished});
    auto probe = test::ffprobe(dir_.file(c.file), "-count_frames");
    ASSERT_TRUE(probe);
    auto v = test::streamOf(*probe, "video"), a = test::streamOf(*probe, "audio");
    EXPECT_EQ(v["nb_read_frames"], std::to_string(c.frames));
    ASSERT_FALSE(a.is_null());
    // The sound runs as long as the picture (34 ms blocks against 33.3 ms frames).
    EXPECT_NEAR(std::stod(a["duration"].get<std::string>()), c.frames * 0.034, 0.03);
    EXPECT_EQ(log.contains("buffers still queued at the stop's limit dropped"), c.cutLogged);
  }
}

// Buffers still waiting on the capture queue at the stop are taken when they were captured
// before it, and the file is finished once that queue has offered them; a recorder destroyed
// meanwhile takes nothing more and finishes at once.
TEST_F(Recorder, AStopTakesWhatWaitsOnTheCaptureQueueCapturedBeforeIt) {
  struct Case {
    const char* file;
    bool destroyed;
    int frames;
  } cases[] = {{"passed.mp4", false, 10}, {"destroyed.mp4", true, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    delegate_ = std::make_shared<Delegate>();
    auto r = make(c.file);
    auto capture = platform::DispatchQueue::serial("test.capture");
    r->setCaptureQueue(capture);
    r->startWrite();
    record(*r, 5);
    std::promise<void> gate;
    capture->async([held = gate.get_future().share()] { held.wait(); });
    auto offer = [&](MediaSample sample) {
      capture->async([r, sample] { r->appendSampleBuffer(sample, sample.type()); });
    };
    for (int i = 5; i < 10; ++i) offer(videoAt(i));
    // A newer frame the camera gave while the queue was held: captured after the stop.
    auto late = std::make_shared<platform::CameraFrame>(*videoAt(10).video);
    late->timestampNs = platform::mediaClockNowNs() + 10'000'000'000;
    offer(MediaSample::of(platform::CameraFramePtr(late)));
    EXPECT_TRUE(r->stopWrite());
    if (c.destroyed) r->destroyWrite();
    settle(*r);
    EXPECT_EQ(delegate_->outcomes.size(), c.destroyed ? 1u : 0u);
    gate.set_value();
    capture->waitIdle();
    settle(*r);
    EXPECT_EQ(delegate_->outcomes, std::vector<HJRecordOutcome>{HJRecordOutcome::Finished});
    auto probe = test::ffprobe(dir_.file(c.file), "-count_frames");
    ASSERT_TRUE(probe);
    EXPECT_EQ(test::streamOf(*probe, "video")["nb_read_frames"], std::to_string(c.frames));
  }
}

TEST_F(Recorder, CheckPathUrlRemovesWhatIsThere) {
  auto r = make("c.mp4");
  ASSERT_TRUE(test::writeFile(dir_.file("old.mp4"), "old"));
  EXPECT_FALSE(r->checkPathUrl(""));
  EXPECT_TRUE(r->checkPathUrl(dir_.file("old.mp4")));
  EXPECT_FALSE(fs::exists(dir_.file("old.mp4")));
  EXPECT_TRUE(r->checkPathUrl(dir_.file("never.mp4")));
}

}  // namespace
}  // namespace mvs
