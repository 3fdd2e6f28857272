// The action screen's frame queue in its framing stage beside the face engine's LiveDetector
// alone, on the same frames: the fixture video of a portrait filling 480 × 640 (made in the
// build tree from scripts/fetch_photos' photos), BGRA as the capture service delivers them.
// The frame queue's side is a frame handed to the capture service and everything the screen
// does for it there: its detector call, the framing questions (face, light, pupils) and the
// feedback it posts to the main loop. Goal: within 1.1× of the detector alone and under 33 ms
// (30 frames/s).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "face_analysis/face_alignmenter.h"
#include "face_analysis/live_detector.h"
#include "face_verification/NQFaceBasicController.h"
#include "face_verification/NQFaceCaptureService.h"
#include "face_verification/NQMiddleFaceVerifyViewController.h"
#include "platform/capture/frame_source.h"
#include "platform/image/camera_frame.h"
#include "platform/manual_loop.h"
#include "testsupport/bench_recorder.h"
#include "testsupport/bench_smoke.h"
#include "testsupport/photos.h"
#include "testsupport/face_verification/scripted_verify_screen.h"
#include "testsupport/face_verification/verify_video.h"
#include "tests/face_verification/face_env.h"

namespace {

using mvs::platform::CameraFrame;
using mvs::platform::CameraFramePtr;

std::string photo(const std::string& name) {
  return mvs::test::photoDir() + "/" + name;
}

const std::vector<CameraFramePtr>& frames() {
  static const std::vector<CameraFramePtr> all = [] {
    std::vector<CameraFramePtr> out;
    const auto& portrait = mvs::test::facePortraits()[0];
    std::string error;
    auto video = mvs::test::cachedVerifyVideo(portrait, photo(portrait.photo), mvs::test::steadyFacePlan(),
                                              mvs::test::verifyVideoCacheDir(), &error);
    if (!video) {
      std::fprintf(stderr, "no fixture video: %s\n", error.c_str());
      return out;
    }
    mvs::platform::VideoFileSource source(video->path);
    if (!source.open(&error)) return out;
    while (auto f = source.read())
      out.push_back(std::make_shared<CameraFrame>(mvs::platform::convertFrame(*f, mvs::platform::PixelFormat::BGRA)));
    return out;
  }();
  return all;
}

bool ready(benchmark::State& state) {
  if (frames().empty()) {
    state.SkipWithError("fixture video missing: run scripts/fetch_photos");
    return false;
  }
  return true;
}

struct Silent : mvs::LiveDetectorDelegate {
  void onDetectionFailed(mvs::LiveDetector&, mvs::LivenessDetectionType, mvs::LivenessDetectionFailedType) override {}
  void onDetectionSuccess(mvs::LiveDetector&, mvs::LivenessDetectionType) override {}
  void onFrameDetected(mvs::LiveDetector&, mvs::LivenessDetectionType, const std::string&) override {}
};

// The detector as the detection driver sets it up, fed directly.
void BM_LiveDetectorAlone(benchmark::State& state) {
  if (!ready(state)) return;
  mvs::FaceAlignmenter::sharedManager().resetLiveDetector();
  auto delegate = std::make_shared<Silent>();
  mvs::LiveDetector detector;
  detector.setDelegate(delegate);
  detector.setOptions({{"enableLightDetection", 1}, {"lightDetectionFrequence", 1}});
  detector.setIlluminationScoreThreshold(0.7f);
  size_t i = 0;
  for (auto _ : state) {
    detector.detectWithBuffer(*frames()[i++ % frames().size()]);
    benchmark::DoNotOptimize(detector.faceDetected());
  }
  state.SetItemsProcessed(state.iterations());
}

// The capture service without a camera: the benchmark hands it the frames.
struct FrameFedCapture : mvs::test::NoMiddleCamera {
  std::shared_ptr<mvs::NQFaceCaptureService> service;
};

void BM_FrameQueueFraming(benchmark::State& state) {
  if (!ready(state)) return;
  mvs::FaceAlignmenter::sharedManager().resetLiveDetector();
  mvs::test::FaceEnv env;
  FrameFedCapture* capture = nullptr;
  auto callbacks = mvs::platform::DispatchQueue::serial("bench.callbacks");
  auto screen = mvs::NQMiddleFaceVerifyViewController::create(
      {}, "123", {}, [&](mvs::NQMiddleFaceVerifyViewController& s) {
        auto c = std::make_shared<FrameFedCapture>();
        c->service = mvs::NQFaceCaptureService::create(nullptr, &env.loop);
        c->service->setDelegate(std::static_pointer_cast<mvs::NQMiddleFaceVerifyViewController>(s.shared_from_this()),
                                callbacks);
        capture = c.get();
        return c;
      });
  auto nav = std::make_shared<mvs::NQFaceBasicNavigationController>(screen);
  auto window = env.host->makeWindow();
  window->setRootViewController(nav);
  window->hidden = false;
  env.settle();
  env.sounds.finishPlaying();  // the opening prompt is over: framing looks at the frames
  env.loop.drain();
  if (!capture || screen->currentState() != mvs::NQFaceMiddleStateManager_PreProcessState ||
      !screen->enablePreStageDetect) {
    state.SkipWithError("the screen did not reach framing");
    return;
  }
  size_t i = 0;
  for (auto _ : state) {
    capture->service->captureVideoFrame(frames()[i++ % frames().size()]);
    capture->service->frameQueue()->waitIdle();
    if (i % 30 == 0) {  // the main loop's share runs outside the frame queue's time
      state.PauseTiming();
      env.loop.drain();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (screen->currentState() != mvs::NQFaceMiddleStateManager_PreProcessState)
    state.SkipWithError("the screen left framing while timed");
  screen->captuerServiceNeedToStopRunning();
  env.host->closeWindow(window.get());
  env.settle();
}

BENCHMARK(BM_LiveDetectorAlone)->Unit(benchmark::kMillisecond)->MinTime(mvs::test::benchMinTime(2.0))->UseRealTime();
BENCHMARK(BM_FrameQueueFraming)->Unit(benchmark::kMillisecond)->MinTime(mvs::test::benchMinTime(2.0))->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  cv::setNumThreads(1);
  mvs::test::useCommittedResourcesUnlessNamed();
  (void)mvs::FaceAlignmenter::sharedManager();  // loads the landmark models before timing
  (void)frames();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  mvs::test::BenchRecorder reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double queue = reporter.msPerOp("BM_FrameQueueFraming"), alone = reporter.msPerOp("BM_LiveDetectorAlone");
  if (queue > 0 && alone > 0)
    std::printf("\nframing, 480x640: frame queue %.3f ms vs LiveDetector alone %.3f ms  ratio %.2f (goal <= 1.10, < 33 ms)\n",
                queue, alone, queue / alone);
  benchmark::Shutdown();
  return 0;
}
