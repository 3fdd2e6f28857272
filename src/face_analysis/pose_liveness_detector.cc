/*
 * Judges three liveness actions from face landmarks. A rule call slides one new measurement into a
 * fixed-length window, dropping the oldest, and then searches the window for the action. Windows
 * start with neutral filler, so a match needs real measurements. A hit empties all the windows
 * through reset, whose 1 doubles as the hit's answer.
 */
#include "face_analysis/pose_liveness_detector.h"

#include <algorithm>
#include <cmath>

namespace mvs {
namespace {

template <typename T>
void slide(std::vector<T>& window, T value) {
  // A window of size 0 stays empty, so its rule is never met.
  if (window.empty()) return;
  window.erase(window.begin());
  window.push_back(value);
}

float eyeRatio(const std::vector<cv::Point2f>& eye) {
  // Height over width cancels the face's size: 6 over 20 gives 0.3, and so does 12 over 40.
  return std::fabs(eye[6].y - eye[2].y) / std::fabs(eye[0].x - eye[4].x);
}

// The entry five measurements before the newest must be a real one, and the newest must have
// moved from it by more than the limit.
bool eyeChanged(const std::vector<float>& window, float limit) {
  if (window.size() < 6) return false;
  // With 0.30 here and 0.18 now, the change is 0.4 of the old value. Filler is 0 and fails the
  // test below, so a blink needs six measurements after a reset.
  const float then = window[window.size() - 6];
  const float now = window.back();
  return then > 0 && std::fabs(double(now) - double(then)) / double(then) > double(limit);
}

}  // namespace

PoseLivenessDetector::PoseLivenessDetector(int windowSize, int yawLimit, float mouthClosedLimit,
                                           float mouthOpenLimit, float eyeChangeLimit,
                                           PoseEstimateFn pose)
    : windowSize_(std::max(0, windowSize)),
      yawLimit_(yawLimit),
      mouthClosedLimit_(mouthClosedLimit),
      mouthOpenLimit_(mouthOpenLimit),
      eyeChangeLimit_(eyeChangeLimit),
      pose_(std::move(pose)) {
  reset();
}

int PoseLivenessDetector::reset() {
  directions_.assign(windowSize_, kPoseNone);
  mouth_.assign(windowSize_, 0.0f);
  leftEye_.assign(windowSize_, 0.0f);
  rightEye_.assign(windowSize_, 0.0f);
  return 1;
}

int PoseLivenessDetector::HeadMovement(const _PX_FaceShape& shape) {
  int pitch = 0, yaw = 0, roll = 0;
  if (pose_) pose_(shape, pitch, yaw, roll);
  // With a limit of 15, yaw 15 is still front and -16 is negative.
  PoseDirection d = std::abs(yaw) <= yawLimit_ ? kPoseFront
                    : yaw < -yawLimit_         ? kPoseNegative
                                               : kPosePositive;
  slide(directions_, d);
  auto seen = [&](PoseDirection x) {
    return std::find(directions_.begin(), directions_.end(), x) != directions_.end();
  };
  if (seen(kPoseFront) && seen(kPoseNegative) && seen(kPosePositive)) return reset();
  return -1;
}

int PoseLivenessDetector::MouthMovement(const _PX_FaceShape& shape) {
  const auto& m = shape.mouth.points;
  if (m.size() < 20) return -1;
  const float r = std::fabs(m[19].y - m[14].y) / std::fabs(m[0].x - m[6].x);
  slide(mouth_, r);
  int open = 0, closed = 0;
  // Only counts matter, not the order of open and closed; v > 0 keeps filler from counting as
  // closed.
  for (float v : mouth_) {
    if (v > mouthOpenLimit_) ++open;
    if (v > 0 && v < mouthClosedLimit_) ++closed;
  }
  if (open >= 3 && closed >= 3) return reset();
  return -1;
}

int PoseLivenessDetector::EyeMovement(const _PX_FaceShape& shape) {
  if (shape.leftEye.points.size() < 8 || shape.rightEye.points.size() < 8) return -1;
  slide(leftEye_, eyeRatio(shape.leftEye.points));
  slide(rightEye_, eyeRatio(shape.rightEye.points));
  if (eyeChanged(leftEye_, eyeChangeLimit_) && eyeChanged(rightEye_, eyeChangeLimit_)) return reset();
  return -1;
}

}  // namespace mvs
