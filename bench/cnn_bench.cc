// One forward pass of a chain shaped like the landmark feature network (112 x 112 gray input,
// 21 convolutions, most of them depthwise, 57 M multiply-adds) on the engine, against OpenCV
// dnn on the same arrays, both on one thread. Prints milliseconds per pass and the ratio.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include <opencv2/core.hpp>

#include "face_analysis/cnn_net.h"
#include "testsupport/bench_recorder.h"
#include "testsupport/bench_smoke.h"
#include "testsupport/face_models/cnn_models.h"

namespace {

using mvs::test::ChainSpec;
using mvs::test::LayerSpec;

// Builds a synthetic network and times one forward pass of it on the engine and on OpenCV dnn. The
// chain description drives everything: the fixture draws parameters and input to fit it from a
// fixed seed, the engine gets it as definition text, and the peer gets a dnn net built from the
// same description and parameters. Setup stays outside both loops, and main prints the ratio if
// both benchmarks ran.
ChainSpec landmarkShapedChain() {
  ChainSpec s;
  s.c = 1;
  s.h = s.w = 112;
  int channels = 1;
  auto conv = [&](int out, int k, int stride, int group) {
    LayerSpec l;
    l.kind = mvs::kLayerConvolution;
    l.group = group;
    l.numOutput = out;
    l.kernel = k;
    l.stride = stride;
    // Keeps the map's size at stride 1: kernel 3 gets a border of 1, kernel 1 gets none.
    l.pad = k / 2;
    s.layers.push_back(l);
    LayerSpec relu;
    relu.kind = mvs::kLayerReLU;
    s.layers.push_back(relu);
    // Remembered for the next depthwise layer, whose group count and output count must both equal
    // the channels coming in.
    channels = out;
  };
  conv(32, 3, 2, 1);
  // Each row is the pointwise output count and the depthwise stride. Ten rows of two layers plus
  // the first convolution make the 21.
  const int plan[][2] = {{64, 1}, {96, 2}, {128, 1}, {128, 2}, {192, 1}, {192, 1}, {192, 1}, {256, 2}, {256, 1}, {320, 1}};
  for (const auto& p : plan) {
    conv(channels, 3, p[1], channels);  // depthwise
    conv(p[0], 1, 1, 1);                // pointwise
  }
  LayerSpec pool;
  pool.kind = mvs::kLayerPooling;
  pool.method = 1;
  // Covers the whole remaining map: the first layer takes 112 to 56, and the three rows with
  // stride 2 take it to 28, 14 and 7. One value per channel is left, 320 in all.
  pool.kernel = 7;
  pool.stride = 7;
  s.layers.push_back(pool);
  return s;
}

struct Fixture {
  ChainSpec spec = landmarkShapedChain();
  std::vector<float> params, input;
  Fixture() {
    // The fixed seed gives the same numbers on every run. Parameters and input come from one
    // generator, so swapping the two draws would change both.
    std::mt19937 rng(1);
    params = mvs::test::randomParams(spec, rng);
    input = mvs::test::randomInput(spec, rng);
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_Cnn_Engine(benchmark::State& state) {
  // A copy of its own, because the shared fixture is const and the engine is handed a writable
  // pointer to the parameters. It lives until after net_destroy.
  Fixture f = fixture();
  const std::string text = mvs::test::definitionText(f.spec);
  mvs::_tag_net_param net{};
  if (mvs::net_init(text.data(), static_cast<int32_t>(text.size()), &net) != 0) {
    state.SkipWithError("definition does not parse");
    return;
  }
  mvs::net_allocate_parameter(&net, f.params.data());
  net.mem_mgr = mvs::MMemMgrCreate(mvs::net_cal_memory(&net) * 4);
  if (mvs::net_reshape(&net) != 0) {
    state.SkipWithError("placement failed");
    return;
  }
  for (auto _ : state) {
    // The input is written again before each pass, so this copy is part of the engine's time; the
    // peer is likewise handed its input on each pass.
    std::copy(f.input.begin(), f.input.end(), net.blobs[0].data);
    mvs::net_forward(&net);
    benchmark::DoNotOptimize(net.blobs[net.blob_num - 1].data[0]);
  }
  state.SetItemsProcessed(state.iterations());
  mvs::net_destroy(&net);
  mvs::MMemMgrDestroy(net.mem_mgr);
}

void BM_Cnn_OpenCvDnn(benchmark::State& state) {
  const Fixture& f = fixture();
  cv::setNumThreads(1);
  cv::dnn::Net net = mvs::test::dnnNet(f.spec, f.params);
  mvs::test::dnnForward(net, f.spec, f.input);  // first pass allocates
  for (auto _ : state) benchmark::DoNotOptimize(mvs::test::dnnForward(net, f.spec, f.input));
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Cnn_Engine)->Unit(benchmark::kMillisecond)->MinTime(mvs::test::benchMinTime(2.0));
BENCHMARK(BM_Cnn_OpenCvDnn)->Unit(benchmark::kMillisecond)->MinTime(mvs::test::benchMinTime(2.0));

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  mvs::test::BenchRecorder reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto* mine = reporter.find("BM_Cnn_Engine");
  const auto* peer = reporter.find("BM_Cnn_OpenCvDnn");
  // Either result can be absent, for instance when a filter on the command line left it out. A
  // pass of 6 ms against 4 ms prints 1.50, right at the goal.
  if (mine != nullptr && peer != nullptr)
    std::printf("\nengine %.2f ms vs OpenCV dnn %.2f ms per pass: ratio %.2f (goal <= 1.5, and well under 8 ms)\n",
                mine->secondsPerOp * 1e3, peer->secondsPerOp * 1e3, mine->secondsPerOp / peer->secondsPerOp);
  benchmark::Shutdown();
  return 0;
}
