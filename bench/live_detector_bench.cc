// One LiveDetector frame step beside the bare peer doing the same work with the same parts
// called directly (cascade search, landmark runner, pose, liveness rule, illumination score),
// at 640 × 480 and 720 × 1280 BGRA, one thread; then each stage on its own, and the cascade
// search against OpenCV's CascadeClassifier on the same quarter-size frames. Photos come from
// scripts/fetch_photos ($MVS_TEST_PHOTOS or build/photos).

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "face_analysis/face_alignment.h"
#include "face_analysis/face_alignmenter.h"
#include "face_analysis/illumination.h"
#include "face_analysis/live_detector.h"
#include "face_analysis/pose_estimation.h"
#include "face_analysis/pose_liveness_detector.h"
#include "testsupport/bench_recorder.h"
#include "testsupport/photos.h"

namespace {

using mvs::platform::CameraFrame;

std::string photo(const char* name) {
  return mvs::test::photoDir() + "/" + name;
}

// A photo scaled to fit a gray frame of the given size, centred: the camera's picture.
struct Frame {
  // One picture in three channel layouts, made once so that a stage can be timed without its
  // colour conversion. An empty bgra marks a photo that could not be read; ready() tests for it.
  cv::Mat bgra, rgba, gray;
  CameraFrame frame;
  // Stays empty when the finder sees no face, which ready() also turns into a skipped benchmark.
  cv::Rect face;  // the cascade finder's rectangle
};

// Runs before timing: loads the photo, fits it to the canvas, derives the layouts and searches
// once for the face. A missing photo gives back a Frame with empty matrices instead of an error.
Frame makeFrame(const char* name, int width, int height) {
  Frame f;
  const cv::Mat src = cv::imread(photo(name), cv::IMREAD_COLOR);
  if (src.empty()) return f;
  // The smaller ratio makes both sides fit. A 512 × 512 photo on 640 × 480 has ratios 1.25 and
  // 0.9375, so it becomes 480 × 480 with 80 gray columns on each side.
  const double s = std::min(double(width) / src.cols, double(height) / src.rows);
  cv::Mat scaled;
  cv::resize(src, scaled, cv::Size(int(src.cols * s), int(src.rows * s)), 0, 0, cv::INTER_AREA);
  cv::Mat canvas(height, width, CV_8UC3, cv::Scalar(128, 128, 128));
  // The rectangle has to lie inside the canvas or OpenCV throws; cutting the scaled size down to
  // whole pixels keeps it there. Its size and type equal those of the scaled picture, so copyTo
  // writes into the canvas and does not allocate a new matrix.
  scaled.copyTo(canvas(cv::Rect((width - scaled.cols) / 2, (height - scaled.rows) / 2, scaled.cols, scaled.rows)));
  cv::cvtColor(canvas, f.bgra, cv::COLOR_BGR2BGRA);
  // total() counts pixels, hence the factor 4 for bytes: 640 × 480 gives 1,228,800. The range can
  // be taken in one piece because a matrix newly made by cvtColor has no gaps between its rows.
  f.frame = CameraFrame::bgra(width, height, mvs::Bytes(f.bgra.data, f.bgra.data + f.bgra.total() * 4));
  cv::cvtColor(canvas, f.rgba, cv::COLOR_BGR2RGBA);
  cv::cvtColor(canvas, f.gray, cv::COLOR_BGR2GRAY);
  mvs::FastDetector finder;
  const auto faces = finder.faceRectsWithMat(f.rgba);
  if (!faces.empty()) {
    const auto& b = faces.front()->bounds;
    // Coordinates are cut to whole pixels just as BM_Detect_Peer does, so both start the alignment
    // from the same rectangle.
    f.face = cv::Rect(int(b.origin.x), int(b.origin.y), int(b.size.width), int(b.size.height));
  }
  return f;
}

// Both frames are built on the first call, whichever is asked for, and live until the program
// ends, so references to them stay valid. Benchmarks reach this first through ready(), before
// their timed loops. 0 is the wide frame; every other value gives the tall one.
Frame& frame(int64_t which) {
  static Frame f640 = makeFrame("astronaut.png", 640, 480);
  static Frame f720 = makeFrame("grace_hopper.jpg", 720, 1280);
  return which == 0 ? f640 : f720;
}

// Each benchmark calls this first and must return at once on false, since the state has then
// already been marked as skipped.
bool ready(benchmark::State& state) {
  const Frame& f = frame(state.range(0));
  if (f.bgra.empty()) {
    state.SkipWithError(mvs::test::missingPhotosNote().c_str());
    return false;
  }
  if (f.face.empty()) {
    state.SkipWithError("no face found in the frame");
    return false;
  }
  state.SetLabel(std::to_string(f.bgra.cols) + "x" + std::to_string(f.bgra.rows));
  return true;
}

// Does no more than count, so the time spent in callbacks is almost wholly the detector's own.
// Benchmarks create it before the detector, so it is destroyed after it.
struct Silent : mvs::LiveDetectorDelegate {
  int calls = 0;
  void onDetectionFailed(mvs::LiveDetector&, mvs::LivenessDetectionType, mvs::LivenessDetectionFailedType) override {
    ++calls;
  }
  void onDetectionSuccess(mvs::LiveDetector&, mvs::LivenessDetectionType) override { ++calls; }
  void onFrameDetected(mvs::LiveDetector&, mvs::LivenessDetectionType, const std::string&) override { ++calls; }
};

// A detector configured as the callers do: light on every frame, the head rule checked.
std::unique_ptr<mvs::LiveDetector> configured(const std::shared_ptr<Silent>& delegate) {
  auto& session = mvs::FaceAlignmenter::sharedManager();
  // The session is shared by the whole process and outlives each detector, so it is reset before a
  // new one is set up; the library may also run one benchmark function several times.
  session.resetLiveDetector();
  auto d = std::make_unique<mvs::LiveDetector>();
  d->setDelegate(delegate);
  d->setOptions({{"enableLightDetection", 1}, {"lightDetectionFrequence", 1}});
  d->setNextType(3);
  d->setDetectFlag(true);
  return d;
}

// The action rules as the session makes them.
mvs::PoseLivenessDetector sessionRules() {
  // The lambda hands the pose through in the order pitch, yaw, roll, the order of the direct
  // pose_estimate calls below. Peer and the rule stage both take their rules from here, so their
  // figures describe the same settings.
  return mvs::PoseLivenessDetector(100, 5, 0.15f, 0.2f, 1.0f, [](const mvs::_PX_FaceShape& s, int& p, int& y, int& r) {
    mvs::pose_estimate(s, p, y, r);
  });
}

// The camera's buffer as a matrix, not copied.
cv::Mat wrapped(const CameraFrame& f) {
  // cv::Mat has no constructor for const data, hence the cast; callers must only read through the
  // result. The stride is passed so that padded rows would still be read correctly. The matrix
  // owns nothing and is valid only as long as the frame.
  return cv::Mat(f.height, f.width, CV_8UC4, const_cast<uint8_t*>(f.planes[0].data.data()), size_t(f.planes[0].stride));
}

// ---- whole frames ----------------------------------------------------------------------------

// A tracking frame: the held face is followed, measured, judged and maybe kept.
void BM_Track_LiveDetector(benchmark::State& state) {
  if (!ready(state)) return;
  const Frame& f = frame(state.range(0));
  auto delegate = std::make_shared<Silent>();
  auto d = configured(delegate);
  // This untimed call does the search and the first alignment, so the timed calls start with a
  // face already held. Without it the first timed frame would be a detection frame.
  d->detectWithBuffer(f.frame);
  if (!d->faceDetected()) return state.SkipWithError("face not held");
  for (auto _ : state) d->detectWithBuffer(f.frame);
  // Read after the loop: 1 says the face was still held at the end, 0 that it was lost on the way
  // and the time is not purely that of tracking.
  state.counters["held"] = d->faceDetected();
  state.counters["box"] = d->getFaceRect().size.width;
  state.SetItemsProcessed(state.iterations());
}

// The same work without the engine: the buffer wrapped, gray and BGR copies, track, pose, rule,
// illumination, best-image rule.
struct Peer {
  mvs::PX_FaceAlignmentRunner runner;
  mvs::PoseLivenessDetector rules = sessionRules();
  // Carries the face from one frame to the next: a tracking call reads the shape left by the
  // previous call and writes the new one over it.
  mvs::_PX_FaceShape shape;
  std::vector<float> cls;
  double illScore = 0;

  // Everything after the face rectangle is known (or the shape held); false when rejected.
  bool measure(const cv::Mat& bgra, const cv::Mat& gray, bool tracking, const cv::Rect& rect) {
    // When tracking, the same shape is input and output and rect is not looked at, so callers may
    // pass an empty one. Otherwise the alignment starts from rect.
    const int status = tracking ? runner.doFaceAlignmentTrackWithCls(gray, shape, shape, cls)
                                : runner.doFaceAlignmentWithCls(gray, rect, shape, cls);
    // The size test has to come before cls[1] is read. A score of exactly 0.5 is accepted, 0.49 is
    // not. Rejected faces skip all the work below.
    if (status != 0 || cls.size() < 2 || cls[1] < 0.5f) return false;
    cv::Mat bgr;
    cv::cvtColor(bgra, bgr, cv::COLOR_BGRA2BGR);
    std::vector<cv::Point2f> points;
    mvs::cvtFaceShape(shape, points);
    // The weights add up to 1 and are the same as in BM_Stage_Illumination; change both together
    // or the stage no longer explains its part of the frame.
    const double w[4] = {0.15, 0.1, 0.3, 0.45};
    double a, b, c, d;
    mvs::faceIlluminationScore(bgr, points, w, illScore, a, b, c, d);
    benchmark::DoNotOptimize(rules.HeadMovement(shape));
    int pitch, yaw, roll;
    mvs::pose_estimate(shape, pitch, yaw, roll);
    // The sum uses all three angles, so the compiler cannot drop the call that yields them.
    benchmark::DoNotOptimize(pitch + yaw + roll);
    return true;
  }
};

void BM_Track_Peer(benchmark::State& state) {
  if (!ready(state)) return;
  const Frame& f = frame(state.range(0));
  Peer peer;
  // Kept outside the loop so that cvtColor reuses its buffer from the second frame on. The BGR
  // copy inside measure() is a local and is allocated anew for each accepted frame.
  cv::Mat gray;
  // Aligns once from the known rectangle, untimed, to fill peer.shape; the tracking calls in the
  // loop have nothing to follow without it.
  if (!peer.measure(f.bgra, f.gray, false, f.face)) return state.SkipWithError("face not accepted");
  for (auto _ : state) {
    const cv::Mat bgra = wrapped(f.frame);
    cv::cvtColor(bgra, gray, cv::COLOR_BGRA2GRAY);
    benchmark::DoNotOptimize(peer.measure(bgra, gray, true, {}));
  }
  state.SetItemsProcessed(state.iterations());
}

// A detection frame: no face held, the counter at 0: search, then align afresh. The 29 frames
// between searches run untimed.
void BM_Detect_LiveDetector(benchmark::State& state) {
  if (!ready(state)) return;
  const Frame& f = frame(state.range(0));
  auto delegate = std::make_shared<Silent>();
  auto d = configured(delegate);
  auto& session = mvs::FaceAlignmenter::sharedManager();
  for (auto _ : state) {
    d->detectWithBuffer(f.frame);
    state.PauseTiming();
    session.setFace(false);
    // One timed call and 29 untimed ones make a period of 30, so calls 0, 30, 60 and so on are the
    // timed ones and meet the counter at 0. The face is dropped first, so that it is not simply
    // tracked further. This number has to follow the detector's search interval.
    for (int i = 0; i < 29; ++i) d->detectWithBuffer(f.frame);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Detect_Peer(benchmark::State& state) {
  if (!ready(state)) return;
  const Frame& f = frame(state.range(0));
  Peer peer;
  mvs::FastDetector finder;
  cv::Mat gray, rgba;
  for (auto _ : state) {
    const cv::Mat bgra = wrapped(f.frame);
    // The finder takes RGBA while the camera delivers BGRA, so this conversion is part of the
    // peer's cost. The gray copy waits until a face has been found.
    cv::cvtColor(bgra, rgba, cv::COLOR_BGRA2RGBA);
    const auto faces = finder.faceRectsWithMat(rgba);
    if (faces.empty()) continue;
    const auto& b = faces.front()->bounds;
    cv::cvtColor(bgra, gray, cv::COLOR_BGRA2GRAY);
    // With tracking false each frame is aligned from its rectangle, and nothing held in the peer
    // shortens the next iteration.
    benchmark::DoNotOptimize(peer.measure(
        bgra, gray, false, cv::Rect(int(b.origin.x), int(b.origin.y), int(b.size.width), int(b.size.height))));
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- stages ----------------------------------------------------------------------------------

void BM_Stage_FrameCopy(benchmark::State& state) {  // camera frame to the engine's matrices
  if (!ready(state)) return;
  const Frame& f = frame(state.range(0));
  for (auto _ : state) {
    auto image = mvs::platform::imageFromFrame(f.frame);
    const cv::Mat m = mvs::getCVMat_Ext(*image);
    cv::Mat gray;
    // The engine's matrix is read as RGBA here, whereas the peer makes its gray picture straight
    // from the camera's BGRA. The matrices are created inside the loop, so their allocation is
    // timed too.
    cv::cvtColor(m, gray, cv::COLOR_RGBA2GRAY);
    benchmark::DoNotOptimize(gray.data);
  }
  state.SetItemsProcessed(state.iterations());
}

// The finder is built before the loop and the RGBA picture is ready-made, so neither setup nor the
// camera's colour conversion is in the figure.
void BM_Stage_Search(benchmark::State& state) {
  if (!ready(state)) return;
  const Frame& f = frame(state.range(0));
  mvs::FastDetector finder;
  size_t n = 0;
  for (auto _ : state) n = finder.faceRectsWithMat(f.rgba).size();
  state.counters["faces"] = double(n);
  state.SetItemsProcessed(state.iterations());
}

// OpenCV's cascade on the same quarter-size gray picture, with the settings face_detect_bench
// gives it.
void BM_Stage_SearchOpenCV(benchmark::State& state) {
  if (!ready(state)) return;
  const Frame& f = frame(state.range(0));
  cv::CascadeClassifier cc;
  if (!cc.load("/usr/share/opencv4/haarcascades/haarcascade_frontalface_alt.xml"))
    return state.SkipWithError("OpenCV cascade missing");
  std::vector<cv::Rect> faces;
  for (auto _ : state) {
    cv::Mat gray, quarter;
    cv::cvtColor(f.bgra, gray, cv::COLOR_BGRA2GRAY);
    // 720 × 1280 shrinks to 180 × 320 and 640 × 480 to 160 × 120, so the smallest face of 24
    // pixels below stands for 96 in the full frame. Gray conversion and shrinking are timed along
    // with the search.
    cv::resize(gray, quarter, cv::Size(gray.cols / 4, gray.rows / 4), 0, 0, cv::INTER_LINEAR);
    cc.detectMultiScale(quarter, faces, 1.25, 2, 0, cv::Size(24, 24));
  }
  state.counters["faces"] = double(faces.size());
  state.SetItemsProcessed(state.iterations());
}

void BM_Stage_Align(benchmark::State& state) {
  if (!ready(state)) return;
  const Frame& f = frame(state.range(0));
  mvs::PX_FaceAlignmentRunner runner;
  mvs::_PX_FaceShape shape;
  std::vector<float> cls;
  for (auto _ : state) benchmark::DoNotOptimize(runner.doFaceAlignmentWithCls(f.gray, f.face, shape, cls));
  state.SetItemsProcessed(state.iterations());
}

void BM_Stage_Track(benchmark::State& state) {
  if (!ready(state)) return;
  const Frame& f = frame(state.range(0));
  mvs::PX_FaceAlignmentRunner runner;
  // Two shapes, unlike Peer: held is only the starting point and the result goes to shape, so each
  // iteration tracks from the same position and does not drift.
  mvs::_PX_FaceShape held, shape;
  std::vector<float> cls;
  runner.doFaceAlignmentWithCls(f.gray, f.face, held, cls);
  for (auto _ : state) benchmark::DoNotOptimize(runner.doFaceAlignmentTrackWithCls(f.gray, held, shape, cls));
  state.SetItemsProcessed(state.iterations());
}

struct Measured {
  cv::Mat bgr;
  mvs::_PX_FaceShape shape;
};

// Prepares, outside the timed loops, what the pose and illumination stages need: a BGR copy and
// one aligned shape. The result does not depend on the runner, which ends with this call.
Measured measured(const Frame& f) {
  Measured m;
  cv::cvtColor(f.bgra, m.bgr, cv::COLOR_BGRA2BGR);
  mvs::PX_FaceAlignmentRunner runner;
  std::vector<float> cls;
  runner.doFaceAlignmentWithCls(f.gray, f.face, m.shape, cls);
  return m;
}

void BM_Stage_PoseAndRule(benchmark::State& state) {
  if (!ready(state)) return;
  const Measured m = measured(frame(state.range(0)));
  mvs::PoseLivenessDetector rules = sessionRules();
  for (auto _ : state) {
    int pitch, yaw, roll;
    mvs::pose_estimate(m.shape, pitch, yaw, roll);
    benchmark::DoNotOptimize(pitch + yaw + roll);
    // The rules object lives across iterations and is shown the same shape each time, as if the
    // face kept still.
    benchmark::DoNotOptimize(rules.HeadMovement(m.shape));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Stage_Illumination(benchmark::State& state) {
  if (!ready(state)) return;
  const Measured m = measured(frame(state.range(0)));
  std::vector<cv::Point2f> points;
  // The points are converted once before the loop, so this stage times the score alone;
  // Peer::measure converts them on every frame.
  mvs::cvtFaceShape(m.shape, points);
  const double w[4] = {0.15, 0.1, 0.3, 0.45};
  double score = 0, a, b, c, d;
  for (auto _ : state) benchmark::DoNotOptimize(mvs::faceIlluminationScore(m.bgr, points, w, score, a, b, c, d));
  state.counters["score"] = score;
  state.SetItemsProcessed(state.iterations());
}

// Written after BENCHMARK(...), this chains onto the registration. The arguments 0 and 1 select
// the frame and become the name endings /0 and /1 that main looks up.
#define FRAMES ->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_Track_LiveDetector) FRAMES;
BENCHMARK(BM_Track_Peer) FRAMES;
BENCHMARK(BM_Detect_LiveDetector) FRAMES;
BENCHMARK(BM_Detect_Peer) FRAMES;
BENCHMARK(BM_Stage_FrameCopy) FRAMES;
BENCHMARK(BM_Stage_Search) FRAMES;
BENCHMARK(BM_Stage_SearchOpenCV) FRAMES;
BENCHMARK(BM_Stage_Align) FRAMES;
BENCHMARK(BM_Stage_Track) FRAMES;
BENCHMARK(BM_Stage_PoseAndRule) FRAMES;
BENCHMARK(BM_Stage_Illumination) FRAMES;

}  // namespace

int main(int argc, char** argv) {
  // Keeps OpenCV from spreading its work over several threads, so the times are those of one
  // thread as the printed heading says.
  cv::setNumThreads(1);
  // Has to precede the creation of the session, which already loads its models.
  mvs::test::useCommittedResourcesUnlessNamed();
  // Creating the session loads the landmark models: done before timing.
  (void)mvs::FaceAlignmenter::sharedManager();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  mvs::test::BenchRecorder reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ms = [&](const std::string& name) { return reporter.msPerOp(name); };
  const char* sizes[] = {"640x480", "720x1280"};
  for (int k = 0; k < 2; ++k) {
    // k is the argument given by FRAMES, so "/0" must belong to the first entry of sizes and to
    // the first frame in frame().
    const std::string a = "/" + std::to_string(k);
    std::printf("\n%s, one thread (ratio > 1: slower than the peer):\n", sizes[k]);
    auto line = [&](const char* what, const std::string& mine, const std::string& peer) {
      const double x = ms(mine + a), y = ms(peer + a);
      // A benchmark left out by a filter has no time to show, so the line appears only when both
      // are positive, which also keeps the division valid. 12 ms against 10 ms prints a ratio of
      // 1.20.
      if (x > 0 && y > 0) std::printf("  %-34s %8.3f ms vs %8.3f ms  ratio %.2f\n", what, x, y, x / y);
    };
    line("tracking frame, detector vs peer", "BM_Track_LiveDetector", "BM_Track_Peer");
    line("detection frame, detector vs peer", "BM_Detect_LiveDetector", "BM_Detect_Peer");
    line("cascade search vs OpenCV", "BM_Stage_Search", "BM_Stage_SearchOpenCV");
    // The detector is configured to score the light on every frame, so one illumination stage is
    // taken off one detection frame. 15 ms less 5 ms leaves 10 ms, printed as 100 frames/s.
    const double noLight = ms("BM_Detect_LiveDetector" + a) - ms("BM_Stage_Illumination" + a);
    if (noLight > 0)
      std::printf("  detection frame without illumination %8.3f ms = %.0f frames/s (goal 60)\n", noLight,
                  1e3 / noLight);
    // The names are looked up in full with the size ending, but printed from the tenth character
    // on, which drops "BM_Stage_".
    for (const char* s : {"BM_Stage_FrameCopy", "BM_Stage_Search", "BM_Stage_Align", "BM_Stage_Track",
                          "BM_Stage_PoseAndRule", "BM_Stage_Illumination"})
      if (ms(s + a) >= 0) std::printf("  stage %-28s %8.3f ms\n", s + 9, ms(s + a));
  }
  benchmark::Shutdown();
  return 0;
}
