// The 90-point face shape that the landmark aligner hands out and the pose, the liveness rules
// and the frame session read: eight named point lists in frame pixel coordinates.
#pragma once

#include <vector>

#include <opencv2/core/types.hpp>

namespace mvs {

struct _PX_FaceProfile { std::vector<cv::Point2f> points; };
struct _PX_LeftEyebrow { std::vector<cv::Point2f> points; };
struct _PX_RightEyebrow { std::vector<cv::Point2f> points; };
struct _PX_LeftEye { std::vector<cv::Point2f> points; };
struct _PX_RightEye { std::vector<cv::Point2f> points; };
struct _PX_Nose { std::vector<cv::Point2f> points; };
struct _PX_Mouth { std::vector<cv::Point2f> points; };
struct _PX_Pupil { std::vector<cv::Point2f> points; };

// After alignment: 21, 8, 8, 8, 8, 13, 22 and 2 points.
struct _PX_FaceShape {
  _PX_FaceProfile faceProfile;
  _PX_LeftEyebrow leftEyebrow;
  _PX_RightEyebrow rightEyebrow;
  _PX_LeftEye leftEye;
  _PX_RightEye rightEye;
  _PX_Nose nose;
  _PX_Mouth mouth;
  _PX_Pupil pupil;
};

}  // namespace mvs
