// Random chains against OpenCV dnn built from the same arrays: an implementation we did not
// write, so shared misreadings of the layouts would show here.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <opencv2/core.hpp>

#include "testsupport/face_models/cnn_models.h"

namespace mvs {
namespace {

// The engine's and OpenCV's outputs for one chain on the same arrays.
void runBoth(const test::ChainSpec& spec, std::mt19937& rng, std::vector<float>& out, std::vector<float>& peer) {
  std::vector<float> params = test::randomParams(spec, rng);
  const std::vector<float> input = test::randomInput(spec, rng);
  cv::dnn::Net net = test::dnnNet(spec, params);
  peer = test::dnnForward(net, spec, input);
  ASSERT_EQ(test::engineForward(test::definitionText(spec), params, input, out), 0);
  ASSERT_EQ(out.size(), peer.size()) << test::definitionText(spec);
}

TEST(CnnAgainstDnn, RandomChainsAgreeWithin1e4) {
  cv::setNumThreads(1);
  std::mt19937 rng(2024);
  for (int i = 0; i < 25; ++i) {
    const test::ChainSpec spec = test::randomChain(rng, true);
    std::vector<float> out, peer;
    runBoth(spec, rng, out, peer);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    double worst = 0;
    for (size_t j = 0; j < out.size(); ++j) worst = std::max(worst, static_cast<double>(std::fabs(out[j] - peer[j])));
    EXPECT_LE(worst, 1e-4) << test::definitionText(spec);
  }
}

// The softmax at the end squashes differences; the bodies alone must agree as well.
TEST(CnnAgainstDnn, ChainBodiesAgreeBeforeTheHead) {
  cv::setNumThreads(1);
  std::mt19937 rng(77);
  for (int i = 0; i < 15; ++i) {
    test::ChainSpec spec = test::randomChain(rng, true);
    spec.layers.resize(spec.layers.size() - 2);  // drop InnerProduct and Softmax
    std::vector<float> out, peer;
    runBoth(spec, rng, out, peer);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    for (size_t j = 0; j < out.size(); ++j) ASSERT_NEAR(out[j], peer[j], 1e-4) << test::definitionText(spec) << " " << j;
  }
}

}  // namespace
}  // namespace mvs
