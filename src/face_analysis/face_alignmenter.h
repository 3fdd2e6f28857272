// The one frame session of the process: places the landmarks of a frame (afresh inside a face
// rectangle, or tracking the held face), rejects weak alignments, scores the lighting on a
// cadence, runs the selected liveness rule, and keeps the best frames.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "face_analysis/face_detector.h"
#include "face_analysis/face_shape.h"
#include "face_analysis/pose_liveness_detector.h"
#include "platform/image/image.h"

namespace mvs {

// The landmark aligner as the session drives it. Both calls answer 0 on success and fill
// `shape` and `cls` (two class scores, value 1 the face confidence).
class FaceAlignerPort {
 public:
  virtual ~FaceAlignerPort() = default;
  virtual int doFaceAlignmentWithCls(const cv::Mat& gray, const cv::Rect& rect, _PX_FaceShape& shape,
                                     std::vector<float>& cls) = 0;
  virtual int doFaceAlignmentTrackWithCls(const cv::Mat& gray, const _PX_FaceShape& previous,
                                          _PX_FaceShape& shape, std::vector<float>& cls) = 0;
  // Called on an accepted shape only while the blink action is judged: moves the eyelid points
  // (1-3, 5-7 of both eye lists) to where the eye-contour network sees them; corners stay.
  // Answers 0, or non-zero with the shape untouched.
  virtual int refineEyelids(const cv::Mat& /*gray*/, _PX_FaceShape& /*shape*/) { return 0; }
};

// Illumination score of a BGR frame from its 90 points in the illumination order; 0 or -1.
using IlluminationScoreFn = std::function<int(const cv::Mat& bgr, const std::vector<cv::Point2f>& points,
                                              const std::array<float, 4>& weights, double& score)>;

// What the session computes with. The landmark runner, pose and illumination score plug in here.
struct FaceEngineParts {
  std::unique_ptr<FaceAlignerPort> aligner;
  PoseEstimateFn pose;
  IlluminationScoreFn illumination;
};

// Builds the parts from the landmark model folder ("<resource root>/ufa.bundle/").
using FaceEngineFactory = std::function<FaceEngineParts(const std::string& modelDir)>;

using ImagePtr = std::shared_ptr<const platform::Image>;

// Every frame step and every configuration call of the engine holds this lock, so calls take
// effect in the order they were made and a frame sees one configuration throughout.
std::recursive_mutex& faceEngineMutex();

// Appends the shape's points in the illumination order (eyebrows, eyes, nose, mouth, profile,
// pupils).
void cvtFaceShape(const _PX_FaceShape& shape, std::vector<cv::Point2f>& out);

class FaceAlignmenter {
 public:
  static FaceAlignmenter& sharedManager();
  // The parts that sessions are built with; when the shared session exists already, it takes
  // new parts at once. The default parts are the landmark runner on the bundle's models, the
  // pose estimate and the illumination score.
  static void setEngineFactory(FaceEngineFactory factory);
  // The default parts, for a factory that wraps them.
  static FaceEngineParts defaultEngineParts(const std::string& modelDir);

  explicit FaceAlignmenter(FaceEngineParts parts);
  FaceAlignmenter(const FaceAlignmenter&) = delete;
  FaceAlignmenter& operator=(const FaceAlignmenter&) = delete;

  void startLiveCheckI();
  void endLiveCheckI();
  ImagePtr getResultLiveCheckImageI() const;
  void bEnableIllumination(bool enable, int frequency);
  void resetLiveDetector();
  ImagePtr getBestImage() const;
  double getIlluminationScore() const;
  int Get_face_save_photo(const _PX_FaceShape& shape, double illuminationScore, const _Rect& faceRect,
                          int pitch, int yaw, int roll) const;
  // The frame step. `result` is written only when an action rule ran; box, poses, pupils and
  // code only when the face is accepted (code is always reset to 0 first). Returns the 90
  // points, or nothing when the alignment is rejected.
  std::vector<CGPoint> facePointsInImage(const ImagePtr& image, const CGRect& rect, int& result,
                                         CGRect& box, std::vector<int>& poses,
                                         std::vector<float>& pupils, int& code);
  void setDetectFlag(bool on);
  bool hasFace() const;
  void setFace(bool held);
  void chooseLiveType(int type);
  void setIlluminationScoreThreshold(float threshold);
  float getIlluminationScoreThreshold() const;

  int liveType() const;
  bool hasFeat() const { return hasFace(); }
  bool bLivenessDetect() const;
  _PX_FaceShape faceShape() const;
  ImagePtr bestImage() const { return getBestImage(); }
  bool enableLight() const;
  int lightFreq() const;
  bool isGettingBestImageManual() const;
  ImagePtr bestImageManual() const { return getResultLiveCheckImageI(); }
  PoseLivenessDetector& liveDetector() { return liveDetector_; }

  // The process-wide illumination cadence counter.
  static int& light_num();

 private:
  void setParts(FaceEngineParts parts);

  FaceEngineParts parts_;
  PoseLivenessDetector liveDetector_;
  double illScore_ = 0;
  float illThreshold_ = 0.7f;
  bool hasFeat_ = false;
  bool bLivenessDetect_ = false;
  bool enableLight_ = false;
  bool isGettingBestImageManual_ = false;
  int liveType_ = -1;
  int lightFreq_ = 1;
  ImagePtr bestImage_;
  ImagePtr bestImageManual_;
  _PX_FaceShape faceShape_;
  // Working copies of the frame, kept between frames so a large frame is not allocated anew.
  cv::Mat gray_, bgr_;
};

}  // namespace mvs
