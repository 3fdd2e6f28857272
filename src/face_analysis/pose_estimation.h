// Head pose from five landmarks: pitch and yaw from two ratios of the face's own geometry
// looked up in fixed tables (whole degrees, -30 to 30), roll from the slant of the eye line.
#pragma once

#include <opencv2/core/types.hpp>

#include "face_analysis/face_shape.h"

namespace mvs {

struct QK_3DPose {
  int pitch = 0;
  int yaw = 0;
  int roll = 0;
};

struct PE_GeoInfo {
  cv::Point2f leftEye, rightEye, leftMouth, rightMouth, nose;
  cv::Point2f mouthCenter, eyeCenter, foot;
  double midlineLength = 0;
  double noseOffset = 0;
  double verticalRatio = 0;
  double horizontalRatio = 0;

  void CalculateSelfGeoRatio();
};

class PoseEstimation {
 public:
  static const double vnRatio[61];
  static const double lRatio[61];
  static const double hnRatio[61];

  static void Get3DPose(const _PX_FaceShape& shape, QK_3DPose& pose);
  // Copies the five points; the shape must hold them (eyes 0, mouth 0 and 6, nose 0).
  static void GetGeoInfo(const _PX_FaceShape& shape, PE_GeoInfo& info);

  // The table lookups and the roll rounding, on their own.
  static int PitchOf(double verticalRatio);
  static int YawOf(double horizontalRatio, int pitch);
  static int RollOf(double degrees);
};

// Always 0.
int pose_estimate(const _PX_FaceShape& shape, int& pitch, int& yaw, int& roll);

}  // namespace mvs
