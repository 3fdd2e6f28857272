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
// Face sides searched, in pixels of the full picture. A card in the camera guide shows a face
// of about 150; the range reaches cards seen at about 0.7 to 1.6 times that size, so a card held too
// far or too close still counts as seen, while the smallest windows, which cost the most and
// find nothing of a card, are skipped.
constexpr int kMinFace = 84;
constexpr int kMaxFace = 252;
// Eyes are searched on the face's upper part at three quarters of its size: the eye cascade
// costs half as much there, and on rendered cards turned by known angles the angle came out
// closer to the turn (1.25° mean error against 1.70° at full size).
constexpr double kEyeScale = 0.75;

std::mutex gFolderMutex;
std::string gFolder = "/usr/share/opencv4/haarcascades";

class CascadeFaceDetector final : public FaceDetector {
 public:
  bool load(const std::string& frontalPath, const std::string& eyePath) {
    return faces_.load(frontalPath) && eyes_.load(eyePath);
  }

  std::vector<FaceFeature> features(const Image& image) override {
    std::lock_guard lock(mutex_);
    cv::Mat gray = grayOf(image, &gray_);
    return gray.empty() ? std::vector<FaceFeature>() : detect(gray);
  }

  std::vector<FaceFeature> grayFeatures(const GrayPlane& plane) override {
    cv::Mat gray = matOf(plane);
    if (gray.empty()) return {};
    std::lock_guard lock(mutex_);
    return detect(gray);
  }

 private:
  // Holds mutex_: the classifiers keep scratch state while they detect, and the scratch
  // matrices below are reused from call to call so frames do not allocate picture buffers.
  std::vector<FaceFeature> detect(const cv::Mat& gray) {
    std::vector<FaceFeature> out;
    cv::resize(gray, small_, cv::Size(), kSearchScale, kSearchScale, cv::INTER_AREA);
    cv::equalizeHist(small_, small_);
    const int minSide = int(kMinFace * kSearchScale), maxSide = int(kMaxFace * kSearchScale);
    faces_.detectMultiScale(small_, boxes_, 1.1, 3, 0, cv::Size(minSide, minSide),
                            cv::Size(maxSide, maxSide));
    const double H = gray.rows;
    for (const cv::Rect& b : boxes_) {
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

  // The line through both eyes, counter-clockwise in degrees; none without two eyes.
  std::optional<float> eyeAngle(const cv::Mat& gray, cv::Rect face) {
    face &= cv::Rect(0, 0, gray.cols, gray.rows);
    if (face.width < 24 || face.height < 24) return std::nullopt;
    cv::resize(gray(cv::Rect(face.x, face.y, face.width, face.height * 6 / 10)), upper_, cv::Size(),
               kEyeScale, kEyeScale, cv::INTER_AREA);
    const int minEye = int(face.width * kEyeScale / 8), maxEye = int(face.width * kEyeScale / 2);
    std::vector<cv::Rect>& eyes = eyeBoxes_;
    eyes_.detectMultiScale(upper_, eyes, 1.1, 3, 0, cv::Size(minEye, minEye),
                           cv::Size(maxEye, maxEye));
    if (eyes.size() < 2) return std::nullopt;
    std::sort(eyes.begin(), eyes.end(),
              [](const cv::Rect& a, const cv::Rect& b) { return a.area() > b.area(); });
    cv::Rect a = eyes[0], b = eyes[1];
    if (a.x > b.x) std::swap(a, b);
    double ax = (a.x + a.width / 2.0) / kEyeScale, ay = (a.y + a.height / 2.0) / kEyeScale;
    double bx = (b.x + b.width / 2.0) / kEyeScale, by = (b.y + b.height / 2.0) / kEyeScale;
    if (bx - ax < face.width / 5.0) return std::nullopt;  // one eye found twice
    // Picture rows grow downwards; the angle is measured with y growing upwards.
    return static_cast<float>(std::atan2(-(by - ay), bx - ax) * 180.0 / M_PI);
  }

  std::mutex mutex_;
  cv::CascadeClassifier faces_;
  cv::CascadeClassifier eyes_;
  cv::Mat gray_, small_, upper_;
  std::vector<cv::Rect> boxes_, eyeBoxes_;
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
