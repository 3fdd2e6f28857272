// The liveness action rules: head turn, opened mouth and blink, each judged over a sliding
// window of its own latest measurements.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "face_analysis/face_shape.h"

namespace mvs {

// Head pose of a face shape in whole degrees. The head rule reads only the yaw.
using PoseEstimateFn = std::function<void(const _PX_FaceShape& shape, int& pitch, int& yaw, int& roll)>;

enum PoseDirection : int32_t {
  kPoseNone = 0,     // window filler
  kPoseFront = 1,    // |yaw| <= limit
  kPoseNegative = 2, // yaw < -limit
  kPosePositive = 3, // yaw > limit
};

class PoseLivenessDetector {
 public:
  PoseLivenessDetector(int windowSize, int yawLimit, float mouthClosedLimit, float mouthOpenLimit,
                       float eyeChangeLimit, PoseEstimateFn pose);

  // Each answers 1 once the action is seen (and empties every window), else -1.
  int HeadMovement(const _PX_FaceShape& shape);
  int EyeMovement(const _PX_FaceShape& shape);
  int MouthMovement(const _PX_FaceShape& shape);
  int reset();

  const std::vector<PoseDirection>& directionWindow() const { return directions_; }
  const std::vector<float>& mouthWindow() const { return mouth_; }
  const std::vector<float>& leftEyeWindow() const { return leftEye_; }
  const std::vector<float>& rightEyeWindow() const { return rightEye_; }

 private:
  int windowSize_;
  int yawLimit_;
  std::vector<PoseDirection> directions_;
  std::vector<float> mouth_;
  std::vector<float> leftEye_;
  std::vector<float> rightEye_;
  float mouthClosedLimit_;
  float mouthOpenLimit_;
  float eyeChangeLimit_;
  PoseEstimateFn pose_;
};

}  // namespace mvs
