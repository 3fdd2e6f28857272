// A liveness detector that answers every buffer as a test tells it: a pass of the armed action
// when asked, else a frame report ("OK", "No face detected." or, for audio,
// "Invalid frame buffer size.").
#pragma once

#include <atomic>
#include <memory>

#include "liveness/LivenessDetector.h"

namespace mvs::test {

class ScriptedDetector : public LivenessDetector {
 public:
  void setDelegate(std::weak_ptr<LivenessDetectorDelegate> d) override { delegate_ = std::move(d); }
  void setOptions(const nlohmann::json& o) override { options = o; }
  void setIlluminationScoreThreshold(float t) override { threshold = t; }
  void setDetectFlag(bool on) override { flag = on; }
  void setNextType(LivenessActionType t) override { type = t; }
  void startLiveCheck() override { best = nullptr; }
  void endLiveCheck() override {}
  void reset() override {}
  bool faceDetected() const override { return face; }
  std::shared_ptr<const platform::Image> getResultLiveCheckImage() const override { return best; }
  bool detectWithBuffer(const platform::MediaSample& s) override {
    auto d = delegate_.lock();
    if (!d) return true;
    if (s.video && face) best = bestFrame;
    if (pass && flag && s.video) {
      pass = false;
      flag = false;
      d->onDetectionSuccess(type);
    } else {
      d->onFrameDetected(type, !s.video ? "Invalid frame buffer size." : face ? "OK" : "No face detected.");
    }
    return true;
  }

  std::atomic<bool> face{true}, pass{false}, flag{false};
  std::atomic<LivenessActionType> type{0};
  nlohmann::json options;
  float threshold = 0;
  // What the next face frame makes the collected best frame.
  std::shared_ptr<const platform::Image> best, bestFrame;

 private:
  std::weak_ptr<LivenessDetectorDelegate> delegate_;
};

}  // namespace mvs::test
