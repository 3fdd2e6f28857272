// Camera frames that show QR codes, drawn with libqrencode (an encoder independent of the
// reader): a light grey desk with each code at a given centre, as the sensor's landscape
// picture, in NV12 video range.
#pragma once

#include <string>
#include <vector>

#include "platform/image/camera_frame.h"
#include "platform/image/image.h"

namespace mvs::test {

struct QrPlacement {
  std::string text;
  double cx = 640, cy = 360;  // centre, frame pixels
  int module = 0;             // pixels per module; 0: as large as fits 280 pixels, at least 2
};

// Where the QR scanner's window lies in a 1280 × 720 frame on a 375 × 667 screen.
inline constexpr double kWindowCentreX = (156.5 + 112.5) / 667 * 1280;
inline constexpr double kWindowCentreY = 360;

platform::Image qrImage(const std::vector<QrPlacement>& codes, int width = 1280, int height = 720);
platform::CameraFrame qrFrame(const std::vector<QrPlacement>& codes, int width = 1280, int height = 720);

}  // namespace mvs::test
