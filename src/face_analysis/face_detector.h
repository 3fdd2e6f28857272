// The detector classes: FaceDetector (a factory over detector types) and FastDetector, which
// finds face rectangles in a picture with the cascade detector on a quarter-size gray copy;
// FaceDetectorFeature, the record of one face with its part rectangles and outline points.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "platform/image/geometry.h"
#include "platform/image/image.h"

namespace mvs {

using CGPoint = platform::Point;
using CGSize = platform::Size;

struct CGRect {
  CGPoint origin;
  CGSize size;
  bool operator==(const CGRect&) const = default;
  static CGRect make(double x, double y, double w, double h) { return {{x, y}, {w, h}}; }
  // The platform's null rectangle: what two rectangles that do not meet intersect to.
  static CGRect null();
  bool isNull() const;
};
// An affine transform (a b; c d; tx ty): x' = a·x + c·y + tx, y' = b·x + d·y + ty.
struct CGAffineTransform {
  double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
};
// The bounding rectangle of the transformed rectangle (a negative size is normalised first).
CGRect CGRectApplyAffineTransform(const CGRect& r, const CGAffineTransform& t);
CGRect CGRectIntersection(const CGRect& a, const CGRect& b);
bool CGRectIntersectsRect(const CGRect& a, const CGRect& b);

struct _Rect {
  int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const _Rect&) const = default;
};

// The picture's pixels as 8-bit, 4 channels R, G, B and an unused fourth byte (stored pixels,
// not turned by the orientation; translucent pixels composited over black). Empty for an
// empty picture.
cv::Mat getCVMat_Ext(const platform::Image& image);
// The same pixels for reading, without a copy when the picture is opaque: then a header over
// the picture's own buffer (valid while the picture lives; the fourth byte is its alpha).
cv::Mat getCVMat_ExtView(const platform::Image& image);

class FaceDetectorFeature {
 public:
  static constexpr int kFeatureCount = 83;
  using Points = std::array<std::array<int32_t, 2>, kFeatureCount>;

  FaceDetectorFeature() = default;

  CGSize imageSize;
  CGRect bounds, leBounds, reBounds, mouthBounds;

  bool hasOutline() const;
  void setFeatures(const Points& points) { features_ = points; }
  void getFeatures(Points& points) const { points = features_; }

  std::unique_ptr<FaceDetectorFeature> copy() const;
  void setScaleX(double sx, double sy);
  void updateImageSize(CGSize size);
  std::unique_ptr<FaceDetectorFeature> scaleFeatureSize(CGSize size) const;
  std::unique_ptr<FaceDetectorFeature> rotateFeature(double angle) const;
  bool correct();
  static CGRect calcPointsBounds(const std::array<int32_t, 2>* points, long count);

 private:
  Points features_{};
};

class FaceDetector {
 public:
  FaceDetector();
  virtual ~FaceDetector() = default;

  // Type 2 makes a FastDetector; any other type nothing.
  static std::unique_ptr<FaceDetector> createDetector(int32_t type);
  static bool isDetectorTypeAvailable(int32_t type);

  virtual void detectFaceFeature(const platform::Image& image);
  virtual void detectFaceFeature(const platform::Image& image, CGRect faceRect);
  virtual void detectFaceFeature(const platform::Image& image, CGPoint leftEye, CGPoint rightEye);
  virtual const platform::Image& formatInputImage(const platform::Image& image);
  virtual long faceCount() const;
  virtual bool isFemaleFaceAtIndex(long index) const;
  virtual CGPoint leftEyeCenterAtIndex(long index) const;
  virtual CGPoint rightEyeCenterAtIndex(long index) const;
  virtual _Rect faceRectAtIndex(long index) const;
  virtual _Rect leftEyeRectAtIndex(long index) const;
  virtual _Rect rightEyeRectAtIndex(long index) const;
  virtual _Rect mouthRectAtIndex(long index) const;
  virtual void getFeaturePoints(FaceDetectorFeature::Points& points, long index) const;
  virtual const FaceDetectorFeature* featureAtIndex(long index) const;
  virtual bool correctFaceRect(_Rect& face, _Rect& le, _Rect& re, _Rect& mouth, int32_t width,
                               int32_t height);

  virtual int32_t accuracy() const { return accuracy_; }
  virtual void setAccuracy(int32_t v) { accuracy_ = v; }
  virtual bool faceBoundsOnly() const { return faceBoundsOnly_; }
  virtual void setFaceBoundsOnly(bool v) { faceBoundsOnly_ = v; }
  virtual float targetMaxEdge() const { return targetMaxEdge_; }
  virtual void setTargetMaxEdge(float v) { targetMaxEdge_ = v; }

 protected:
  std::vector<std::unique_ptr<FaceDetectorFeature>> faces;

 private:
  bool faceBoundsOnly_ = false;
  int32_t accuracy_ = 1;
  float targetMaxEdge_ = 640.0f;
};

class FastDetector : public FaceDetector {
 public:
  FastDetector() = default;

  void detectFaceFeature(const platform::Image& image) override;
  void detectFaceFeature(const platform::Image& image, CGRect faceRect) override;
  void detectFaceFeature(const platform::Image& image, CGPoint leftEye, CGPoint rightEye) override;
  void getFeaturePoints(FaceDetectorFeature::Points& points, long index) const override;

  // Face rectangles of the picture, in its pixels; empty when there is none or the picture is
  // under 4 pixels a side.
  std::vector<std::unique_ptr<FaceDetectorFeature>> faceRectsWithImage(const platform::Image& image);
  // The same from the pixels getCVMat_Ext gives (R, G, B, unused).
  std::vector<std::unique_ptr<FaceDetectorFeature>> faceRectsWithMat(const cv::Mat& rgbx);
};

// How faceRectsWithImage maps a rectangle found on the quarter-size image back to the frame
// of W × H pixels: by 4 about the centres.
cv::Rect quarterToFrame(const cv::Rect& r, int frameWidth, int frameHeight);

}  // namespace mvs
