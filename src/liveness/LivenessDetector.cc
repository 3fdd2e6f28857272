/*
 * Adapts the face engine's LiveDetector to the LivenessDetector interface. Calls go straight down
 * to the engine object, while its reports come back through a forwarder that drops the engine's
 * detector argument and passes the rest to the current delegate. The delegate is held weakly on
 * that way back, so the detector does not keep it alive.
 */
#include "liveness/LivenessDetector.h"

#include "face_analysis/live_detector.h"

namespace mvs {
namespace {

class Forwarder : public LiveDetectorDelegate {
 public:
  void onDetectionFailed(LiveDetector&, LivenessDetectionType t, LivenessDetectionFailedType f) override {
    // The lock keeps the delegate alive for the length of the call; once it has gone, the report
    // is dropped.
    if (auto d = target.lock()) d->onDetectionFailed(t, f);
  }
  void onDetectionSuccess(LiveDetector&, LivenessDetectionType t) override {
    if (auto d = target.lock()) d->onDetectionSuccess(t);
  }
  void onFrameDetected(LiveDetector&, LivenessDetectionType t, const std::string& m) override {
    if (auto d = target.lock()) d->onFrameDetected(t, m);
  }
  std::weak_ptr<LivenessDetectorDelegate> target;
};

class EngineDetector : public LivenessDetector {
 public:
  EngineDetector() { detector_.setDelegate(forwarder_); }
  // The engine keeps the same forwarder throughout; changing the delegate just retargets it.
  void setDelegate(std::weak_ptr<LivenessDetectorDelegate> d) override { forwarder_->target = std::move(d); }
  void setOptions(const nlohmann::json& o) override { detector_.setOptions(o); }
  void setIlluminationScoreThreshold(float t) override { detector_.setIlluminationScoreThreshold(t); }
  void setDetectFlag(bool on) override { detector_.setDetectFlag(on); }
  void setNextType(LivenessActionType t) override { detector_.setNextType(t); }
  void startLiveCheck() override { detector_.startLiveCheck(); }
  void endLiveCheck() override { detector_.endLiveCheck(); }
  void reset() override { detector_.reset(); }
  bool faceDetected() const override { return detector_.faceDetected(); }
  std::shared_ptr<const platform::Image> getResultLiveCheckImage() const override {
    return detector_.getResultLiveCheckImage();
  }
  bool detectWithBuffer(const platform::MediaSample& s) override {
    // A sample without video still goes to the engine, as an empty frame, so that the engine
    // itself gives the answer for it.
    static const platform::CameraFrame kNoPicture;
    return detector_.detectWithBuffer(s.video ? *s.video : kNoPicture);
  }

 private:
  LiveDetector detector_;
  std::shared_ptr<Forwarder> forwarder_ = std::make_shared<Forwarder>();
};

}  // namespace

std::unique_ptr<LivenessDetector> makeEngineLivenessDetector() { return std::make_unique<EngineDetector>(); }

}  // namespace mvs
