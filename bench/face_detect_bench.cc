// The cascade face detector beside OpenCV's CascadeClassifier running the same XML on one
// thread: a full scan of a 640 × 480 frame, and the system's own search (quarter size, gray,
// early stop) against OpenCV on the same 160 × 120 picture. Photos come from
// scripts/fetch_photos ($MVS_TEST_PHOTOS or build/photos).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "face_analysis/face_detect.h"
#include "face_analysis/face_detector.h"
#include "testsupport/bench_recorder.h"
#include "testsupport/photos.h"

namespace {

// Compares the project's face search with OpenCV's classifier on pictures derived from one photo.
// The frames and the loaded peer classifier are made once and shared; if the photo or the cascade
// cannot be loaded, every benchmark skips. Two benchmarks scan the full frame and three work at a
// quarter of its size, where the project's side is timed both as a whole step and as the search
// alone. main fixes the thread count and the resources, runs one detection to load the models, and
// prints the ratios after the run.
std::string photo(const char* name) {
  return mvs::test::photoDir() + "/" + name;
}

struct Frames {
  cv::Mat rgb640, gray640, rgba640, gray160;
  cv::CascadeClassifier peer;
  // Turns true only at the end of the constructor, so a picture or classifier that failed to load
  // leaves it false.
  bool ok = false;
  Frames() {
    cv::Mat bgr = cv::imread(photo("astronaut.png"), cv::IMREAD_COLOR);
    if (bgr.empty() || !peer.load("/usr/share/opencv4/haarcascades/haarcascade_frontalface_alt.xml")) return;
    // Stretches to exactly 640 × 480 whatever the photo's shape; both sides see the same stretched
    // face.
    cv::resize(bgr, bgr, cv::Size(640, 480));
    cv::cvtColor(bgr, rgb640, cv::COLOR_BGR2RGB);
    cv::cvtColor(bgr, gray640, cv::COLOR_BGR2GRAY);
    cv::cvtColor(rgb640, rgba640, cv::COLOR_RGB2RGBA);
    // A quarter of each side, 640 / 4 by 480 / 4, and so a sixteenth of the pixels.
    cv::resize(gray640, gray160, cv::Size(160, 120));
    ok = true;
  }
};

// Not const, because detectMultiScale is a non-const method of the shared classifier.
Frames& frames() {
  static Frames f;
  return f;
}

void BM_Full640_Ours(benchmark::State& state) {
  if (!frames().ok) return state.SkipWithError(mvs::test::missingPhotosNote().c_str());
  std::vector<mvs::FaceRect> faces;
  for (auto _ : state) benchmark::DoNotOptimize(mvs::cvdetectface(frames().gray640, faces, {}));
  // Read after the loop, so it is the count left by the last pass. Setting it beside the peer's
  // count shows whether both found faces, and not just how fast they were.
  state.counters["faces"] = static_cast<double>(faces.size());
}
BENCHMARK(BM_Full640_Ours)->Unit(benchmark::kMillisecond);

void BM_Full640_OpenCV(benchmark::State& state) {
  if (!frames().ok) return state.SkipWithError(mvs::test::missingPhotosNote().c_str());
  std::vector<cv::Rect> faces;
  // Each scale is 1.25 times the one before, a candidate needs at least 2 neighbouring hits, and
  // faces under 24 × 24 pixels are left out.
  for (auto _ : state) frames().peer.detectMultiScale(frames().gray640, faces, 1.25, 2, 0, cv::Size(24, 24));
  state.counters["faces"] = static_cast<double>(faces.size());
}
BENCHMARK(BM_Full640_OpenCV)->Unit(benchmark::kMillisecond);

// The detector class's whole step: colour to gray, quarter size, search with early stop.
void BM_System160_Ours(benchmark::State& state) {
  if (!frames().ok) return state.SkipWithError(mvs::test::missingPhotosNote().c_str());
  // One detector serves all passes, so making it is not timed; the reduction of the 640 × 480
  // colour frame is.
  mvs::FastDetector detector;
  size_t n = 0;
  for (auto _ : state) n = detector.faceRectsWithMat(frames().rgba640).size();
  state.counters["faces"] = static_cast<double>(n);
}
BENCHMARK(BM_System160_Ours)->Unit(benchmark::kMicrosecond);

// Gets the small gray picture ready-made. The gap between this and BM_System160_Ours is therefore
// roughly what the detector class spends around the search.
void BM_System160_OursSearchOnly(benchmark::State& state) {
  if (!frames().ok) return state.SkipWithError(mvs::test::missingPhotosNote().c_str());
  mvs::FaceDetectParam p;
  p.useSkin = false;
  p.stopEarly = true;
  std::vector<mvs::FaceRect> faces;
  for (auto _ : state) benchmark::DoNotOptimize(mvs::cvdetectface(frames().gray160, faces, p));
  state.counters["faces"] = static_cast<double>(faces.size());
}
BENCHMARK(BM_System160_OursSearchOnly)->Unit(benchmark::kMicrosecond);

// The peer for both quarter-size lines of the summary. It too starts from the finished small
// picture, so only its search is timed.
void BM_System160_OpenCV(benchmark::State& state) {
  if (!frames().ok) return state.SkipWithError(mvs::test::missingPhotosNote().c_str());
  std::vector<cv::Rect> faces;
  for (auto _ : state) frames().peer.detectMultiScale(frames().gray160, faces, 1.25, 2, 0, cv::Size(24, 24));
  state.counters["faces"] = static_cast<double>(faces.size());
}
BENCHMARK(BM_System160_OpenCV)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  cv::setNumThreads(1);
  // Comes before the warm-up detection, because that is when the models are read.
  mvs::test::useCommittedResourcesUnlessNamed();
  // The first detection loads the models: done before timing.
  std::vector<mvs::FaceRect> warm;
  mvs::cvdetectface(cv::Mat(48, 48, CV_8UC1, cv::Scalar(0)), warm, {});
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  mvs::test::BenchRecorder reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto line = [&](const char* what, const char* mine, const char* peer) {
    const auto *a = reporter.find(mine), *b = reporter.find(peer);
    // Drops the line if either benchmark did not run, and keeps a zero time out of the division.
    if (!a || !b || b->secondsPerOp <= 0) return;
    std::printf("  %-34s %9.3f ms vs %9.3f ms  ratio %.2f\n", what, a->secondsPerOp * 1e3,
                b->secondsPerOp * 1e3, a->secondsPerOp / b->secondsPerOp);
  };
  std::printf("\ntime per frame, ours vs OpenCV CascadeClassifier, one thread (ratio > 1: slower):\n");
  line("full scan 640x480", "BM_Full640_Ours", "BM_Full640_OpenCV");
  // Here the project's conversion and reduction count against a bare search; the next line
  // compares search with search.
  line("system search 160x120 (whole step)", "BM_System160_Ours", "BM_System160_OpenCV");
  line("system search 160x120 (search)", "BM_System160_OursSearchOnly", "BM_System160_OpenCV");
  benchmark::Shutdown();
  return 0;
}
