/*
 * Turns landmark points of a face into whole-degree pitch, yaw and roll. Get3DPose has GetGeoInfo
 * copy five points, CalculateSelfGeoRatio reduces them to two ratios that do not depend on face
 * size, and PitchOf and YawOf look those up in the tables. Pitch must come first because it
 * selects the correction applied before the yaw lookup. Roll is worked out separately from the eye
 * line.
 */
#include "face_analysis/pose_estimation.h"

#include <cmath>

namespace mvs {

// Entry i stands for a pitch of i - 30 degrees. The values must keep falling, as PitchOf stops at
// the first one below the ratio.
const double PoseEstimation::vnRatio[61] = {
    30.076,   18.3941,  13.2192,  10.2967,  8.41721,  7.10589,  6.13811,  5.39387,  4.80325,  4.32273,  3.92382,
    3.58709,  3.29881,  3.04905,  2.83038,  2.63719,  2.46515,  2.31086,  2.1716,   2.04518,  1.92983,  1.82409,
    1.72673,  1.63673,  1.55325,  1.47554,  1.40299,  1.33505,  1.27126,  1.21121,  1.15456,  1.10098,  1.05021,
    1.002,    0.956138, 0.912431, 0.870708, 0.830811, 0.792604, 0.755959, 0.720761, 0.686908, 0.654304, 0.622864,
    0.592508, 0.563162, 0.534761, 0.507241, 0.480545, 0.454623, 0.429422, 0.404897, 0.381006, 0.357708, 0.334966,
    0.312744, 0.291009, 0.269729, 0.248874, 0.228416, 0.208329};

// Factor on the horizontal ratio for each pitch, indexed by pitch + 30; at pitch 0 it is 1.0 and
// changes nothing.
const double PoseEstimation::lRatio[61] = {
    0.723653, 0.738878, 0.753787, 0.768368, 0.782607, 0.796493, 0.810012, 0.823154, 0.835906, 0.848258, 0.860198,
    0.871716, 0.882803, 0.893448, 0.903642, 0.913377, 0.922645, 0.931438, 0.939749, 0.94757,  0.954897, 0.961724,
    0.968044, 0.973856, 0.979153, 0.983933, 0.988193, 0.991931, 0.995145, 0.997835, 1.0,      1.00164,  1.00276,
    1.00335,  1.00342,  1.00297,  1.00201,  1.00053,  0.998551, 0.996063, 0.993077, 0.989596, 0.985629, 0.98118,
    0.976257, 0.970867, 0.965017, 0.958716, 0.951972, 0.944793, 0.937189, 0.929169, 0.920743, 0.911921, 0.902712,
    0.893129, 0.883179, 0.872876, 0.862229, 0.85125,  0.83995};

// Entry 30 is above entry 31 as measured; the search uses the table as it stands.
const double PoseEstimation::hnRatio[61] = {
    -0.318566,  -0.311159,  -0.303492,  -0.295566,  -0.287387,  -0.278959,  -0.270283, -0.261368, -0.252218,
    -0.242837,  -0.233234,  -0.223414,  -0.213385,  -0.203155,  -0.192731,  -0.182123, -0.17134,  -0.16039,
    -0.149283,  -0.13803,   -0.126642,  -0.115129,  -0.103502,  -0.0917723, -0.0799528, -0.0680539, -0.0560884,
    -0.0440688, -0.032007,  -0.0199153, 0.00780647, 0.00430605, 0.0164109,  0.0284943, 0.0405452, 0.0525502,
    0.0644965,  0.0763731,  0.0881678,  0.0998682,  0.111463,   0.122942,   0.134293,  0.145506,  0.15657,
    0.167475,   0.178213,   0.188773,   0.199147,   0.209327,   0.219305,   0.229074,  0.238625,  0.247953,
    0.257053,   0.265917,   0.274542,   0.282922,   0.291053,   0.298932,   0.306555};

namespace {

double dist(cv::Point2f a, cv::Point2f b) {
  const double dx = static_cast<double>(a.x) - b.x, dy = static_cast<double>(a.y) - b.y;
  return std::sqrt(dx * dx + dy * dy);
}

}  // namespace

void PE_GeoInfo::CalculateSelfGeoRatio() {
  mouthCenter = (leftMouth + rightMouth) / 2.0f;
  eyeCenter = (leftEye + rightEye) / 2.0f;
  midlineLength = dist(mouthCenter, eyeCenter);
  const cv::Point2f axis = mouthCenter - eyeCenter;
  const cv::Point2f rel = nose - eyeCenter;
  // Position of the nose's projection along the midline: 0 at the eyes, 1 at the mouth. Eye centre
  // (2,0), mouth centre (2,4) and nose (3,2) give t = 8/16 = 0.5, foot (2,2), vertical ratio 1 and
  // horizontal ratio 1/4, which end as pitch 4 and yaw 24.
  const double t = (static_cast<double>(rel.x) * axis.x + static_cast<double>(rel.y) * axis.y) / midlineLength /
                   midlineLength;
  foot = cv::Point2f(static_cast<float>(eyeCenter.x + t * axis.x), static_cast<float>(eyeCenter.y + t * axis.y));
  noseOffset = dist(nose, foot);
  verticalRatio = dist(foot, mouthCenter) / dist(foot, eyeCenter);
  horizontalRatio = noseOffset / midlineLength;
  // A distance has no side, so the sign is added here: a nose left of the midline in the picture
  // leads to the negative end of the yaw table.
  if (nose.x < foot.x) horizontalRatio = -horizontalRatio;
}

void PoseEstimation::GetGeoInfo(const _PX_FaceShape& shape, PE_GeoInfo& info) {
  info.leftEye = shape.leftEye.points[0];
  info.rightEye = shape.rightEye.points[0];
  info.leftMouth = shape.mouth.points[0];
  info.rightMouth = shape.mouth.points[6];
  info.nose = shape.nose.points[0];
}

int PoseEstimation::PitchOf(double verticalRatio) {
  // A ratio of 1.2 passes entry 29 (1.21121) and stops at entry 30 (1.15456), giving 0. NaN
  // compares false throughout and ends at 30.
  for (int i = 0; i <= 60; ++i)
    if (vnRatio[i] < verticalRatio) return i - 30;
  return 30;
}

int PoseEstimation::YawOf(double horizontalRatio, int pitch) {
  // The pitch must lie within -30 to 30, as PitchOf's results do, or the index leaves the table.
  const double v = lRatio[pitch + 30] * horizontalRatio;
  for (int i = 0; i <= 60; ++i)
    if (hnRatio[i] > v) return i - 30;
  return 30;
}

int PoseEstimation::RollOf(double degrees) {
  // Coinciding eye centres give 0/0; no slant is the only sensible answer.
  if (!std::isfinite(degrees)) return 0;
  // The cast truncates toward zero, so the value is shifted to stay positive while rounding: -2.7
  // becomes 97.8, then 97, then -3.
  return static_cast<int>(degrees + 100 + 0.5) - 100;
}

void PoseEstimation::Get3DPose(const _PX_FaceShape& shape, QK_3DPose& pose) {
  PE_GeoInfo info;
  GetGeoInfo(shape, info);
  info.CalculateSelfGeoRatio();
  const int pitch = PitchOf(info.verticalRatio);
  const int yaw = YawOf(info.horizontalRatio, pitch);
  const auto& le = shape.leftEye.points;
  const auto& re = shape.rightEye.points;
  // Roll uses the midpoint of points 0 and 4 of each eye, so both eyes need at least five points
  // here, while the ratios use point 0 alone.
  const cv::Point2f l = (le[0] + le[4]) / 2.0f;
  const cv::Point2f r = (re[4] + re[0]) / 2.0f;
  // Picture y grows downward, so roll is positive when r is higher than l and to its right: l
  // (0,10) and r (10,0) give 45.
  const double angle = std::atan((static_cast<double>(l.y) - r.y) / (static_cast<double>(r.x) - l.x)) * 180 / 3.14159;
  pose.pitch = pitch;
  pose.yaw = yaw;
  pose.roll = RollOf(angle);
}

// The shape's point counts are not checked here, and the 0 says nothing about the quality of the
// pose.
int pose_estimate(const _PX_FaceShape& shape, int& pitch, int& yaw, int& roll) {
  QK_3DPose pose;
  PoseEstimation::Get3DPose(shape, pose);
  pitch = pose.pitch;
  yaw = pose.yaw;
  roll = pose.roll;
  return 0;
}

}  // namespace mvs
