// How well a face is lit: a weighted sum of left/right histogram symmetry, left/right
// brightness balance, exposure against 0.55 of full scale, and evenness over nine regions
// between nose and face profile.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace mvs {

// image: 8-bit blue-green-red; landmarks: the 90 flattened face-shape points; weights: four.
// 0 with all five outputs written; -1 (outputs untouched) for no pixels, fewer than 90
// landmarks, or a face box touching the image border.
int32_t faceIlluminationScore(const cv::Mat& image, const std::vector<cv::Point2f>& landmarks, const double* weights,
                              double& totalScore, double& symmetry, double& balance, double& exposure,
                              double& uniformity);

}  // namespace mvs
