/*
 * Drives a liveness detector's head, mouth and eye rules with a synthetic face shape and checks
 * the returned code: 1 for a pass, -1 for none yet. The Rules helpers set the yaw, or write a
 * ratio into the shared shape, then take one measurement. Measurements collect in sliding windows
 * inside the detector, so call order matters and table cases each build a new Rules.
 */
#include <vector>

#include <gtest/gtest.h>

#include "face_analysis/pose_liveness_detector.h"
#include "face_test_shapes.h"

namespace mvs {
namespace {

// The session's values, with the yaw scripted per call.
struct Rules {
  int yaw = 0;
  // The lambda reads yaw through this, so a Rules must stay where it was built: a copy's detector
  // would still read the first object's yaw.
  PoseLivenessDetector rules{100, 5, 0.15f, 0.2f, 1.0f,
                             [this](const _PX_FaceShape&, int& p, int& y, int& r) {
                               p = 0;
                               y = yaw;
                               r = 0;
                             }};
  _PX_FaceShape shape = test::gridShape();

  int head(int y) {
    yaw = y;
    return rules.HeadMovement(shape);
  }
  int mouth(float ratio) {
    test::setMouthRatio(shape, ratio);
    return rules.MouthMovement(shape);
  }
  int eyes(float left, float right) {
    test::setEyeRatio(shape.leftEye.points, left);
    test::setEyeRatio(shape.rightEye.points, right);
    return rules.EyeMovement(shape);
  }
};

TEST(LivenessRulesTest, HeadDirectionsFromYaw) {
  struct Case { int yaw; PoseDirection want; } cases[] = {
      {0, kPoseFront}, {5, kPoseFront}, {-5, kPoseFront}, {6, kPosePositive},
      {-6, kPoseNegative}, {30, kPosePositive}, {-30, kPoseNegative}};
  for (const auto& c : cases) {
    Rules r;
    EXPECT_EQ(r.head(c.yaw), -1);
    EXPECT_EQ(r.rules.directionWindow().back(), c.want) << c.yaw;
    EXPECT_EQ(r.rules.directionWindow().size(), 100u);
  }
}

TEST(LivenessRulesTest, HeadNeedsAllThreeDirectionsInTheWindow) {
  struct Case { std::vector<int> yaws; int last; } cases[] = {
      {{0, -6}, 6},                 // one of each passes
      {{-6, 6}, 0},                 // any order
      {std::vector<int>(99, 0), 6}, // 99 front and one positive do not
      {{6, 7, 8}, -20},             // no front
  };
  const int want[] = {1, 1, -1, -1};
  for (size_t i = 0; i < std::size(cases); ++i) {
    Rules r;
    for (int y : cases[i].yaws) EXPECT_EQ(r.head(y), -1);
    EXPECT_EQ(r.head(cases[i].last), want[i]) << i;
  }
}

TEST(LivenessRulesTest, HeadWindowForgetsMeasurementsOlderThanOneHundred) {
  Rules r;
  r.head(-6);
  for (int i = 0; i < 99; ++i) r.head(0);  // the -6 slides out on the 100th push
  // After the loop the -6 is the oldest of 100 entries. This push drops it before the window is
  // judged, leaving 99 fronts and one positive; the next -6 supplies the missing direction.
  EXPECT_EQ(r.head(6), -1);
  EXPECT_EQ(r.head(-6), 1);
}

TEST(LivenessRulesTest, MouthCountsOpenAndClosedRatios) {
  // Three open and three closed ratios pass; two open and three closed do not. Zeros must be left
  // out because they are also the window's filler.
  struct Case { std::vector<float> ratios; int want; } cases[] = {
      {{0.25f, 0.25f, 0.1f, 0.1f, 0.1f, 0.25f}, 1},
      {{0.25f, 0.25f, 0.1f, 0.1f, 0.1f}, -1},
      {{0.2f, 0.2f, 0.2f, 0.1f, 0.1f, 0.1f}, -1},     // 0.2 is not open
      {{0.25f, 0.25f, 0.25f, 0.15f, 0.15f, 0.15f}, -1},  // 0.15 is not closed
      {{0.25f, 0.25f, 0.25f, 0.0f, 0.0f, 0.1f}, -1},  // zeros count for nothing
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    Rules r;
    int got = -1;
    for (float v : cases[i].ratios) got = r.mouth(v);
    EXPECT_EQ(got, cases[i].want) << i;
  }
}

TEST(LivenessRulesTest, MouthCornersAtOneXGiveAnInfiniteRatioCountedAsOpen) {
  Rules r;
  for (float v : {0.1f, 0.1f, 0.1f, 0.25f, 0.25f}) EXPECT_EQ(r.mouth(v), -1);
  auto& m = r.shape.mouth.points;
  // Equal x makes the width 0, and the next line keeps the opening non-zero, so the division gives
  // infinity and not the NaN of 0/0. Calling mouth() here would overwrite these points.
  m[6].x = m[0].x;
  m[14].y = m[19].y + 5;
  EXPECT_EQ(r.rules.MouthMovement(r.shape), 1);
}

TEST(LivenessRulesTest, EyeComparesTheNewestWithFiveMeasurementsBefore) {
  // Both eyes must more than double: the left goes from 0.1 to 0.25 in both cases, yet a right eye
  // at exactly twice 0.1 still fails.
  struct Case { float right; int want; } cases[] = {{0.2f, -1}, {0.21f, 1}};
  for (const auto& c : cases) {
    Rules r;
    EXPECT_EQ(r.eyes(0.1f, 0.1f), -1);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(r.eyes(0.1f, 0.1f), -1);
    EXPECT_EQ(r.eyes(0.25f, c.right), c.want) << c.right;
  }
}

TEST(LivenessRulesTest, EyeCannotPassBeforeItsSixthMeasurement) {
  Rules r;
  // From the second measurement on, every newest ratio is far above the first, but the entry
  // five places back is still a filler until the sixth.
  EXPECT_EQ(r.eyes(0.05f, 0.05f), -1);
  for (int i = 2; i <= 5; ++i) EXPECT_EQ(r.eyes(0.5f, 0.5f), -1) << i;
  EXPECT_EQ(r.eyes(0.5f, 0.5f), 1);
}

TEST(LivenessRulesTest, APassEmptiesEveryWindowAndResetRefills) {
  Rules r;
  r.mouth(0.3f);
  r.eyes(0.1f, 0.1f);
  r.head(0);
  r.head(-10);
  // The mouth and eye windows already hold non-zero values, so the zeros checked below show that a
  // head pass clears them too.
  ASSERT_EQ(r.head(10), 1);
  for (const auto* w : {&r.rules.mouthWindow(), &r.rules.leftEyeWindow(), &r.rules.rightEyeWindow()}) {
    EXPECT_EQ(w->size(), 100u);
    for (float v : *w) EXPECT_EQ(v, 0.0f);
  }
  for (auto d : r.rules.directionWindow()) EXPECT_EQ(d, kPoseNone);

  r.head(0);
  r.mouth(0.3f);
  EXPECT_EQ(r.rules.reset(), 1);
  EXPECT_EQ(r.rules.directionWindow().back(), kPoseNone);
  EXPECT_EQ(r.rules.mouthWindow().back(), 0.0f);
}

}  // namespace
}  // namespace mvs
