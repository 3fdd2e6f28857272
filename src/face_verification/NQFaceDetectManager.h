// The verify screens' driver of the face engine's liveness detector: it configures the
// detector, passes it the camera frames, answers the screens' face, light and pupil questions,
// opens and closes best-image windows, and walks the action sequence the service chose, one
// action at a time with a half-second pause before each.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "face_analysis/live_detector.h"
#include "platform/main_loop.h"

namespace mvs {

// The package's action types.
using NQLivenessDetectingType = long;
enum : long {
  NQLivenessDetectingTypeNone = 0,
  NQLivenessDetectingTypeBlink = 1,
  NQLivenessDetectingTypeMouth = 2,
  NQLivenessDetectingTypeHeadShake = 3,
  NQLivenessDetectingTypeEnd = 4,
};

// What the driver uses of the engine's detector; flow tests put a scripted one in its place.
class NQFaceLiveDetectorPort {
 public:
  virtual ~NQFaceLiveDetectorPort() = default;
  // Called from detectWithBuffer when the selected action has been seen.
  virtual void setSuccessHandler(std::function<void(LivenessDetectionType)> handler) = 0;
  virtual void setOptions(const nlohmann::json& options) = 0;
  virtual void setIlluminationScoreThreshold(float threshold) = 0;
  virtual void setDetectFlag(bool on) = 0;
  virtual void setNextType(LivenessDetectionType type) = 0;
  virtual void setPrepareStageFlag(bool on) = 0;
  virtual bool getPrepareStageFlag() const = 0;
  virtual bool detectWithBuffer(const platform::CameraFrame& frame) = 0;
  virtual bool faceDetected() const = 0;
  virtual double getIlluminationScore() const = 0;
  virtual std::vector<float> getPupils() const = 0;
  virtual std::vector<int> getPoses() const = 0;
  virtual CGRect getFaceRect() const = 0;
  virtual void startLiveCheck() = 0;
  virtual void endLiveCheck() = 0;
  virtual ImagePtr getResultLiveCheckImage() const = 0;
  virtual FaceImage faceImage() const = 0;
  virtual void reset() = 0;
};

// The engine's LiveDetector behind the port.
std::unique_ptr<NQFaceLiveDetectorPort> NQFaceMakeEngineLiveDetector();
// What a driver made without a detector gets: the engine's unless a factory is installed (flow
// tests script the detector of screens they do not build). Null restores the engine; returns the
// previous factory.
using NQFaceLiveDetectorFactory = std::function<std::unique_ptr<NQFaceLiveDetectorPort>()>;
NQFaceLiveDetectorFactory NQFaceSetLiveDetectorFactory(NQFaceLiveDetectorFactory factory);

class NQFaceDetectManager;

// Every method optional.
class NQFaceDetectManagerDelegate {
 public:
  virtual ~NQFaceDetectManagerDelegate() = default;
  virtual void faceDetectManagerWillDetectFrameOnType(NQFaceDetectManager&, NQLivenessDetectingType) {}
  // Declared for the screens; the driver never sends it.
  virtual void faceDetectManagerDidDetectFailedOnType(NQFaceDetectManager&, NQLivenessDetectingType) {}
  virtual void faceDetectManagerDidDetectSuccessOnType(NQFaceDetectManager&, NQLivenessDetectingType) {}
  virtual void faceDetectManagerDidFinishedDetectOnType(NQFaceDetectManager&, NQLivenessDetectingType) {}
};

class NQFaceDetectManager : public std::enable_shared_from_this<NQFaceDetectManager> {
 public:
  // `loop`: the main loop, where the paused re-enabling runs. Without a detector the engine's
  // is made.
  static std::shared_ptr<NQFaceDetectManager> create(platform::MainLoop& loop,
                                                     std::unique_ptr<NQFaceLiveDetectorPort> detector = nullptr);
  ~NQFaceDetectManager();

  NQFaceLiveDetectorPort& liveDetector() { return *liveDetector_; }
  void setDelegate(std::weak_ptr<NQFaceDetectManagerDelegate> delegate) { delegate_ = std::move(delegate); }

  std::string activeType;
  int32_t curType = 0;
  bool shouldDetectLiveness = false;

  void setDetectSequencen(const std::string& sequence);
  static std::string filtrateActiveType(const std::string& text);
  void startNextDetectType();
  void startPrepareStage();
  void stopDetection();
  void doDetectFace(const platform::CameraFrame& frame);
  bool isFaceDetected() const;
  bool getPrepareStageFlag() const;
  double getIlluminationScore() const;
  std::vector<float> getPupils() const;
  std::vector<int> getPoses() const;
  CGRect getFaceRect() const;
  void beginToGetBestImage();
  void endToGetBestImage();
  ImagePtr getLivingResultBestImage() const;
  ImagePtr faceImageAndGetBestImage() const;
  void resetLiveDetecter();

  static NQLivenessDetectingType getNQLivenessDetectingTypeFromNSString(const std::string& character);
  static LivenessDetectionType getLivenessDetectionTypeFrom(NQLivenessDetectingType type);
  static NQLivenessDetectingType getNQLivenessDetectionTypeFrom(LivenessDetectionType type);

  // The detector's success report, mapped to the package's type.
  void onDetectionSuccess(LivenessDetectionType detectType);

 private:
  NQFaceDetectManager(platform::MainLoop& loop, std::unique_ptr<NQFaceLiveDetectorPort> detector);

  const std::shared_ptr<platform::LoopLink> loop_;
  std::unique_ptr<NQFaceLiveDetectorPort> liveDetector_;
  std::weak_ptr<NQFaceDetectManagerDelegate> delegate_;
};

}  // namespace mvs
