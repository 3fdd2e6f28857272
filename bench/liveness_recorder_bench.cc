// The liveness recorder on one core: 720×1280 BGRA camera frames and 44.1 kHz microphone audio
// through AVAssetWriteManager (374×666 H.264 Baseline + AAC, as on a 375×667 screen) beside a
// bare FFmpeg pipeline with the same settings written straight against libav*. Prints the
// per-frame cost of each and their ratio, frames per second against real time (30 fps), and
// the p99 cost of an append on the capture queue.

#include <benchmark/benchmark.h>
#include <sched.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/display.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "liveness/AVAssetWriteManager.h"
#include "platform/manual_loop.h"
#include "platform/media/audio_generators.h"
#include "testsupport/bare_mp4_pipeline.h"
#include "testsupport/bench_recorder.h"
#include "testsupport/bench_smoke.h"
#include "testsupport/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace mvs;

constexpr int kSrcW = 720, kSrcH = 1280, kFrames = 60, kOutW = 374, kOutH = 666;
constexpr int64_t kBitRate = 375 * 667;
constexpr int64_t kFrameNs = 33'333'333;

struct Fixture {
  std::vector<platform::CameraFramePtr> frames;
  std::vector<platform::AudioBufferPtr> audio;  // one per frame
  Fixture() {
    for (int i = 0; i < kFrames; ++i) {
      Bytes px(size_t(kSrcW) * kSrcH * 4);
      for (int y = 0; y < kSrcH; ++y)
        for (int x = 0; x < kSrcW; ++x) {
          uint8_t* p = &px[(size_t(y) * kSrcW + x) * 4];
          bool box = std::abs(x - 200 - i * 5) < 120 && std::abs(y - 500 - i * 3) < 160;
          p[0] = uint8_t(box ? 30 : x / 3 + i);
          p[1] = uint8_t(box ? 200 : y / 5);
          p[2] = uint8_t(box ? 90 : (x ^ y) & 0x3f);
          p[3] = 255;
        }
      frames.push_back(std::make_shared<platform::CameraFrame>(
          platform::CameraFrame::bgra(kSrcW, kSrcH, std::move(px), i * kFrameNs)));
    }
    auto sound = platform::makeTone(44100, 1, 2000, 440, 0.3);
    audio = platform::splitAudio(sound, 1470, 0);
  }
};

const Fixture& fixture() {
  static Fixture f;
  return f;
}

std::vector<double> appendMicros;

void BM_Recorder_AVAssetWriteManager(benchmark::State& state) {
  const Fixture& fx = fixture();
  test::TempDir dir("mvs-bench");
  platform::ManualLoop loop;
  for (auto _ : state) {
    auto r = AVAssetWriteManager::initWithURL(loop, dir.file("r.mp4"), 2, {375, 667});
    r->startWrite();
    for (int i = 0; i < kFrames; ++i) {
      r->appendSampleBuffer(platform::MediaSample::of(fx.frames[size_t(i)]), platform::MediaType::Video);
      r->appendSampleBuffer(platform::MediaSample::of(fx.audio[size_t(i)]), platform::MediaType::Audio);
      // Keep below the queue's bound so no frame is dropped: the same work as the peer's.
      if (i % 10 == 9) r->waitForWriteQueueForTesting();
    }
    r->stopWrite();
    r.reset();  // waits for the file to be finished
    loop.drain();
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

void BM_Recorder_BareFfmpeg(benchmark::State& state) {
  const Fixture& fx = fixture();
  test::TempDir dir("mvs-bench");
  for (auto _ : state) {
    test::BarePipeline p(dir.file("b.mp4"), {kSrcW, kSrcH, kOutW, kOutH, kBitRate, true, 90, 22050, 28000});
    for (int i = 0; i < kFrames; ++i) {
      p.video(*fx.frames[size_t(i)]);
      p.audio(*fx.audio[size_t(i)]);
    }
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

// The capture queue's side: appends at 30 fps from a thread on one core while the write
// queue encodes on another, as camera and encoder run on a phone; six seconds of frames (a third
// of a second in a smoke run).
void BM_Append_CaptureQueue(benchmark::State& state) {
  const int frames = int(mvs::test::benchCount(3 * kFrames, 10));
  const Fixture& fx = fixture();
  test::TempDir dir("mvs-bench");
  platform::ManualLoop loop;
  const int cpus = int(std::thread::hardware_concurrency());
  const int capture = sched_getcpu(), encoder = (capture + 1) % std::max(cpus, 1);
  for (auto _ : state) {
    std::shared_ptr<AVAssetWriteManager> r;
    std::thread([&] {
      test::pinThisThread(encoder);
      r = AVAssetWriteManager::initWithURL(loop, dir.file("a.mp4"), 2, {375, 667});
    }).join();
    r->startWrite();
    test::pinThisThread(capture);
    auto next = Clock::now();
    for (int i = 0; i < frames; ++i) {
      auto t0 = Clock::now();
      auto frame = std::make_shared<platform::CameraFrame>(*fx.frames[size_t(i % kFrames)]);
      const_cast<platform::CameraFrame&>(*frame).timestampNs = i * kFrameNs;
      auto audio = std::make_shared<platform::AudioBuffer>(*fx.audio[size_t(i % kFrames)]);
      audio->timestampNs = i * kFrameNs;
      t0 = Clock::now();
      r->appendSampleBuffer(platform::MediaSample::of(platform::CameraFramePtr(frame)), platform::MediaType::Video);
      auto t1 = Clock::now();
      r->appendSampleBuffer(platform::MediaSample::of(platform::AudioBufferPtr(audio)), platform::MediaType::Audio);
      auto t2 = Clock::now();
      appendMicros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      appendMicros.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
      next += std::chrono::nanoseconds(kFrameNs);
      std::this_thread::sleep_until(next);
    }
    r->stopWrite();
    r.reset();
    loop.drain();
  }
}

BENCHMARK(BM_Append_CaptureQueue)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Recorder_AVAssetWriteManager)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(mvs::test::benchMinTime(3));
BENCHMARK(BM_Recorder_BareFfmpeg)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(mvs::test::benchMinTime(3));

}  // namespace

int main(int argc, char** argv) {
  // One core for everything, the encoder's threads included (x264 counts the allowed CPUs).
  test::pinThisThread(sched_getcpu());
  av_log_set_level(AV_LOG_ERROR);
  fixture();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  mvs::test::BenchRecorder reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  test::printBesideBarePipeline(reporter, "AVAssetWriteManager", "720x1280 BGRA + audio -> 374x666 H.264 + AAC");
  if (!appendMicros.empty()) {
    std::sort(appendMicros.begin(), appendMicros.end());
    auto at = [](double q) { return appendMicros[size_t(double(appendMicros.size() - 1) * q)]; };
    std::printf("  append on the capture queue (%zu): median %.2f us, p90 %.2f us, p99 %.2f us (goal < 50), max %.0f us\n",
                appendMicros.size(), at(0.5), at(0.9), at(0.99), appendMicros.back());
  }
  benchmark::Shutdown();
  return 0;
}
