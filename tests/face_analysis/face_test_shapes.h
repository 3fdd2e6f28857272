// Face shapes built to give chosen rule measurements, for the rule and session tests.
#pragma once

#include "face_analysis/face_shape.h"

namespace mvs::test {

// A 90-point shape: every list at its aligned size, points spread over x0..x1, y0..y1.
inline _PX_FaceShape gridShape(float x0 = 200, float x1 = 400, float y0 = 150, float y1 = 380) {
  _PX_FaceShape s;
  auto fill = [&](std::vector<cv::Point2f>& pts, int n, float row) {
    pts.clear();
    for (int i = 0; i < n; ++i)
      pts.emplace_back(x0 + (x1 - x0) * float(i) / float(n > 1 ? n - 1 : 1), y0 + (y1 - y0) * row);
  };
  fill(s.faceProfile.points, 21, 1.0f);
  fill(s.leftEyebrow.points, 8, 0.1f);
  fill(s.rightEyebrow.points, 8, 0.1f);
  fill(s.leftEye.points, 8, 0.3f);
  fill(s.rightEye.points, 8, 0.3f);
  fill(s.nose.points, 13, 0.5f);
  fill(s.mouth.points, 22, 0.8f);
  fill(s.pupil.points, 2, 0.3f);
  // A narrow nose and a closed mouth, so the geometry tests of the best image pass.
  s.nose.points[5].x = 290;
  s.nose.points[9].x = 310;
  s.mouth.points[0].x = 260;
  s.mouth.points[6].x = 340;
  return s;
}

// Mouth opening over width = ratio (points 14/19 vertical, 0/6 horizontal, width 80).
inline void setMouthRatio(_PX_FaceShape& s, float ratio) {
  auto& m = s.mouth.points;
  m[0].x = 260;
  m[6].x = 340;
  m[19].y = 300;
  m[14].y = 300 + ratio * 80;
}

inline void setEyeRatio(std::vector<cv::Point2f>& eye, float ratio) {
  eye[0].x = 100;
  eye[4].x = 140;
  eye[2].y = 200;
  eye[6].y = 200 + ratio * 40;
}

}  // namespace mvs::test
