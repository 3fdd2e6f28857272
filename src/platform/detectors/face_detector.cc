// Faces through OpenCV's frontal LBP (or Haar) cascade, with the in-plane angle from the eye cascade.
#include <algorithm>
#include <cmath>
#include <mutex>

#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "platform/detectors/detectors.h"
#include "platform/detectors/gray.h"

namespace mvs::platform {
namespace {

// How boxes of one kind of frontal cascade are searched and brought to the box the card checks'
// windows expect: larger and a little lower than a cascade box, which runs from the brows to the
// mouth. Calibrated on rendered cards lying in the camera guide, so that their portraits land in
// the middle of those windows.
struct Tuning {
  // Faces are searched on a smaller picture: the card portrait stays well above the cascade's
  // window there, and it keeps a frame's analysis within the camera's frame time.
  double searchScale;
  double grow;    // box side, of the cascade box's side
  double shiftX;  // of the cascade box's width
  double shiftY;  // of the cascade box's height, upwards on the picture
};
// The Haar cascade's 20-pixel window allows a third-size search.
constexpr Tuning kHaarTuning{1.0 / 3, 1.055, 0.0, -0.044};
// The LBP cascade's boxes are smaller for the same face; its search runs on a slightly larger
// picture, where it finds the portraits the Haar cascade finds at a third of its cost.
constexpr Tuning kLbpTuning{0.45, 1.10, 0.0, -0.040};

// Face sides searched, in pixels of the full picture. A card in the camera guide shows a face
// of about 150; the range reaches cards seen at about 0.7 to 1.6 times that size, so a card held too
// far or too close still counts as seen, while the smallest windows, which cost the most and
// find nothing of a card, are skipped.
constexpr int kMinFace = 84;
constexpr int kMaxFace = 252;
constexpr double kEyeSearchWidth = 100;

std::mutex gFolderMutex;
std::string gFolder = "/usr/share/opencv4";

class CascadeFaceDetector final : public FaceDetector {
 public:
  bool load(const std::string& frontalPath, const std::string& eyePath) {
    if (!faces_.load(frontalPath) || !eyes_.load(eyePath)) return false;
    constexpr int kLbpFeatures = 1;  // CascadeClassifier::getFeatureType()'s value for LBP
    tuning_ = faces_.getFeatureType() == kLbpFeatures ? kLbpTuning : kHaarTuning;
    return true;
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
    const double scale = tuning_.searchScale;
    cv::resize(gray, small_, cv::Size(), scale, scale, cv::INTER_AREA);
    cv::equalizeHist(small_, small_);
    const int minSide = int(kMinFace * scale), maxSide = int(kMaxFace * scale);
    faces_.detectMultiScale(small_, boxes_, 1.1, 3, 0, cv::Size(minSide, minSide),
                            cv::Size(maxSide, maxSide));
    const double H = gray.rows;
    for (const cv::Rect& b : boxes_) {
      double x = b.x / scale, y = b.y / scale;
      double w = b.width / scale, h = b.height / scale;
      FaceFeature f;
      auto angle = eyeAngle(gray, cv::Rect(int(x), int(y), int(w), int(h)));
      f.hasFaceAngle = angle.has_value();
      f.faceAngle = angle.value_or(0.0f);
      double cx = x + w / 2 + tuning_.shiftX * w;
      double cy = y + h / 2 - tuning_.shiftY * h;
      double nw = w * tuning_.grow, nh = h * tuning_.grow;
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
    // Eyes are sought on the face's upper part brought down to about 100 pixels wide, where
    // they are a little above the eye cascade's window; the mirrored match below restores the
    // precision. Eye boxes run about a quarter of the face box's width.
    const double down = std::min(1.0, kEyeSearchWidth / face.width);
    cv::Mat upper = gray(cv::Rect(face.x, face.y, face.width, face.height * 6 / 10));
    if (down < 1) {
      cv::resize(upper, upper_, cv::Size(), down, down, cv::INTER_AREA);
      upper = upper_;
    }
    const int eyeMin = cvRound(face.width * down / 5.5), eyeMax = cvRound(face.width * down / 2.5);
    std::vector<cv::Rect>& eyes = eyeBoxes_;
    eyes_.detectMultiScale(upper, eyes, 1.1, 3, 0, cv::Size(eyeMin, eyeMin), cv::Size(eyeMax, eyeMax));
    if (eyes.size() < 2) return std::nullopt;
    std::sort(eyes.begin(), eyes.end(),
              [](const cv::Rect& a, const cv::Rect& b) { return a.area() > b.area(); });
    for (cv::Rect& e : eyes) {
      e = cv::Rect(cvRound(e.x / down), cvRound(e.y / down), cvRound(e.width / down), cvRound(e.height / down));
    }
    cv::Rect a = eyes[0], b = eyes[1];
    if (a.x > b.x) std::swap(a, b);
    cv::Point2d left(face.x + a.x + a.width / 2.0, face.y + a.y + a.height / 2.0);
    cv::Point2d right(face.x + b.x + b.width / 2.0, face.y + b.y + b.height / 2.0);
    if (right.x - left.x < face.width / 5.0) return std::nullopt;  // one eye found twice
    right = mirroredMatch(gray, left, right, std::min(a.width, b.width)).value_or(right);
    // Picture rows grow downwards; the angle is measured with y growing upwards.
    return static_cast<float>(std::atan2(-(right.y - left.y), right.x - left.x) * 180.0 / M_PI);
  }

  // Box centres come in whole steps of the cascade's scan, which at the eyes' distance is up to
  // a degree and a half. The mirrored left eye matched around the right one places that eye to
  // a fraction of a pixel, and where the left box sits off its eye the match sits off the same
  // height, so the height difference is the eyes'.
  static std::optional<cv::Point2d> mirroredMatch(const cv::Mat& gray, cv::Point2d left, cv::Point2d right,
                                                  int eyeSize) {
    const int side = std::max(8, eyeSize * 4 / 5), margin = std::max(4, side / 4);
    const cv::Rect all(0, 0, gray.cols, gray.rows);
    cv::Rect patch(cvRound(left.x - side / 2.0), cvRound(left.y - side / 2.0), side, side);
    cv::Rect search(cvRound(right.x - side / 2.0) - margin, cvRound(right.y - side / 2.0) - margin,
                    side + 2 * margin, side + 2 * margin);
    if ((patch & all) != patch || (search & all) != search) return std::nullopt;
    cv::Mat mirrored, score;
    cv::flip(gray(patch), mirrored, 1);
    cv::matchTemplate(gray(search), mirrored, score, cv::TM_CCOEFF_NORMED);
    cv::Point best;
    double peak = 0;
    cv::minMaxLoc(score, nullptr, &peak, nullptr, &best);
    // A peak on the edge of the search is no eye; nor is a poor likeness.
    if (peak < 0.5 || best.x < 1 || best.y < 1 || best.x > score.cols - 2 || best.y > score.rows - 2)
      return std::nullopt;
    auto vertex = [](float before, float at, float after) {
      double curve = before - 2.0 * at + after;
      return curve < 0 ? 0.5 * (before - after) / curve : 0.0;
    };
    double dx = vertex(score.at<float>(best.y, best.x - 1), peak, score.at<float>(best.y, best.x + 1));
    double dy = vertex(score.at<float>(best.y - 1, best.x), peak, score.at<float>(best.y + 1, best.x));
    // The flip keeps the patch's centre in place; the result is measured from `left` as the
    // match is from that centre.
    double half = (side - 1) / 2.0;
    cv::Point2d patchCentre(patch.x + half, patch.y + half);
    cv::Point2d matched(search.x + best.x + dx + half, search.y + best.y + dy + half);
    return matched + (left - patchCentre);
  }

  std::mutex mutex_;
  cv::CascadeClassifier faces_;
  cv::CascadeClassifier eyes_;
  Tuning tuning_ = kHaarTuning;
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
  // Lives as long as the process: a detection may still run on a worker as the process exits.
  static const auto* detector = new std::shared_ptr<FaceDetector>([] {
    std::string folder = faceCascadeFolder();
    return makeCascadeFaceDetector(folder + "/lbpcascades/lbpcascade_frontalface.xml",
                                   folder + "/haarcascades/haarcascade_eye.xml");
  }());
  return *detector;
}

}  // namespace mvs::platform
