// Every layer kind against the independent double-precision reference, with the boundary
// cases of sizing, pooling windows and numerics, on OpenBLAS and on plain loops.

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "face_analysis/cnn_blas.h"
#include "face_analysis/cnn_net.h"
#include "testsupport/face_models/cnn_models.h"

namespace mvs {
namespace {

using test::ChainSpec;
using test::LayerSpec;

LayerSpec conv(int group, int out, int k, int s, int p, bool bias = true) {
  LayerSpec l;
  l.kind = kLayerConvolution;
  l.group = group;
  l.numOutput = out;
  l.kernel = k;
  l.stride = s;
  l.pad = p;
  l.bias = bias;
  return l;
}

LayerSpec pool(int method, int k, int s, int p) {
  LayerSpec l;
  l.kind = kLayerPooling;
  l.method = method;
  l.kernel = k;
  l.stride = s;
  l.pad = p;
  return l;
}

LayerSpec kind(int k, int out = 0) {
  LayerSpec l;
  l.kind = k;
  l.numOutput = out;
  return l;
}

ChainSpec chain(int n, int c, int h, int w, std::vector<LayerSpec> layers) {
  ChainSpec s;
  s.n = n;
  s.c = c;
  s.h = h;
  s.w = w;
  s.layers = std::move(layers);
  return s;
}

// Runs the engine and the reference on the same arrays; relative error at most 1e-5.
void expectMatchesReference(const ChainSpec& spec, std::vector<float> params, const std::vector<float>& input,
                            const std::string& what) {
  std::vector<float> out;
  ASSERT_EQ(test::engineForward(test::definitionText(spec), params, input, out), 0) << what;
  const std::vector<double> ref = test::referenceForward(spec, params, input);
  ASSERT_EQ(out.size(), ref.size()) << what;
  for (size_t i = 0; i < ref.size(); ++i)
    ASSERT_LE(std::fabs(out[i] - ref[i]), 1e-5 * std::max(1.0, std::fabs(ref[i]))) << what << " at " << i;
}

class CnnLayers : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) cnn_set_blas(test::naiveBlas());
  }
  void TearDown() override { cnn_set_blas(cnn_openblas()); }
};

TEST_P(CnnLayers, EveryKindMatchesTheReference) {
  struct Case {
    const char* what;
    ChainSpec spec;
  } cases[] = {
      {"convolution 7 to 3", chain(1, 2, 7, 7, {conv(1, 3, 2, 2, 0)})},
      {"convolution padded, strided", chain(2, 3, 9, 11, {conv(1, 4, 3, 2, 1)})},
      {"convolution grouped", chain(1, 4, 8, 8, {conv(2, 6, 3, 1, 1, false)})},
      {"convolution depthwise", chain(2, 5, 6, 7, {conv(5, 5, 3, 1, 1)})},
      {"convolution 1x1 direct", chain(2, 3, 5, 5, {conv(1, 4, 1, 1, 0)})},
      {"convolution 1x1 grouped", chain(1, 4, 5, 5, {conv(2, 4, 1, 1, 0)})},
      {"convolution 1x1 strided", chain(1, 3, 6, 6, {conv(1, 2, 1, 2, 0)})},
      {"max pooling 7 to 4", chain(1, 2, 7, 7, {pool(0, 2, 2, 0)})},
      {"max pooling padded", chain(2, 2, 6, 5, {pool(0, 3, 2, 1)})},
      {"average pooling clipped edge", chain(1, 2, 7, 7, {pool(1, 2, 2, 0)})},
      {"average pooling padded", chain(1, 2, 6, 7, {pool(1, 3, 2, 1)})},
      {"inner product", chain(2, 3, 2, 2, {kind(kLayerInnerProduct, 5)})},
      {"softmax over a whole image", chain(2, 3, 2, 2, {kind(kLayerSoftmax)})},
      {"batch normalization", chain(2, 3, 4, 4, {kind(kLayerBatchNormalization)})},
      {"relu", chain(1, 2, 3, 3, {kind(kLayerReLU)})},
      {"dropout", chain(1, 2, 3, 3, {kind(kLayerDropout)})},
  };
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    const std::vector<float> params = test::randomParams(c.spec, rng);
    expectMatchesReference(c.spec, params, test::randomInput(c.spec, rng), c.what);
  }
}

TEST_P(CnnLayers, RandomChainsMatchTheReference) {
  std::mt19937 rng(GetParam() ? 5 : 3);
  for (int i = 0; i < 12; ++i) {
    const ChainSpec spec = test::randomChain(rng, false);
    const std::vector<float> params = test::randomParams(spec, rng);
    expectMatchesReference(spec, params, test::randomInput(spec, rng), test::definitionText(spec));
  }
}

// The shapes converted networks take, which the engine works apart from the plain product:
// signed channel pairs read with proportional weights, rows (s, -s), identity carries, grouped
// filters that are mostly zeros, a strided layer over pairs. Two weight sets on the same
// parameter array: the second network must not be worked by plans made for the first.
TEST_P(CnnLayers, ConvertedNetworkShapesMatchTheReference) {
  // 8 channels (4 signed pairs) -> 1x1: 3 rows and their negations, 8 carries -> ReLU ->
  // 7 groups of 2, 3x3 -> 2x2 stride 2 over (pair, pair, pair, single) -> ReLU.
  const ChainSpec spec = chain(1, 8, 9, 9,
                               {conv(1, 14, 1, 1, 0), kind(kLayerReLU), conv(7, 7, 3, 1, 1), conv(1, 6, 2, 2, 0),
                                kind(kLayerReLU)});
  std::mt19937 rng(23);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> params, shared(14 * 8 + 14 + 126 + 7 + 168 + 6);
  for (int set = 0; set < 2; ++set) {
    params.clear();
    // 1x1: rows 0, 2, 4 dense over pairs (w, scale * w), rows 1, 3, 5 their negations; 6..13 carries.
    std::vector<float> w1(14 * 8, 0.0f), b1(14, 0.0f);
    const float scales[4] = {-0.25f, -0.5f, -1.0f, -0.125f};
    for (int r = 0; r < 6; r += 2) {
      for (int q = 0; q < 4; ++q) {
        w1[size_t(r * 8 + 2 * q)] = u(rng);
        w1[size_t(r * 8 + 2 * q + 1)] = scales[q] * w1[size_t(r * 8 + 2 * q)];
      }
      b1[size_t(r)] = u(rng);
      for (int c = 0; c < 8; ++c) w1[size_t((r + 1) * 8 + c)] = -w1[size_t(r * 8 + c)];
      b1[size_t(r + 1)] = -b1[size_t(r)];
    }
    for (int c = 0; c < 8; ++c) w1[size_t((6 + c) * 8 + c)] = 1.0f;
    params.insert(params.end(), w1.begin(), w1.end());
    params.insert(params.end(), b1.begin(), b1.end());
    // Grouped 3x3: about a third of the taps non-zero, the rest exactly zero.
    for (int i = 0; i < 7 * 2 * 9; ++i) params.push_back(rng() % 3 == 0 ? u(rng) : 0.0f);
    for (int i = 0; i < 7; ++i) params.push_back(u(rng));
    // 2x2 stride 2 over 7 channels: channel pairs (0, 1), (2, 3), (4, 5) with a scale per pair;
    // rows 0, 2, 4 and their negations.
    std::vector<float> w3(6 * 7 * 4, 0.0f), b3(6, 0.0f);
    for (int r = 0; r < 6; r += 2) {
      for (int t = 0; t < 4; ++t) {
        for (int q = 0; q < 3; ++q) {
          const float v = u(rng);
          w3[size_t((r * 7 + 2 * q) * 4 + t)] = v;
          w3[size_t((r * 7 + 2 * q + 1) * 4 + t)] = scales[q] * v;
        }
        w3[size_t((r * 7 + 6) * 4 + t)] = u(rng);
      }
      for (int i = 0; i < 28; ++i) w3[size_t((r + 1) * 28 + i)] = -w3[size_t(r * 28 + i)];
      b3[size_t(r)] = u(rng);
      b3[size_t(r + 1)] = -b3[size_t(r)];
    }
    params.insert(params.end(), w3.begin(), w3.end());
    params.insert(params.end(), b3.begin(), b3.end());
    ASSERT_EQ(params.size(), size_t(14 * 8 + 14 + 126 + 7 + 168 + 6));
    // Both sets in the one array the networks are built over.
    std::copy(params.begin(), params.end(), shared.begin());
    const std::vector<float> input = test::randomInput(spec, rng);
    std::vector<float> out;
    ASSERT_EQ(test::engineForward(test::definitionText(spec), shared, input, out), 0);
    const std::vector<double> ref = test::referenceForward(spec, shared, input);
    ASSERT_EQ(out.size(), ref.size());
    for (size_t i = 0; i < ref.size(); ++i)
      ASSERT_LE(std::fabs(out[i] - ref[i]), 1e-5 * std::max(1.0, std::fabs(ref[i]))) << "set " << set << " at " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Blas, CnnLayers, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "NaiveLoops" : "OpenBlas"; });

std::vector<float> run(const ChainSpec& spec, std::vector<float> params, const std::vector<float>& input) {
  std::vector<float> out;
  EXPECT_EQ(test::engineForward(test::definitionText(spec), params, input, out), 0);
  return out;
}

TEST(CnnLayerCases, MaxWindowWhollyInThePaddingKeepsTheLowestFloat) {
  // 3x3, kernel 2, stride 2, pad 1: ceil(3 / 2) + 1 = 3 windows, the last starts below the input.
  const std::vector<float> out = run(chain(1, 1, 3, 3, {pool(0, 2, 2, 1)}), {}, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  ASSERT_EQ(out.size(), 9u);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[4], 9.0f);
  EXPECT_EQ(out[8], -3.4028235e38f);
  EXPECT_EQ(out[2], -3.4028235e38f);
}

TEST(CnnLayerCases, AverageDivisorCountsTopLeftPaddingOnly) {
  // Rows of 3, kernel 2, stride 2: the last window holds one column and divides by 1 along x.
  std::vector<float> out = run(chain(1, 1, 2, 3, {pool(1, 2, 2, 0)}), {}, {1, 2, 3, 4, 5, 6});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FLOAT_EQ(out[0], 3.0f);  // (1 + 2 + 4 + 5) / 4
  EXPECT_FLOAT_EQ(out[1], 4.5f);  // (3 + 6) / 2
  // 2x2, kernel 2, stride 2, pad 1: the first window covers one value and counts three
  // padding cells above and left; the last covers one value and nothing below or right.
  out = run(chain(1, 1, 2, 2, {pool(1, 2, 2, 1)}), {}, {8, 1, 1, 12});
  ASSERT_EQ(out.size(), 4u);
  EXPECT_FLOAT_EQ(out[0], 2.0f);   // 8 / 4
  EXPECT_FLOAT_EQ(out[3], 12.0f);  // 12 / 1
  EXPECT_FLOAT_EQ(out[1], 0.5f);   // 1 / 2
  // A window wholly in the padding averages to 0.
  out = run(chain(1, 1, 3, 3, {pool(1, 2, 2, 1)}), {}, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  ASSERT_EQ(out.size(), 9u);
  EXPECT_EQ(out[8], 0.0f);
}

TEST(CnnLayerCases, SoftmaxOfASpreadRowStaysFiniteAndSumsToOne) {
  const std::vector<float> out = run(chain(1, 4, 1, 1, {kind(kLayerSoftmax)}), {}, {0.0f, 150.0f, -200.0f, 3.0f});
  double sum = 0;
  for (float v : out) {
    EXPECT_TRUE(std::isfinite(v));
    sum += v;
  }
  EXPECT_NEAR(sum, 1.0, 1e-6);
  EXPECT_FLOAT_EQ(out[1], 1.0f);
}

TEST(CnnLayerCases, ReluClearsNegativesAndNaN) {
  const std::vector<float> out =
      run(chain(1, 1, 1, 3, {kind(kLayerReLU)}), {}, {-0.5f, 0.5f, std::numeric_limits<float>::quiet_NaN()});
  EXPECT_EQ(out, (std::vector<float>{0.0f, 0.5f, 0.0f}));
}

TEST(CnnLayerCases, DropoutLeavesItsBlobBitIdentical) {
  const std::vector<float> in = {-0.0f, std::numeric_limits<float>::quiet_NaN(), 1e-40f, -3.5f, FLT_MAX,
                                 -std::numeric_limits<float>::infinity()};
  for (double ratio : {0.0, 0.5, 0.99}) {
    for (int flag : {0, 1}) {
      LayerSpec d = kind(kLayerDropout);
      d.ratio = ratio;
      d.flag = flag;
      const std::vector<float> out = run(chain(1, 1, 2, 3, {d}), {}, in);
      ASSERT_EQ(out.size(), in.size());
      EXPECT_EQ(0, std::memcmp(out.data(), in.data(), in.size() * sizeof(float)));
    }
  }
}

TEST(CnnLayerCases, BatchNormalizationWithUnitStatisticsIsTheIdentity) {
  std::mt19937 rng(2);
  const ChainSpec spec = chain(2, 3, 4, 5, {kind(kLayerBatchNormalization)});
  std::vector<float> params;
  for (float v : {1.0f, 0.0f, 1.0f, 0.0f}) params.insert(params.end(), 3, v);  // scale, mean, variance, bias
  const std::vector<float> in = test::randomInput(spec, rng);
  EXPECT_EQ(run(spec, params, in), in);
}

}  // namespace
}  // namespace mvs
