/*
 * Drives liveness checking one camera frame at a time: detectWithBuffer converts the frame, has
 * the aligner follow a known face or periodically searches for a new one, and reports the outcome
 * to the delegate. The aligner comes from sharedManager and is not owned here; it writes its
 * poses, pupils, rectangle and image code straight into this object's fields. Those fields are
 * guarded by the engine mutex, which is recursive because locked methods call each other.
 */
#include "face_analysis/live_detector.h"

#include <cmath>

namespace mvs {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

class FastFaceFinder : public FaceFinder {
 public:
  FastFaceFinder() : detector_(FaceDetector::createDetector(2)) {}
  std::vector<CGRect> faceRectsWithImage(const platform::Image& image) override {
    std::vector<CGRect> out;
    // The rectangle search is declared on FastDetector and not on its base, hence the cast. It
    // also yields null when no detector was created, and the result is then empty.
    auto* fast = dynamic_cast<FastDetector*>(detector_.get());
    if (!fast) return out;
    for (const auto& f : fast->faceRectsWithImage(image)) out.push_back(f->bounds);
    return out;
  }

 private:
  std::unique_ptr<FaceDetector> detector_;
};

}  // namespace

std::unique_ptr<FaceFinder> makeFastFaceFinder() { return std::make_unique<FastFaceFinder>(); }

LiveDetector::LiveDetector() : LiveDetector(makeFastFaceFinder()) {}

// A null finder is allowed: frames are then treated as having no face. The reserves set capacity
// only, so both lists stay empty until the aligner fills them.
LiveDetector::LiveDetector(std::unique_ptr<FaceFinder> detector)
    : detector_(std::move(detector)), alignmenter_(FaceAlignmenter::sharedManager()) {
  poses_.reserve(3);
  pupils_.reserve(4);
}

void LiveDetector::startLiveCheck() { alignmenter_.startLiveCheckI(); }
void LiveDetector::endLiveCheck() { alignmenter_.endLiveCheckI(); }
ImagePtr LiveDetector::getResultLiveCheckImage() const { return alignmenter_.getResultLiveCheckImageI(); }

// Held weakly, so the delegate's owner decides its lifetime; once it is gone, frames are still
// processed but not reported.
void LiveDetector::setDelegate(std::weak_ptr<LiveDetectorDelegate> delegate) {
  Lock lock(faceEngineMutex());
  liveDelegate_ = std::move(delegate);
}

void LiveDetector::setNextType(LivenessDetectionType type) {
  Lock lock(faceEngineMutex());
  liveType_ = type;
  // The aligner has its own numbering: 0 becomes -1, 1 and 2 stay the same, and anything else
  // becomes 0.
  alignmenter_.chooseLiveType(type == 0 ? -1 : type == 1 ? 1 : type == 2 ? 2 : 0);
}

void LiveDetector::setDetectFlag(bool on) { alignmenter_.setDetectFlag(on); }

void LiveDetector::setPrepareStageFlag(bool on) {
  Lock lock(faceEngineMutex());
  bPrepStage_ = on;
  // Entering the stage also resets the type to 0; leaving it keeps the current type, so the next
  // one has to be set explicitly.
  if (on) setNextType(0);
}

bool LiveDetector::getPrepareStageFlag() const {
  Lock lock(faceEngineMutex());
  return bPrepStage_;
}

// Image and code are read under one lock, so a frame being processed cannot change one between the
// two reads.
FaceImage LiveDetector::faceImage() const {
  Lock lock(faceEngineMutex());
  FaceImage f;
  f.bestImage = alignmenter_.getBestImage();
  f.code = bestimage_code_;
  return f;
}

double LiveDetector::getIlluminationScore() const { return alignmenter_.getIlluminationScore(); }
bool LiveDetector::faceDetected() const { return alignmenter_.hasFace(); }

CGRect LiveDetector::getFaceRect() const {
  Lock lock(faceEngineMutex());
  return faceRect_;
}

std::vector<int> LiveDetector::getPoses() const {
  Lock lock(faceEngineMutex());
  return poses_;
}

std::vector<float> LiveDetector::getPupils() const {
  Lock lock(faceEngineMutex());
  return pupils_;
}

// The options are stored even if the light settings are unusable. Both keys must be present and
// numeric; a JSON true is not a number and leaves the aligner's setting unchanged.
void LiveDetector::setOptions(const nlohmann::json& options) {
  Lock lock(faceEngineMutex());
  detectOptions_ = options;
  if (!options.is_object()) return;
  auto enable = options.find("enableLightDetection");
  auto freq = options.find("lightDetectionFrequence");
  if (enable == options.end() || freq == options.end()) return;
  if (!enable->is_number() || !freq->is_number()) return;
  // The integer value of a number, as a dictionary's number gives it.
  auto intValue = [](const nlohmann::json& v) -> long long {
    if (v.is_number_integer()) return v.get<long long>();
    const double d = v.get<double>();
    // Converting a non-finite or too large double to an integer is undefined, so these give 0.
    // Other fractions are cut: 2.9 becomes 2.
    if (!std::isfinite(d) || std::fabs(d) > 9e18) return 0;
    return static_cast<long long>(d);
  };
  const long long f = intValue(*freq);
  // Clamped before narrowing, so 3000000000 becomes INT32_MAX and does not wrap to a negative
  // frequency.
  const int frequency = f > INT32_MAX ? INT32_MAX : f < INT32_MIN ? INT32_MIN : int(f);
  alignmenter_.bEnableIllumination(intValue(*enable) == 1, frequency);
}

ImagePtr LiveDetector::screenshotOfVideoStream(const platform::CameraFrame& frame) {
  if (frame.format == platform::PixelFormat::Gray) return nullptr;
  auto image = platform::imageFromFrame(frame);
  if (!image || image->empty()) return nullptr;
  return std::make_shared<const platform::Image>(std::move(*image));
}

int LiveDetector::doDetectFace(const platform::CameraFrame& frame) {
  Lock lock(faceEngineMutex());
  detectingMsg_ = "OK";
  ImagePtr image = screenshotOfVideoStream(frame);
  if (!image) {
    detectingMsg_ = "Invalid frame buffer size.";
    return -1;
  }
  // Stays -1, meaning neither success nor failure, unless the aligner or the search below changes
  // it.
  int result = -1;
  if (alignmenter_.hasFace()) {
    auto points = alignmenter_.facePointsInImage(image, CGRect{}, result, faceRect_, poses_, pupils_,
                                                 bestimage_code_);
    // Without points the face counts as lost, and later frames go back to searching.
    if (points.empty()) alignmenter_.setFace(false);
  } else if (faceDetecFreq_ % faceDetecTrigger_ == 0) {
    // The search runs only when the counter is at 0. Finding nothing is a failure during a check,
    // but just a message in the preparation stage.
    const auto faces = detector_ ? detector_->faceRectsWithImage(*image) : std::vector<CGRect>{};
    if (faces.empty()) {
      if (bPrepStage_)
        detectingMsg_ = "No face detected.";
      else
        result = 0;
    } else {
      alignmenter_.facePointsInImage(image, faces.front(), result, faceRect_, poses_, pupils_,
                                     bestimage_code_);
    }
  }
  // The counter also advances while a face is followed. With a trigger of 5 it runs from 0 to 4,
  // so at most one frame in five is searched. The trigger must not be zero.
  faceDetecFreq_ = (faceDetecFreq_ + 1) % faceDetecTrigger_;
  return result;
}

bool LiveDetector::detectWithBuffer(const platform::CameraFrame& frame) {
  int result;
  LivenessDetectionType type;
  std::string msg;
  std::shared_ptr<LiveDetectorDelegate> delegate;
  {
    // Everything the report needs is copied under the lock, and the shared pointer keeps the
    // delegate alive until its callback returns.
    Lock lock(faceEngineMutex());
    result = doDetectFace(frame);
    type = liveType_;
    msg = detectingMsg_;
    delegate = liveDelegate_.lock();
  }
  // Reported outside the lock: a delegate may call back into the engine from another thread.
  if (!delegate) return true;
  if (result == 1)
    delegate->onDetectionSuccess(*this, type);
  else if (result == 0)
    delegate->onDetectionFailed(*this, type, 0);
  else
    delegate->onFrameDetected(*this, type, msg);
  return true;
}

// Resets the aligner only; the type, the stage flag, the frame counter and the last results held
// here keep their values.
void LiveDetector::reset() { alignmenter_.resetLiveDetector(); }

void LiveDetector::setIlluminationScoreThreshold(float threshold) {
  alignmenter_.setIlluminationScoreThreshold(threshold);
}

float LiveDetector::getIlluminationScoreThreshold() const {
  return alignmenter_.getIlluminationScoreThreshold();
}

LivenessDetectionType LiveDetector::liveType() const {
  Lock lock(faceEngineMutex());
  return liveType_;
}

}  // namespace mvs
