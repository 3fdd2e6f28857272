// Grey matrices from pictures, shared by the detectors.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "platform/detectors/detectors.h"
#include "platform/image/image.h"

namespace mvs::platform {

// The picture's stored pixels as 8-bit grey, written into `scratch` when given (a detector
// reuses it from call to call); empty for an empty picture.
inline cv::Mat grayOf(const Image& image, cv::Mat* scratch = nullptr) {
  if (image.empty()) return {};
  cv::Mat rgba(image.height(), image.width(), CV_8UC4, const_cast<uint8_t*>(image.rgba().data()));
  cv::Mat local;
  cv::Mat& gray = scratch ? *scratch : local;
  cv::cvtColor(rgba, gray, cv::COLOR_RGBA2GRAY);
  return gray;
}

// A matrix over the caller's grey plane, no copy; empty for a malformed plane.
inline cv::Mat matOf(const GrayPlane& plane) {
  if (!plane.data || plane.width <= 0 || plane.height <= 0 || plane.stride < plane.width) return {};
  return cv::Mat(plane.height, plane.width, CV_8UC1, const_cast<uint8_t*>(plane.data),
                 size_t(plane.stride));
}

}  // namespace mvs::platform
