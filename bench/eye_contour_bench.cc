// The eyelid refinement of one frame (both eyes: crop, eye-contour network, points back), one
// thread, with the engine's structured convolutions and with plain im2col products. Peer: the
// numpy forward pass of the original graph (resources/eye_contour/reference_forward.py) on the
// same two crops, single-threaded.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "face_analysis/cnn_net.h"
#include "face_analysis/eye_contour.h"
#include "face_analysis/face_alignment.h"
#include "platform/paths.h"
#include "testsupport/bench_recorder.h"
#include "testsupport/bench_smoke.h"
#include "testsupport/photos.h"
#include "testsupport/temp_dir.h"

namespace {

// Times the eyelid refinement on one photographed face, with the engine's two ways of convolving
// and with an external Python script as a third measure. The scene is built once, on first use: it
// loads the photo and the models, finds a face and aligns it, and records a text if a step fails,
// which makes each benchmark skip with that reason. The two engine runs share bothEyes and differ
// only in a process-wide switch. The Python run writes the same eye crops to a file and takes the
// time the script prints. main sets the structured run against each of the others.
const std::filesystem::path kSource = std::filesystem::path(__FILE__).parent_path().parent_path();

struct Scene {
  cv::Mat gray;
  mvs::_PX_FaceShape shape;
  std::string problem;  // why there is no scene to time; empty when there is one
  Scene() {
    gray = cv::imread(mvs::test::photoDir() + "/astronaut.png", cv::IMREAD_GRAYSCALE);
    if (gray.empty()) {
      problem = mvs::test::missingPhotosNote();
      return;
    }
    // An empty answer means that the resources are there; any other text is kept as the scene's
    // problem.
    if (problem = mvs::platform::resourceRootProblem({"ufa.bundle"}); !problem.empty()) return;
    const std::string bundle = mvs::platform::resourceRoot() + "/ufa.bundle/";
    // Has to come before the runner below and before any EyeContour is made, since both work with
    // the models loaded here.
    if (mvs::PX_FaceAlignmentRunner::iOS_setupEnivroment(bundle, nullptr) != 0 ||
        mvs::EyeContour::Init(bundle, mvs::UFA::model_key) != 0) {
      problem = "cannot load the landmark and eye-contour models of " + bundle;
      return;
    }
    cv::CascadeClassifier cc("/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml");
    std::vector<cv::Rect> faces;
    cc.detectMultiScale(gray, faces, 1.1, 5, 0, cv::Size(60, 60));
    mvs::PX_FaceAlignmentRunner runner;
    std::vector<float> cls;
    // With no face found the alignment is not tried, so faces[0] is read only when it exists.
    if (faces.empty() || runner.doFaceAlignmentWithCls(gray, faces[0], shape, cls) != 0)
      problem = "no face aligned in astronaut.png";
  }
};

const Scene& scene() {
  static const Scene s;
  return s;
}

void bothEyes(benchmark::State& state, bool structured) {
  const Scene& sc = scene();
  if (!sc.problem.empty()) return state.SkipWithError(sc.problem.c_str());
  // Set before the refiner is made, so that its construction and its passes run under the same
  // setting. The early return above comes before the switch is touched.
  mvs::cnn_use_structured_convolution(structured);
  mvs::EyeContour eyes(mvs::UFA::model_key);
  for (auto _ : state) {
    // A fresh copy for each pass, so that every one starts from the aligned points and not from
    // already refined ones. The copy is inside the timed part.
    mvs::_PX_FaceShape s = sc.shape;
    benchmark::DoNotOptimize(eyes.RefineEyes(sc.gray, s));
  }
  // The switch outlives this benchmark, so it is put back for whatever runs next.
  mvs::cnn_use_structured_convolution(true);
}

void BM_BothEyes_Structured(benchmark::State& state) { bothEyes(state, true); }
void BM_BothEyes_PlainGemm(benchmark::State& state) { bothEyes(state, false); }

void BM_BothEyes_NumpyReference(benchmark::State& state) {
  const Scene& sc = scene();
  if (!sc.problem.empty()) return state.SkipWithError(sc.problem.c_str());
  // In a folder of the run's own: runs side by side (the test suite's among them) keep apart.
  const mvs::test::TempDir dir("eye-contour-bench");
  const std::string crops = dir.file("crops.u8");
  {
    // The inner block closes the stream, and so flushes it, before the script is started on the
    // file.
    std::ofstream f(crops, std::ios::binary);
    for (bool left : {true, false}) {
      const auto& e = left ? sc.shape.leftEye.points : sc.shape.rightEye.points;
      // Turns each float into one byte, rounded and clamped: 0.5 becomes 127.5 and then 128, and
      // anything above 1 becomes 255. The left eye's bytes come first and the right eye's follow
      // with no header between them.
      for (float v : mvs::MakeEyeCrop(sc.gray, e[0], e[4], left).input) f.put(char(cv::saturate_cast<uchar>(v * 255)));
    }
  }
  // The variables hold the script's numeric libraries to one thread. kSource is the folder above
  // bench, worked out from this source file's path at compile time.
  const std::string cmd = "OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 /usr/bin/python3 " +
                          (kSource / "resources/eye_contour/reference_forward.py").string() + " --time 5 " + crops;
  for (auto _ : state) {
    // Stays 0 if the process cannot be started or prints no number, and is then reported as an
    // error below.
    double ms = 0;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      if (std::fscanf(p, "%lf", &ms) != 1) ms = 0;
      pclose(p);
    }
    if (ms <= 0) return state.SkipWithError("the numpy reference did not run");
    // The recorded time is the script's own figure, not the time spent starting the interpreter.
    // It prints milliseconds and the library wants seconds, so 12 becomes 0.012.
    state.SetIterationTime(ms / 1000);
  }
}

BENCHMARK(BM_BothEyes_Structured)->Unit(benchmark::kMillisecond)->MinTime(mvs::test::benchMinTime(1.0));
BENCHMARK(BM_BothEyes_PlainGemm)->Unit(benchmark::kMillisecond)->MinTime(mvs::test::benchMinTime(1.0));
// Manual time makes the library use the value given to SetIterationTime. One iteration is enough,
// since each one starts a whole Python process.
BENCHMARK(BM_BothEyes_NumpyReference)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  mvs::test::BenchRecorder reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto* mine = reporter.find("BM_BothEyes_Structured");
  for (const char* peer : {"BM_BothEyes_PlainGemm", "BM_BothEyes_NumpyReference"}) {
    const auto* p = reporter.find(peer);
    if (mine != nullptr && p != nullptr)
      std::printf("BM_BothEyes_Structured %.3f ms vs %s %.3f ms: ratio %.3f\n", mine->secondsPerOp * 1e3, peer,
                  p->secondsPerOp * 1e3, mine->secondsPerOp / p->secondsPerOp);
  }
  benchmark::Shutdown();
  return 0;
}
