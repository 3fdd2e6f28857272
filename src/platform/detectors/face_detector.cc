// Faces through OpenCV's frontal Haar cascade, with the in-plane angle from the eye cascade.
#include <algorithm>
#include <cmath>
#include <mutex>

#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "platform/detectors/detectors.h"
#include "platform/detectors/gray.h"

namespace mvs::platform {
namespace {

// The cascade's square boxes run from the brows to the mouth; the card checks' windows expect
// a slightly larger box that sits a little lower. Calibrated on rendered cards lying in the
// camera guide, so that their portraits land in the middle of those windows.
constexpr double kBoxGrowX = 1.055;
constexpr double kBoxGrowY = 1.055;
constexpr double kBoxShiftX = 0.0;     // of the cascade box's width
constexpr double kBoxShiftY = -0.044;  // of the cascade box's height, upwards on the picture

// Faces are searched on a third-size picture: the card portrait is well above the cascade's
// 20-pixel window there, and it keeps a frame's analysis within the camera's frame time.
constexpr double kSearchScale = 1.0 / 3;

std::mutex gFolderMutex;
std::string gFolder = "/usr/share/opencv4/haarcascades";

class CascadeFaceDetector final : public FaceDetector {
 public:
  bool load(const std::string& frontalPath, const std::string& eyePath) {
    return faces_.load(frontalPath) && eyes_.load(eyePath);
  }

  std::vector<FaceFeature> features(const Image& image) override {
    std::vector<FaceFeature> out;
    cv::Mat gray = grayOf(image);
    if (gray.empty()) return out;
    cv::Mat small;
    cv::resize(gray, small, cv::Size(), kSearchScale, kSearchScale, cv::INTER_AREA);
    cv::equalizeHist(small, small);
    std::vector<cv::Rect> boxes;
    {
      // CascadeClassifier keeps scratch state while it detects.
      std::lock_guard lock(mutex_);
      faces_.detectMultiScale(small, boxes, 1.1, 3, 0, cv::Size(24, 24));
    }
    const double H = image.height();
    for (const cv::Rect& b : boxes) {
      double x = b.x / kSearchScale, y = b.y / kSearchScale;
      double w = b.width / kSearchScale, h = b.height / kSearchScale;
      FaceFeature f;
      auto angle = eyeAngle(gray, cv::Rect(int(x), int(y), int(w), int(h)));
      f.hasFaceAngle = angle.has_value();
      f.faceAngle = angle.value_or(0.0f);
      double cx = x + w / 2 + kBoxShiftX * w;
      double cy = y + h / 2 - kBoxShiftY * h;
      double nw = w * kBoxGrowX, nh = h * kBoxGrowY;
      double top = cy - nh / 2;
      f.bounds = {cx - nw / 2, H - top - nh, nw, nh};
      out.push_back(f);
    }
    return out;
  }

 private:
  // The line through both eyes, counter-clockwise in degrees; none without two eyes.
  std::optional<float> eyeAngle(const cv::Mat& gray, cv::Rect face) {
    face &= cv::Rect(0, 0, gray.cols, gray.rows);
    if (face.width < 24 || face.height < 24) return std::nullopt;
    cv::Mat upper = gray(cv::Rect(face.x, face.y, face.width, face.height * 6 / 10));
    std::vector<cv::Rect> eyes;
    {
      std::lock_guard lock(mutex_);
      eyes_.detectMultiScale(upper, eyes, 1.1, 3, 0, cv::Size(face.width / 8, face.width / 8),
                             cv::Size(face.width / 2, face.width / 2));
    }
    if (eyes.size() < 2) return std::nullopt;
    std::sort(eyes.begin(), eyes.end(),
              [](const cv::Rect& a, const cv::Rect& b) { return a.area() > b.area(); });
    cv::Rect a = eyes[0], b = eyes[1];
    if (a.x > b.x) std::swap(a, b);
    double ax = a.x + a.width / 2.0, ay = a.y + a.height / 2.0;
    double bx = b.x + b.width / 2.0, by = b.y + b.height / 2.0;
    if (bx - ax < face.width / 5.0) return std::nullopt;  // one eye found twice
    // Picture rows grow downwards; the angle is measured with y growing upwards.
    return static_cast<float>(std::atan2(-(by - ay), bx - ax) * 180.0 / M_PI);
  }

  std::mutex mutex_;
  cv::CascadeClassifier faces_;
  cv::CascadeClassifier eyes_;
};

}  // namespace

void setFaceCascadeFolder(const std::string& folder) {
  std::lock_guard lock(gFolderMutex);
  gFolder = folder;
}

std::string faceCascadeFolder() {
  std::lock_guard lock(gFolderMutex);
  return gFolder;
}

std::shared_ptr<FaceDetector> makeCascadeFaceDetector(const std::string& frontalPath,
                                                       const std::string& eyePath) {
  auto d = std::make_shared<CascadeFaceDetector>();
  try {
    if (!d->load(frontalPath, eyePath)) return nullptr;
  } catch (const cv::Exception&) {
    return nullptr;
  }
  return d;
}

std::shared_ptr<FaceDetector> sharedFaceDetector() {
  static const std::shared_ptr<FaceDetector> detector = [] {
    std::string folder = faceCascadeFolder();
    return makeCascadeFaceDetector(folder + "/haarcascade_frontalface_alt.xml",
                                   folder + "/haarcascade_eye.xml");
  }();
  return detector;
}

}  // namespace mvs::platform
