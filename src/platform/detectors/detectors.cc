#include "platform/detectors/detectors.h"

#include "platform/detectors/gray.h"

namespace mvs::platform {

Image imageFromGray(const GrayPlane& gray) {
  cv::Mat g = matOf(gray);
  if (g.empty()) return {};
  Bytes px(size_t(gray.width) * gray.height * 4);
  cv::Mat rgba(gray.height, gray.width, CV_8UC4, px.data());
  cv::cvtColor(g, rgba, cv::COLOR_GRAY2RGBA);
  return Image(gray.width, gray.height, std::move(px));
}

std::vector<FaceFeature> FaceDetector::grayFeatures(const GrayPlane& gray) {
  return features(imageFromGray(gray));
}

std::vector<TextFeature> TextDetector::grayFeatures(const GrayPlane& gray) {
  return features(imageFromGray(gray));
}

}  // namespace mvs::platform
