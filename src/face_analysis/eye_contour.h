// The eye-contour network: follows the eyelids to closure, which the landmark network does not,
// so the blink action can pass. It runs as two chained networks (models 103 and 104) on a 64 x 64
// gray crop around one eye's corners; the frame session runs it only while the blink action is
// judged. One instance serves one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "face_analysis/face_shape.h"
#include "face_analysis/mini_cnn.h"

namespace mvs {

class EyeContour {
 public:
  static constexpr int kSide = 64;
  // Crop side over the distance between the eye corners.
  static constexpr float kCropScale = 2.3f;

  // Loads both weight files (directory + "eye1", "eye2") once per process; 0 or the first
  // failure (1001, 1003).
  static int32_t Init(const std::string& directory, const unsigned char key[16]);

  // Prints "eye init lite failed" when the weights are not loaded; every run then returns 1003.
  explicit EyeContour(const unsigned char key[16]);
  ~EyeContour();
  EyeContour(const EyeContour&) = delete;
  EyeContour& operator=(const EyeContour&) = delete;

  // The network on kSide² values p / 255 of a crop in which the outer corner lies left: 16
  // values, x and y in crop pixels of the outer corner, the lower lid at a third, half and two
  // thirds from the outer corner, the inner corner, and the upper lid at the same places.
  int32_t Run(const std::vector<float>& input, std::vector<float>& points);

  // Replaces the lid points 1-3 and 5-7 of an 8-point eye list (0 outer corner, 1-3 upper lid
  // from the outer corner, 4 inner corner, 5-7 lower lid from the inner corner) with the
  // network's, from a crop of the gray image around points 0 and 4. `outerLeft` says whether the
  // outer corner is the left one in the image (else the crop is mirrored). 0; -1 for an unusable
  // image, list or result; the network's failure otherwise. The list is untouched on failure.
  int32_t RefineEye(const cv::Mat& gray, std::vector<cv::Point2f>& eye, bool outerLeft);
  // Both eyes of a face shape; the first failure, after trying both.
  int32_t RefineEyes(const cv::Mat& gray, _PX_FaceShape& shape);

  MiniCNN* first = nullptr;
  MiniCNN* second = nullptr;
};

// The eye crop: kSide x kSide pixels of p / 255, with the affine map from image to crop pixels.
struct EyeCrop {
  std::vector<float> input;
  cv::Matx23d toCrop;
};
EyeCrop MakeEyeCrop(const cv::Mat& gray, cv::Point2f outer, cv::Point2f inner, bool outerLeft);

}  // namespace mvs
