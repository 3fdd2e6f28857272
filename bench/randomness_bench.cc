// The fifteen randomness tests on one 10^6-bit sample, single-threaded, test by test; the
// entry point running all fifteen; and the 1000-sample self test on every core. The peer is
// the straightforward one-byte-per-bit form of the hot tests.

#include <benchmark/benchmark.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "randomness/merq_randomness.h"
#include "randomness/randomness_internal.h"
#include "testsupport/bench_smoke.h"
#include "testsupport/randomness_reference.h"
#include "testsupport/temp_dir.h"

namespace {

using merq::rnd::Bits;

constexpr size_t kBytes = 125000;

const std::vector<unsigned char>& sampleBytes() {
  static std::vector<unsigned char> bytes = [] {
    std::vector<unsigned char> b(kBytes);
    RAND_bytes(b.data(), static_cast<int>(b.size()));
    return b;
  }();
  return bytes;
}

const Bits& sample() {
  static Bits b = merq::rnd::packBytes(sampleBytes().data(), kBytes);
  return b;
}

const std::vector<unsigned char>& sampleBits() {
  static std::vector<unsigned char> bits = [] {
    std::vector<unsigned char> v(kBytes * 8);
    for (size_t i = 0; i < v.size(); ++i) v[i] = (sampleBytes()[i / 8] >> (7 - i % 8)) & 1;
    return v;
  }();
  return bits;
}

void runOne(benchmark::State& state, int test) {
  const Bits& b = sample();
  for (auto _ : state) {
    merq::rnd::SampleResult r;
    merq::rnd::runTests(b, uint64_t{1} << (test - 1), 100, 500, &r);
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(merq::rnd::testNames[test]);
}

void BM_Test(benchmark::State& state) { runOne(state, static_cast<int>(state.range(0))); }
BENCHMARK(BM_Test)->DenseRange(1, 15)->Unit(benchmark::kMillisecond);

// All fifteen through the entry point (conversion, tests, judge) on one sample.
void BM_RandomTestAll(benchmark::State& state) {
  uint64_t flags[16];
  for (auto _ : state) {
    uint32_t rv = MERQ_CM_Random_Test(0x7FFF, sampleBytes().data(), kBytes, flags);
    benchmark::DoNotOptimize(rv);
  }
}
BENCHMARK(BM_RandomTestAll)->Unit(benchmark::kMillisecond);

// The peer: the hot tests (serial, runs, rank, approximate entropy, linear complexity) one
// byte per bit, as the formulas read.
double referenceHotTests() {
  const auto& bits = sampleBits();
  double p[8];
  mvs::test::ref::serial(bits, 2, &p[0], &p[1]);
  mvs::test::ref::serial(bits, 5, &p[2], &p[3]);
  p[4] = mvs::test::ref::runs(bits);
  p[5] = mvs::test::ref::approximateEntropy(bits, 2);
  p[6] = mvs::test::ref::approximateEntropy(bits, 5);
  p[7] = mvs::test::ref::linearComplexityP(bits, 500) + mvs::test::ref::rankP(bits);
  return p[0] + p[1] + p[2] + p[3] + p[4] + p[5] + p[6] + p[7];
}

void BM_BytewiseHotTests(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(referenceHotTests());
}
BENCHMARK(BM_BytewiseHotTests)->Unit(benchmark::kMillisecond);

// The same tests packed; reports how many times faster than the byte-wise form.
void BM_PackedHotTests(benchmark::State& state) {
  static const double bytewiseMs = [] {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(referenceHotTests());
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }();
  const Bits& b = sample();
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    merq::rnd::SampleResult r;
    merq::rnd::runTests(b, (1u << 3) | (1u << 4) | (1u << 9) | (1u << 11) | (1u << 12), 100, 500, &r);
    benchmark::DoNotOptimize(r);
  }
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() /
              static_cast<double>(state.iterations());
  state.counters["x_vs_bytewise"] = bytewiseMs / ms;
}
BENCHMARK(BM_PackedHotTests)->Unit(benchmark::kMillisecond);

// The self test of 1000 samples on every core, wall time (of as many samples as cores in a
// smoke run).
void BM_SelfTest1000(benchmark::State& state) {
  const int64_t samples = mvs::test::benchCount(1000, std::max(1u, std::thread::hardware_concurrency()));
  auto t0 = std::chrono::steady_clock::now();
  uint32_t rv = 0;
  for (auto _ : state) {
    rv = MERQ_CM_GenRandom_SelfTest(uint64_t(samples), 0);
    benchmark::DoNotOptimize(rv);
  }
  state.counters["status"] = rv;
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() /
              static_cast<double>(state.iterations());
  state.counters["threads"] = std::thread::hardware_concurrency();
  state.counters["ms_per_sample"] = ms / double(samples);
}
BENCHMARK(BM_SelfTest1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The self test notes each sample that falls short in the module's log, under the data root: one
  // of this run's own, never the user's.
  const mvs::test::TempDir data("randomness-bench");
  mvs::platform::setDataRoot(data.path());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
