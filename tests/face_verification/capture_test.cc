// The verification recorder, the capture service and the detection driver. Every file is read
// back by ffprobe (libavformat), an outside view of what was written.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "face_verification/NQFaceCaptureService.h"
#include "face_verification/NQFaceContract.h"
#include "face_verification/NQFaceDetectManager.h"
#include "platform/manual_loop.h"
#include "platform/media/sound_decoder.h"
#include "platform/paths.h"
#include "face_verification/NQFaceVolumnDetect.h"
#include "platform/capture/capture_device.h"
#include "face_verification/NQFaceVideoRecorder.h"
#include "platform/media/audio_generators.h"
#include "testsupport/face_verification/scripted_face_detector.h"
#include "testsupport/face_verification/stepped_capture.h"
#include "testsupport/face_verification/stepped_sound.h"
#include "testsupport/face_verification/verify_video.h"
#include "testsupport/ffprobe.h"
#include "testsupport/photos.h"
#include "testsupport/temp_dir.h"

namespace mvs {
namespace {

using namespace std::chrono_literals;
using platform::AudioBuffer;
using platform::CameraFrame;
using platform::CameraFramePtr;

// Integer division gives 33,333,333 ns, a third of a nanosecond short of a true thirtieth. Stamps
// built as i * kFrameNs therefore fall behind by i/3 ns, 100 ns after 300 frames, well inside the
// tolerances used with them.
constexpr int64_t kFrameNs = 1'000'000'000 / 30;

// Frames of moving noise, so the encoder has detail to spend its bit rate on.
std::vector<CameraFramePtr> noiseFrames(int count, int width = 480, int height = 640) {
  std::vector<CameraFramePtr> frames;
  // The seed is fixed, so a run encodes the same pictures as the one before it. x carries on from
  // one frame to the next, which is what makes the frames of one call differ.
  uint32_t x = 12345;
  for (int i = 0; i < count; ++i) {
    Bytes px(size_t(width * height * 4));
    for (size_t p = 0; p < px.size(); p += 4) {
      x = x * 1664525u + 1013904223u;
      // The colours come from the upper three bytes of x. In a generator of this kind, taken
      // modulo 2^32, the low bits repeat after very few steps and would draw stripes that compress
      // well.
      px[p] = uint8_t(x >> 24);
      px[p + 1] = uint8_t(x >> 16);
      px[p + 2] = uint8_t(x >> 8);
      px[p + 3] = 255;
    }
    // The pixels are moved into the frame and no time stamp is given. Callers set the time
    // themselves, through appendVideoPixelBuffer or at().
    frames.push_back(std::make_shared<CameraFrame>(CameraFrame::bgra(width, height, std::move(px))));
  }
  return frames;
}

// A grey frame: cheap to encode where the picture does not matter.
CameraFramePtr greyFrame(int64_t ts = 0) {
  return std::make_shared<CameraFrame>(CameraFrame::bgra(480, 640, Bytes(480 * 640 * 4, 128), ts));
}

// Stamps a new frame object instead of the one passed in. Tests feed the same one or two frames
// many times, and changing a shared frame in place would also change the stamp of buffers still
// waiting in a queue.
CameraFramePtr at(const CameraFramePtr& f, int64_t ts) {
  auto copy = std::make_shared<CameraFrame>(*f);
  copy->timestampNs = ts;
  return copy;
}

// Collects contract breaches instead of aborting, for the length of a test.
struct Breaches {
  // Guards reasons, because the handler runs on whichever thread breaks the contract while the
  // test thread calls take().
  std::mutex mutex;
  std::vector<std::string> reasons;
  NQFaceContractHandler saved;
  Breaches() {
    // The handler captures this, so a Breaches must stay where it was built for as long as it is
    // installed. The handler it replaces is kept in saved and put back by the destructor, which
    // lets the next test start with the usual behaviour.
    saved = NQFaceSetContractHandler([this](const std::string& r) {
      std::lock_guard lock(mutex);
      reasons.push_back(r);
    });
  }
  ~Breaches() { NQFaceSetContractHandler(saved); }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    // The list is emptied as it is returned, so a take() reports only the breaches since the one
    // before. Tests rely on this to tie an expected list to the few calls just above it.
    return std::exchange(reasons, {});
  }
};

// A folder only this user may enter, as the package's record folder is.
struct PrivateDir : test::TempDir {
  // The recorder refuses a folder that others may enter: the shared-folder case below sets 0755
  // and gets an error for it. Without this mode the recorder tests would fail at prepareToRecord.
  PrivateDir() { ::chmod(path().c_str(), 0700); }
};

struct RecorderEvents : NQFaceVideoRecorderDelegate {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> events;
  // Written before "failed" is added, so a test that has seen "failed" through waitFor can read it
  // without taking the lock.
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
  // Looks through everything recorded so far before it sleeps, so an event that came before the
  // call is not missed. Nothing is consumed: a second wait for the same name returns at once,
  // which is why tests that loop over cases make a new RecorderEvents for each. After 20 seconds
  // it gives up and returns false.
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
  // Members are destroyed in reverse order, so the folder goes last, after the callback queue and
  // the breach handler.
  PrivateDir dir;
  Breaches breaches;
  std::shared_ptr<RecorderEvents> events = std::make_shared<RecorderEvents>();
  std::shared_ptr<platform::DispatchQueue> callbacks = platform::DispatchQueue::serial("test.recorder.callbacks");

  // Builds a recorder that is still idle: tracks may only be added in that state, so they are
  // declared here, before a test calls prepareToRecord. A null videoSettings selects the
  // recorder's defaults. The delegate is the fixture's current events object, so a test that
  // replaces events must do so before calling make().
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
  // A failed ASSERT in a helper leaves only the helper. The calling test goes on, and its own
  // checks then report on a file that may be incomplete.
  void finish(NQFaceVideoRecorder& r) {
    r.finishRecording();
    ASSERT_TRUE(events->waitFor("finished"));
  }
};

TEST_F(RecorderFixture, StatusesRunInOrderAndCallsOutOfOrderAreRefused) {
  // An empty path gives no recorder at all, while the null arguments below throw. Misuse of the
  // call order is a third kind: it goes to the contract handler and the call is then ignored.
  EXPECT_EQ(NQFaceVideoRecorder::initWithURL(""), nullptr);
  auto r = make("order.mp4", true, false);
  EXPECT_THROW(r->setDelegate(events, nullptr), std::invalid_argument);
  EXPECT_THROW(r->appendVideoSampleBuffer(nullptr), std::invalid_argument);
  // Three calls out of order, each giving one reason in the list below: make() has already added
  // the video track, nothing is being recorded yet, and the recorder has not been prepared. An 8 ×
  // 8 frame is enough here because it is refused before its size matters.
  r->addVideoTrackWithSourceFormatDescription(NQFaceFormatDescription{}, {}, nullptr);
  r->finishRecording();
  r->appendVideoSampleBuffer(noiseFrames(1, 8, 8)[0]);
  EXPECT_EQ(breaches.take(), (std::vector<std::string>{"Cannot add more than one video track", "Not recording",
                                                       "Not ready to record yet"}));
  // None of the refused calls may have moved the recorder on; otherwise the prepareToRecord that
  // follows would be refused too.
  EXPECT_EQ(r->status(), NQFaceRecorderStatusIdle);

  r->prepareToRecord();
  ASSERT_TRUE(events->waitFor("prepared"));
  EXPECT_EQ(r->status(), NQFaceRecorderStatusRecording);
  r->prepareToRecord();
  r->addAudioTrackWithSourceFormatDescription(NQFaceFormatDescription{platform::MediaType::Audio, 0, 0, 8000, 1},
                                              nullptr);
  EXPECT_EQ(breaches.take(),
            (std::vector<std::string>{"Already prepared, cannot prepare again", "Cannot add tracks while not idle"}));
  // Thirty appends alternate between two frames, giving one second of video at stamps from 0 to 29
  // × kFrameNs.
  auto frames = noiseFrames(2);
  for (int i = 0; i < 30; ++i) r->appendVideoPixelBuffer(frames[size_t(i % 2)], i * kFrameNs);
  finish(*r);
  EXPECT_EQ(r->status(), NQFaceRecorderStatusFinished);
  // Finishing is allowed only while recording, so a second call is a breach. The event list at the
  // end also shows that it brings no second "finished".
  r->finishRecording();
  EXPECT_EQ(breaches.take(), std::vector<std::string>{"Not recording"});
  // Appends after the end are dropped quietly.
  r->appendVideoPixelBuffer(frames[0], 40 * kFrameNs);
  // take() was called just before the append, so an empty list here speaks for that append alone.
  EXPECT_TRUE(breaches.take().empty());
  EXPECT_EQ(events->all(), (std::vector<std::string>{"prepared", "finished"}));
}

// Two seconds with the defaults of a track declared without settings.
TEST_F(RecorderFixture, DefaultVideoIsConstrainedBaselineAtTheBitRateWithKeyFramesAndMetadata) {
  auto r = make("video.mp4", true, false);
  r->prepareToRecord();
  ASSERT_TRUE(events->waitFor("prepared"));
  // Four different noise frames in rotation keep each picture unlike the one before it. A repeated
  // frame would cost almost no bits and the average rate would fall far below the target.
  auto frames = noiseFrames(4);
  const int count = 300;  // ten seconds: the rate is an average the encoder keeps over time
  for (int i = 0; i < count; ++i) {
    // The stamps begin at 7 s, yet the file is expected to last 10 s: 300 × 33,333,333 ns is
    // 9.9999999 s. The recording's time therefore counts from its first frame and not from the
    // clock's zero.
    r->appendVideoPixelBuffer(frames[size_t(i % 4)], 7'000'000'000 + i * kFrameNs);
    while (r->queuedBuffers() > 8) std::this_thread::sleep_for(1ms);  // a camera's pace, not a burst
  }
  finish(*r);
  // The packet count and the duration below only make sense if no frame was lost to a full queue,
  // so this is checked first.
  EXPECT_EQ(r->droppedBuffers(), 0u);
  auto probe = test::ffprobe(dir.file("video.mp4"));
  ASSERT_TRUE(probe);
  EXPECT_TRUE(test::streamOf(*probe, "audio").is_null());
  auto v = test::streamOf(*probe, "video");
  EXPECT_EQ(v["codec_name"], "h264");
  EXPECT_EQ(v["profile"], "Constrained Baseline");
  EXPECT_EQ(v["width"], 480);
  EXPECT_EQ(v["height"], 640);
  // ffprobe writes durations and bit rates as strings in its JSON, hence the conversion.
  double seconds = std::stod(v["duration"].get<std::string>());
  EXPECT_NEAR(seconds, 10.0, 0.05);
  EXPECT_EQ(v["avg_frame_rate"], "30/1");
  double bitRate = std::stod(v["bit_rate"].get<std::string>());
  std::printf("%.0f b/s over %.2f s\n", bitRate, seconds);
  // The margin of 15 percent is 96,768 b/s either way, so 548,352 to 741,888 passes. Rate control
  // works on an average, and an exact match cannot be expected.
  EXPECT_NEAR(bitRate, 645120, 645120 * 0.15);
  auto tags = (*probe)["format"]["tags"];
  EXPECT_EQ(tags["quicktime.userdata.fullname"], "mumble faceVerify");
  EXPECT_EQ(tags["quicktime.userdata.author"], "brother");
  EXPECT_EQ(tags["common.author"], "ostbank");
  EXPECT_EQ(tags["isouserdata.3gpp.title"], "mumble video");
  auto packets = test::videoPackets(dir.file("video.mp4"));
  // An ASSERT, because the loop below indexes packets up to count and would read past the end of a
  // shorter list.
  ASSERT_EQ(packets.size(), size_t(count));
  // The interval is a maximum: the encoder may add key frames at scene cuts.
  EXPECT_TRUE(packets[0].key);
  // Holds the index of the latest key frame. Keys at 0, 30, 45 and 75 would pass, with gaps of 30,
  // 15 and 30; keys at 0 and 31 would not.
  int lastKey = 0;
  for (int i = 1; i < count; ++i)
    if (packets[size_t(i)].key) {
      EXPECT_LE(i - lastKey, 30);
      lastKey = i;
    }
  // Without this the loop would accept a file whose only key frame is the first, since it checks a
  // distance only when it meets another key.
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
  // The index runs on across the whole loop, so sound and frames are appended in the order of
  // their stamps. Blocks of 1024 samples are 23.2 ms apart: before the first frame at 500 ms go
  // blocks 0 to 21, the last of them stamped about 488 ms.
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
  // The first sound block opened the timeline, so sound starts at 0 and the picture half a second
  // later. If the first frame had opened it, the video would start at 0 and the early sound would
  // be lost.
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
  // The fault is armed while frames may still be waiting in the writing queue, so the test does
  // not depend on which of the ten appends meets it.
  r->failNextAppendForTesting();
  for (int i = 5; i < 10; ++i) r->appendVideoPixelBuffer(frames[0], i * kFrameNs);
  ASSERT_TRUE(events->waitFor("failed"));
  // Here a finish is no breach although nothing is being recorded any more: a caller may ask for
  // the end before the failure report has reached it.
  r->finishRecording();
  // The order matters. The writing queue can still post reports to the callback queue, so it is
  // emptied first; the other way round, a late second report could arrive after the events were
  // compared.
  r->writingQueueForTesting()->waitIdle();
  callbacks->waitIdle();
  EXPECT_EQ(events->all(), (std::vector<std::string>{"prepared", "failed"}));
  EXPECT_TRUE(breaches.take().empty());
  EXPECT_EQ(r->status(), NQFaceRecorderStatusFailed);
  EXPECT_FALSE(std::filesystem::exists(dir.file("fail.mp4")));
}

TEST_F(RecorderFixture, SetUpFailuresEndInTheirErrorAndLeaveNoFile) {
  // One way to make the set-up fail. domain is the error domain expected, which tells a refused
  // track (captureservice) from a refused folder (nqrecorder).
  struct Case {
    const char* name;
    nlohmann::json settings;
    bool privateFolder;
    const char* domain;
  };
  // The first two cases fail by their settings alone: a codec other than H.264, and an odd width,
  // which H.264 with halved chroma planes cannot hold. The third has null settings, so the
  // defaults apply and only the folder's mode can be the cause.
  const Case cases[] = {
      {"codec", {{"AVVideoCodecKey", "jpeg"}, {"AVVideoWidthKey", 480}, {"AVVideoHeightKey", 640}}, true,
       "com.ostbank.captureservice"},
      {"odd", {{"AVVideoCodecKey", "avc1"}, {"AVVideoWidthKey", 481}, {"AVVideoHeightKey", 640}}, true,
       "com.ostbank.captureservice"},
      {"shared-folder", nullptr, false, "com.ostbank.nqrecorder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh object for each case. With the old one, waitFor("failed") would return at once on
    // the failure of the case before.
    events = std::make_shared<RecorderEvents>();
    if (!c.privateFolder) ::chmod(dir.path().c_str(), 0755);
    // A file already there, as a previous recording would leave it.
    test::writeFile(dir.file("x.mp4"), "old");
    auto r = make("x.mp4", true, false, c.settings);
    r->prepareToRecord();
    ASSERT_TRUE(events->waitFor("failed"));
    EXPECT_EQ(events->error.domain, c.domain);
    // Only the refused tracks are held to the removal of the old file and to the error's text. For
    // the shared folder the test checks the domain and nothing more.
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
  // Parks the writing queue on a condition so that appends pile up behind it. The task refers to
  // locals of the test, so it has to be released before the test returns.
  r->writingQueueForTesting()->async([&] {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return go; });
  });
  auto frames = noiseFrames(1);
  // One short block of sound is appended again and again with the same stamp. The test counts
  // buffers, so the content and timing of the sound do not matter.
  auto tone = std::make_shared<AudioBuffer>(platform::makeTone(44100, 1, 23, 440, 0.3));
  for (int i = 0; i < 600; ++i) {
    r->appendVideoPixelBuffer(frames[0], i * kFrameNs);
    r->appendAudioSampleBuffer(tone);
    // An EXPECT and not an ASSERT: leaving the test here would destroy the mutex and the condition
    // while the parked task still waits on them.
    EXPECT_LE(r->queuedBuffers(), NQFaceVideoRecorder::kMaxQueuedBuffers);
  }
  // 600 frames and 600 blocks make 1200 appends. The writer takes none of them while it is parked,
  // so exactly kMaxQueuedBuffers are kept and the rest are counted as dropped. Frames and sound
  // share that one limit.
  EXPECT_EQ(r->droppedBuffers(), 1200u - NQFaceVideoRecorder::kMaxQueuedBuffers);
  {
    std::lock_guard lock(m);
    // Set under the lock, so the change cannot fall between the task's check of go and its going
    // to sleep, where the wake-up would be lost.
    go = true;
  }
  cv.notify_all();
  finish(*r);
  EXPECT_TRUE(std::filesystem::exists(dir.file("stall.mp4")));
}

// Finishing writes what was accepted before it, for as long as its limit allows: a writer held
// back past the limit finishes the file with what it had written by then.
TEST_F(RecorderFixture, FinishingWritesWhatWasQueuedBeforeItWithinItsLimit) {
  // limit is left empty to keep the recorder's own drain limit. frames is the number expected in
  // the file: 5 written before the writer is held plus 10 queued behind it gives 15; with a limit
  // of 0 ms the time is up by the time the writer is free, and only the first 5 remain.
  struct Case {
    const char* file;
    std::optional<std::chrono::milliseconds> limit;
    size_t frames;
  } cases[] = {{"within.mp4", std::nullopt, 15}, {"past.mp4", 0ms, 5}};
  auto frames = noiseFrames(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    events = std::make_shared<RecorderEvents>();
    auto r = make(c.file, true, false);
    if (c.limit) r->setFinishDrainLimitForTesting(*c.limit);
    r->prepareToRecord();
    ASSERT_TRUE(events->waitFor("prepared"));
    for (int i = 0; i < 5; ++i) r->appendVideoPixelBuffer(frames[0], i * kFrameNs);
    // Makes sure the first five frames are written before the gate closes. Otherwise some of them
    // could still be queued and the 0 ms case would find fewer than 5.
    r->writingQueueForTesting()->waitIdle();
    std::promise<void> gate;
    // The future is shared because a plain one can only be moved, and the closure holding it could
    // then not be copied.
    r->writingQueueForTesting()->async([held = gate.get_future().share()] { held.wait(); });
    for (int i = 5; i < 15; ++i) r->appendVideoPixelBuffer(frames[0], i * kFrameNs);
    // This has to return while the writer is still held, since the same thread opens the gate on
    // the next line.
    r->finishRecording();
    gate.set_value();
    ASSERT_TRUE(events->waitFor("finished"));
    EXPECT_EQ(test::videoPackets(dir.file(c.file)).size(), c.frames);
  }
}

TEST_F(RecorderFixture, AnAbandonedRecordingFailsAndRemovesItsFile) {
  auto r = make("gone.mp4", true, false);
  // The test does not wait for "prepared", so the recording is given up while its set-up may still
  // be under way. The expected list holds "failed" alone: a report of readiness must not get
  // through after the recording was abandoned.
  r->prepareToRecord();
  r->abandonRecording();
  ASSERT_TRUE(events->waitFor("failed"));
  r->writingQueueForTesting()->waitIdle();
  callbacks->waitIdle();
  EXPECT_EQ(events->all(), std::vector<std::string>{"failed"});
  EXPECT_FALSE(std::filesystem::exists(dir.file("gone.mp4")));
}

// --- capture service -------------------------------------------------------------------------

struct ServiceEvents : NQFaceCaptureServiceDelegate {
  // Guards events, detected and pcm together. They are filled on the service's callback threads
  // and read from the test thread.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> events;
  std::vector<int64_t> detected;  // time stamps of the frames handed to detection
  // The sound handed to the delegate, joined block after block, so that a test can run the voice
  // check over the whole recording.
  Bytes pcm;
  bool wantsAudio = true;
  void add(std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
    cv.notify_all();
  }
  void captureServiceDidOutputSampleBuffer(NQFaceCaptureService&, const CameraFramePtr& f) override {
    std::lock_guard lock(mutex);
    detected.push_back(f->timestampNs);
    cv.notify_all();
  }
  // The service asks this before it hands over sound data.
  bool answersDidGetAudioData() const override { return wantsAudio; }
  void captureServiceDidGetAudioData(NQFaceCaptureService&, const Bytes& data) override {
    std::lock_guard lock(mutex);
    // No wake-up here, unlike in the other callbacks: no test waits for sound to arrive, they read
    // pcm once the recording has stopped.
    pcm.insert(pcm.end(), data.begin(), data.end());
  }
  void captureServiceRecordingDidStart(NQFaceCaptureService&) override { add("didStart"); }
  void captureServiceRecordingWillStop(NQFaceCaptureService&) override { add("willStop"); }
  void captureServiceRecordingDidStop(NQFaceCaptureService&) override { add("didStop"); }
  void captureServiceRecordingDidFailWithError(NQFaceCaptureService&, const NQFaceMediaError&) override {
    add("didFail");
  }
  void captureServiceDidStopRunningWithError(NQFaceCaptureService&, const NQFaceMediaError& e) override {
    // The error code becomes part of the event's name, so a test waits for one exact error, such
    // as "didStopRunning -11800", and another code would let the wait run out.
    add("didStopRunning " + std::to_string(e.code));
  }
  void captureServiceDidRunOutOfPreviewBuffers(NQFaceCaptureService&) override { add("outOfBuffers"); }
  bool waitFor(const std::string& e) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 20s, [&] { return std::count(events.begin(), events.end(), e) > 0; });
  }
  // Counts all frames since this object was made, not since the call. A test that wants only new
  // frames has to start with a new object.
  bool waitForDetections(size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 20s, [&] { return detected.size() >= n; });
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return events;
  }
};

struct ServiceFixture : ::testing::Test {
  Breaches breaches;
  std::shared_ptr<ServiceEvents> events = std::make_shared<ServiceEvents>();
  std::shared_ptr<platform::DispatchQueue> callbacks = platform::DispatchQueue::serial("test.service.callbacks");
  std::shared_ptr<platform::ScriptedCaptureSystem> system = std::make_shared<platform::ScriptedCaptureSystem>();
  // Initialising this member installs the scripted system and keeps the one it replaces. It must
  // stay below system, because members are initialised in the order they are declared. The
  // destructor puts the old system back for the tests that follow.
  std::shared_ptr<platform::CaptureSystem> saved = platform::setCaptureSystem(system);
  ~ServiceFixture() override { platform::setCaptureSystem(saved); }

  std::shared_ptr<NQFaceCaptureService> make() {
    auto s = NQFaceCaptureService::create();
    s->setDelegate(events, callbacks);
    return s;
  }
  // Blocks a queue until the returned function is called.
  static std::function<void()> block(platform::DispatchQueue& queue) {
    // The promise is held by the returned function and the queue's task holds only the future.
    // Dropping the function without calling it also ends the wait, because a destroyed promise
    // makes its future ready; a test that leaves early therefore does not hang the queue. The
    // function may be called once only: a second set_value throws.
    auto gate = std::make_shared<std::promise<void>>();
    auto opened = gate->get_future().share();
    queue.async([opened] { opened.wait(); });
    return [gate] { gate->set_value(); };
  }
  // Waits for "didStop" because stopRecording returns before the file is complete. Reading the
  // file earlier could find it unfinished.
  void finishAndWait(NQFaceCaptureService& s) {
    s.stopRecording();
    ASSERT_TRUE(events->waitFor("didStop"));
  }
  // A front camera of 480 × 640 frames from a generator, at 30 frames a second.
  void frontCamera() {
    // The device holds a factory, and the grey picture is made once inside it and then returned
    // for each frame. A test must call this before startRunning, when the service looks for its
    // camera.
    system->setVideoDevices({platform::ScriptedCaptureSystem::camera("front", platform::DevicePosition::Front, [] {
      auto frame = greyFrame();
      return std::make_unique<platform::GeneratorSource>([frame](int) -> std::optional<CameraFrame> { return *frame; },
                                                         30);
    })});
  }
};

TEST_F(ServiceFixture, FramesArePacedByTimeStampAfterTheFirstWhichOnlyGoesToDetection) {
  std::vector<CameraFramePtr> frames{greyFrame(), greyFrame()};
  for (float rate : {30.0f, 15.0f}) {
    SCOPED_TRACE(rate);
    events = std::make_shared<ServiceEvents>();
    auto s = make();
    // Set before the recording begins. The frames arrive at 30 a second in both rounds, and only
    // this rate decides how many of them are kept.
    s->videoFrameRate = rate;
    const int64_t t0 = 2'000'000'000;
    // This frame comes before the recording, which gives the service the video format. Without it
    // the recording would have no video track, as the next test shows.
    s->captureVideoFrame(at(frames[0], t0));
    ASSERT_TRUE(events->waitForDetections(1));
    EXPECT_EQ(events->detected[0], t0);
    s->startRecording();
    ASSERT_TRUE(events->waitFor("didStart"));
    // Multiplying before dividing keeps the stamps from drifting: frame 30 falls exactly one
    // second after t0, where steps of kFrameNs would end 10 ns early.
    for (int i = 1; i <= 30; ++i) s->captureVideoFrame(at(frames[size_t(i % 2)], t0 + i * 1'000'000'000LL / 30));
    finishAndWait(*s);
    auto packets = test::videoPackets(s->recordingURL());
    // At 30 all thirty frames are written and the one before the start is not counted. At 15 the
    // frames come twice as fast as wanted, so every second one is left out and 15 remain.
    EXPECT_EQ(packets.size(), rate == 30.0f ? 30u : 15u);
    EXPECT_EQ(events->all(), (std::vector<std::string>{"didStart", "willStop", "didStop"}));
    // The service chooses the path, outside any folder this fixture cleans up, so the test removes
    // the file itself.
    std::filesystem::remove(s->recordingURL());
  }
}

TEST_F(ServiceFixture, ARecordingStartedBeforeAnyFrameHasNoVideoTrackAndTheSoundOfState2Only) {
  MVS_SKIP_WITHOUT_PHOTOS();
  auto s = make();
  s->setShouldRecordAudio(true);
  // An amplitude of 1000 / 32768 gives samples that peak near 1000, the level at which the voice
  // check is expected to answer 1.
  auto tone = platform::splitAudio(platform::makeTone(44100, 1, 1000, 440, 1000.0 / 32768), 1024, 1'000'000'000);
  s->captureAudioBuffer(tone[0]);  // state 0: the format only
  s->startRecording();
  // startRecording only begins the set-up. The service counts as recording after the recorder has
  // reported that it is ready, which the wait below stands for.
  EXPECT_FALSE(s->isRecording());
  ASSERT_TRUE(events->waitFor("didStart"));
  auto frames = noiseFrames(1);
  for (size_t i = 1; i < tone.size(); ++i) {
    s->captureAudioBuffer(tone[i]);
    // Frames keep coming during the recording, each stamped like the sound beside it. They must
    // not add a video track later: the tracks are fixed when the recording starts.
    s->captureVideoFrame(at(frames[0], tone[i]->timestampNs));
  }
  finishAndWait(*s);
  s->captureAudioBuffer(tone[0]);  // state 0 again: no data
  auto probe = test::ffprobe(s->recordingURL());
  ASSERT_TRUE(probe);
  EXPECT_TRUE(test::streamOf(*probe, "video").is_null());
  EXPECT_EQ(test::streamOf(*probe, "audio")["codec_name"], "aac");
  std::lock_guard lock(events->mutex);
  // 1 s less one block at 8000 Hz, two bytes a sample, a little lost at each block's edge.
  const double expected = (tone.size() - 1) * 1024 * 8000.0 / 44100 * 2;
  EXPECT_NEAR(double(events->pcm.size()), expected, expected * 0.04);
  EXPECT_EQ(NQFaceVolumnDetectProcess(reinterpret_cast<const int16_t*>(events->pcm.data()), int32_t(events->pcm.size())), 1);
}

TEST_F(ServiceFixture, StopRecordingOutsideState2DoesNothingAndASecondStartIsRefused) {
  auto s = make();
  // Gives the service its video format while it is idle, so the recording below has a track to
  // prepare.
  s->captureVideoFrame(noiseFrames(1, 480, 640)[0]);
  s->stopRecording();  // state 0
  // Holding the recorder's callbacks keeps its report of readiness from the service, which
  // therefore stays in state 1 for as long as the test needs. Without the hold, the set-up could
  // be over before the next line ran.
  auto release = block(*s->recorderCallbackQueue());
  s->startRecording();
  s->stopRecording();  // state 1
  s->startRecording();
  EXPECT_EQ(s->recordingStatus(), NQFaceRecordingStatusStartingRecording);
  EXPECT_FALSE(s->isRecording());
  // Only the second start is a breach. The stop calls in state 0 and state 1 were ignored without
  // a word, and the recording they did not stop still goes on to "didStart" below.
  EXPECT_EQ(breaches.take(), std::vector<std::string>{"Already recording"});
  release();
  ASSERT_TRUE(events->waitFor("didStart"));
  EXPECT_TRUE(s->isRecording());
  // The same hold again, now keeping back the report that the file is finished, so that the second
  // stop meets state 3.
  release = block(*s->recorderCallbackQueue());
  s->stopRecording();
  s->stopRecording();  // state 3
  EXPECT_EQ(s->recordingStatus(), NQFaceRecordingStatusStoppingRecording);
  release();
  ASSERT_TRUE(events->waitFor("didStop"));
  // Lets anything still on its way arrive before the full list is compared; a doubled "willStop"
  // or "didStop" would otherwise go unnoticed.
  callbacks->waitIdle();
  EXPECT_EQ(events->all(), (std::vector<std::string>{"didStart", "willStop", "didStop"}));
  EXPECT_EQ(NQFaceCaptureService::stringForRecordingStatus(1), "StartingRecording");
  // A value outside the known states gives a text and not an error.
  EXPECT_EQ(NQFaceCaptureService::stringForRecordingStatus(7), "Unknown");
}

TEST_F(ServiceFixture, StoppingWhileARecordingStartsAbandonsItAndItsFile) {
  frontCamera();
  auto s = make();
  s->startRunning();
  // With the report held back, stopRunning meets a recording that is still starting. The report is
  // let through only afterwards and must not bring the recording back to life.
  auto release = block(*s->recorderCallbackQueue());
  s->startRecording();
  s->stopRunning();
  release();
  ASSERT_TRUE(events->waitFor("didFail"));
  // The service may already have let go of the recorder. If it has not, its writing queue is
  // emptied here, so that the removal of the file is less likely to be still pending.
  s->recorder() ? s->recorder()->writingQueueForTesting()->waitIdle() : void();
  EXPECT_EQ(s->recordingStatus(), NQFaceRecordingStatusIdle);
  // When the recorder is already gone there is no queue to wait on, so the file's removal is
  // polled for, up to 2000 times with a pause of 1 ms.
  for (int i = 0; i < 2000 && std::filesystem::exists(s->recordingURL()); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(std::filesystem::exists(s->recordingURL()));
  EXPECT_TRUE(breaches.take().empty());
}

TEST(NQFaceCaptureAudio, ConvertsTo8kHzWithinTheOutputSizeAndSkipsUnusableBlocks) {
  AudioBuffer block = platform::makeTone(44100, 1, 1000, 440, 0.3);
  // Cuts the one-second tone down to the 1024 samples of a single captured block.
  block.samples.resize(1024);
  // 1024 × 8000 / 44100 × 2 bytes is 371.5, cut to 371. That is an upper limit for the buffer; the
  // data itself comes in whole samples of two bytes, so 370 is the most it can hold.
  EXPECT_EQ(NQFaceCaptureService::audioOutputSize(block), 371u);
  auto data = NQFaceCaptureService::getAudioData(block);
  ASSERT_TRUE(data);
  EXPECT_LE(data->size(), 370u);
  // The converter gives back a little less than the exact ratio for a lone block. 340 bytes are
  // 170 samples, so up to 15 of the possible 185 may be missing.
  EXPECT_GE(data->size(), 340u);
  EXPECT_EQ(data->size() % 2, 0u);

  struct Case {
    const char* name;
    int rate, channels;
    size_t samples;
  };
  // Each of these would break the conversion: a rate of 0 leaves no ratio to convert by, no
  // channels leaves no packets, and 1023 samples in two channels end in half a packet. The result
  // is then empty and nothing is thrown.
  for (Case c : {Case{"rate 0", 0, 1, 1024}, Case{"no channels", 44100, 0, 1024}, Case{"half a packet", 44100, 2, 1023}}) {
    SCOPED_TRACE(c.name);
    AudioBuffer bad{c.rate, c.channels, std::vector<int16_t>(c.samples, 1000), 0};
    EXPECT_FALSE(NQFaceCaptureService::getAudioData(bad));
  }
  // Silence and quiet noise converted block by block are no voice; a tone at 1000 is one.
  struct Voice {
    AudioBuffer sound;
    int expected;
  };
  for (const Voice& v : {Voice{platform::makeTone(44100, 1, 1000, 440, 1000.0 / 32768), 1},
                         Voice{platform::makeSilence(44100, 1, 1000), 0},
                         Voice{platform::makeNoise(44100, 1, 1000, 200.0 / 32768), 0}}) {
    // Joins the converted blocks before the check, which is how the delegate collects them during
    // a recording. Any seams between blocks are therefore part of what the check sees.
    Bytes pcm;
    for (auto& b : platform::splitAudio(v.sound, 1024, 0)) {
      auto d = NQFaceCaptureService::getAudioData(*b);
      ASSERT_TRUE(d);
      pcm.insert(pcm.end(), d->begin(), d->end());
    }
    EXPECT_EQ(NQFaceVolumnDetectProcess(reinterpret_cast<const int16_t*>(pcm.data()), int32_t(pcm.size())), v.expected);
  }
}

TEST(NQFaceCaptureDetection, OneFrameIsInDetectionAcrossTwoServices) {
  struct Slow : NQFaceCaptureServiceDelegate {
    // inside is the number of callbacks running now, most the highest it has been, total the
    // number that ended. They are atomic because the check must also hold up if two callbacks do
    // overlap.
    std::atomic<int> inside{0}, most{0}, total{0};
    void captureServiceDidOutputSampleBuffer(NQFaceCaptureService&, const CameraFramePtr&) override {
      int now = ++inside;
      int prev = most.load();
      // Raises most to now without a lock. A failed exchange loads the current value into prev, so
      // the loop ends as soon as the new value is stored or another thread has stored one at least
      // as high.
      while (now > prev && !most.compare_exchange_weak(prev, now)) {
      }
      // Keeps the callback busy for longer than the pause between two frames, so further frames
      // arrive while one is in detection.
      std::this_thread::sleep_for(200us);
      --inside;
      ++total;
    }
  };
  auto delegate = std::make_shared<Slow>();
  auto queue = platform::DispatchQueue::serial("test.detection");
  auto a = NQFaceCaptureService::create(), b = NQFaceCaptureService::create();
  a->setDelegate(delegate, queue);
  b->setDelegate(delegate, queue);
  auto frame = noiseFrames(1, 8, 8)[0];
  // Each service gets 400 frames, 800 in all, about ten times as fast as one callback can return.
  auto feed = [&](NQFaceCaptureService& s) {
    for (int i = 0; i < 400; ++i) {
      s.captureVideoFrame(frame);
      std::this_thread::sleep_for(20us);
    }
  };
  std::thread ta([&] { feed(*a); }), tb([&] { feed(*b); });
  ta.join();
  tb.join();
  // The counters are read only after both frame queues have emptied.
  a->frameQueue()->waitIdle();
  b->frameQueue()->waitIdle();
  EXPECT_EQ(delegate->most.load(), 1);
  EXPECT_GT(delegate->total.load(), 2);
  // Fewer than 800 callbacks means that frames arriving during a detection were dropped, not saved
  // up for later. The lower bound above guards against a service that stops detecting after its
  // first frames.
  EXPECT_LT(delegate->total.load(), 800);
}

TEST_F(ServiceFixture, RuntimeErrorsRestartOnForegroundOrAtOnceOrEndTheSession) {
  frontCamera();
  auto s = make();
  // Not running: the flag stays clear.
  s->captureSessionNotification(platform::SessionNotification::RuntimeError, -11837);
  EXPECT_FALSE(s->startOnEnteringForeground());
  s->startRunning();
  // Waits for a frame, because the format checked below is known only from one.
  ASSERT_TRUE(events->waitForDetections(1));
  EXPECT_EQ(s->outputVideoFormatDescription()->width, 480);
  EXPECT_EQ(s->outputVideoFormatDescription()->height, 640);
  // The same error as before, but now the service is running: the session stops and the flag
  // remembers to start it again. The service itself does not end here, and entering the foreground
  // starts the session and clears the flag.
  s->captureSessionNotification(platform::SessionNotification::RuntimeError, -11837);
  EXPECT_TRUE(s->startOnEnteringForeground());
  EXPECT_FALSE(s->captureSession()->isRunning());
  s->applicationWillEnterForeground();
  EXPECT_FALSE(s->startOnEnteringForeground());
  EXPECT_TRUE(s->captureSession()->isRunning());
  // After this code the session is running again by the time the call returns, with no need for
  // the application to come to the foreground.
  s->captureSessionNotification(platform::SessionNotification::RuntimeError, -11819);
  EXPECT_TRUE(s->captureSession()->isRunning());
  // This code is not one the service recovers from. It gives up the session and tells the
  // delegate, whose event is awaited before the state is read.
  s->captureSessionNotification(platform::SessionNotification::RuntimeError, -11800);
  ASSERT_TRUE(events->waitFor("didStopRunning -11800"));
  EXPECT_FALSE(s->running());
  EXPECT_EQ(s->captureSession(), nullptr);
  // A stop after the session is gone must do nothing harmful, since a caller may not yet know of
  // the error.
  s->stopRunning();
}

TEST_F(ServiceFixture, NoFrontCameraEndsRunningWithAnErrorAndNoFrames) {
  // A back camera is present and could deliver frames, so the test shows that the service does not
  // fall back on it. A frame is 8 × 8 × 4 = 256 bytes.
  system->setVideoDevices({platform::ScriptedCaptureSystem::camera("back", platform::DevicePosition::Back, [] {
    return std::make_unique<platform::GeneratorSource>(
        [](int) -> std::optional<CameraFrame> { return CameraFrame::bgra(8, 8, Bytes(256, 0)); }, 30);
  })});
  auto s = make();
  s->startRunning();
  ASSERT_TRUE(events->waitFor("didStopRunning -11814"));
  EXPECT_FALSE(s->running());
  // At 30 frames a second, 100 ms would bring about three frames if the camera had been opened
  // after all.
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(events->mutex);
  EXPECT_TRUE(events->detected.empty());
}

// The whole path: a camera and a microphone playing a tone, recorded to H.264 and AAC.
// The service sets the camera's frame duration (1/30 s, 1/15 s on one core): a camera of
// 15 frames a second then gives the recording 30.
TEST_F(ServiceFixture, TheCamerasFrameDurationIsSetAndReachesTheRecording) {
  // The source offers 15 frames a second, so a recording at 30 can only come from the duration the
  // service sets on the device.
  system->setVideoDevices({platform::ScriptedCaptureSystem::camera("front", platform::DevicePosition::Front, [] {
    auto frame = greyFrame();
    return std::make_unique<platform::GeneratorSource>([frame](int) -> std::optional<CameraFrame> { return *frame; },
                                                       15);
  })});
  auto s = make();
  s->startRunning();
  for (int i = 0; i < 2000 && !s->outputVideoFormatDescription(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(s->outputVideoFormatDescription());
  // The expected value depends on the machine, so it is taken from the service's own function and
  // not written out.
  const double duration = NQFaceCaptureService::frameDurationForProcessorCount(std::thread::hardware_concurrency());
  EXPECT_EQ(s->activeFrameDuration(), duration);
  auto inputs = s->captureSession()->inputs();
  ASSERT_EQ(inputs.size(), 1u);
  // The device holds its duration in whole nanoseconds, so the fraction is rounded the same way:
  // 1/30 s becomes 33,333,333.
  EXPECT_EQ(inputs[0]->activeVideoFrameDuration().count(), std::llround(duration * 1e9));
  s->startRecording();
  ASSERT_TRUE(events->waitFor("didStart"));
  std::this_thread::sleep_for(1000ms);
  s->stopRecording();
  ASSERT_TRUE(events->waitFor("didStop"));
  s->stopRunning();
  auto packets = test::videoPackets(s->recordingURL());
  // The steps are differences between neighbours, so n packets give n - 1 of them, and the median
  // needs at least one.
  ASSERT_GE(packets.size(), 3u);
  // The median step between frames, so a stall of a loaded machine (frames dropped while the
  // recorder waited for a core) does not read as another frame rate.
  std::vector<double> pts, steps;
  for (const auto& p : packets) pts.push_back(p.pts);
  // Packets come in the order of the file, which need not be the order of display. Unsorted times
  // could give negative steps.
  std::sort(pts.begin(), pts.end());
  for (size_t i = 1; i < pts.size(); ++i) steps.push_back(pts[i] - pts[i - 1]);
  // Puts only the middle element in its place, which is all that is read. With steps of 0.033,
  // 0.033, 0.2, 0.033 and 0.033 s the median still says 30 frames a second, where the mean of
  // 0.066 s would say 15.
  std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
  const double step = steps[steps.size() / 2];
  ASSERT_GT(step, 0);
  EXPECT_NEAR(1 / step, 1 / duration, 2.0) << packets.size() << " frames, median step " << step << " s";
}

// A microphone that counts the blocks it hands over.
struct CountingMicrophone : platform::AudioSource {
  // Has to be set before start() is called; every method passes its call on to it.
  std::unique_ptr<platform::AudioSource> inner;
  // Shared, because the service owns the microphone and may destroy it while the test still reads
  // the count.
  std::shared_ptr<std::atomic<int>> blocks = std::make_shared<std::atomic<int>>(0);
  platform::AudioAccess start(platform::AudioBufferHandler handler) override {
    // Captures the counter and the handler but not this, so a block that comes late does not reach
    // into a microphone that is gone.
    return inner->start([blocks = blocks, handler](platform::AudioBufferPtr a) {
      // Counts before handing on, so the number rises even while the service's sound queue is held
      // and nothing is being processed.
      ++*blocks;
      handler(std::move(a));
    });
  }
  void stop() override { inner->stop(); }
  bool isRunning() const override { return inner->isRunning(); }
};

// What the recorder was told of its samples: each as handed over (and whether the stop had been
// asked and finishing had begun by then), then dropped or passed to the writer.
struct RecorderSamples {
  using Note = NQFaceVideoRecorder::SampleNote;
  struct Sample {
    int64_t ptsNs;
    int64_t durationNs;
    bool afterStop;
    bool finishing;
  };
  std::mutex mutex;
  // Set by the test thread without the mutex and read in note(), hence atomic.
  std::atomic<bool> stopAsked{false};
  // Index 0 is sound and index 1 is video, from the flag in the note.
  std::vector<Sample> handed[2], dropped[2], written[2];  // [video]
  std::optional<int64_t> originNs;  // the first sample written starts the file's timeline

  void note(const Note& n) {
    std::lock_guard lock(mutex);
    // Whatever is neither handed nor dropped counts as written. One sample gives two notes, first
    // as handed and then with its end, so the first list should be as long as the other two
    // together.
    auto& list = n.fate == Note::kHanded ? handed : n.fate == Note::kDropped ? dropped : written;
    list[n.video].push_back({n.ptsNs, n.durationNs, stopAsked, n.finishing});
    // The first written sample of either track sets the origin. A sample written later may carry
    // an earlier stamp, which is why the checks below compare stamps with the origin.
    if (n.fate == Note::kWritten && !originNs) originNs = n.ptsNs;
  }
};

// The file holds what the camera and the microphone gave from the recording's start to its
// stop, with what still waited on the frame and sound queues at the stop: here they are held
// back for the last part, as a busy machine holds them. The recorder's bounded queue may drop
// samples, by design, when the encoder falls behind, so the file is held against what the
// recorder was handed and did not drop, whatever the machine's speed.
TEST_F(ServiceFixture, ACameraAndAMicrophoneToneRecordH264AndAacOfTheRecordingsLength) {
#if defined(__SANITIZE_THREAD__)
  // There the encoder falls behind the camera for good and its bounded queue drops buffers, as
  // it must; the threads are checked by the other cases of this fixture.
  GTEST_SKIP() << "too slow under ThreadSanitizer to record in real time";
#endif
  frontCamera();
  auto mic = std::make_shared<platform::CaptureDevice>();
  mic->uniqueID = "mic";
  mic->mediaType = platform::MediaType::Audio;
  system->setAudioDevice(mic);
  auto s = make();
  s->setShouldRecordAudio(true);
  // A slot for a counter that does not exist yet: the factory runs when the service opens its
  // microphone, and fills it then. The slot is shared because the factory may outlive this scope.
  auto micBlocks = std::make_shared<std::shared_ptr<std::atomic<int>>>();
  s->setMicrophoneFactory([micBlocks](const platform::CaptureDevice&) {
    auto m = std::make_unique<CountingMicrophone>();
    m->inner = std::make_unique<platform::GeneratedAudioSource>(
        platform::makeTone(44100, 1, 1000, 440, 1000.0 / 32768), 1024, true, true);
    *micBlocks = m->blocks;
    return m;
  });
  s->startRunning();
  // The first frame gives the video format, a block of sound the audio format.
  auto formatsKnown = [&] {
    // Both formats are needed before startRecording, because the tracks are chosen from them at
    // that moment.
    return s->outputVideoFormatDescription() && s->outputAudioFormatDescription();
  };
  for (int i = 0; i < 2000 && !formatsKnown(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(formatsKnown());
  ASSERT_TRUE(*micBlocks);
  // Told of every sample from the first on: the recording starts only once the recorder's
  // report that it is ready gets through.
  RecorderSamples samples;
  // Gives time to install the observer. With the reports held the recording cannot begin, so no
  // sample can reach the recorder unobserved.
  auto releaseReports = block(*s->recorderCallbackQueue());
  s->startRecording();
  ASSERT_TRUE(s->recorder());
  // Refers to a local of the test, so the recorder must be done with it before the test ends;
  // waiting for "didStop" below sees to that.
  s->recorder()->setSampleObserverForTesting([&samples](const RecorderSamples::Note& n) { samples.note(n); });
  releaseReports();
  ASSERT_TRUE(events->waitFor("didStart"));
  // Read after "didStart", so the 0.8 s waited for below are counted from a moment when the
  // recording was already under way. Stamps of frames are on this same clock.
  const int64_t started = platform::mediaClockNowNs();
  {
    std::unique_lock lock(events->mutex);
    ASSERT_TRUE(events->cv.wait_for(lock, 20s, [&] {
      return !events->detected.empty() && events->detected.back() >= started + 800'000'000;
    }));
  }
  // Frames and sound wait on the held queues at the stop: the frame output keeps the newest
  // four (so a frame it drops means four wait), and blocks of sound queue up.
  auto releaseVideo = block(*s->videoDataQueue());
  auto releaseAudio = block(*s->audioQueue());
  auto output = s->captureSession()->outputs().at(0);
  // Both numbers are taken after the queues are held, so any rise beyond them happens during the
  // hold.
  const uint64_t dropped = output->droppedFrames();
  const int heard = **micBlocks;
  // Waits up to about 20 s for one more dropped frame and two more blocks of sound. Only then is
  // it certain that both queues hold something when the recording is stopped.
  for (int i = 0; i < 20000 && (output->droppedFrames() == dropped || **micBlocks < heard + 2); ++i)
    std::this_thread::sleep_for(1ms);
  ASSERT_GT(output->droppedFrames(), dropped);
  ASSERT_GE(**micBlocks, heard + 2);
  // Set before stopRecording, so a sample handed over from here on is marked as coming after the
  // stop.
  samples.stopAsked = true;
  s->stopRecording();
  // Taken before the queues are released. What they hold was captured earlier, so sound stamped
  // later than this was heard after the stop.
  const int64_t stopDone = platform::mediaClockNowNs();
  releaseVideo();
  releaseAudio();
  ASSERT_TRUE(events->waitFor("didStop"));
  s->stopRunning();

  auto probe = test::ffprobe(s->recordingURL());
  ASSERT_TRUE(probe);
  auto v = test::streamOf(*probe, "video"), a = test::streamOf(*probe, "audio");
  ASSERT_EQ(v["codec_name"], "h264");
  ASSERT_EQ(a["codec_name"], "aac");
  auto packets = test::videoPackets(s->recordingURL());
  std::lock_guard lock(samples.mutex);
  ASSERT_TRUE(samples.originNs);
  const int64_t origin = *samples.originNs;
  for (bool video : {true, false}) {
    SCOPED_TRACE(video ? "video" : "sound");
    auto& handed = samples.handed[video];
    // What waited at the stop was handed over after it, before the recorder was told to finish.
    EXPECT_GT(std::count_if(handed.begin(), handed.end(), [](const auto& h) { return h.afterStop && !h.finishing; }),
              0);
    // Nothing heard after the stop (a frame is written at its stamp plus the first frame's
    // delivery delay, so the sound alone is held to it).
    if (!video) {
      for (const auto& h : handed) EXPECT_LE(h.ptsNs, stopDone);
    }
    // Each sample handed over was written or dropped, none lost on the way.
    EXPECT_EQ(handed.size(), samples.written[video].size() + samples.dropped[video].size());
  }
  // The file's frames are those written from the timeline's start on, at their own times.
  std::vector<int64_t> frames;
  // Frames stamped before the origin have no place on the file's timeline and are left out. This
  // can happen when sound is written first and a frame with a slightly earlier stamp follows.
  for (const auto& w : samples.written[1])
    if (w.ptsNs >= origin) frames.push_back(w.ptsNs);
  ASSERT_GE(frames.size(), 2u);
  ASSERT_EQ(packets.size(), frames.size());
  // The first and last times pin the whole span down to a millisecond. With an origin of 5.000 s,
  // a frame stamped 5.040 s must appear at 0.040 s.
  EXPECT_NEAR(packets.front().pts, double(frames.front() - origin) / 1e9, 1e-3);
  EXPECT_NEAR(packets.back().pts, double(frames.back() - origin) / 1e9, 1e-3);
  // The sound written, less what came before the timeline's start, one block after another.
  double sound = 0;
  // Takes from each block the part before the origin. A block of 23.2 ms that begins 10 ms early
  // counts 13.2 ms, and one that ended before the origin counts 0 and not a negative length.
  for (const auto& w : samples.written[0])
    sound += double(std::max<int64_t>(0, w.durationNs - std::max<int64_t>(0, origin - w.ptsNs))) / 1e9;
  EXPECT_NEAR(std::stod(a["duration"].get<std::string>()), sound, 0.05)
      << samples.written[0].size() << " blocks written, " << samples.dropped[0].size() << " dropped";
  std::lock_guard eventsLock(events->mutex);
  EXPECT_EQ(NQFaceVolumnDetectProcess(reinterpret_cast<const int16_t*>(events->pcm.data()), int32_t(events->pcm.size())), 1);
}

// --- detection driver ------------------------------------------------------------------------

// Writes down what the driver asks of it; a frame makes it report a scripted success.
struct ScriptedDetector : NQFaceLiveDetectorPort {
  // Points to a list owned by the fixture, because the detector itself is moved into the driver.
  // The list must outlive the driver.
  std::vector<std::string>* calls;
  std::function<void(LivenessDetectionType)> success;
  LivenessDetectionType nextSuccess = 0;
  explicit ScriptedDetector(std::vector<std::string>* c) : calls(c) {}
  void setSuccessHandler(std::function<void(LivenessDetectionType)> h) override { success = std::move(h); }
  // The JSON library keeps the keys of an object in alphabetical order, so the dumped text is the
  // same however the driver built it.
  void setOptions(const nlohmann::json& o) override { calls->push_back("options " + o.dump()); }
  void setIlluminationScoreThreshold(float t) override { calls->push_back("threshold " + std::to_string(t)); }
  void setDetectFlag(bool on) override { calls->push_back(on ? "flag on" : "flag off"); }
  void setNextType(LivenessDetectionType t) override { calls->push_back("type " + std::to_string(t)); }
  void setPrepareStageFlag(bool on) override { calls->push_back(on ? "prepare on" : "prepare off"); }
  bool getPrepareStageFlag() const override { return false; }
  bool detectWithBuffer(const platform::CameraFrame&) override {
    // The success is reported from inside the call, so a test can look for the driver's reaction
    // as soon as doDetectFace returns.
    if (success) success(nextSuccess);
    return true;
  }
  bool faceDetected() const override { return true; }
  double getIlluminationScore() const override { return 0.9; }
  std::vector<float> getPupils() const override { return {1, 2, 3, 4}; }
  std::vector<int> getPoses() const override { return {0, 0, 0}; }
  CGRect getFaceRect() const override { return {}; }
  void startLiveCheck() override {}
  void endLiveCheck() override {}
  ImagePtr getResultLiveCheckImage() const override { return nullptr; }
  FaceImage faceImage() const override { return {}; }
  void reset() override { calls->push_back("reset"); }
};

struct DriverEvents : NQFaceDetectManagerDelegate {
  std::vector<std::string> events;
  void faceDetectManagerWillDetectFrameOnType(NQFaceDetectManager&, NQLivenessDetectingType t) override {
    events.push_back("will " + std::to_string(t));
  }
  void faceDetectManagerDidDetectSuccessOnType(NQFaceDetectManager&, NQLivenessDetectingType t) override {
    events.push_back("success " + std::to_string(t));
  }
  void faceDetectManagerDidFinishedDetectOnType(NQFaceDetectManager&, NQLivenessDetectingType t) override {
    events.push_back("finished " + std::to_string(t));
  }
};

struct DriverFixture : ::testing::Test {
  platform::ManualLoop loop;
  std::vector<std::string> calls;
  // Does not own the detector, which belongs to the driver. It serves only to choose the next
  // success, and is valid for as long as the driver lives.
  ScriptedDetector* detector = nullptr;
  std::shared_ptr<DriverEvents> events = std::make_shared<DriverEvents>();
  std::shared_ptr<NQFaceDetectManager> driver;
  DriverFixture() {
    auto d = std::make_unique<ScriptedDetector>(&calls);
    // The pointer is taken before the move; afterwards d is empty.
    detector = d.get();
    driver = NQFaceDetectManager::create(loop, std::move(d));
    driver->setDelegate(events);
  }
};

TEST_F(DriverFixture, SetsTheDetectorUpAndKeepsOnlyTheActionCharactersOfASequence) {
  EXPECT_EQ(calls, (std::vector<std::string>{R"(options {"enableLightDetection":1,"lightDetectionFrequence":1})",
                                             "threshold 0.700000"}));
  // A 0 is added behind the actions to mark the end: "231" becomes "2310", and "3x1" loses its x
  // and becomes "310". When no action character is left, as with "9a" or an empty string, the
  // sequence 123 is used.
  for (auto [in, out] : {std::pair{"231", "2310"}, {"9a", "1230"}, {"", "1230"}, {"3x1", "310"}}) {
    // Set to something other than 0, so the check below shows that a new sequence begins again
    // from its first action.
    driver->curType = 3;
    driver->setDetectSequencen(in);
    EXPECT_EQ(driver->activeType, out) << in;
    EXPECT_EQ(driver->curType, 0);
  }
}

TEST_F(DriverFixture, WalksTheSequenceWithAPauseBeforeEachActionAndRepeatsTheEnd) {
  driver->setDetectSequencen("231");
  // Removes the calls made while the detector was set up, which would otherwise stand in front of
  // those the test expects.
  calls.clear();
  driver->startNextDetectType();  // off: nothing at all
  // Goes well past the pause, so a step that was scheduled in spite of the switch being off would
  // show up.
  loop.advance(std::chrono::seconds(1));
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(events->events.empty());

  driver->shouldDetectLiveness = true;
  // "231" is read character by character, and the tables turn 2, 3 and 1 into types 1, 2 and 3.
  // The loop therefore counts upwards although the sequence does not.
  for (LivenessDetectionType engine : {1u, 2u, 3u}) {
    calls.clear();
    driver->startNextDetectType();
    // Detection goes off at once and comes back only after the pause, so frames arriving in
    // between cannot be judged for the action before.
    EXPECT_EQ(calls, std::vector<std::string>{"flag off"});
    loop.advance(std::chrono::milliseconds(499));
    // At 499 ms there is still only "flag off"; the last millisecond brings the new type and then
    // the flag. The type has to come first, or a frame could be tested against the old action.
    EXPECT_EQ(calls.size(), 1u);
    loop.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(calls, (std::vector<std::string>{"flag off", "type " + std::to_string(engine), "flag on"}));
    detector->nextSuccess = engine;
    driver->doDetectFace(*greyFrame());
  }
  // After the last action each further call reports the end again, without a type being armed.
  driver->startNextDetectType();
  driver->startNextDetectType();
  EXPECT_EQ(events->events, (std::vector<std::string>{"will 1", "success 1", "will 2", "success 2", "will 3", "success 3",
                                                      "finished 4", "finished 4"}));
  // Stays at 3, the place of the closing 0 in "2310". If repeated calls moved it on, it would run
  // past the end of the sequence.
  EXPECT_EQ(driver->curType, 3);
}

TEST(NQFaceDetectManagerTypes, MapAsTheTablesSay) {
  for (auto [c, t] : {std::pair{"1", 3L}, {"2", 1L}, {"3", 2L}, {"0", 4L}, {"x", 4L}, {"", 4L}})
    EXPECT_EQ(NQFaceDetectManager::getNQLivenessDetectingTypeFromNSString(c), t) << c;
  // Indexed by the driver's own type. The first four agree with the detector's numbers, and 4
  // becomes 9.
  const LivenessDetectionType engine[] = {0, 1, 2, 3, 9};
  for (long t = 0; t <= 4; ++t) EXPECT_EQ(NQFaceDetectManager::getLivenessDetectionTypeFrom(t), engine[t]);
  // The way back, indexed by the detector's number: 9 returns to 4, and the unused numbers 4 to 8
  // and 10 all give 0. The list has eleven entries to match the loop up to 10.
  const long back[] = {0, 1, 2, 3, 0, 0, 0, 0, 0, 4, 0};
  for (LivenessDetectionType e = 0; e <= 10; ++e) EXPECT_EQ(NQFaceDetectManager::getNQLivenessDetectionTypeFrom(e), back[e]) << e;
}

// --- the stepped harness -----------------------------------------------------------------------

// A screen's part of the pipeline: the service's delegate on a callback queue the harness
// settles, handing frames to a detection driver.
struct SteppedScreen : ServiceEvents {
  // Stays null in the test of the recording, where frames are only noted.
  std::shared_ptr<NQFaceDetectManager> driver;
  void captureServiceDidOutputSampleBuffer(NQFaceCaptureService& s, const CameraFramePtr& f) override {
    // The frame is noted before the driver sees it, so a detection count includes the frame being
    // judged.
    ServiceEvents::captureServiceDidOutputSampleBuffer(s, f);
    if (driver) driver->doDetectFace(*f);
  }
};

struct SteppedFixture : ::testing::Test {
  platform::ManualLoop loop;
  std::shared_ptr<SteppedScreen> screen = std::make_shared<SteppedScreen>();
  std::shared_ptr<platform::DispatchQueue> callbacks =
      platform::DispatchQueue::serial("com.ostbank.CaptureService.service.delegate.test");
  // Filled by start(), because the harness needs the frames a test chooses.
  std::optional<test::SteppedCapture> capture;
  std::shared_ptr<NQFaceCaptureService> service;

  void start(test::SteppedCapture::Frames frames, bool audio) {
    // The harness must stand before the service runs, since startRunning is what opens the camera.
    // The service is given the same loop, so one advance moves camera, sound and service together.
    capture.emplace(loop, std::move(frames));
    service = NQFaceCaptureService::create(nullptr, &loop);
    service->setDelegate(screen, callbacks);
    service->setShouldRecordAudio(audio);
    service->startRunning();
  }
  static test::SteppedCapture::Frames grey() {
    return test::SteppedCapture::stills({platform::Image::filled(480, 640, 128, 128, 128)});
  }
};

TEST_F(SteppedFixture, FramesAndSoundFollowLoopTimeIntoTheRecording) {
  start(test::SteppedCapture::stills({}), true);  // a source that cannot open gives no frames
  capture->run(std::chrono::milliseconds(100));
  EXPECT_EQ(capture->framesDelivered(), 0);
  // Changes the source while the service runs. The session was started without a picture and must
  // take up the new frames by itself.
  capture->setFrames(test::SteppedCapture::stills(
      {platform::Image::filled(480, 640, 90, 120, 150), platform::Image::filled(480, 640, 150, 120, 90)}));
  capture->setSound(platform::makeTone(44100, 1, 1000, 440, 1000.0 / 32768));
  const auto t0 = loop.now();
  capture->run(std::chrono::seconds(1));
  // Every frame time a frame, each to detection, stamped with its loop time to the nanosecond.
  EXPECT_EQ(capture->framesDelivered(), 30);
  {
    std::lock_guard lock(screen->mutex);
    ASSERT_EQ(screen->detected.size(), 30u);
    const int64_t first = screen->detected[0];
    // The first stamp may differ from the loop's time by up to half a millisecond; after that the
    // spacing is exact, so the loop below allows no difference at all.
    EXPECT_NEAR(double(first), std::chrono::nanoseconds(t0).count(), 500'000);
    for (size_t i = 0; i < 30; ++i) EXPECT_EQ(screen->detected[i] - first, int64_t(i) * 1'000'000'000 / 30) << i;
  }
  EXPECT_EQ(capture->microphonesStarted(), 1);
  // Sound has been running since the first 100 ms, three frame times before the second measured
  // here: 33 / 30 s × 44,100 is 48,510 samples.
  EXPECT_NEAR(double(capture->samplesDelivered()), 44100 * 33 / 30.0, 50);  // from the first step on

  service->startRecording();
  // Starting takes real work on other threads, so the loop is stepped until the service reports
  // that it is recording and not by a fixed time.
  ASSERT_TRUE(capture->runUntil([&] { return service->isRecording(); }, std::chrono::seconds(2)));
  capture->run(std::chrono::seconds(2));
  service->stopRecording();
  ASSERT_TRUE(capture->runUntil([&] { return screen->all().size() == 3; }, std::chrono::seconds(2)));
  EXPECT_EQ(screen->all(), (std::vector<std::string>{"didStart", "willStop", "didStop"}));
  service->stopRunning();  // the capture thread waits in the stepped camera: it must let go
  // No frame may be delivered once the service has stopped, even though the loop moves on by six
  // frame times.
  const int taken = capture->framesDelivered();
  capture->run(std::chrono::milliseconds(200));
  EXPECT_EQ(capture->framesDelivered(), taken);

  // Two seconds of loop time recorded, however long the machine took.
  auto probe = test::ffprobe(service->recordingURL());
  ASSERT_TRUE(probe);
  auto v = test::streamOf(*probe, "video");
  auto a = test::streamOf(*probe, "audio");
  EXPECT_EQ(v["width"], 480);
  EXPECT_EQ(v["height"], 640);
  EXPECT_EQ(a["codec_name"], "aac");
  const size_t packets = test::videoPackets(service->recordingURL()).size();
  // Two seconds at 30 frames make 60. One fewer or two more are allowed for the frames at the
  // edges, where starting and stopping fall between two steps.
  EXPECT_GE(packets, 59u);
  EXPECT_LE(packets, 62u);
  // The sound takes the camera's clock when its first frame is taken, the session a moment
  // later: on a loaded machine the two tracks' edges differ by that moment.
  EXPECT_NEAR(std::stod(a["duration"].get<std::string>()), 2.0, 0.2);
  EXPECT_NEAR(std::stod(v["start_time"].get<std::string>()), std::stod(a["start_time"].get<std::string>()), 0.1);
  std::lock_guard lock(screen->mutex);
  EXPECT_EQ(NQFaceVolumnDetectProcess(reinterpret_cast<const int16_t*>(screen->pcm.data()), int32_t(screen->pcm.size())), 1);
  std::filesystem::remove(service->recordingURL());
}

TEST_F(SteppedFixture, TheScriptedDetectorAnswersPerFrameAndSeesTheArmedActionWhenTold) {
  auto script = std::make_shared<test::FaceScript>();
  // Must be in place before the driver is created below, which is given no detector of its own. It
  // stays installed until the end of the test.
  test::FaceScript::Installed installed(script);
  // No face for the first 10 frames, dark until frame 25, then a face that does the action
  // from frame 40.
  script->setScript([](const test::FrameInfo& f) {
    test::FaceFacts facts;
    facts.face = f.index >= 10;
    facts.illumination = f.index < 25 ? 0.1 : 0.9;
    facts.passArmedAction = f.index >= 40;
    return facts;
  });
  auto events = std::make_shared<DriverEvents>();
  screen->driver = NQFaceDetectManager::create(loop);
  screen->driver->setDelegate(events);
  start(grey(), false);
  capture->run(std::chrono::milliseconds(300));  // frames 0..8
  EXPECT_FALSE(screen->driver->isFaceDetected());
  EXPECT_TRUE(screen->driver->getPupils().empty());
  capture->run(std::chrono::milliseconds(400));  // to 20
  // Around frame 20 the face is there but the light is still low, so the two answers can be told
  // apart: a face is found while the score stays at 0.1.
  EXPECT_TRUE(screen->driver->isFaceDetected());
  EXPECT_EQ(screen->driver->getPupils().size(), 4u);
  EXPECT_DOUBLE_EQ(screen->driver->getIlluminationScore(), 0.1);

  // "31" stands for types 2 and 3, in that order.
  screen->driver->setDetectSequencen("31");
  screen->driver->shouldDetectLiveness = true;
  screen->driver->startNextDetectType();  // armed half a second later, around frame 36
  screen->driver->beginToGetBestImage();
  ASSERT_TRUE(capture->runUntil([&] { return !events->events.empty() && events->events.back() == "success 2"; },
                                std::chrono::seconds(2)));
  EXPECT_EQ(script->log().passed, std::vector<LivenessDetectionType>{2});
  // The script lets the action pass only from index 40 on, so a success with fewer frames behind
  // it would mean that the driver had not asked the detector.
  EXPECT_GE(script->log().frames, 40);
  // The next action is seen on its first armed frame; then the sequence ends.
  screen->driver->startNextDetectType();
  // One second covers the half-second pause and leaves about fifteen frames for the action, whose
  // first armed frame is already enough.
  capture->run(std::chrono::seconds(1));
  screen->driver->startNextDetectType();
  EXPECT_EQ(events->events, (std::vector<std::string>{"will 2", "success 2", "will 3", "success 3", "finished 4"}));
  // Each action was armed once, and the closing step armed nothing.
  EXPECT_EQ(script->log().armed, (std::vector<LivenessDetectionType>{2, 3}));
  ASSERT_NE(screen->driver->getLivingResultBestImage(), nullptr);
  EXPECT_EQ(screen->driver->getLivingResultBestImage()->width(), 480);
  service->stopRunning();
}

// The fixture video, seen from outside: OpenCV decodes it and its own cascade finds the face
// only where the plan has one.
TEST(VerifyVideoFixture, PlaysThePlanWithTheFaceLostAndTheLightLow) {
  MVS_SKIP_WITHOUT_PHOTOS();
  const auto& portrait = test::facePortraits()[0];
  std::string error;
  auto video = test::cachedVerifyVideo(portrait, test::photoPath(portrait.photo), test::faceLostPlan(),
                                       test::verifyVideoCacheDir(), &error);
  ASSERT_TRUE(video) << error;
  platform::VideoFileSource source(video->path);
  ASSERT_TRUE(source.open(&error)) << error;
  std::vector<platform::CameraFrame> frames;
  while (auto f = source.read()) frames.push_back(std::move(*f));
  ASSERT_EQ(frames.size(), size_t(test::faceLostPlan().frames()));
  cv::CascadeClassifier cascade("/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml");
  ASSERT_FALSE(cascade.empty());
  // Returns whether the cascade finds a face in frame i and stores the mean grey level. It checks
  // sizes with EXPECT because an ASSERT cannot be used in a function that returns a value.
  auto look = [&](int i, double* brightness) {
    const auto& f = frames[size_t(i)];
    EXPECT_EQ(f.width, 480);
    EXPECT_EQ(f.height, 640);
    // Wraps the frame's bytes without copying them, so f must stay alive. The row length is passed
    // on because rows may be padded, and the cast away from const is harmless as the picture is
    // only read.
    cv::Mat bgr(f.height, f.width, CV_8UC3, const_cast<uint8_t*>(f.planes[0].data.data()), size_t(f.planes[0].stride));
    cv::Mat grey;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    *brightness = cv::mean(grey)[0];
    // Spreads the contrast for the cascade. It comes after the brightness has been measured, since
    // it would lift a dark picture and hide the difference the test looks for.
    cv::equalizeHist(grey, grey);
    std::vector<cv::Rect> faces;
    // Faces smaller than 80 × 80 pixels are ignored, and a hit needs four overlapping neighbours.
    // Both keep chance patterns in the blank stretch from counting as a face.
    cascade.detectMultiScale(grey, faces, 1.1, 4, 0, cv::Size(80, 80));
    return !faces.empty();
  };
  double lit = 0, wall = 0, dark = 0, again = 0;
  EXPECT_TRUE(look(30, &lit));
  EXPECT_FALSE(look(75, &wall));
  EXPECT_TRUE(look(105, &again));
  // Whether a face is found in the dark is left open; only the brightness counts, which must be
  // below 30 percent of the lit frame's.
  look(135, &dark);
  EXPECT_LT(dark, lit * 0.3);
  EXPECT_EQ(test::faceLostPlan().at(75), test::Stretch::Blank);
  EXPECT_EQ(test::faceLostPlan().at(135), test::Stretch::Dark);
  EXPECT_EQ(test::faceLostPlan().at(180 + 30), test::Stretch::Face);
  // Asked again, the cached file is what comes back.
  auto cached = test::cachedVerifyVideo(portrait, test::photoPath(portrait.photo), test::faceLostPlan(),
                                        test::verifyVideoCacheDir(), &error);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->path, video->path);
}

// Prompts last their files' decoded length in loop time; a stop keeps the completion from running.
TEST(SteppedSound, PlaysEndOnLoopTimeAndStopsOrSilenceAreSeen) {
  platform::ManualLoop loop;
  test::SteppedSoundSink sink(loop);
  const std::string path = platform::resourceRoot() + "/RUDoviZ2Azid.bundle/voice/didi.mp3";
  auto decoded = platform::decodeSoundFile(path);
  ASSERT_TRUE(decoded);
  // The length comes from the decoded samples and is rounded to whole milliseconds: 22,050 frames
  // at 44,100 Hz would last 500 ms.
  const auto length = std::chrono::milliseconds(std::llround(1000.0 * double(decoded->frames()) / decoded->sampleRate));
  auto player = sink.makePlayer();
  int done = 0;
  player->setCompletion([&] { ++done; });
  // A file that is missing is refused, and the same player can still open another one afterwards.
  EXPECT_FALSE(player->open(path + ".missing"));
  ASSERT_TRUE(player->open(path));
  // Moves the start away from zero, so the time noted for the first play is 100 ms and could not
  // be mistaken for a value never set.
  loop.advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(player->play());
  loop.advance(length - std::chrono::milliseconds(1));
  EXPECT_EQ(done, 0);
  EXPECT_TRUE(player->isPlaying());
  loop.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(done, 1);
  // The second play is silent and is stopped at once. It must appear among the plays but not among
  // those heard.
  player->setVolume(0);
  player->play();
  player->stop();
  // Twice the length is more than enough for a completion that the stop failed to cancel; the
  // count must stay at 1.
  loop.advance(length * 2);
  EXPECT_EQ(done, 1);
  // The second play began when the first had ended, so its time is 100 ms plus the length of the
  // sound.
  EXPECT_EQ(sink.plays("didi.mp3"), (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(100), 100ms + length}));
  EXPECT_EQ(sink.heard("didi.mp3"), std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(100)});
  std::vector<test::SteppedSoundSink::Event::Kind> kinds;
  for (const auto& e : sink.events()) kinds.push_back(e.kind);
  using K = test::SteppedSoundSink::Event;
  // The first play ends by itself and the second by the stop, which leaves a Stop and no Finish.
  EXPECT_EQ(kinds, (std::vector<test::SteppedSoundSink::Event::Kind>{K::Play, K::Finish, K::Play, K::Stop}));
}

}  // namespace
}  // namespace mvs
