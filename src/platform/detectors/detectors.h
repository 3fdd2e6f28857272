// The face, text-line and QR detectors that camera screens run on still pictures and frames.
// Each is a small interface so a test can script what is "seen"; the real ones sit on
// OpenCV's public cascades, a gradient text-line finder and zxing-cpp.
//
// Face and text results use the bottom-left origin: y grows upwards from the picture's bottom
// edge, in pixels of the picture handed in. Callers that want top-left coordinates flip them.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/image/geometry.h"
#include "platform/image/image.h"

namespace mvs::platform {

struct FaceFeature {
  Rect bounds;              // bottom-left origin, pixels
  bool hasFaceAngle = false;
  float faceAngle = 0;      // in-plane turn in degrees, counter-clockwise; 0 when unknown
};

struct TextFeature {
  Rect bounds;  // bottom-left origin, pixels
  Point topLeft;
  Point topRight;
  Point bottomLeft;
  Point bottomRight;
};

struct QrCode {
  std::string text;
  Point corners[4];  // top-left origin, pixels: top-left, top-right, bottom-right, bottom-left
};

// An 8-bit grey picture the caller owns (full-range luma, as grayFromFrame writes it), rows
// `stride` bytes apart.
struct GrayPlane {
  const uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;
};

class FaceDetector {
 public:
  virtual ~FaceDetector() = default;
  // Every face in the picture (its pixels as stored; the orientation tag is not applied).
  virtual std::vector<FaceFeature> features(const Image& image) = 0;
  // The same on a grey picture, for callers that never need colour. The default goes through
  // an RGBA copy, so a scripted detector only writes features().
  virtual std::vector<FaceFeature> grayFeatures(const GrayPlane& gray);
};

class TextDetector {
 public:
  virtual ~TextDetector() = default;
  // Text lines, top line first.
  virtual std::vector<TextFeature> features(const Image& image) = 0;
  // As FaceDetector::grayFeatures.
  virtual std::vector<TextFeature> grayFeatures(const GrayPlane& gray);
};

// An RGBA picture of a grey one (empty for an empty or malformed plane).
Image imageFromGray(const GrayPlane& gray);

class QrReader {
 public:
  virtual ~QrReader() = default;
  virtual std::vector<QrCode> read(const Image& image) = 0;
  // Reads inside `region` (top-left origin) of an 8-bit grey plane with the given row stride,
  // as a camera hands out its luma plane; corners are in the plane's coordinates.
  virtual std::vector<QrCode> readGray(const uint8_t* plane, int width, int height, int stride,
                                       const Rect& region) = 0;
};

// OpenCV's data folder, holding the cascade files the shared detector loads
// (lbpcascades/lbpcascade_frontalface.xml, haarcascades/haarcascade_eye.xml); default
// /usr/share/opencv4. Takes effect only before the first sharedFaceDetector().
void setFaceCascadeFolder(const std::string& folder);
std::string faceCascadeFolder();

// The process's face detector: loaded once, on first use, safe to share across threads.
// Null when the cascades cannot be loaded (then never retried).
std::shared_ptr<FaceDetector> sharedFaceDetector();
// A new cascade detector over explicit files; null when either cannot be loaded. The box
// transform is calibrated for OpenCV's haarcascade_frontalface_alt and lbpcascade_frontalface.
std::shared_ptr<FaceDetector> makeCascadeFaceDetector(const std::string& frontalPath,
                                                       const std::string& eyePath);

// The process's text-line detector (stateless, shared).
std::shared_ptr<TextDetector> sharedTextDetector();

// A QR-only reader over zxing-cpp.
std::shared_ptr<QrReader> makeQrReader();

}  // namespace mvs::platform
