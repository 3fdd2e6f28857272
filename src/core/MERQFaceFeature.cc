#include "core/MERQFaceFeature.h"

#include "platform/log.h"

namespace mvs {

std::shared_ptr<platform::FaceDetector> MERQDetector::faceDetector() { return platform::sharedFaceDetector(); }

std::shared_ptr<platform::QrReader> MERQDetector::qrCodeDetector() {
  static const std::shared_ptr<platform::QrReader> reader = platform::makeQrReader();
  return reader;
}

int MERQFaceFeature::decide(const std::vector<platform::FaceFeature>& features, double imageHeight) {
  if (features.size() != 1) return kNoFace;
  const platform::FaceFeature& f = features.front();
  const double x = f.bounds.x, w = f.bounds.width, h = f.bounds.height;
  const double y = imageHeight - f.bounds.y - h;  // top-left origin
  const double angle = f.faceAngle;
  const bool inPlace = 515 < x && x < 573 && 150 < y && y < 200 && 125 < w && w < 162 && 120 < h && h < 168 &&
                       -3 < angle && angle < 3;
  return inPlace ? kInPlace : kMisplaced;
}

int MERQFaceFeature::checkIsIDPicFaceWithImage(const platform::Image& image) {
  if (image.empty()) return kNoFace;
  auto detector = MERQDetector::faceDetector();
  if (!detector) {
    logError("MERQFaceFeature", "no face detector: the cascade files under " + platform::faceCascadeFolder() +
                                    " cannot be loaded");
    return kNoFace;
  }
  return decide(detector->features(image), image.height());
}

}  // namespace mvs
