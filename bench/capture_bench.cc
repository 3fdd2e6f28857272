// The capture manager's two per-frame paths on 1280 × 720 NV12 frames. The QR path (the
// metadata output's read of the luma plane inside the scanner's window) beside zxing-cpp's own
// ReadBarcodes over the same view, with a code in the window and without one; the ID-frame
// path (frame to picture, crop to the card frame, face check) beside the face check alone on
// the same crop.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <opencv2/core.hpp>

// Times QR reading and ID-frame checking, each beside the library call or inner step that does the
// heavy work, so that the printed ratio shows what the code around it costs. The frames are built
// once in function-local statics, and both sides of a pair work on the same pixels: the QR pair
// shares windowRoi, the ID pair shares cropOf. The two measured paths test their own answer once
// before the loop, so a broken frame shows as an error and not as a fast time. main builds the
// frames, runs everything through a recorder and reads the times back by benchmark name.
#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

#include "core/MERQCommonFunction.h"
#include "core/MERQFaceFeature.h"
#include "platform/capture/metadata_output.h"
#include "screens/capture/MERQCaptureManager.h"
#include "screens/identity/MERQCameraView.h"
#include "screens/identity/MERQCameraViewController.h"
#include "testsupport/bench_recorder.h"
#include "testsupport/bench_smoke.h"
#include "testsupport/cards/cards.h"
#include "testsupport/qr/qr_frames.h"
#include "testsupport/photos.h"

namespace {

using mvs::platform::CameraFrame;
using mvs::platform::Image;

// cropOf lays the card frame out for this screen. windowRoi spells the same 375 × 667 out again,
// so a change of size has to be made in both places.
const mvs::platform::ScreenMetrics kScreen{375, 667, 20, 0};

const CameraFrame& qrFrame(bool withCode) {
  // Both statics are initialised on the first call, whichever frame it asks for, so the single
  // qrFrame(true) in main prepares the frame without a code too.
  static const CameraFrame with = mvs::test::qrFrame(
      {{"https://login.example.test/merq_sm2_login?channel=bench&uuid=1f0c&st=1700000000000",
        mvs::test::kWindowCentreX, mvs::test::kWindowCentreY}});
  static const CameraFrame without = mvs::test::qrFrame({});
  return withCode ? with : without;
}

// The window is centred across the view (75 + 225 + 75 = 375) and sits above the middle: its
// centre is at 156.5 + 112.5 = 269 of 667. The result is in fractions of the frame, which is why
// zxingPeer multiplies it by the frame's width and height.
mvs::platform::Rect windowRoi() {
  return mvs::MERQCaptureManager::regionOfInterest({375, 667}, {75, 156.5, 225, 225});
}

void qrPath(benchmark::State& state, bool withCode) {
  const CameraFrame& frame = qrFrame(withCode);
  mvs::platform::MetadataOutput output(mvs::MERQDetector::qrCodeDetector());
  output.setRectOfInterest(windowRoi());
  // An error raised before the loop leaves it with no iterations, so no time is recorded for a
  // frame that reads wrongly.
  if (output.objectsIn(frame).size() != (withCode ? 1u : 0u)) state.SkipWithError("unexpected reading");
  for (auto _ : state) benchmark::DoNotOptimize(output.objectsIn(frame));
}

void zxingPeer(benchmark::State& state, bool withCode) {
  const CameraFrame& frame = qrFrame(withCode);
  auto roi = windowRoi();
  // Whole pixels are needed here, because the corner becomes a pointer offset and the sides become
  // the view's size.
  mvs::platform::Rect r = mvs::platform::Rect{roi.x * frame.width, roi.y * frame.height, roi.width * frame.width,
                                              roi.height * frame.height}
                              .integral();
  // The view points into the luma plane without copying, so the frame has to outlive it; the
  // static frame does. Passing the stride of the full plane makes each step down land on the same
  // column of the next row. With a stride of 1280, a corner at x = 20, y = 10 would start at byte
  // 10 × 1280 + 20 = 12820.
  ZXing::ImageView view(frame.planes[0].data.data() + size_t(r.y) * frame.planes[0].stride + size_t(r.x),
                        int(r.width), int(r.height), ZXing::ImageFormat::Lum, frame.planes[0].stride);
  ZXing::DecodeHints hints;
  // Without this the reader would look for other kinds of barcode as well, work the QR path's
  // detector is not asked for.
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  for (auto _ : state) benchmark::DoNotOptimize(ZXing::ReadBarcodes(view, hints));
}

void BM_QrPathWithCode(benchmark::State& s) { qrPath(s, true); }
void BM_ZxingWithCode(benchmark::State& s) { zxingPeer(s, true); }
void BM_QrPathNoCode(benchmark::State& s) { qrPath(s, false); }
void BM_ZxingNoCode(benchmark::State& s) { zxingPeer(s, false); }

const CameraFrame& cardFrame() {
  static const CameraFrame frame = [] {
    auto h = mvs::test::fictitiousHolder(0);
    auto photo = Image::readFile(mvs::test::photoDir() + "/" + h.photo);
    // A missing photo is only reported here. The card is then drawn with an empty picture, and the
    // check at the start of BM_IdFramePath decides whether it can be timed.
    if (!photo) std::fprintf(stderr, "%s\n", mvs::test::missingPhotosNote().c_str());
    return CameraFrame::nv12FromImage(
        mvs::test::frameWithCard(mvs::test::renderCardFace(h, photo.value_or(Image()))));
  }();
  return frame;
}

Image cropOf(const Image& image) {
  auto rect = mvs::MERQCameraViewController::cropRectFormImg(image, kScreen, mvs::MERQCameraView::layout(kScreen).card);
  return mvs::MERQCameraViewController::cropImage(image, rect);
}

void BM_IdFramePath(benchmark::State& state) {
  const CameraFrame& frame = cardFrame();
  // Conversion, crop and face check all happen inside the lambda, so each timed pass starts again
  // from the raw frame.
  auto verdict = [&] {
    auto image = mvs::MERQCommonFunction::getImageFromCVImageBuffer(frame);
    return mvs::MERQFaceFeature::checkIsIDPicFaceWithImage(cropOf(*image));
  };
  if (verdict() != 1) state.SkipWithError("card not judged in place");
  for (auto _ : state) benchmark::DoNotOptimize(verdict());
}

void BM_FaceCheckAlone(benchmark::State& state) {
  // Converted and cropped ahead of the loop, which leaves only the face check in the time.
  const Image crop = cropOf(*mvs::MERQCommonFunction::getImageFromCVImageBuffer(cardFrame()));
  for (auto _ : state) benchmark::DoNotOptimize(mvs::MERQFaceFeature::checkIsIDPicFaceWithImage(crop));
}

// main looks the results up by these function names, so renaming one means changing its string
// there too.
BENCHMARK(BM_QrPathWithCode)->Unit(benchmark::kMillisecond)->MinTime(mvs::test::benchMinTime(1.0));
BENCHMARK(BM_ZxingWithCode)->Unit(benchmark::kMillisecond)->MinTime(mvs::test::benchMinTime(1.0));
BENCHMARK(BM_QrPathNoCode)->Unit(benchmark::kMillisecond)->MinTime(mvs::test::benchMinTime(1.0));
BENCHMARK(BM_ZxingNoCode)->Unit(benchmark::kMillisecond)->MinTime(mvs::test::benchMinTime(1.0));
BENCHMARK(BM_IdFramePath)->Unit(benchmark::kMillisecond)->MinTime(mvs::test::benchMinTime(1.0));
BENCHMARK(BM_FaceCheckAlone)->Unit(benchmark::kMillisecond)->MinTime(mvs::test::benchMinTime(1.0));

}  // namespace

int main(int argc, char** argv) {
  // Applies to the whole process, so OpenCV's share of the work stays on one core, as the printed
  // heading says.
  cv::setNumThreads(1);
  qrFrame(true);
  cardFrame();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  mvs::test::BenchRecorder reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ms = [&](const char* name) { return reporter.msPerOp(name); };
  // A peer without a positive time gives 0 instead of a division by zero. For example, 5.5 ms
  // against 5 ms gives 1.10, just at the QR goal.
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
  const double qrWith = ms("BM_QrPathWithCode"), zxWith = ms("BM_ZxingWithCode");
  const double qrNo = ms("BM_QrPathNoCode"), zxNo = ms("BM_ZxingNoCode");
  const double idPath = ms("BM_IdFramePath"), check = ms("BM_FaceCheckAlone");
  std::printf("\nms per 1280x720 frame on one core (goals: QR at most 1.1x zxing-cpp and under 33 ms; "
              "ID frame at most 1.3x the face check):\n");
  std::printf("  QR path, code in window     %8.2f ms  zxing-cpp %8.2f ms  ratio %.2f\n", qrWith, zxWith,
              ratio(qrWith, zxWith));
  std::printf("  QR path, no code            %8.2f ms  zxing-cpp %8.2f ms  ratio %.2f\n", qrNo, zxNo, ratio(qrNo, zxNo));
  std::printf("  ID-frame path               %8.2f ms  face check %7.2f ms  ratio %.2f\n", idPath, check,
              ratio(idPath, check));
  return 0;
}
