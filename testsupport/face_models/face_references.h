// Plain references for the landmark aligner's benchmark and tests: the illumination score
// computed over the whole frame with OpenCV's own histogram tools, and the feature network's
// chain as a layer list (for the OpenCV dnn peer over the loaded parameters).
#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "testsupport/face_models/cnn_models.h"

namespace mvs::test {

struct IlluminationScores {
  double total, symmetry, balance, exposure, uniformity;
};

// Weights 0.15, 0.1, 0.3, 0.45; every mask full-frame sized.
IlluminationScores fullFrameIllumination(const cv::Mat& bgr, const std::vector<cv::Point2f>& landmarks);

// The shipped feature network (net1) as a chain: 1 x 112 x 112 in, 128 features out.
ChainSpec featureChainSpec();

}  // namespace mvs::test
