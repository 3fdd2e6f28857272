// Grey matrices from pictures, shared by the detectors.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "platform/image/image.h"

namespace mvs::platform {

// The picture's stored pixels as 8-bit grey; empty for an empty picture.
inline cv::Mat grayOf(const Image& image) {
  if (image.empty()) return {};
  cv::Mat rgba(image.height(), image.width(), CV_8UC4, const_cast<uint8_t*>(image.rgba().data()));
  cv::Mat gray;
  cv::cvtColor(rgba, gray, cv::COLOR_RGBA2GRAY);
  return gray;
}

}  // namespace mvs::platform
