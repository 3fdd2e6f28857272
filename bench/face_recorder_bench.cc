// The verification recorder on one core: 480×640 BGRA camera frames and 44.1 kHz microphone
// audio through NQFaceVideoRecorder (480×640 H.264 Baseline at 645120 bit/s + AAC, as the
// capture service declares them) beside a bare FFmpeg pipeline making the same file. Prints the
// per-frame cost of each, their ratio and the recorder's frames per second against real time.

#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "face_verification/NQFaceVideoRecorder.h"
#include "platform/media/audio_generators.h"
#include "testsupport/bare_mp4_pipeline.h"
#include "testsupport/bench_recorder.h"
#include "testsupport/bench_smoke.h"
#include "testsupport/temp_dir.h"

namespace {

using namespace mvs;

// Two benchmarks encode the same prebuilt clip into an MP4 in a temporary directory, once per
// timed iteration. The recorder works asynchronously, so its benchmark waits for the prepared
// callback before appending and for the finished one before the next iteration. The FFmpeg one
// feeds its pipeline directly. Both count frames as items, and main prints the comparison from the
// collected results.
constexpr int kW = 480, kH = 640, kFrames = 60;
constexpr int64_t kBitRate = 645120;
// A thirtieth of a second, truncated: frame 59 is stamped 1,966,666,647 ns.
constexpr int64_t kFrameNs = 33'333'333;

struct Fixture {
  std::vector<platform::CameraFramePtr> frames;
  std::vector<platform::AudioBufferPtr> audio;  // one per frame
  Fixture() {
    for (int i = 0; i < kFrames; ++i) {
      Bytes px(size_t(kW) * kH * 4);
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
          uint8_t* p = &px[(size_t(y) * kW + x) * 4];
          // At frame 0 the block covers x 131 to 349 and y 151 to 449. It moves one pixel right
          // per frame and one down every second frame, so the encoder has motion to code, and it
          // is still inside the picture at frame 59.
          bool face = std::abs(x - 240 - i) < 110 && std::abs(y - 300 - i / 2) < 150;
          // The sum wraps modulo 256: x = 479 in frame 59 gives 239 + 59 = 298, stored as 42.
          p[0] = uint8_t(face ? 90 : x / 2 + i);
          p[1] = uint8_t(face ? 140 : y / 3);
          p[2] = uint8_t(face ? 200 : (x ^ y) & 0x3f);
          p[3] = 255;
        }
      frames.push_back(std::make_shared<platform::CameraFrame>(
          platform::CameraFrame::bgra(kW, kH, std::move(px), i * kFrameNs)));
    }
    // 1470 is 44100 / 30, one frame's span of samples. Both benchmarks index this list by frame
    // number, so it must hold at least kFrames buffers.
    audio = platform::splitAudio(platform::makeTone(44100, 1, 2100, 440, 0.3), 1470, 0);
  }
};

const Fixture& fixture() {
  static Fixture f;
  return f;
}

// Callbacks arrive on another queue while the benchmark thread waits, so the mutex guards both
// counters.
struct Done : NQFaceVideoRecorderDelegate {
  std::mutex m;
  std::condition_variable cv;
  int prepared = 0, finished = 0;
  void recorderDidFinishPreparing(NQFaceVideoRecorder&) override { bump(prepared); }
  void recorderDidFailWithError(NQFaceVideoRecorder&, const NQFaceMediaError&) override { bump(finished); }
  void recorderDidFinishRecording(NQFaceVideoRecorder&) override { bump(finished); }
  void bump(int& n) {
    std::lock_guard lock(m);
    ++n;
    cv.notify_all();
  }
  // The counters only grow and the test is >=, so a callback that arrives before the wait starts
  // is not lost. n must be one of this object's counters, since it is read under m.
  void wait(int& n, int value) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return n >= value; });
  }
};

void BM_Recorder_NQFaceVideoRecorder(benchmark::State& state) {
  const Fixture& fx = fixture();
  test::TempDir dir("mvs-bench");
  ::chmod(dir.path().c_str(), 0700);
  auto done = std::make_shared<Done>();
  auto callbacks = platform::DispatchQueue::serial("bench.callbacks");
  // Matches the counters in done, which are never reset: iteration 3 waits for a count of 3.
  int runs = 0;
  nlohmann::json video = {{"AVVideoCodecKey", "avc1"},
                          {"AVVideoWidthKey", kW},
                          {"AVVideoHeightKey", kH},
                          {"AVVideoCompressionPropertiesKey",
                           {{"AverageBitRate", kBitRate}, {"ExpectedFrameRate", 30}, {"MaxKeyFrameInterval", 30}}}};
  nlohmann::json audio = {{"AVFormatIDKey", "aac "}, {"AVSampleRateKey", 44100}, {"AVNumberOfChannelsKey", 1},
                          {"AVEncoderBitRateKey", 64000}};
  for (auto _ : state) {
    auto r = NQFaceVideoRecorder::initWithURL(dir.file("r.mp4"));
    r->addVideoTrackWithSourceFormatDescription(NQFaceFormatDescription{platform::MediaType::Video, kW, kH}, {}, video);
    r->addAudioTrackWithSourceFormatDescription(NQFaceFormatDescription{platform::MediaType::Audio, 0, 0, 44100, 1},
                                                audio);
    r->setDelegate(done, callbacks);
    ++runs;
    r->prepareToRecord();
    done->wait(done->prepared, runs);
    // The queue is drained after frames 9, 19 and so on to 59, so at most ten frames and ten audio
    // buffers are pending, and none when recording is finished.
    for (int i = 0; i < kFrames; ++i) {
      r->appendVideoPixelBuffer(fx.frames[size_t(i)], i * kFrameNs);
      r->appendAudioSampleBuffer(fx.audio[size_t(i)]);
      // Below the queue's bound, so no buffer is dropped: the same work as the peer's.
      if (i % 10 == 9) r->writingQueueForTesting()->waitIdle();
    }
    r->finishRecording();
    done->wait(done->finished, runs);
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

void BM_Recorder_BareFfmpeg(benchmark::State& state) {
  const Fixture& fx = fixture();
  test::TempDir dir("mvs-bench");
  for (auto _ : state) {
    // Built and destroyed inside the iteration, so setup and teardown are timed, as they are for
    // the recorder.
    test::BarePipeline p(dir.file("b.mp4"), {kW, kH, kW, kH, kBitRate, true, 0, 44100, 64000});
    for (int i = 0; i < kFrames; ++i) {
      p.video(*fx.frames[size_t(i)]);
      p.audio(*fx.audio[size_t(i)]);
    }
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

// Real time is used because the recorder's work runs on other threads, which the benchmark
// thread's CPU time would miss.
BENCHMARK(BM_Recorder_NQFaceVideoRecorder)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(mvs::test::benchMinTime(3));
BENCHMARK(BM_Recorder_BareFfmpeg)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(mvs::test::benchMinTime(3));

}  // namespace

int main(int argc, char** argv) {
  // One core for everything, the encoder's threads included.
  mvs::test::pinThisThread(sched_getcpu());
  av_log_set_level(AV_LOG_ERROR);
  // Builds the shared clip now, so that its cost stays out of the first benchmark.
  fixture();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  mvs::test::BenchRecorder reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  mvs::test::printBesideBarePipeline(reporter, "NQFaceVideoRecorder", "480x640 BGRA + audio -> 480x640 H.264 + AAC");
  benchmark::Shutdown();
  return 0;
}
