// One landmark alignment (crop, scale, feature network and both heads) and one illumination
// score on a 640 x 480 frame, one thread. Peers: the same feature chain and parameters on
// OpenCV dnn with the same crop and heads, and the illumination score over full-frame masks.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "face_analysis/face_alignment.h"
#include "face_analysis/illumination.h"
#include "platform/paths.h"
#include "testsupport/bench_recorder.h"
#include "testsupport/bench_smoke.h"
#include "testsupport/photos.h"
#include "testsupport/face_models/face_references.h"

namespace {

// scripts/fetch_photos caches the public photos in build/photos.
std::string photo(const char* name) {
  return mvs::test::photoDir() + "/" + name;
}

// Building the scene also loads the models, so a benchmark that reads the shared network
// parameters has to call scene() first. Any failure ends up in problem, and the benchmarks skip
// with that text.
struct Scene {
  cv::Mat bgr, gray;
  // Fixed in coordinates of the padded 640 × 480 frame. The photo is shifted 64 to the right
  // there, so this is x = 186 in the photo itself.
  cv::Rect face{250, 60, 150, 150};
  std::vector<cv::Point2f> landmarks;
  std::string problem;  // why there is no scene to time; empty when there is one
  Scene() {
    const cv::Mat picture = cv::imread(photo("astronaut.png"), cv::IMREAD_COLOR);
    if (picture.empty()) {
      problem = mvs::test::missingPhotosNote();
      return;
    }
    bgr = cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(90));
    // Centres a 512 wide piece in the 640 wide frame: (640 - 512) / 2 = 64 gray columns stay on
    // each side. The photo must be at least 512 × 480, or taking the piece throws.
    picture(cv::Rect(0, 0, 512, 480)).copyTo(bgr(cv::Rect(64, 0, 512, 480)));
    cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
    if (problem = mvs::platform::resourceRootProblem({"ufa.bundle"}); !problem.empty()) return;
    const std::string bundle = mvs::platform::resourceRoot() + "/ufa.bundle";
    if (mvs::PX_FaceAlignmentRunner::iOS_setupEnivroment(bundle, nullptr) != 0) {
      problem = "cannot load the landmark models of " + bundle;
      return;
    }
    mvs::PX_FaceAlignmentRunner runner;
    mvs::_PX_FaceShape s;
    std::vector<float> cls;
    if (runner.doFaceAlignmentWithCls(gray, face, s, cls) == 0) {
      // The order of the lists fixes the index of each landmark, and both illumination benchmarks
      // receive the points in this order.
      for (const auto* list : {&s.leftEyebrow.points, &s.rightEyebrow.points, &s.leftEye.points, &s.rightEye.points,
                               &s.nose.points, &s.mouth.points, &s.faceProfile.points, &s.pupil.points})
        landmarks.insert(landmarks.end(), list->begin(), list->end());
    }
    // Also catches a failed alignment, which leaves the list empty.
    if (landmarks.size() != 90) problem = "no face aligned in astronaut.png";
  }
};

const Scene& scene() {
  static const Scene s;
  return s;
}

void BM_Align_Engine(benchmark::State& state) {
  const Scene& sc = scene();
  if (!sc.problem.empty()) return state.SkipWithError(sc.problem.c_str());
  // Made once outside the loop, so building the runner is not part of the time.
  mvs::PX_FaceAlignmentRunner runner;
  mvs::_PX_FaceShape shape;
  std::vector<float> cls;
  for (auto _ : state) benchmark::DoNotOptimize(runner.doFaceAlignmentWithCls(sc.gray, sc.face, shape, cls));
}

void BM_Align_OpenCvDnn(benchmark::State& state) {
  const Scene& sc = scene();
  if (!sc.problem.empty()) return state.SkipWithError(sc.problem.c_str());
  cv::setNumThreads(1);
  const mvs::test::ChainSpec spec = mvs::test::featureChainSpec();
  mvs::UFA ufa(mvs::UFA::model_key);
  // The result is used as a number of floats, to find the end of the feature network's parameters
  // in slot 100.
  const auto count = [](mvs::MiniCNN* m) { return static_cast<size_t>(mvs::net_cal_parameter_memory(m->net)); };
  std::vector<float> p1(mvs::MiniCNN::share_network_parameter_[100],
                        mvs::MiniCNN::share_network_parameter_[100] + count(ufa.net1));
  const float* a = mvs::MiniCNN::share_network_parameter_[101];
  const float* c = mvs::MiniCNN::share_network_parameter_[102];
  // Each head's weights and biases lie in one array: here 164 × 128 = 20992 weights row by row,
  // then 164 biases. The matrices only point at the shared parameters, and the loop only reads
  // them.
  const cv::Mat alignW(164, 128, CV_32F, const_cast<float*>(a)), alignB(164, 1, CV_32F, const_cast<float*>(a + 164 * 128));
  // The same layout for two outputs: 2 × 128 = 256 weights, then 2 biases.
  const cv::Mat clsW(2, 128, CV_32F, const_cast<float*>(c)), clsB(2, 1, CV_32F, const_cast<float*>(c + 256));
  cv::dnn::Net net = mvs::test::dnnNet(spec, p1);
  std::vector<float> input;
  for (auto _ : state) {
    // Cropping and scaling are inside the loop, because the runner's call is timed with them too.
    // The clone turns the view into the frame into a separate picture.
    mvs::UFA::Mat2Data(mvs::UFA::InputOf(sc.gray(sc.face).clone()), input);
    const std::vector<float> f = mvs::test::dnnForward(net, spec, input);
    // Wraps the network's 128 outputs without copying, so f has to stay alive while feat is used.
    const cv::Mat feat(128, 1, CV_32F, const_cast<float*>(f.data()));
    cv::Mat lm = alignW * feat + alignB, z = clsW * feat + clsB, e;
    // Softmax with the second value taken off first, which leaves the shares unchanged and makes
    // the second exponential 1. For z = (2, 0), e is (7.39, 1) and the first share is 7.39 / 8.39
    // = 0.88.
    cv::exp(z - z.at<float>(1), e);
    // Takes a value from both heads, so that each one's result is used.
    benchmark::DoNotOptimize(lm.at<float>(0) + e.at<float>(0) / cv::sum(e)[0]);
  }
}

void BM_Illumination_FaceBox(benchmark::State& state) {
  const Scene& sc = scene();
  if (!sc.problem.empty()) return state.SkipWithError(sc.problem.c_str());
  // The four weights add up to 1. The five doubles below are filled by the call and not read here.
  const double w[4] = {0.15, 0.1, 0.3, 0.45};
  double t, s, b, e, u;
  for (auto _ : state) benchmark::DoNotOptimize(mvs::faceIlluminationScore(sc.bgr, sc.landmarks, w, t, s, b, e, u));
}

void BM_Illumination_FullFrame(benchmark::State& state) {
  const Scene& sc = scene();
  if (!sc.problem.empty()) return state.SkipWithError(sc.problem.c_str());
  for (auto _ : state) benchmark::DoNotOptimize(mvs::test::fullFrameIllumination(sc.bgr, sc.landmarks).total);
}

BENCHMARK(BM_Align_Engine)->Unit(benchmark::kMillisecond)->MinTime(mvs::test::benchMinTime(1.0));
BENCHMARK(BM_Align_OpenCvDnn)->Unit(benchmark::kMillisecond)->MinTime(mvs::test::benchMinTime(1.0));
BENCHMARK(BM_Illumination_FaceBox)->Unit(benchmark::kMillisecond)->MinTime(mvs::test::benchMinTime(1.0));
BENCHMARK(BM_Illumination_FullFrame)->Unit(benchmark::kMillisecond)->MinTime(mvs::test::benchMinTime(1.0));

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  mvs::test::BenchRecorder reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // In each pair the code under test comes first and its peer second. The ratio is first over
  // second, so 4 ms against 5 ms prints 0.80 and a value under 1 means faster than the peer.
  const std::pair<const char*, const char*> pairs[] = {{"BM_Align_Engine", "BM_Align_OpenCvDnn"},
                                                       {"BM_Illumination_FaceBox", "BM_Illumination_FullFrame"}};
  for (const auto& [mine, peer] : pairs) {
    const auto* m = reporter.find(mine);
    const auto* p = reporter.find(peer);
    // A benchmark that was filtered out has no record, and its pair is then left out of the
    // summary.
    if (m != nullptr && p != nullptr)
      std::printf("%s %.3f ms vs %s %.3f ms: ratio %.2f\n", mine, m->secondsPerOp * 1e3, peer, p->secondsPerOp * 1e3,
                  m->secondsPerOp / p->secondsPerOp);
  }
  benchmark::Shutdown();
  return 0;
}
