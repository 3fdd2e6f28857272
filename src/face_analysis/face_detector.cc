// Detector classes, the face record and the picture-to-matrix conversion.

#include "face_analysis/face_detector.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "face_analysis/face_detect.h"
#include "platform/log.h"

namespace mvs {

// The origin is infinite and the size zero, so no rectangle with finite coordinates compares equal
// to it. A zero-size rectangle at a finite origin is empty but not null.
CGRect CGRect::null() {
  const double inf = std::numeric_limits<double>::infinity();
  return {{inf, inf}, {0, 0}};
}

// One infinite coordinate is enough, and the size is not looked at.
bool CGRect::isNull() const { return std::isinf(origin.x) || std::isinf(origin.y); }

namespace {

// Moves the origin to the corner with the lowest coordinates: x 10 with width -4 becomes x 6 with
// width 4. The corner and overlap arithmetic below relies on sizes that are not negative.
CGRect standardized(const CGRect& r) {
  CGRect s = r;
  if (s.size.width < 0) s.origin.x += s.size.width, s.size.width = -s.size.width;
  if (s.size.height < 0) s.origin.y += s.size.height, s.size.height = -s.size.height;
  return s;
}

}  // namespace

// Maps the four corners and takes their extremes, so a rotated rectangle yields the upright box
// around it, which can be larger than the rectangle itself.
CGRect CGRectApplyAffineTransform(const CGRect& rect, const CGAffineTransform& t) {
  // A null rectangle must skip the arithmetic: infinity times a zero coefficient is NaN, and the
  // result would no longer test as null.
  if (rect.isNull()) return rect;
  const CGRect r = standardized(rect);
  const double xs[2] = {r.origin.x, r.origin.x + r.size.width};
  const double ys[2] = {r.origin.y, r.origin.y + r.size.height};
  double minX = DBL_MAX, minY = DBL_MAX, maxX = -DBL_MAX, maxY = -DBL_MAX;
  for (double x : xs) {
    for (double y : ys) {
      const double px = t.a * x + t.c * y + t.tx, py = t.b * x + t.d * y + t.ty;
      minX = std::min(minX, px), maxX = std::max(maxX, px);
      minY = std::min(minY, py), maxY = std::max(maxY, py);
    }
  }
  return CGRect::make(minX, minY, maxX - minX, maxY - minY);
}

CGRect CGRectIntersection(const CGRect& a0, const CGRect& b0) {
  if (a0.isNull() || b0.isNull()) return CGRect::null();
  const CGRect a = standardized(a0), b = standardized(b0);
  const double x0 = std::max(a.origin.x, b.origin.x), y0 = std::max(a.origin.y, b.origin.y);
  const double x1 = std::min(a.origin.x + a.size.width, b.origin.x + b.size.width);
  const double y1 = std::min(a.origin.y + a.size.height, b.origin.y + b.size.height);
  // The comparison is strict, so rectangles that merely touch still meet: spans 0 to 10 and 10 to
  // 20 give a zero-width rectangle at 10, which CGRectIntersectsRect counts as an intersection.
  if (x1 < x0 || y1 < y0) return CGRect::null();
  return CGRect::make(x0, y0, x1 - x0, y1 - y0);
}

bool CGRectIntersectsRect(const CGRect& a, const CGRect& b) {
  return !CGRectIntersection(a, b).isNull();
}

cv::Mat getCVMat_Ext(const platform::Image& image) {
  if (image.empty()) return cv::Mat();
  cv::Mat m(image.height(), image.width(), CV_8UC4);
  // The source pointer runs on from row to row without being reset, so the rows of rgba() must
  // follow each other without padding. The destination is looked up again for each row.
  const uint8_t* src = image.rgba().data();
  for (int y = 0; y < image.height(); ++y) {
    uint8_t* d = m.ptr<uint8_t>(y);
    for (int x = 0; x < image.width(); ++x, src += 4, d += 4) {
      // Camera frames are opaque: their pixels are copied, not divided.
      const unsigned a = src[3];
      if (a == 255) {
        d[0] = src[0];
        d[1] = src[1];
        d[2] = src[2];
      } else {
        // Adding 127 before the division rounds to the nearest value: 101 at alpha 128 is 50.7 and
        // becomes 51, where plain division would give 50.
        for (int c = 0; c < 3; ++c) d[c] = static_cast<uint8_t>((src[c] * a + 127) / 255);
      }
      d[3] = 0;
    }
  }
  return m;
}

// A single pixel with alpha below 255 sends the whole picture through the compositing copy, so
// callers get the same colour values either way.
cv::Mat getCVMat_ExtView(const platform::Image& image) {
  if (image.empty()) return cv::Mat();
  const auto& px = image.rgba();
  for (size_t i = 3; i < px.size(); i += 4)
    if (px[i] != 255) return getCVMat_Ext(image);
  // The matrix constructor takes a non-const pointer, hence the cast. Writing through this matrix
  // would change the const picture, and the matrix does not keep the buffer alive.
  return cv::Mat(image.height(), image.width(), CV_8UC4, const_cast<uint8_t*>(px.data()));
}

// An outline counts as absent while every point is (0, 0), the state of a new record. One non-zero
// coordinate is enough to make it present.
bool FaceDetectorFeature::hasOutline() const {
  for (const auto& p : features_)
    if (p[0] != 0 || p[1] != 0) return true;
  return false;
}

std::unique_ptr<FaceDetectorFeature> FaceDetectorFeature::copy() const {
  return std::make_unique<FaceDetectorFeature>(*this);
}

// Scales the image size, the part rectangles and the outline together so that they stay in one
// coordinate system. Points are cut to integers, so repeated scaling loses precision: 5 halved is
// 2, and doubled again is 4. The rectangles keep their fractions.
void FaceDetectorFeature::setScaleX(double sx, double sy) {
  const CGAffineTransform t{sx, 0, 0, sy, 0, 0};
  imageSize = CGSize{t.a * imageSize.width + t.c * imageSize.height,
                     t.b * imageSize.width + t.d * imageSize.height};
  for (CGRect* r : {&bounds, &leBounds, &reBounds, &mouthBounds}) *r = CGRectApplyAffineTransform(*r, t);
  for (auto& p : features_) {
    const double x = p[0], y = p[1];
    p[0] = static_cast<int32_t>(t.a * x + t.c * y + t.tx);
    p[1] = static_cast<int32_t>(t.b * x + t.d * y + t.ty);
  }
}

// The factors are relative to the current imageSize, which must therefore be set and non-zero:
// going from 1280 × 720 to 640 × 360 scales by 0.5 both ways.
void FaceDetectorFeature::updateImageSize(CGSize size) {
  setScaleX(size.width / imageSize.width, size.height / imageSize.height);
}

std::unique_ptr<FaceDetectorFeature> FaceDetectorFeature::scaleFeatureSize(CGSize size) const {
  auto f = copy();
  f->updateImageSize(size);
  return f;
}

// The angle is in radians. The new record receives the image size and the four rectangles; its
// outline stays all zero, so hasOutline is false for it.
std::unique_ptr<FaceDetectorFeature> FaceDetectorFeature::rotateFeature(double angle) const {
  CGAffineTransform m{std::cos(angle), std::sin(angle), -std::sin(angle), std::cos(angle), 0, 0};
  const double rw = m.a * imageSize.width + m.c * imageSize.height;
  const double rh = m.b * imageSize.width + m.d * imageSize.height;
  // Shifts the turned picture back to non-negative coordinates. A quarter turn of 640 × 480 gives
  // rw -480 and rh 640, so tx is 480, ty is 0 and the new size is 480 × 640.
  m.tx = std::max(0.0, -rw);
  m.ty = std::max(0.0, -rh);
  auto f = std::make_unique<FaceDetectorFeature>();
  f->imageSize = CGSize{std::fabs(m.a * imageSize.width + m.c * imageSize.height),
                        std::fabs(m.b * imageSize.width + m.d * imageSize.height)};
  f->bounds = CGRectApplyAffineTransform(bounds, m);
  f->leBounds = CGRectApplyAffineTransform(leBounds, m);
  f->reBounds = CGRectApplyAffineTransform(reBounds, m);
  f->mouthBounds = CGRectApplyAffineTransform(mouthBounds, m);
  return f;
}

// Clips the eye and mouth rectangles to the image when the face meets it; a part wholly outside
// becomes the null rectangle. The face rectangle itself is not clipped. A face off the image has
// all four rectangles zeroed and gives false.
bool FaceDetectorFeature::correct() {
  const CGRect image = CGRect::make(0, 0, imageSize.width, imageSize.height);
  if (CGRectIntersectsRect(bounds, image)) {
    for (CGRect* r : {&leBounds, &reBounds, &mouthBounds}) *r = CGRectIntersection(*r, image);
    return true;
  }
  bounds = leBounds = reBounds = mouthBounds = CGRect{};
  return false;
}

// Needs at least one point, because the starting extremes are inverted. The size is the distance
// between extremes: x values 3 and 7 give width 4, not 5.
CGRect FaceDetectorFeature::calcPointsBounds(const std::array<int32_t, 2>* points, long count) {
  double minX = DBL_MAX, minY = DBL_MAX, maxX = std::numeric_limits<double>::lowest(),
         maxY = std::numeric_limits<double>::lowest();
  for (long i = 0; i < count; ++i) {
    minX = std::min(minX, static_cast<double>(points[i][0]));
    minY = std::min(minY, static_cast<double>(points[i][1]));
    maxX = std::max(maxX, static_cast<double>(points[i][0]));
    maxY = std::max(maxY, static_cast<double>(points[i][1]));
  }
  return CGRect::make(minX, minY, maxX - minX, maxY - minY);
}

FaceDetector::FaceDetector() = default;

// Callers must check for null. The answer of isDetectorTypeAvailable is independent of this
// function and does not promise a detector.
std::unique_ptr<FaceDetector> FaceDetector::createDetector(int32_t type) {
  if (type == 2) return std::make_unique<FastDetector>();
  return nullptr;
}

bool FaceDetector::isDetectorTypeAvailable(int32_t type) {
  if (type != 0) return true;
  struct utsname u;
  // The release is matched as a prefix, so 7.0.1 is caught and 7.1 is not. If the system cannot be
  // identified, the type counts as available.
  if (uname(&u) != 0 || std::strncmp(u.release, "7.0", 3) != 0 || u.machine[0] == '\0') return true;
  logInfo("face_analysis", std::string("CPU Arch is: ") + u.machine);
  if (std::strcmp(u.machine, "arm64") == 0) {
    logError("face_analysis", "ERROR: Face Detect API not work");
    return false;
  }
  return true;
}

void FaceDetector::detectFaceFeature(const platform::Image&) {}
// The rectangle is dropped and the call goes to the virtual picture-only overload, so a subclass
// that overrides that one is reached from here too.
void FaceDetector::detectFaceFeature(const platform::Image& image, CGRect) { detectFaceFeature(image); }
void FaceDetector::detectFaceFeature(const platform::Image&, CGPoint, CGPoint) {}
const platform::Image& FaceDetector::formatInputImage(const platform::Image& image) { return image; }
long FaceDetector::faceCount() const { return static_cast<long>(faces.size()); }
bool FaceDetector::isFemaleFaceAtIndex(long) const { return true; }

// The record stays owned by faces, so the pointer must not be deleted or kept after that entry is
// removed.
const FaceDetectorFeature* FaceDetector::featureAtIndex(long index) const {
  if (index < 0 || index >= faceCount()) return nullptr;
  return faces[static_cast<size_t>(index)].get();
}

namespace {
CGPoint centre(const CGRect& r) {
  return {r.origin.x + r.size.width / 2, r.origin.y + r.size.height / 2};
}
// Each field is cut towards zero separately, so the far edge can shift: x 10.6 with width 5.6 ends
// at 16.2, but as integers it ends at 15.
_Rect toRect(const CGRect& r) {
  return {static_cast<int32_t>(r.origin.x), static_cast<int32_t>(r.origin.y),
          static_cast<int32_t>(r.size.width), static_cast<int32_t>(r.size.height)};
}
}  // namespace

namespace {
// A rectangle of entry i as a point or integer rectangle; zero when there is no entry i.
template <class T, class Convert>
T partAt(const FaceDetector& d, long i, CGRect FaceDetectorFeature::*part, Convert convert) {
  const auto* f = d.featureAtIndex(i);
  return f ? convert(f->*part) : T{};
}
}  // namespace

CGPoint FaceDetector::leftEyeCenterAtIndex(long i) const {
  return partAt<CGPoint>(*this, i, &FaceDetectorFeature::leBounds, centre);
}
CGPoint FaceDetector::rightEyeCenterAtIndex(long i) const {
  return partAt<CGPoint>(*this, i, &FaceDetectorFeature::reBounds, centre);
}
_Rect FaceDetector::faceRectAtIndex(long i) const {
  return partAt<_Rect>(*this, i, &FaceDetectorFeature::bounds, toRect);
}
_Rect FaceDetector::leftEyeRectAtIndex(long i) const {
  return partAt<_Rect>(*this, i, &FaceDetectorFeature::leBounds, toRect);
}
_Rect FaceDetector::rightEyeRectAtIndex(long i) const {
  return partAt<_Rect>(*this, i, &FaceDetectorFeature::reBounds, toRect);
}
_Rect FaceDetector::mouthRectAtIndex(long i) const {
  return partAt<_Rect>(*this, i, &FaceDetectorFeature::mouthBounds, toRect);
}
void FaceDetector::getFeaturePoints(FaceDetectorFeature::Points&, long) const {}
bool FaceDetector::correctFaceRect(_Rect&, _Rect&, _Rect&, _Rect&, int32_t, int32_t) { return true; }

void FastDetector::detectFaceFeature(const platform::Image&) {}
void FastDetector::detectFaceFeature(const platform::Image&, CGRect) {}
void FastDetector::detectFaceFeature(const platform::Image&, CGPoint, CGPoint) {}

void FastDetector::getFeaturePoints(FaceDetectorFeature::Points& points, long index) const {
  // Cleared first, so that a bad index leaves zeros and not the caller's old points.
  points = {};
  if (const auto* f = featureAtIndex(index)) f->getFeatures(points);
}

// Measuring from the centres shares out the pixels lost by the division. With W 642 the small
// width is 160, and x 10 maps to 321 - (80 - 10) * 4 = 41, where plain multiplication would give
// 40.
cv::Rect quarterToFrame(const cv::Rect& r, int W, int H) {
  const int sw = W / 4, sh = H / 4;
  return {W / 2 - (sw / 2 - r.x) * 4, H / 2 - (sh / 2 - r.y) * 4, 4 * r.width, 4 * r.height};
}

// The records go to the caller and are not stored in faces, so the index-based accessors do not
// see them.
std::vector<std::unique_ptr<FaceDetectorFeature>> FastDetector::faceRectsWithImage(
    const platform::Image& image) {
  return faceRectsWithMat(getCVMat_ExtView(image));
}

std::vector<std::unique_ptr<FaceDetectorFeature>> FastDetector::faceRectsWithMat(const cv::Mat& rgbx) {
  std::vector<std::unique_ptr<FaceDetectorFeature>> out;
  const int W = rgbx.cols, H = rgbx.rows;
  // Under 4 pixels a side the quarter-size image is empty.
  if (rgbx.empty() || W < 4 || H < 4 || rgbx.depth() != CV_8U || rgbx.channels() < 3) return out;
  cv::Mat gray, small;
  cvtColor(rgbx, gray, 3);
  cv::resize(gray, small, cv::Size(W / 4, H / 4), 0, 0, cv::INTER_LINEAR);
  FaceDetectParam param;
  param.useSkin = false;
  param.stopEarly = true;
  std::vector<FaceRect> rects;
  if (cvdetectface(small, rects, param) <= 0) return out;
  for (const FaceRect& f : rects) {
    const cv::Rect r = quarterToFrame(f.rect, W, H);
    // Just the face rectangle is filled in. A caller that wants to rescale the record has to set
    // imageSize first.
    auto feature = std::make_unique<FaceDetectorFeature>();
    feature->bounds = CGRect::make(r.x, r.y, r.width, r.height);
    out.push_back(std::move(feature));
  }
  return out;
}

}  // namespace mvs
