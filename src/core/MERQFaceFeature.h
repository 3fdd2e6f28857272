// Whether a camera picture shows the portrait side of an ID card in the guide: the printed
// portrait is the only face, in its fixed place and upright.
#pragma once

#include <memory>
#include <vector>

#include "platform/detectors/detectors.h"
#include "platform/image/image.h"

namespace mvs {

class MERQDetector {
 public:
  MERQDetector() = delete;
  // The process's shared detectors (a cascade parse costs more than a detection); null when
  // the cascade files cannot be loaded.
  static std::shared_ptr<platform::FaceDetector> faceDetector();
  static std::shared_ptr<platform::QrReader> qrCodeDetector();
};

class MERQFaceFeature {
 public:
  static constexpr int kNoFace = 0;    // none, or more than one
  static constexpr int kInPlace = 1;   // one face in the portrait position
  static constexpr int kMisplaced = 2;

  // 0, 1 or 2 for the picture; 0 for an empty picture or when no face detector can be made.
  static int checkIsIDPicFaceWithImage(const platform::Image& image);
  // The decision over detected features (bottom-left origin) of a picture `imageHeight` high.
  static int decide(const std::vector<platform::FaceFeature>& features, double imageHeight);
};

}  // namespace mvs
