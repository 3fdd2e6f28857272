// The ID-card camera's costs on one core: one frame's analysis for each side, and one Tesseract
// reading of a 794 × 504 cut-out. A frame's analysis is measured twice: through the camera's
// frame entry (grey of the guide's cut-out straight from the NV12 luma, side check, and for a
// card in place the cut-out in colour for the reading, here with no engine), and as the
// explicit steps (whole-frame conversion, cut-out, side check on it). The peer is OpenCV's
// CascadeClassifier alone on the same cut-out at its usual settings, with the Haar cascade and
// with the LBP one the analysis uses. Figures are CPU time, which a busy machine inflates far
// less than wall time. The camera delivers 30 frames a second, so a frame's analysis should stay
// under 15 ms.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "idcard_camera/mv_card_camera_view_model.h"
#include "idcard_camera/tesseract/tesseract_id_card_engine.h"
#include "idcard_camera/yunmai_manager.h"
#include "testsupport/bench_recorder.h"
#include "testsupport/bench_smoke.h"
#include "testsupport/cards/cards.h"
#include "testsupport/photos.h"

namespace {

using mvs::platform::CameraFrame;
using mvs::platform::Image;

const mvs::test::CardHolder& holder() {
  static const mvs::test::CardHolder h = mvs::test::fictitiousHolder(0);
  return h;
}

const Image& faceCard() {
  static const Image card = [] {
    auto photo = Image::readFile(mvs::test::photoDir() + "/" + holder().photo);
    if (!photo) std::fprintf(stderr, "%s\n", mvs::test::missingPhotosNote().c_str());
    return mvs::test::renderCardFace(holder(), photo.value_or(Image()));
  }();
  return card;
}

const CameraFrame& frameOf(bool face) {
  static const CameraFrame f = CameraFrame::nv12FromImage(mvs::test::frameWithCard(faceCard()));
  static const CameraFrame b =
      CameraFrame::nv12FromImage(mvs::test::frameWithCard(mvs::test::renderCardBack(holder())));
  return face ? f : b;
}

void frameAnalysis(benchmark::State& state, bool face) {
  mvs::MV_CardCameraViewModel model(375);
  model.setData(face, {56, 120, 262, 413});
  const CameraFrame& frame = frameOf(face);
  int inPlace = 0;
  for (auto _ : state) {
    auto image = model.getImageStream(frame);
    auto crop = mvs::MV_CardCameraViewModel::cropToRect(*image, model.cropRectFormImg(*image));
    int r = face ? model.checkIsIDPicFace(*crop) : model.checkIsIDPicBack(*crop);
    inPlace += r == 1;
  }
  if (inPlace != int(state.iterations())) state.SkipWithError("the card was not judged in place");
}

// Counts the frames judged in place: with no engine, their reading fails and they report
// "not past"; frames of the other outcomes would report something else or nothing.
class CountingDelegate : public mvs::MV_CardCameraViewModelProtocol {
 public:
  void cameraUndetectableIdCard() override {}
  void cameraDetectableButNotPast() override { ++notPast; }
  void cameraPhotoPast(std::shared_ptr<mvs::MV_idCardInfo>) override {}
  void cameraSavePhotoCache() override {}
  long notPast = 0;
};

void frameEntry(benchmark::State& state, bool face) {
  mvs::YunMaiManager::setEngineFactory([](long, long) { return nullptr; });
  mvs::YunMaiManager::resetSharedInstanceForTesting();
  auto delegate = std::make_shared<CountingDelegate>();
  mvs::MV_CardCameraViewModel model(375);
  model.setData(face, {56, 120, 262, 413});
  model.setDelegate(delegate);
  auto frame = std::make_shared<CameraFrame>(frameOf(face));
  for (auto _ : state) model.captureOutput(frame);
  if (delegate->notPast != long(state.iterations()) || model.count() != 0)
    state.SkipWithError("the card was not judged in place");
}

void BM_FrameEntry_Portrait(benchmark::State& state) { frameEntry(state, true); }
void BM_FrameEntry_Emblem(benchmark::State& state) { frameEntry(state, false); }
void BM_FrameAnalysis_Portrait(benchmark::State& state) { frameAnalysis(state, true); }
void BM_FrameAnalysis_Emblem(benchmark::State& state) { frameAnalysis(state, false); }

void cascadeOnCutOut(benchmark::State& state, const char* file) {
  cv::CascadeClassifier cascade(std::string("/usr/share/opencv4/") + file);
  Image crop = mvs::test::guideCrop(mvs::test::frameWithCard(faceCard()));
  cv::Mat rgba(crop.height(), crop.width(), CV_8UC4, const_cast<uint8_t*>(crop.rgba().data()));
  cv::Mat gray;
  cv::cvtColor(rgba, gray, cv::COLOR_RGBA2GRAY);
  std::vector<cv::Rect> faces;
  for (auto _ : state) {
    cascade.detectMultiScale(gray, faces, 1.1, 3, 0, cv::Size(30, 30));
    benchmark::DoNotOptimize(faces.data());
  }
  if (faces.size() != 1) state.SkipWithError("the cascade did not find the one portrait");
}

void BM_CascadeClassifierOnCutOut(benchmark::State& state) {
  cascadeOnCutOut(state, "haarcascades/haarcascade_frontalface_alt.xml");
}
void BM_LbpCascadeOnCutOut(benchmark::State& state) {
  cascadeOnCutOut(state, "lbpcascades/lbpcascade_frontalface.xml");
}

void BM_TesseractReading(benchmark::State& state) {
  mvs::YunMaiManager::setEngineFactory(&mvs::TesseractIdCardEngine::create);
  mvs::YunMaiManager::resetSharedInstanceForTesting();
  Image crop = mvs::test::guideCrop(mvs::test::frameWithCard(faceCard()));
  bool ok = true;
  for (auto _ : state) ok &= mvs::YunMaiManager::shareInstance().checkIDCardWith(crop).isSuccess();
  if (!ok) state.SkipWithError("the reading failed");
}

BENCHMARK(BM_FrameEntry_Portrait)->Unit(benchmark::kMillisecond)->MinTime(mvs::test::benchMinTime(1.0));
BENCHMARK(BM_FrameEntry_Emblem)->Unit(benchmark::kMillisecond)->MinTime(mvs::test::benchMinTime(1.0));
BENCHMARK(BM_FrameAnalysis_Portrait)->Unit(benchmark::kMillisecond)->MinTime(mvs::test::benchMinTime(1.0));
BENCHMARK(BM_FrameAnalysis_Emblem)->Unit(benchmark::kMillisecond)->MinTime(mvs::test::benchMinTime(1.0));
BENCHMARK(BM_CascadeClassifierOnCutOut)->Unit(benchmark::kMillisecond)->MinTime(mvs::test::benchMinTime(1.0));
BENCHMARK(BM_LbpCascadeOnCutOut)->Unit(benchmark::kMillisecond)->MinTime(mvs::test::benchMinTime(1.0));
BENCHMARK(BM_TesseractReading)->Unit(benchmark::kMillisecond)->Iterations(mvs::test::benchCount(5));

}  // namespace

int main(int argc, char** argv) {
  cv::setNumThreads(1);  // one core, as the camera queue has
  faceCard();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  mvs::test::BenchRecorder reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ms = [&](const std::string& name) { return reporter.cpuMsPerOp(name); };
  double entryPortrait = ms("BM_FrameEntry_Portrait"),
         entryEmblem = ms("BM_FrameEntry_Emblem");
  double portrait = ms("BM_FrameAnalysis_Portrait"),
         emblem = ms("BM_FrameAnalysis_Emblem"),
         peer = ms("BM_CascadeClassifierOnCutOut"),
         lbpPeer = ms("BM_LbpCascadeOnCutOut");
  std::printf("\nCPU ms per operation on one core (goal: a frame's analysis under 15 ms):\n");
  std::printf("  frame entry, portrait side      %8.2f ms  ratio to the bare cascade %.2f, to the bare LBP %.2f\n",
              entryPortrait, peer > 0 ? entryPortrait / peer : 0, lbpPeer > 0 ? entryPortrait / lbpPeer : 0);
  std::printf("  frame entry, emblem side        %8.2f ms\n", entryEmblem);
  std::printf("  explicit steps, portrait side   %8.2f ms  ratio to the bare cascade %.2f\n", portrait,
              peer > 0 ? portrait / peer : 0);
  std::printf("  explicit steps, emblem side     %8.2f ms\n", emblem);
  std::printf("  CascadeClassifier on the cut-out %7.2f ms\n", peer);
  std::printf("  the same, LBP cascade            %7.2f ms\n", lbpPeer);
  std::printf("  Tesseract reading of the cut-out %7.2f ms\n", ms("BM_TesseractReading"));
  benchmark::Shutdown();
  return 0;
}
