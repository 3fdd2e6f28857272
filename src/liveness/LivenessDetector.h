// What the liveness check asks of the face engine's detector, so the check can run on the
// real engine or on a scripted stand-in. Buffers without a picture (audio) are answered like
// any other, with "Invalid frame buffer size.".
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/image/image.h"
#include "platform/media/media_sample.h"

namespace mvs {

// 0 none, 1 blink, 2 open mouth, 3 head turn.
using LivenessActionType = std::size_t;

class LivenessDetectorDelegate {
 public:
  virtual ~LivenessDetectorDelegate() = default;
  virtual void onDetectionFailed(LivenessActionType detectType, std::size_t type) = 0;
  virtual void onDetectionSuccess(LivenessActionType detectType) = 0;
  virtual void onFrameDetected(LivenessActionType detectType, const std::string& errmsg) = 0;
};

class LivenessDetector {
 public:
  virtual ~LivenessDetector() = default;
  virtual void setDelegate(std::weak_ptr<LivenessDetectorDelegate> delegate) = 0;
  virtual void setOptions(const nlohmann::json& options) = 0;
  virtual void setIlluminationScoreThreshold(float threshold) = 0;
  virtual void setDetectFlag(bool on) = 0;
  virtual void setNextType(LivenessActionType type) = 0;
  virtual void startLiveCheck() = 0;
  virtual void endLiveCheck() = 0;
  virtual void reset() = 0;
  virtual bool faceDetected() const = 0;
  virtual std::shared_ptr<const platform::Image> getResultLiveCheckImage() const = 0;
  // At most one delegate report, made before it returns and outside the detector's lock.
  virtual bool detectWithBuffer(const platform::MediaSample& sample) = 0;
};

// The face engine's LiveDetector behind the interface.
std::unique_ptr<LivenessDetector> makeEngineLivenessDetector();

}  // namespace mvs
