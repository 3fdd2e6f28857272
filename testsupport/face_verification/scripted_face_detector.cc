/*
 * Plays a face detector from a FaceScript without analysing the picture. The script turns each
 * frame into facts, the getters then report the latest facts, and an armed action that the facts
 * show as done goes out through the success handler. Arming takes setNextType first and
 * setDetectFlag(true) after it, since the type is logged at that moment. Where both locks are
 * held, the detector's is taken before the script's.
 */
#include "testsupport/face_verification/scripted_face_detector.h"

#include <utility>

#include "platform/image/camera_frame.h"

namespace mvs::test {

class ScriptedFaceDetector : public NQFaceLiveDetectorPort {
 public:
  explicit ScriptedFaceDetector(std::shared_ptr<FaceScript> script) : script_(std::move(script)) {}

  void setSuccessHandler(std::function<void(LivenessDetectionType)> handler) override {
    std::lock_guard lock(mutex_);
    success_ = std::move(handler);
  }
  void setOptions(const nlohmann::json&) override {}
  void setIlluminationScoreThreshold(float) override {}
  void setDetectFlag(bool on) override {
    std::lock_guard lock(mutex_);
    // Only a change from off to on arms; turning on a flag that is already on neither logs nor
    // allows a second pass.
    if (on && !flag_) {
      armed_ = true;
      std::lock_guard s(script_->mutex_);
      script_->log_.armed.push_back(type_);
    }
    flag_ = on;
  }
  void setNextType(LivenessDetectionType type) override {
    std::lock_guard lock(mutex_);
    type_ = type;
  }
  void setPrepareStageFlag(bool on) override {
    std::lock_guard lock(mutex_);
    prepare_ = on;
  }
  bool getPrepareStageFlag() const override {
    std::lock_guard lock(mutex_);
    return prepare_;
  }
  bool detectWithBuffer(const platform::CameraFrame& frame) override {
    std::function<void(LivenessDetectionType)> success;
    LivenessDetectionType passed = 0;
    {
      std::lock_guard lock(mutex_);
      // The script runs with the detector's lock held, so it must not call back into this
      // detector. It may use the FaceScript setters, as answer has let go of its own lock by then.
      last_ = script_->answer({frames_++, frame.timestampNs});
      if (last_.face && liveCheck_)
        if (auto image = platform::imageFromFrame(frame)) best_ = std::make_shared<const platform::Image>(std::move(*image));
      // Only the three actions can be seen; the end of a sequence is no action.
      if (last_.face && last_.passArmedAction && flag_ && armed_ && type_ >= 1 && type_ <= 3) {
        // One pass per arming: if frames 5 and 6 both show the action, only 5 reports it, until
        // the flag goes off and on again.
        armed_ = false;
        passed = type_;
        success = success_;
      }
    }
    // Runs after the detector's lock is released, so the handler can arm the next action from
    // inside the call. With no handler set, the pass is used up but not logged.
    if (success) {
      {
        std::lock_guard s(script_->mutex_);
        script_->log_.passed.push_back(passed);
      }
      success(passed);
    }
    return true;
  }
  bool faceDetected() const override {
    std::lock_guard lock(mutex_);
    return last_.face;
  }
  double getIlluminationScore() const override {
    std::lock_guard lock(mutex_);
    return last_.face ? last_.illumination : 0;
  }
  std::vector<float> getPupils() const override {
    std::lock_guard lock(mutex_);
    return last_.face ? last_.pupils : std::vector<float>{};
  }
  std::vector<int> getPoses() const override { return {0, 0, 0}; }
  CGRect getFaceRect() const override {
    std::lock_guard lock(mutex_);
    return last_.face ? last_.faceRect : CGRect{};
  }
  void startLiveCheck() override {
    {
      std::lock_guard lock(mutex_);
      liveCheck_ = true;
    }
    std::lock_guard s(script_->mutex_);
    ++script_->log_.liveChecksStarted;
  }
  void endLiveCheck() override {
    {
      std::lock_guard lock(mutex_);
      liveCheck_ = false;
    }
    std::lock_guard s(script_->mutex_);
    ++script_->log_.liveChecksEnded;
  }
  ImagePtr getResultLiveCheckImage() const override {
    std::lock_guard lock(mutex_);
    return best_;
  }
  FaceImage faceImage() const override {
    std::lock_guard lock(mutex_);
    FaceImage f;
    f.setBestImage(best_);
    return f;
  }
  void reset() override {
    {
      std::lock_guard lock(mutex_);
      flag_ = armed_ = liveCheck_ = false;
      best_ = nullptr;
      // Facts default to a face being present, so the next line has to clear it. The handler, next
      // type, prepare flag and frame count survive a reset.
      last_ = FaceFacts{};
      last_.face = false;
    }
    std::lock_guard s(script_->mutex_);
    ++script_->log_.resets;
  }

 private:
  std::shared_ptr<FaceScript> script_;
  mutable std::mutex mutex_;
  std::function<void(LivenessDetectionType)> success_;
  LivenessDetectionType type_ = 0;
  bool flag_ = false, armed_ = false, prepare_ = false, liveCheck_ = false;
  int frames_ = 0;
  FaceFacts last_{.face = false};
  ImagePtr best_;
};

void FaceScript::setFacts(const FaceFacts& facts) {
  std::lock_guard lock(mutex_);
  facts_ = facts;
}

void FaceScript::setScript(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

void FaceScript::setFace(bool face) {
  std::lock_guard lock(mutex_);
  facts_.face = face;
}

void FaceScript::setPassArmedActions(bool pass) {
  std::lock_guard lock(mutex_);
  facts_.passArmedAction = pass;
}

FaceScript::Log FaceScript::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

FaceFacts FaceScript::answer(const FrameInfo& frame) {
  Script script;
  {
    std::lock_guard lock(mutex_);
    ++log_.frames;
    // A script wins over the constant facts, so setFace and setPassArmedActions change no answer
    // while one is set.
    if (!script_) return facts_;
    script = script_;
  }
  return script(frame);
}

std::unique_ptr<NQFaceLiveDetectorPort> FaceScript::makeDetector() {
  return std::make_unique<ScriptedFaceDetector>(shared_from_this());
}

// Keeps the factory it replaces for the destructor to put back, so nested installs must end in
// reverse order. The lambda shares ownership of the script, which therefore lives as long as the
// factory.
FaceScript::Installed::Installed(std::shared_ptr<FaceScript> script)
    : saved_(NQFaceSetLiveDetectorFactory([script] { return script->makeDetector(); })) {}

FaceScript::Installed::~Installed() { NQFaceSetLiveDetectorFactory(std::move(saved_)); }

}  // namespace mvs::test
