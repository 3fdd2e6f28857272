/*
 * Drives the face session frame by frame with scripted engine answers, so its own decisions are
 * tested without models. The fixture shares one script with the session: a test sets answers and
 * scores on it, calls frame(), and then checks the outputs, the session's getters and the script's
 * call counters. The session carries state between calls, so order matters: without a held face a
 * frame is searched in the given rectangle, and with one it is tracked from the last shape. The
 * last test stands apart and checks only the order in which a shape is flattened.
 */
#include <memory>

#include <gtest/gtest.h>

#include "face_analysis/face_alignmenter.h"
#include "scripted_face_engine.h"

namespace mvs {
namespace {

using test::AlignAnswer;

class FaceSessionTest : public ::testing::Test {
 protected:
  // This value is static and would otherwise carry over from the session of the test before.
  void SetUp() override { FaceAlignmenter::light_num() = 0; }

  // Starts every output at a value the session is not expected to produce, so a test can tell "not
  // written" from any real answer.
  struct Out {
    std::vector<CGPoint> points;
    int result = -7;
    CGRect box = CGRect::make(-1, -1, -1, -1);
    std::vector<int> poses{-9};
    std::vector<float> pupils{-9};
    int code = 42;
  };
  // A null image stands for the fixture's default picture, so a missing picture cannot be passed
  // this way; the test that needs one calls the session directly.
  Out frame(const CGRect& rect = CGRect::make(100, 100, 300, 300), ImagePtr image = nullptr) {
    Out o;
    o.points = session.facePointsInImage(image ? image : frameImage, rect, o.result, o.box, o.poses,
                                         o.pupils, o.code);
    return o;
  }
  ImagePtr newImage() { return std::make_shared<platform::Image>(platform::Image::filled(640, 480, 90, 90, 90)); }

  // Must stay above the session: members are initialised in order of declaration, and the session
  // is built from this script.
  std::shared_ptr<test::EngineScript> script = std::make_shared<test::EngineScript>();
  FaceAlignmenter session{test::scriptedParts(script)};
  ImagePtr frameImage = newImage();
};

// The second score decides, and 0.5 itself is accepted. Each case first gets a good detection, so
// the answer under test arrives while a face is held and a rejection has to drop it.
TEST_F(FaceSessionTest, GateTakesStatusZeroAndScoreFromHalf) {
  struct Case { int status; std::vector<float> cls; bool accepted; } cases[] = {
      {0, {0.9f, 0.5f}, true},
      {0, {0.9f, 0.4999f}, false},
      {0, {}, false},
      {-1, {0.1f, 0.9f}, false},    // a failed alignment with a good old score
      {1003, {0.1f, 0.9f}, false},
  };
  for (const auto& c : cases) {
    script->answers = {AlignAnswer{}, AlignAnswer{c.status, c.cls, test::gridShape()}};
    // Without this, a face held from the case before would make the first frame a tracking call.
    session.setFace(false);
    ASSERT_EQ(frame().points.size(), 90u);
    ASSERT_TRUE(session.hasFace());
    Out o = frame();  // tracks the held face
    EXPECT_EQ(session.hasFace(), c.accepted) << c.status;
    EXPECT_EQ(o.points.empty(), !c.accepted);
    if (!c.accepted) {  // nothing written but the code
      EXPECT_EQ(o.code, 0);
      EXPECT_EQ(o.box, CGRect::make(-1, -1, -1, -1));
      EXPECT_EQ(o.poses, std::vector<int>{-9});
    }
  }
}

TEST_F(FaceSessionTest, DetectsInTheTruncatedRectangleThenTracksTheHeldShape) {
  AlignAnswer second;
  // A different mouth in the second answer shows which shape is in use: the tracker must be handed
  // the first one, and the session must hold the second afterwards.
  test::setMouthRatio(second.shape, 0.12f);
  script->answers = {AlignAnswer{}, second};
  frame(CGRect::make(10.9, 20.5, 200.7, 210.2));
  EXPECT_EQ(script->detectCalls, 1);
  // Each field is truncated by itself. Truncating the right edge instead, 10.9 + 200.7 = 211.6,
  // would give a width of 201.
  EXPECT_EQ(script->lastRect, cv::Rect(10, 20, 200, 210));
  frame();
  EXPECT_EQ(script->trackCalls, 1);
  EXPECT_EQ(script->lastPrevious.mouth.points[14], test::gridShape().mouth.points[14]);
  EXPECT_EQ(session.faceShape().mouth.points[14], second.shape.mouth.points[14]);

  // A frame without a picture is rejected without asking the aligner.
  Out o;
  o.points = session.facePointsInImage(nullptr, CGRect{}, o.result, o.box, o.poses, o.pupils, o.code);
  EXPECT_TRUE(o.points.empty());
  EXPECT_FALSE(session.hasFace());
}

TEST_F(FaceSessionTest, FaceBoxIsMirroredAndWidenedPupilsListPointOneFirst) {
  AlignAnswer a;
  a.shape.pupil.points = {{250, 200}, {350, 210}};
  a.shape.leftEyebrow.points[3].y = 150;
  script->answers = {a};
  Out o = frame();
  ASSERT_EQ(o.points.size(), 90u);
  // Landmarks span x 200..400 in a 640-wide frame: a = 439, b = 239, left 229, right 449.5;
  // y 150..380: top 138.5, bottom 380 + (380 - 138.5) × 0.05.
  EXPECT_FLOAT_EQ(o.box.origin.x, 229.0f);
  // Mirroring maps x to 639 - x, and the margins of 5 % are applied in turn: the left moves by 200
  // × 0.05 = 10 to 229, then the right by (439 - 229) × 0.05 = 10.5 to 449.5. The top and bottom
  // follow the same order. The added 1 counts both end pixels.
  EXPECT_FLOAT_EQ(o.box.size.width, 449.5f - 229.0f + 1);
  EXPECT_FLOAT_EQ(o.box.origin.y, 138.5f);
  EXPECT_NEAR(o.box.size.height, 380 + (380 - 138.5) * 0.05 - 138.5 + 1, 1e-3);
  // Pupils are mirrored and swapped: the one at x 350 becomes 289 and leads, the one at 250
  // becomes 389.
  EXPECT_EQ(o.pupils, (std::vector<float>{639 - 350.0f, 210, 639 - 250.0f, 200}));
  // Points come back in the declared order: profile first, pupils last.
  EXPECT_EQ(o.points.front().y, 380);
  // The landmarks themselves are returned unmirrored, unlike the box and the pupils.
  EXPECT_EQ(o.points.back().x, 350);
}

TEST_F(FaceSessionTest, FaceBoxIsClampedToTheFrame) {
  AlignAnswer a;
  a.shape = test::gridShape(-50, 700, -200, 500);
  script->answers = {a};
  Out o = frame();
  // The shape overshoots all four sides, so the box runs from 0 to 639 and from 0 to 479, which is
  // the whole frame when end pixels are counted.
  EXPECT_EQ(o.box, CGRect::make(0, 0, 640, 480));
}

TEST_F(FaceSessionTest, BestImageRuleTakesTheFirstFailingTest) {
  session.bEnableIllumination(true, 1);
  const auto shape = test::gridShape();
  auto wideNose = shape;
  wideNose.nose.points[9].x = wideNose.nose.points[5].x + 81;
  auto openMouth = shape;
  openMouth.mouth.points[14].y = openMouth.mouth.points[19].y + 16.5f;
  // The checks run in the order score, size, angles, then nose and mouth, and the first failure
  // gives the code. The third row fails on score, size and angle yet reports -2; the fourth, with
  // a good score, reports -3. Sides of 96 pass and 95 fails; the first angle passes at 14 and
  // fails at 15, while the others pass at 9 and fail at 10 in either direction.
  struct Case { _PX_FaceShape s; double score; _Rect r; int p, y, ro; int want; } cases[] = {
      {shape, 0.9, {0, 0, 96, 96}, 14, -9, 9, 1},
      {shape, 0.69, {0, 0, 96, 96}, 0, 0, 0, -2},
      {shape, 0.69, {0, 0, 96, 95}, 30, 0, 0, -2},
      {shape, 0.9, {0, 0, 96, 95}, 30, 0, 0, -3},
      {shape, 0.9, {0, 0, 95, 200}, 0, 0, 0, -3},
      {shape, 0.9, {0, 0, 200, 200}, 0, 10, 0, -4},
      {shape, 0.9, {0, 0, 200, 200}, 15, 0, 0, -4},
      {shape, 0.9, {0, 0, 200, 200}, 0, 0, -10, -4},
      {wideNose, 0.9, {0, 0, 200, 200}, 0, 0, 0, -5},
      {openMouth, 0.9, {0, 0, 200, 200}, 0, 0, 0, -5},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(session.Get_face_save_photo(c.s, c.score, c.r, c.p, c.y, c.ro), c.want) << i;
  }
  session.bEnableIllumination(false, 1);
  // With illumination off the score is not judged, so even 0.0 is good enough.
  EXPECT_EQ(session.Get_face_save_photo(shape, 0.0, {0, 0, 96, 96}, 0, 0, 0), 1);
}

TEST_F(FaceSessionTest, IlluminationScoresOnItsCadence) {
  session.bEnableIllumination(true, 3);
  EXPECT_EQ(session.lightFreq(), 3);
  std::vector<int> calls;
  std::vector<double> scores;
  for (int i = 0; i < 7; ++i) {
    script->illuminationScore = 0.8 + i * 0.01;
    frame();
    calls.push_back(script->illuminationCalls);
    scores.push_back(session.getIlluminationScore());
  }
  // With a cadence of 3 the score is measured on frames 1, 4 and 7. The frames between keep the
  // last one: scores[2] is still the 0.8 of frame 1.
  EXPECT_EQ(calls, (std::vector<int>{1, 1, 1, 2, 2, 2, 3}));
  EXPECT_DOUBLE_EQ(scores[2], 0.8);
  EXPECT_DOUBLE_EQ(scores[3], 0.83);
  EXPECT_DOUBLE_EQ(scores[6], 0.86);
  // Rejected frames do not advance the counter.
  script->answers = {AlignAnswer{0, {0.9f, 0.1f}, test::gridShape()}};
  frame();
  frame();
  frame();
  EXPECT_EQ(script->illuminationCalls, 3);
  frame();
  EXPECT_EQ(script->illuminationCalls, 4);

  // Switching off reports -1 whatever the frequency, and a frequency of zero or less becomes 1, so
  // every accepted frame is scored.
  struct Case { bool on; int freq; int want; } cases[] = {{false, 5, -1}, {true, 0, 1}, {true, -4, 1}, {true, 2, 2}};
  for (const auto& c : cases) {
    session.bEnableIllumination(c.on, c.freq);
    EXPECT_EQ(session.lightFreq(), c.want);
    EXPECT_EQ(session.enableLight(), c.on);
  }
  session.bEnableIllumination(false, 5);
  frame();
  // Switching off also discards the score kept from before.
  EXPECT_EQ(session.getIlluminationScore(), 0.0);
  EXPECT_EQ(script->illuminationCalls, 4);
}

TEST_F(FaceSessionTest, FailedIlluminationReportsTheFaceButDoesNotHoldIt) {
  session.bEnableIllumination(true, 1);
  script->illuminationScore = 0.9;
  frame();
  ASSERT_EQ(session.getIlluminationScore(), 0.9);
  // Letting go of the face first makes the final check meaningful: the failed frame must not take
  // hold of the new one.
  session.setFace(false);
  script->illuminationStatus = -1;
  script->illuminationScore = 0.1;
  Out o = frame();
  EXPECT_EQ(o.points.size(), 90u);
  // The failed call's 0.1 must not be used; it would have given -2 here.
  EXPECT_EQ(o.code, 1);  // measured with the score kept from before
  EXPECT_EQ(session.getIlluminationScore(), 0.9);
  EXPECT_FALSE(session.hasFace());
}

TEST_F(FaceSessionTest, SelectedRuleRunsOnlyWhileTheCheckIsOn) {
  session.chooseLiveType(0);
  script->yaw = -20;  // also keeps the frames out of the best image
  EXPECT_EQ(frame().result, -7);  // check off: nothing written
  session.setDetectFlag(true);
  EXPECT_EQ(frame().result, -1);
  script->yaw = 20;
  EXPECT_EQ(frame().result, -1);
  script->yaw = 0;
  // The turn to one side, then to the other and back to the middle completes the action. Passing
  // also switches the check off, so the next frame writes no result.
  EXPECT_EQ(frame().result, 1);
  EXPECT_FALSE(session.bLivenessDetect());
  EXPECT_EQ(frame().result, -7);

  session.setDetectFlag(true);
  session.chooseLiveType(-1);
  // Type -1 selects no rule, so the result stays unwritten even with the check on.
  EXPECT_EQ(frame().result, -7);
  session.chooseLiveType(2);
  EXPECT_EQ(frame().result, -1);
  EXPECT_FLOAT_EQ(session.liveDetector().mouthWindow().back(), 0.0f);  // grid mouth: flat
}

TEST_F(FaceSessionTest, EyelidsAreRefinedOnlyWhileTheBlinkIsJudged) {
  session.chooseLiveType(1);
  // Neither half of the condition is enough: the blink chosen with the check off, or the check on
  // with another action, must not call the refiner.
  frame();  // check off
  session.setDetectFlag(true);
  session.chooseLiveType(2);
  frame();
  EXPECT_EQ(script->refineCalls, 0);

  // The rule sees the refined lids: closed for five frames, then open again.
  session.chooseLiveType(1);
  script->refinedEyeRatio = 0.1f;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(frame().result, -1);
  script->refinedEyeRatio = 0.3f;
  Out o = frame();
  EXPECT_EQ(o.result, 1);
  // Five closed frames and the opening one, each refined once.
  EXPECT_EQ(script->refineCalls, 6);
  // The left eye starts at 37, after 21 profile and 16 eyebrow points. The eye is 40 wide, so a
  // ratio of 0.3 means a lid gap of 12.
  EXPECT_FLOAT_EQ(float(o.points[37 + 6].y - o.points[37 + 2].y), 0.3f * 40);  // handed out too

  // A failed refinement leaves the landmark lids (flat grid eyes): no blink from them.
  session.setDetectFlag(true);
  script->refineStatus = -1;
  for (int i = 0; i < 6; ++i) EXPECT_EQ(frame().result, -1);
  EXPECT_FLOAT_EQ(session.liveDetector().leftEyeWindow().back(), 0.0f);
}

TEST_F(FaceSessionTest, BestImagesAndTheActionPhaseImage) {
  ImagePtr before = newImage(), during = newImage(), bad = newImage(), after = newImage();
  frame(CGRect::make(100, 100, 300, 300), before);
  EXPECT_EQ(session.getBestImage(), before);
  EXPECT_EQ(session.getResultLiveCheckImageI(), nullptr);

  session.startLiveCheckI();
  // An empty rectangle does no harm here: a face is held, so the frame is tracked and the
  // rectangle is not searched.
  frame(CGRect{}, during);
  script->yaw = 12;
  EXPECT_EQ(frame(CGRect{}, bad).code, -4);
  // The turned head gave -4, so neither stored image may be replaced by that frame.
  EXPECT_EQ(session.getBestImage(), during);
  EXPECT_EQ(session.getResultLiveCheckImageI(), during);

  session.endLiveCheckI();
  script->yaw = 0;
  frame(CGRect{}, after);
  EXPECT_EQ(session.getBestImage(), after);
  // Once the action phase has ended, the general best image moves on while the action image stays
  // frozen until the next start clears it.
  EXPECT_EQ(session.getResultLiveCheckImageI(), during);
  session.startLiveCheckI();
  EXPECT_EQ(session.getResultLiveCheckImageI(), nullptr);

  // Gives the detector some history, so the reset has something to clear.
  session.liveDetector().MouthMovement(test::gridShape());
  session.resetLiveDetector();
  EXPECT_FALSE(session.hasFace());
  EXPECT_EQ(session.getBestImage(), nullptr);
  EXPECT_EQ(session.liveDetector().directionWindow().back(), kPoseNone);
}

TEST(FaceShapeOrderTest, IlluminationOrderPutsTheProfileAfterTheMouth) {
  _PX_FaceShape s = test::gridShape();
  s.leftEyebrow.points[0] = {1, 1};
  s.faceProfile.points[0] = {2, 2};
  s.pupil.points[1] = {3, 3};
  // The list already holds a point, which shows that the conversion appends and does not clear: 1
  // + 90 = 91.
  std::vector<cv::Point2f> p{{9, 9}};
  cvtFaceShape(s, p);
  ASSERT_EQ(p.size(), 91u);
  EXPECT_EQ(p[1], cv::Point2f(1, 1));
  // Brows and eyes take 32 points, the nose 13 and the mouth 22, so the profile starts at 67. The
  // points returned by facePointsInImage put the profile first instead, so the two lists cannot
  // share indices.
  EXPECT_EQ(p[1 + 67], cv::Point2f(2, 2));
  EXPECT_EQ(p[1 + 89], cv::Point2f(3, 3));
}

}  // namespace
}  // namespace mvs
