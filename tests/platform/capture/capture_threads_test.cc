// The capture layer with its real threads: a session reading scripted sources, the video data
// output's delivery queue and mailbox, the QR metadata and still outputs, a live camera held
// only while its session runs, access answers off the caller's thread, sources, the preview's
// fitting, and serial and concurrent queues.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "platform/capture/capture_device.h"
#include "platform/capture/capture_preview.h"
#include "platform/capture/capture_session.h"
#include "platform/dispatch_queue.h"
#include "platform/manual_loop.h"
#include "testsupport/qr/qr_frames.h"
#include "testsupport/temp_dir.h"

namespace mvs::platform {
namespace {

using namespace std::chrono_literals;

// Records what arrives: the frame, the queue it came on; can hold the queue busy.
class Recorder : public VideoDataOutputDelegate {
 public:
  void captureOutput(VideoDataOutput&, const CameraFramePtr& frame) override {
    std::unique_lock lock(mutex_);
    frames.push_back(frame);
    labels.push_back(DispatchQueue::currentLabel());
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold; });
  }
  bool waitFor(size_t n, std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return frames.size() >= n; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    hold = false;
    cv_.notify_all();
  }
  size_t count() {
    std::lock_guard lock(mutex_);
    return frames.size();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<CameraFramePtr> frames;
  std::vector<std::string> labels;
  bool hold = false;
};

// Frames width × height whose first byte (blue of the first pixel) is their index.
std::unique_ptr<FrameSource> numbered(int width, int height, int count, double fps = 1000) {
  return std::make_unique<GeneratorSource>(
      [=](int i) -> std::optional<CameraFrame> {
        if (i >= count) return std::nullopt;
        Bytes px(static_cast<size_t>(width) * height * 4, 0);
        px[0] = static_cast<uint8_t>(i);
        return CameraFrame::bgra(width, height, std::move(px));
      },
      fps);
}

std::shared_ptr<DeviceInput> inputFor(std::function<std::unique_ptr<FrameSource>()> make) {
  std::string error;
  auto input = DeviceInput::make(ScriptedCaptureSystem::camera("cam", DevicePosition::Back, std::move(make)), &error);
  EXPECT_TRUE(input) << error;
  return input;
}

TEST(CaptureSession, DeliversOnTheNamedQueueInTheAskedFormatAndSize) {
  CaptureSession session;
  session.addInput(inputFor([] { return numbered(640, 480, 3); }));
  auto output = std::make_shared<VideoDataOutput>();
  ASSERT_TRUE(session.canAddOutput(output));
  session.addOutput(output);
  EXPECT_FALSE(session.canAddOutput(output));
  output->setPixelFormatType(kPixelFormat420v);
  output->setAlwaysDiscardsLateVideoFrames(false);
  auto recorder = std::make_shared<Recorder>();
  auto queue = DispatchQueue::serial("cameraManager_test");
  output->setSampleBufferDelegate(recorder, queue);
  ASSERT_TRUE(session.canSetSessionPreset(SessionPreset::Hd1280x720));
  session.setSessionPreset(SessionPreset::Hd1280x720);
  session.startRunning();
  ASSERT_TRUE(recorder->waitFor(3));
  session.stopRunning();
  queue->waitIdle();
  ASSERT_EQ(recorder->count(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const auto& f = *recorder->frames[i];
    EXPECT_EQ(recorder->labels[i], "cameraManager_test");
    EXPECT_EQ(f.format, PixelFormat::NV12VideoRange);
    EXPECT_TRUE(f.valid());
    EXPECT_EQ(f.width, 1280);
    EXPECT_EQ(f.height, 720);
  }
  EXPECT_LT(recorder->frames[0]->timestampNs, recorder->frames[2]->timestampNs);
}

// The frame duration set on a camera input: recorded sources are played at it, thinned when
// faster and repeated when slower, and every frame is stamped on the media clock at the time it
// is due, so it lines up with a microphone's buffers.
TEST(CaptureSession, FrameDurationPacesRecordedSourcesOnTheMediaClock) {
  struct Case {
    const char* what;
    double sourceFps;
    int64_t durationNs;
    int step;  // source frames per delivered frame; negative: deliveries per source frame
  } cases[] = {
      {"30 fps source at 1/15 s", 30, 1'000'000'000 / 15, 2},
      {"10 fps source at 1/30 s", 10, 1'000'000'000 / 30, -3},
      {"15 fps source at its own rate", 15, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CaptureSession session;
    auto input = inputFor([&] { return numbered(8, 8, 250, c.sourceFps); });
    ASSERT_TRUE(input->setActiveVideoFrameDuration(std::chrono::nanoseconds(c.durationNs)));
    EXPECT_EQ(input->activeVideoFrameDuration().count(), c.durationNs);
    session.addInput(input);
    auto output = std::make_shared<VideoDataOutput>();
    output->setAlwaysDiscardsLateVideoFrames(false);
    session.addOutput(output);
    auto recorder = std::make_shared<Recorder>();
    auto queue = DispatchQueue::serial("pace_test");
    output->setSampleBufferDelegate(recorder, queue);
    const int64_t before = mediaClockNowNs();
    session.startRunning();
    const size_t n = 10;
    ASSERT_TRUE(recorder->waitFor(n));
    const int64_t after = mediaClockNowNs();
    session.stopRunning();
    queue->waitIdle();
    const int64_t period = c.durationNs > 0 ? c.durationNs : int64_t(1e9 / c.sourceFps);
    // Each frame is stamped on a beat and shows the source frame due then. A beat left out is a
    // frame the output dropped beyond its backlog while the delegate's queue ran late.
    int64_t lastBeat = -1;
    for (size_t i = 0; i < n; ++i) {
      const auto& f = *recorder->frames[i];
      const int64_t since = f.timestampNs - recorder->frames[0]->timestampNs;
      const int64_t beat = (since + period / 2) / period;
      EXPECT_GT(beat, lastBeat) << i;
      lastBeat = beat;
      const int index = c.step > 0 ? int(beat) * c.step : int(beat) / -c.step;
      EXPECT_EQ(f.planes[0].data[0], index) << i;
      EXPECT_NEAR(double(since), double(beat) * double(period), 2e6) << i;
      EXPECT_GE(f.timestampNs, before);
      EXPECT_LE(f.timestampNs, after);
    }
    // Delivered at that pace in loop time: nine periods passed between the first and the tenth.
    EXPECT_GE(after - before, 9 * period - 2'000'000);
    const double span = double(recorder->frames[n - 1]->timestampNs - recorder->frames[0]->timestampNs) / 1e9;
    std::printf("%s: %.2f frames a second on the media clock, %zu in %.3f s of loop time\n", c.what,
                double(n - 1) / span, n, double(after - before) / 1e9);
  }
}

// A frame duration set, changed or cleared while a recorded source plays: frames go on at the
// new pace, as a camera asked mid-stream would give them. Judged by what the frames say, not by
// when they came: a session that runs late (a busy machine) gives every frame it owes, late,
// stamped with its beat, so each frame's number matches its stamp. The output keeps late frames
// up to its backlog and drops the oldest beyond it: a gap of whole beats, each beat's frames
// missing, counted among its drops.
TEST(CaptureSession, FrameDurationChangedWhileARecordedSourcePlays) {
  struct Case {
    const char* what;
    int64_t beforeNs, afterNs;
    int step;  // source frames per beat at the new pace
  } cases[] = {
      {"set on a running source", 0, 10'000'000, 2},
      {"changed", 10'000'000, 5'000'000, 1},
      {"cleared", 20'000'000, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CaptureSession session;
    auto input = inputFor([] { return numbered(8, 8, 4000, 200); });  // 5 ms a frame
    input->setActiveVideoFrameDuration(std::chrono::nanoseconds(c.beforeNs));
    session.addInput(input);
    auto output = std::make_shared<VideoDataOutput>();
    output->setAlwaysDiscardsLateVideoFrames(false);
    session.addOutput(output);
    auto recorder = std::make_shared<Recorder>();
    auto queue = DispatchQueue::serial("repace_test");
    output->setSampleBufferDelegate(recorder, queue);
    session.startRunning();
    ASSERT_TRUE(recorder->waitFor(4));
    input->setActiveVideoFrameDuration(std::chrono::nanoseconds(c.afterNs));
    // Frames paced before the change may still be on their way: those waiting in the output's
    // backlog, the one it is handing over and the one the capture thread holds.
    const size_t from = recorder->count() + VideoDataOutput::kBacklog + 2;
    const size_t judged = 8;
    const bool more = recorder->waitFor(from + judged + 1);
    EXPECT_TRUE(session.isRunning());
    session.stopRunning();
    queue->waitIdle();
    ASSERT_TRUE(more) << "frames stopped after the change, " << recorder->count() << " delivered";
    const int64_t period = c.afterNs > 0 ? c.afterNs : 5'000'000;
    int64_t missed = 0;
    for (size_t i = from + 1; i <= from + judged; ++i) {
      const auto& a = *recorder->frames[i - 1];
      const auto& b = *recorder->frames[i];
      const int64_t gap = b.timestampNs - a.timestampNs;
      EXPECT_EQ(gap % period, 0) << i << ": " << gap << " ns after the last frame";
      const int64_t beats = gap / period;
      EXPECT_GE(beats, 1) << i;
      EXPECT_EQ((b.planes[0].data[0] - a.planes[0].data[0]) & 0xFF, (c.step * beats) & 0xFF)
          << i << ": " << beats << " beats after the last frame";
      missed += beats - 1;
    }
    EXPECT_LE(uint64_t(missed), output->droppedFrames());
  }
}

// A live camera is asked for the frame duration whenever the session opens it.
TEST(CaptureSession, FrameDurationReachesALiveCamera) {
  struct Asked {
    std::mutex m;
    std::vector<int64_t> durations;
  };
  auto asked = std::make_shared<Asked>();
  class LiveCamera : public FrameSource {
   public:
    explicit LiveCamera(std::shared_ptr<Asked> asked) : asked_(std::move(asked)) {}
    bool open(std::string*) override { return true; }
    bool live() const override { return true; }
    std::optional<CameraFrame> read() override {
      std::this_thread::sleep_for(5ms);
      return CameraFrame::bgra(2, 2, Bytes(16, 0), mediaClockNowNs());
    }
    bool setFrameDuration(std::chrono::nanoseconds d) override {
      std::lock_guard lock(asked_->m);
      asked_->durations.push_back(d.count());
      return true;
    }
    std::shared_ptr<Asked> asked_;
  };
  CaptureSession session;
  auto input = inputFor([asked] { return std::make_unique<LiveCamera>(asked); });
  ASSERT_TRUE(input->setActiveVideoFrameDuration(std::chrono::nanoseconds(1'000'000'000 / 15)));
  session.addInput(input);
  auto output = std::make_shared<VideoDataOutput>();
  session.addOutput(output);
  auto recorder = std::make_shared<Recorder>();
  auto queue = DispatchQueue::serial("live_test");
  output->setSampleBufferDelegate(recorder, queue);
  for (int run = 0; run < 2; ++run) {
    session.startRunning();
    ASSERT_TRUE(recorder->waitFor(size_t(run + 1)));
    session.stopRunning();
  }
  queue->waitIdle();
  std::lock_guard lock(asked->m);
  EXPECT_EQ(asked->durations, (std::vector<int64_t>{66666666, 66666666}));
}

TEST(CaptureSession, LateFramesAreDroppedAndTheNewestWaits) {
  CaptureSession session;
  auto reads = std::make_shared<std::atomic<int>>(0);
  session.addInput(inputFor([reads] {
    return std::make_unique<GeneratorSource>(
        [reads](int i) -> std::optional<CameraFrame> {
          if (i >= 20) return std::nullopt;
          ++*reads;
          Bytes px(8 * 8 * 4, 0);
          px[0] = static_cast<uint8_t>(i);
          return CameraFrame::bgra(8, 8, std::move(px));
        },
        1000);
  }));
  auto output = std::make_shared<VideoDataOutput>();
  session.addOutput(output);
  auto recorder = std::make_shared<Recorder>();
  recorder->hold = true;  // the first frame delivered keeps the queue busy
  auto queue = DispatchQueue::serial("late");
  output->setSampleBufferDelegate(recorder, queue);
  session.startRunning();
  ASSERT_TRUE(recorder->waitFor(1));
  // All 20 handed over: one in the delegate, one waiting, the rest dropped.
  for (int i = 0; i < 1000 && (*reads < 20 || output->droppedFrames() < 18); ++i) std::this_thread::sleep_for(2ms);
  session.stopRunning();
  recorder->release();
  queue->waitIdle();
  // One frame in the busy delegate, the newest after it; every other one dropped.
  ASSERT_EQ(recorder->count(), 2u);
  EXPECT_EQ(recorder->frames[1]->planes[0].data[0], 19);
  EXPECT_EQ(output->deliveredFrames(), 2u);
  EXPECT_EQ(output->droppedFrames(), 18u);
}

// Hands `output` a 1 × 1 frame whose first byte is `i`.
void handOver(VideoDataOutput& output, int i) {
  Bytes px(4, 0);
  px[0] = uint8_t(i);
  output.enqueue(std::make_shared<const CameraFrame>(CameraFrame::bgra(1, 1, std::move(px))));
}

// Tells each frame's first byte.
struct NumberedFrames : VideoDataOutputDelegate {
  std::function<void(int)> onFrame;
  void captureOutput(VideoDataOutput&, const CameraFramePtr& f) override {
    onFrame(f->planes[0].data[0]);
  }
};

// Each frame takes its turn on the delegate queue as it comes, so other work queued there (sound,
// a recording's stop) runs between frames in the order it came, even while the delegate is
// always behind the camera. A frame that replaces a late one takes that one's turn.
TEST(VideoDataOutput, OtherWorkOnTheDelegateQueueRunsBetweenFramesInTheOrderItCame) {
  struct Case {
    const char* what;
    bool discard;
    std::vector<int> whileHeld;   // frames handed over by index; -1: a task queued
    std::vector<int> duringZero;  // the same while frame 0 is with the delegate
    std::string order;
  } cases[] = {
      {"a backlog", false, {0, 1, 2, -1, 3}, {}, "0 1 2 A 3 "},
      {"a newer frame in the late one's turn", true, {0, -1, 1}, {}, "1 A "},
      {"a delegate behind the camera", true, {0}, {-1, 1}, "0 A 1 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto queue = DispatchQueue::serial("turns");
    auto output = std::make_shared<VideoDataOutput>();
    output->setAlwaysDiscardsLateVideoFrames(c.discard);
    std::string order;  // on the queue only
    std::function<void(const std::vector<int>&)> play = [&](const std::vector<int>& steps) {
      for (int i : steps) {
        if (i < 0) {
          queue->async([&order] { order += "A "; });
        } else {
          handOver(*output, i);
        }
      }
    };
    auto delegate = std::make_shared<NumberedFrames>();
    delegate->onFrame = [&](int i) {
      order += std::to_string(i) + " ";
      if (i == 0) play(c.duringZero);
    };
    output->setSampleBufferDelegate(delegate, queue);
    std::promise<void> held;
    queue->async([gate = held.get_future().share()] { gate.wait(); });
    play(c.whileHeld);
    held.set_value();
    queue->waitIdle();
    EXPECT_EQ(order, c.order);
  }
}

// Turns of frames that come while the delegate is busy may start on other workers of a
// concurrent queue; the delegate still gets one frame at a time, in order.
TEST(VideoDataOutput, OnAConcurrentQueueFramesStillComeOneAtATime) {
  auto queue = DispatchQueue::concurrent("turns-side-by-side", 3);
  auto output = std::make_shared<VideoDataOutput>();
  output->setAlwaysDiscardsLateVideoFrames(false);
  auto hand = [&](int i) { handOver(*output, i); };
  std::mutex m;
  std::condition_variable cv;
  std::string order;
  bool ranB = false;
  auto delegate = std::make_shared<NumberedFrames>();
  delegate->onFrame = [&](int i) {
    {
      std::lock_guard lock(m);
      order += std::to_string(i) + " ";
    }
    if (i != 0) return;
    hand(1);
    hand(2);
    queue->async([&] {
      std::lock_guard lock(m);
      order += "B ";
      ranB = true;
      cv.notify_all();
    });
    // B starts only after the turns of frames 1 and 2 have started.
    std::unique_lock lock(m);
    cv.wait_for(lock, 20s, [&] { return ranB; });
  };
  output->setSampleBufferDelegate(delegate, queue);
  hand(0);
  queue->waitIdle();
  std::lock_guard lock(m);
  EXPECT_EQ(order, "0 B 1 2 ");
}

TEST(CaptureSession, NoDelegateNoFrameAndStopFromTheDelegateQueue) {
  CaptureSession session;
  session.addInput(inputFor([] { return numbered(8, 8, 1000, 200); }));
  auto output = std::make_shared<VideoDataOutput>();
  session.addOutput(output);
  auto queue = DispatchQueue::serial("stopper");
  // A delegate that, like a screen after a reading, drops itself and stops the session from
  // the delegate queue before returning.
  struct Stopper : VideoDataOutputDelegate {
    CaptureSession* session;
    std::shared_ptr<DispatchQueue> queue;
    std::atomic<int> calls{0};
    void captureOutput(VideoDataOutput& out, const CameraFramePtr&) override {
      ++calls;
      out.setSampleBufferDelegate({}, queue);
      session->stopRunning();
    }
  };
  auto stopper = std::make_shared<Stopper>();
  stopper->session = &session;
  stopper->queue = queue;
  output->setSampleBufferDelegate(stopper, queue);
  session.startRunning();
  for (int i = 0; i < 500 && session.isRunning(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(session.isRunning());
  queue->waitIdle();
  EXPECT_EQ(stopper->calls.load(), 1);
  EXPECT_EQ(output->sampleBufferDelegate(), nullptr);
  // Started again without a delegate: frames are read and dropped.
  uint64_t before = output->droppedFrames();
  session.startRunning();
  for (int i = 0; i < 500 && output->droppedFrames() < before + 3; ++i) std::this_thread::sleep_for(2ms);
  session.stopRunning();
  EXPECT_EQ(stopper->calls.load(), 1);
}

TEST(CaptureSession, InputsPresetsAndAnEmptySession) {
  auto system = std::make_shared<ScriptedCaptureSystem>();
  auto camera = std::make_shared<CaptureDevice>(*ScriptedCaptureSystem::camera(
      "small", DevicePosition::Front, [] { return numbered(8, 8, 1); }));
  camera->supports1280x720 = false;
  std::string error;
  auto a = DeviceInput::make(camera, &error);
  auto b = DeviceInput::make(camera, &error);
  CaptureSession session;
  EXPECT_FALSE(session.canSetSessionPreset(SessionPreset::Hd1280x720));  // no camera yet
  ASSERT_TRUE(session.canAddInput(a));
  session.addInput(a);
  EXPECT_FALSE(session.canAddInput(a));
  EXPECT_FALSE(session.canAddInput(b));  // one camera at a time
  session.setSessionPreset(SessionPreset::Hd1280x720);
  EXPECT_EQ(session.sessionPreset(), SessionPreset::High);  // kept
  session.removeInput(a);
  EXPECT_TRUE(session.inputs().empty());
  // Running with no input gives nothing and stops at once.
  session.startRunning();
  EXPECT_TRUE(session.isRunning());
  session.stopRunning();
  EXPECT_FALSE(session.isRunning());
}

TEST(CaptureDevices, InputFailuresAndAccessAnswersOffTheCallersThread) {
  std::string error;
  auto broken = ScriptedCaptureSystem::camera("broken", DevicePosition::Back, [] {
    return std::make_unique<ImageListSource>(std::vector<Image>{}, 30);
  });
  EXPECT_EQ(DeviceInput::make(broken, &error), nullptr);
  EXPECT_EQ(error, "no pictures");
  auto blind = ScriptedCaptureSystem::camera("blind", DevicePosition::Back, nullptr);
  EXPECT_EQ(DeviceInput::make(blind, &error), nullptr);
  EXPECT_NE(error.find("blind"), std::string::npos);

  ScriptedCaptureSystem system;
  for (bool granted : {true, false}) {
    system.setAccessGranted(granted);
    std::atomic<int> answer{-1};
    std::thread::id answeredOn;
    system.requestAccess(MediaType::Video, [&](bool g) {
      answeredOn = std::this_thread::get_id();
      answer = g;
    });
    system.waitForAnswers();
    EXPECT_EQ(answer.load(), granted ? 1 : 0);
    EXPECT_NE(answeredOn, std::this_thread::get_id());
  }
  EXPECT_EQ(system.accessRequests(), 2);
}

TEST(FrameSources, PictureListsGeneratorsAndVideoFiles) {
  ImageListSource list({Image::filled(4, 2, 255, 0, 0), Image::filled(4, 2, 0, 255, 0)}, 10, 2);
  ASSERT_TRUE(list.open(nullptr));
  std::vector<int64_t> stamps;
  while (auto f = list.read()) {
    EXPECT_EQ(f->format, PixelFormat::BGRA);
    stamps.push_back(f->timestampNs);
  }
  EXPECT_EQ(stamps, (std::vector<int64_t>{0, 100000000, 200000000, 300000000}));

  test::TempDir dir;
  std::string path = dir.file("clip.avi");
  {
    cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25, cv::Size(320, 240));
    ASSERT_TRUE(writer.isOpened());
    for (int i = 0; i < 5; ++i) writer.write(cv::Mat(240, 320, CV_8UC3, cv::Scalar(40 * i, 0, 0)));
  }
  VideoFileSource video(path);
  ASSERT_TRUE(video.open(nullptr));
  int n = 0;
  while (auto f = video.read()) {
    EXPECT_EQ(f->format, PixelFormat::BGR);
    EXPECT_EQ(f->width, 320);
    EXPECT_EQ(f->timestampNs, n * 40000000LL);
    EXPECT_NEAR(f->planes[0].data[0], 40 * n, 4);
    ++n;
  }
  EXPECT_EQ(n, 5);
  std::string error;
  VideoFileSource missing(dir.file("none.avi"));
  EXPECT_FALSE(missing.open(&error));
  EXPECT_NE(error.find("none.avi"), std::string::npos);
}

TEST(CapturePreview, FitsTheNewestFrameAndAsksForARepaint) {
  ManualLoop loop;
  auto preview = std::make_shared<CapturePreviewView>(ui::Rect{0, 0, 375, 667});
  EXPECT_EQ(preview->pictureRect(1280, 720), (ui::Rect{0, 333.5 - 105.46875, 375, 210.9375}));
  preview->videoGravity = VideoGravity::ResizeAspectFill;
  EXPECT_DOUBLE_EQ(preview->pictureRect(1280, 720).height, 667);
  preview->videoGravity = VideoGravity::ResizeAspect;

  auto session = std::make_shared<CaptureSession>();
  session->addInput(inputFor([] { return numbered(64, 36, 2); }));
  int repaints = 0;
  preview->onFrame = [&] { ++repaints; };
  preview->setSession(session, &loop);
  session->startRunning();
  for (int i = 0; i < 500 && (!preview->latestFrame() || preview->latestFrame()->planes[0].data[0] != 1); ++i) {
    std::this_thread::sleep_for(2ms);
  }
  session->stopRunning();
  loop.drain();
  EXPECT_GE(repaints, 1);
  ui::Canvas canvas;
  preview->draw(canvas);
  ASSERT_EQ(canvas.ops().size(), 1u);
  EXPECT_EQ(canvas.ops()[0].kind, ui::DrawOp::Picture);
  // Turned a quarter for a phone held upright: the sensor's left column becomes the top row.
  const auto& shown = *canvas.ops()[0].image;
  EXPECT_EQ(shown.width(), 36);
  EXPECT_EQ(shown.height(), 64);
  EXPECT_EQ(canvas.ops()[0].rect, preview->pictureRect(36, 64));
  preview->quarterTurns = 0;
  preview->showFrame(std::make_shared<const CameraFrame>(CameraFrame::bgra(64, 36, Bytes(64 * 36 * 4, 0))));
  ui::Canvas upright;
  preview->draw(upright);
  EXPECT_EQ(upright.ops()[0].image->width(), 64);
  preview->setSession(nullptr);
}

TEST(DispatchQueue, TheLastHandleMayGoOnTheQueueItself) {
  auto queue = DispatchQueue::serial("self");
  std::atomic<bool> ran{false};
  auto* raw = queue.get();
  raw->async([q = std::move(queue), &ran]() mutable {
    ran = q->isCurrent();
    q.reset();  // the queue's last handle, dropped on the queue's own thread
  });
  for (int i = 0; i < 500 && !ran; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(ran.load());
}


TEST(DispatchQueue, ConcurrentTasksRunSideBySideOnTheQueuesWorkers) {
  auto queue = DispatchQueue::concurrent("side-by-side", 3);
  std::mutex m;
  std::condition_variable cv;
  int inside = 0, most = 0;
  std::atomic<int> onQueue{0};
  for (int i = 0; i < 3; ++i) {
    queue->async([&] {
      if (queue->isCurrent() && DispatchQueue::currentLabel() == "side-by-side") ++onQueue;
      std::unique_lock lock(m);
      most = std::max(most, ++inside);
      cv.notify_all();
      // Each waits for all three: a serial queue would never get here.
      cv.wait_for(lock, 2s, [&] { return most == 3; });
      --inside;
    });
  }
  queue->waitIdle();
  EXPECT_EQ(most, 3);
  EXPECT_EQ(onQueue.load(), 3);
  EXPECT_FALSE(queue->isCurrent());
}

// Records metadata reports and the queue they came on.
class CodeRecorder : public MetadataOutputObjectsDelegate {
 public:
  void captureOutput(MetadataOutput&, const std::vector<MetadataObject>& objects) override {
    std::lock_guard lock(mutex);
    reports.push_back(objects);
    labels.push_back(DispatchQueue::currentLabel());
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return reports.size();
  }
  std::mutex mutex;
  std::vector<std::vector<MetadataObject>> reports;
  std::vector<std::string> labels;
};

// A frame played again and again.
std::function<std::unique_ptr<FrameSource>()> looping(CameraFrame frame, double fps = 200) {
  return [frame, fps] {
    return std::make_unique<GeneratorSource>([frame](int) { return std::optional<CameraFrame>(frame); }, fps);
  };
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A polled queue's worker either looks for work by itself (long stay-awake) or sleeps after each
// task (none), when every post must wake it: tasks run in order on the queue either way, and
// those still queued when the last handle goes run too.
TEST(DispatchQueue, PolledQueueRunsEveryTaskInOrderWhetherPollingOrAsleep) {
  for (auto stayAwake : {0ms, 3600000ms}) {
    auto queue = DispatchQueue::serialPolled("polled", 500us, stayAwake);
    std::mutex m;
    std::vector<int> order;
    std::atomic<int> onQueue{0};
    for (int i = 0; i < 20; ++i) {
      queue->async([&, i] {
        {
          std::lock_guard lock(m);
          order.push_back(i);
        }
        if (DispatchQueue::currentLabel() == "polled") ++onQueue;
      });
      // The worker has gone idle before the next post, which must find or wake it.
      ASSERT_TRUE(waitUntil([&] { return onQueue == i + 1; }, 20s)) << "stay awake " << stayAwake.count();
    }
    for (int i = 20; i < 40; ++i)
      queue->async([&, i] {
        {
          std::lock_guard lock(m);
          order.push_back(i);
        }
        ++onQueue;
      });
    queue.reset();
    ASSERT_TRUE(waitUntil([&] { return onQueue == 40; }, 20s));
    std::lock_guard lock(m);
    ASSERT_EQ(order.size(), 40u);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(order[size_t(i)], i);
  }
}

TEST(MetadataOutput, ReadsQrCodesInsideTheRegionOnly) {
  // One code left of centre, one right of it; the region decides which is seen.
  CameraFrame frame = test::qrFrame({{"left code", 320, 360}, {"right code", 960, 360}});
  ASSERT_EQ(frame.format, PixelFormat::NV12VideoRange);
  struct Case {
    Rect roi;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {{0, 0, 0.5, 1}, {"left code"}},
      {{0.5, 0, 0.5, 1}, {"right code"}},
      {{0.4, 0, 0.2, 1}, {}},             // between them
      {{0.5, -3, 4, 9}, {"right code"}},  // clipped to the frame
  };
  for (const auto& c : cases) {
    CaptureSession session;
    auto output = std::make_shared<MetadataOutput>();
    EXPECT_TRUE(output->availableMetadataObjectTypes().empty());
    output->setMetadataObjectTypes({MetadataObjectType::QRCode});  // refused: not connected yet
    EXPECT_TRUE(output->metadataObjectTypes().empty());
    session.addInput(inputFor(looping(frame)));
    session.addOutput(output);
    ASSERT_EQ(output->availableMetadataObjectTypes().size(), 1u);
    output->setMetadataObjectTypes({MetadataObjectType::QRCode});
    output->setRectOfInterest(c.roi);
    auto recorder = std::make_shared<CodeRecorder>();
    auto queue = DispatchQueue::serial("metadata_test");
    output->setMetadataObjectsDelegate(recorder, queue);
    session.startRunning();
    ASSERT_TRUE(waitUntil([&] { return output->readFrames() >= 3; }));
    session.stopRunning();
    queue->waitIdle();
    if (c.texts.empty()) {
      EXPECT_EQ(recorder->count(), 0u);
      continue;
    }
    ASSERT_GE(recorder->count(), 1u);
    ASSERT_EQ(recorder->reports[0].size(), 1u);
    EXPECT_EQ(recorder->reports[0][0].stringValue, c.texts[0]);
    EXPECT_EQ(recorder->labels[0], "metadata_test");
    // Corners are frame pixels.
    EXPECT_NEAR(recorder->reports[0][0].corners[0].x, c.texts[0] == "left code" ? 200 : 840, 60);
  }
}

TEST(MetadataOutput, NothingIsReadWithoutTypesOrDelegateAndLateFramesAreDropped) {
  CameraFrame frame = test::qrFrame({{"slow", 640, 360}});
  CaptureSession session;
  auto output = std::make_shared<MetadataOutput>();
  session.addInput(inputFor(looping(frame, 1000)));
  session.addOutput(output);
  auto recorder = std::make_shared<CodeRecorder>();
  auto queue = DispatchQueue::serial("metadata_test");
  output->setMetadataObjectsDelegate(recorder, queue);
  session.startRunning();
  ASSERT_TRUE(waitUntil([&] { return output->droppedFrames() >= 5; }));
  EXPECT_EQ(output->readFrames(), 0u);  // no types chosen: nothing is looked for
  output->setMetadataObjectTypes({MetadataObjectType::QRCode});
  // Frames come every millisecond; a read takes longer, so most are dropped, never queued.
  ASSERT_TRUE(waitUntil([&] { return output->readFrames() >= 3; }));
  session.stopRunning();
  queue->waitIdle();
  EXPECT_GT(output->droppedFrames(), output->readFrames());
  EXPECT_EQ(recorder->count(), output->readFrames());
  // A delegate gone: frames are no longer read.
  uint64_t read = output->readFrames();
  const uint64_t dropped = output->droppedFrames();
  output->setMetadataObjectsDelegate({}, queue);
  session.startRunning();
  // Counted from here: a loaded machine (or the thread sanitizer) slows the frame source down.
  ASSERT_TRUE(waitUntil([&] { return output->droppedFrames() >= dropped + 20; }, 30s));
  session.stopRunning();
  queue->waitIdle();
  EXPECT_EQ(output->readFrames(), read);
}

TEST(StillImageOutput, NextFrameAsJpegTaggedRightOnItsOwnThread) {
  // A frame that is not symmetric, so a turn would show.
  Bytes px(size_t(64) * 36 * 4, 0);
  for (int y = 0; y < 36; ++y)
    for (int x = 0; x < 64; ++x) px[(size_t(y) * 64 + x) * 4 + 2] = x < 32 ? 250 : 10;  // red on the left
  CameraFrame frame = CameraFrame::bgra(64, 36, px);
  auto still = std::make_shared<StillImageOutput>();
  std::mutex m;
  std::vector<std::optional<StillSample>> samples;
  std::vector<std::string> labels;
  auto record = [&](std::optional<StillSample> s, const std::string&) {
    std::lock_guard lock(m);
    samples.push_back(std::move(s));
    labels.push_back(DispatchQueue::currentLabel());
  };
  auto count = [&] {
    std::lock_guard lock(m);
    return samples.size();
  };
  // Not in a session: no connection, no sample.
  EXPECT_FALSE(still->hasVideoConnection());
  still->captureStillImageAsynchronously(record);
  ASSERT_TRUE(waitUntil([&] { return count() == 1; }));
  EXPECT_FALSE(samples[0]);

  CaptureSession session;
  session.addOutput(still);
  EXPECT_FALSE(still->hasVideoConnection());  // no camera yet
  session.addInput(inputFor(looping(frame)));
  EXPECT_TRUE(still->hasVideoConnection());
  // Asked before the session runs: waits, then a stop fails it.
  still->captureStillImageAsynchronously(record);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(count(), 1u);
  session.stopRunning();
  ASSERT_TRUE(waitUntil([&] { return count() == 2; }));
  EXPECT_FALSE(samples[1]);
  // Asked while it runs: the next frame.
  session.startRunning();
  still->captureStillImageAsynchronously(record);
  ASSERT_TRUE(waitUntil([&] { return count() == 3; }));
  session.stopRunning();
  ASSERT_TRUE(samples[2]);
  EXPECT_EQ(labels[2], "capture.still");
  EXPECT_EQ(samples[2]->orientation, ImageOrientation::Right);
  auto image = Image::decode(samples[2]->jpeg);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), 64);  // stored landscape, as the sensor gives it
  EXPECT_EQ(image->height(), 36);
  EXPECT_GT(image->pixel(8, 18) >> 24, 200u);  // red still on the left
  EXPECT_LT(image->pixel(56, 18) >> 24, 60u);
}

// A live camera that counts how many of its sources are open at once.
class LiveSource : public FrameSource {
 public:
  explicit LiveSource(std::shared_ptr<std::atomic<int>> open) : open_(std::move(open)) {}
  ~LiveSource() override {
    if (opened_) --*open_;
  }
  bool open(std::string* error) override {
    if (open_->load() > 0) {  // the device is busy, as V4L2 answers
      *error = "busy";
      return false;
    }
    opened_ = true;
    ++*open_;
    return true;
  }
  std::optional<CameraFrame> read() override {
    std::this_thread::sleep_for(2ms);
    return CameraFrame::gray(8, 8, Bytes(64, 128));
  }
  bool live() const override { return true; }

 private:
  std::shared_ptr<std::atomic<int>> open_;
  bool opened_ = false;
};

TEST(CaptureSession, ALiveCameraIsHeldOnlyWhileItsSessionRuns) {
  auto open = std::make_shared<std::atomic<int>>(0);
  auto device = ScriptedCaptureSystem::camera("v4l2", DevicePosition::Back,
                                              [open] { return std::make_unique<LiveSource>(open); });
  std::string error;
  auto first = DeviceInput::make(device, &error);
  ASSERT_TRUE(first) << error;
  EXPECT_EQ(open->load(), 0);  // opened to check, then let go
  auto second = DeviceInput::make(device, &error);
  ASSERT_TRUE(second) << error;
  CaptureSession a, b;
  a.addInput(first);
  b.addInput(second);
  auto output = std::make_shared<VideoDataOutput>();
  auto recorder = std::make_shared<Recorder>();
  auto queue = DispatchQueue::serial("held");
  output->setSampleBufferDelegate(recorder, queue);
  b.addOutput(output);
  for (int round = 0; round < 2; ++round) {
    a.startRunning();
    EXPECT_EQ(open->load(), 1);
    a.stopRunning();
    EXPECT_EQ(open->load(), 0);
    // The other session now gets the same camera and its pictures.
    size_t before = recorder->count();
    b.startRunning();
    EXPECT_TRUE(recorder->waitFor(before + 2));
    b.stopRunning();
    EXPECT_EQ(open->load(), 0);
  }
  queue->waitIdle();
}

}  // namespace
}  // namespace mvs::platform
