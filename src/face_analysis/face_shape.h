// The face-shape record: 90 landmark points (82 inside the aligner) in eight named lists, in
// image pixel coordinates. Read by alignment, head pose, the liveness rules and lighting.
#pragma once

#include <vector>

#include <opencv2/core/types.hpp>

namespace mvs {

struct _PX_FaceProfile {
  std::vector<cv::Point2f> points;
};
struct _PX_LeftEyebrow {
  std::vector<cv::Point2f> points;
};
struct _PX_RightEyebrow {
  std::vector<cv::Point2f> points;
};
struct _PX_LeftEye {
  std::vector<cv::Point2f> points;
};
struct _PX_RightEye {
  std::vector<cv::Point2f> points;
};
struct _PX_Nose {
  std::vector<cv::Point2f> points;
};
struct _PX_Mouth {
  std::vector<cv::Point2f> points;
};
struct _PX_Pupil {
  std::vector<cv::Point2f> points;
};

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
