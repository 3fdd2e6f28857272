// The face engine's entry: one detector per liveness check, fed camera frames one at a time,
// answering each frame with exactly one delegate call.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "face_analysis/face_alignmenter.h"
#include "face_analysis/face_detector.h"
#include "platform/image/camera_frame.h"

namespace mvs {

// 0 none, 1 blink, 2 open mouth, 3 head turn, 9 end of a caller's sequence.
using LivenessDetectionType = std::size_t;
using LivenessDetectionFailedType = std::size_t;

class LiveDetector;

class LiveDetectorDelegate {
 public:
  virtual ~LiveDetectorDelegate() = default;
  virtual void onDetectionFailed(LiveDetector& detector, LivenessDetectionType detectType,
                                 LivenessDetectionFailedType type) = 0;
  virtual void onDetectionSuccess(LiveDetector& detector, LivenessDetectionType detectType) = 0;
  virtual void onFrameDetected(LiveDetector& detector, LivenessDetectionType detectType,
                               const std::string& errmsg) = 0;
};

class FaceImage {
 public:
  ImagePtr bestImage;
  int code = 0;

  ImagePtr getBestImage() const { return bestImage; }
  void setBestImage(ImagePtr image) { bestImage = std::move(image); }
  int getImageCode() const { return code; }
  void setImageCode(int c) { code = c; }
  void setCode(int c) { code = c; }
};

// Finds face rectangles in a frame, in its pixels.
class FaceFinder {
 public:
  virtual ~FaceFinder() = default;
  virtual std::vector<CGRect> faceRectsWithImage(const platform::Image& image) = 0;
};

// The cascade detector (FaceDetector type 2) as the detector's face finder.
std::unique_ptr<FaceFinder> makeFastFaceFinder();

class LiveDetector {
 public:
  LiveDetector();
  explicit LiveDetector(std::unique_ptr<FaceFinder> detector);
  LiveDetector(const LiveDetector&) = delete;
  LiveDetector& operator=(const LiveDetector&) = delete;

  void startLiveCheck();
  void endLiveCheck();
  ImagePtr getResultLiveCheckImage() const;
  void setDelegate(std::weak_ptr<LiveDetectorDelegate> delegate);
  void setNextType(LivenessDetectionType type);
  void setDetectFlag(bool on);
  void setPrepareStageFlag(bool on);
  bool getPrepareStageFlag() const;
  FaceImage faceImage() const;
  double getIlluminationScore() const;
  bool faceDetected() const;
  CGRect getFaceRect() const;
  std::vector<int> getPoses() const;
  std::vector<float> getPupils() const;
  void setOptions(const nlohmann::json& options);
  // BGRA frames are expected; NV12 and BGR are converted. Always true.
  bool detectWithBuffer(const platform::CameraFrame& frame);
  void reset();
  void setIlluminationScoreThreshold(float threshold);
  float getIlluminationScoreThreshold() const;

  LivenessDetectionType liveType() const;
  const nlohmann::json& detectOptions() const { return detectOptions_; }

 private:
  int doDetectFace(const platform::CameraFrame& frame);
  // The frame as a picture of its own (a copy); none for a frame that cannot be read.
  static ImagePtr screenshotOfVideoStream(const platform::CameraFrame& frame);

  nlohmann::json detectOptions_;
  LivenessDetectionType liveType_ = 0;
  std::weak_ptr<LiveDetectorDelegate> liveDelegate_;
  std::unique_ptr<FaceFinder> detector_;
  FaceAlignmenter& alignmenter_;
  std::string detectingMsg_;
  CGRect faceRect_;
  std::vector<int> poses_;
  std::vector<float> pupils_;
  int bestimage_code_ = 0;
  bool bPrepStage_ = true;
  int faceDetecFreq_ = 0;
  int faceDetecTrigger_ = 30;
};

}  // namespace mvs
