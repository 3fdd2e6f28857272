// The ID-photo face check on a 794 × 504 card cut-out beside a bare detectMultiScale with the
// same cascade and parameters on the same cut-out, reduced as the shared detector reduces it.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "core/MERQFaceFeature.h"
#include "platform/detectors/detectors.h"
#include "testsupport/bench_recorder.h"
#include "testsupport/bench_smoke.h"
#include "testsupport/cards/cards.h"
#include "testsupport/photos.h"

namespace {

using mvs::platform::Image;

// Times the complete face check on a drawn ID card beside the cascade search alone, to show what
// the check adds to the search. Both benchmarks use one cut-out, made on the first call and kept;
// main asks for it before any timing starts. The peer prepares its small gray picture ahead of its
// loop, while the check is timed from the colour cut-out on every pass.
const Image& cutOut() {
  static const Image crop = [] {
    auto h = mvs::test::fictitiousHolder(0);
    auto photo = Image::readFile(mvs::test::photoDir() + "/" + h.photo);
    if (!photo) std::fprintf(stderr, "%s\n", mvs::test::missingPhotosNote().c_str());
    return mvs::test::guideCrop(mvs::test::frameWithCard(mvs::test::renderCardFace(h, photo.value_or(Image()))));
  }();
  return crop;
}

void BM_CheckIsIDPicFace(benchmark::State& state) {
  const Image& crop = cutOut();
  // A verdict of 1 is the one wanted for this card. Any other verdict, as may follow from a
  // missing photo, ends the benchmark before its loop.
  if (mvs::MERQFaceFeature::checkIsIDPicFaceWithImage(crop) != 1) state.SkipWithError("card not judged in place");
  for (auto _ : state) benchmark::DoNotOptimize(mvs::MERQFaceFeature::checkIsIDPicFaceWithImage(crop));
}

void BM_BareDetectMultiScale(benchmark::State& state) {
  cv::CascadeClassifier cascade(mvs::platform::faceCascadeFolder() + "/haarcascades/haarcascade_frontalface_alt.xml");
  const Image& crop = cutOut();
  // Wraps the cut-out's pixels without copying. The cast is needed because cv::Mat takes a
  // writable pointer; the pixels are only read.
  cv::Mat rgba(crop.height(), crop.width(), CV_8UC4, const_cast<uint8_t*>(crop.rgba().data()));
  cv::Mat gray, small;
  cv::cvtColor(rgba, gray, cv::COLOR_RGBA2GRAY);
  // A third of each side: 794 × 504 becomes 265 × 168. Area averaging takes in all the source
  // pixels when shrinking.
  cv::resize(gray, small, cv::Size(), 1.0 / 3, 1.0 / 3, cv::INTER_AREA);
  cv::equalizeHist(small, small);
  std::vector<cv::Rect> boxes;
  for (auto _ : state) {
    // The shared detector's face sizes: 84 to 252 pixels of the cut-out, a third of that here.
    cascade.detectMultiScale(small, boxes, 1.1, 3, 0, cv::Size(28, 28), cv::Size(84, 84));
    benchmark::DoNotOptimize(boxes.data());
  }
}

BENCHMARK(BM_CheckIsIDPicFace)->Unit(benchmark::kMillisecond)->MinTime(mvs::test::benchMinTime(1.0));
BENCHMARK(BM_BareDetectMultiScale)->Unit(benchmark::kMillisecond)->MinTime(mvs::test::benchMinTime(1.0));

}  // namespace

int main(int argc, char** argv) {
  // Holds both benchmarks to one OpenCV thread, so their times compare as work on one core.
  cv::setNumThreads(1);
  cutOut();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  mvs::test::BenchRecorder reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ms = [&](const std::string& name) { return reporter.msPerOp(name); };
  const double check = ms("BM_CheckIsIDPicFace"), bare = ms("BM_BareDetectMultiScale");
  std::printf("\nms per operation on one core (goal: at most 1.3 times the bare cascade):\n");
  // Prints 0 as the ratio when the bare search has no time, for instance because it was filtered
  // out. A check of 13 ms against 10 ms gives 1.30, the limit of the goal.
  std::printf("  checkIsIDPicFaceWithImage        %8.2f ms  ratio %.2f\n", check, bare > 0 ? check / bare : 0);
  std::printf("  bare detectMultiScale            %8.2f ms\n", bare);
  return 0;
}
