// The verify screens' small views: the digit boxes and the voice test, the digit prompter, the
// camera preview's conversions, the eye animation and the light tip. Everything runs on a
// manual loop, so every time is stepped exactly.
#include <chrono>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "face_env.h"
#include "face_verification/NQFaceKalaokViewController.h"
#include "face_verification/NQFacePreviewView.h"
#include "face_verification/NQFaceReadLipView.h"
#include "face_verification/NQFaceVolumnDetect.h"

namespace mvs {
namespace {

using namespace std::chrono_literals;

// --- voice test ------------------------------------------------------------------------------

TEST(NQFaceVolumnDetectProcess, DecidesOnTheCountAndMeanOfLoudSamples) {
  // The function takes its length in bytes, so the sample count is doubled here; passing s.size()
  // would test only half of each buffer.
  auto run = [](std::vector<int16_t> s) { return NQFaceVolumnDetectProcess(s.data(), int32_t(s.size() * 2)); };
  auto loud = [](size_t n, int16_t v) { return std::vector<int16_t>(n, v); };
  int16_t one = 1;
  EXPECT_EQ(NQFaceVolumnDetectProcess(nullptr, 0), -1);
  EXPECT_EQ(NQFaceVolumnDetectProcess(&one, -2), -1);
  // Zero bytes or one byte hold no whole 16-bit sample. That is a plain "not loud" result of 0,
  // kept apart from the -1 for a null buffer or a negative length.
  EXPECT_EQ(NQFaceVolumnDetectProcess(&one, 0), 0);
  EXPECT_EQ(NQFaceVolumnDetectProcess(&one, 1), 0);
  struct Case {
    const char* name;
    std::vector<int16_t> samples;
    int expected;
  };
  std::vector<int16_t> withQuiet = loud(3200, 375);
  // Averaging these in would give (3200 * 375 + 5000 * 249) / 8200, about 298, well under the 375
  // that the cases below need for a 1.
  withQuiet.insert(withQuiet.end(), 5000, 249);  // below 250: not counted, so not averaged in
  std::vector<int16_t> negative = loud(3199, 374);
  // Both limits hang on this one sample. Without it there are 3199 loud samples, one too few. With
  // it the mean is (3199 * 374 + 32768) / 3200, about 384. The magnitude has to be taken in a type
  // wider than int16_t, because 32768 does not fit there; a wrapped -32768 would pull the mean
  // down to about 364 and the result to 0.
  negative.push_back(-32768);  // counts, with magnitude 32768
  // The cases sit in pairs on either side of each limit: 3199 against 3200 loud samples, and a
  // mean of 374 against 375. The -375 case shows that magnitude counts, not sign.
  const Case cases[] = {
      {"3199 loud", loud(3199, 32767), 0},
      {"3200 at 375", loud(3200, 375), 1},
      {"3200 at 374", loud(3200, 374), 0},
      {"3200 at -375", loud(3200, -375), 1},
      {"quiet samples do not lower the mean", withQuiet, 1},
      {"-32768 counts", negative, 1},
      {"all quiet", loud(8000, 249), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.samples), c.expected) << c.name;
  // An odd last byte is ignored.
  auto s = loud(3200, 375);
  // 6399 bytes hold 3199 whole samples, one short of the count, so a buffer that passes at its
  // full length fails here.
  EXPECT_EQ(NQFaceVolumnDetectProcess(s.data(), int32_t(s.size() * 2 - 1)), 0);
}

// --- digit boxes -------------------------------------------------------------------------------

struct ViewsFixture : ::testing::Test {
  test::FaceEnv env;
  // Set the size before creating the view under test, because the expected frames are worked out
  // from it. PrompterFixture creates its prompter in its constructor, too early for a test body to
  // call this, so the prompter's layout test uses ViewsFixture and creates its own.
  void screen(double w, double h) {
    env.device.metrics.width = w;
    env.device.metrics.height = h;
  }
};

TEST_F(ViewsFixture, DigitBoxesSizeToTheScreenAndSwapDigitAndDot) {
  struct Case {
    double screenH, side, gap;
  };
  for (Case c : {Case{480, 35, 10}, Case{667, 40, 13}}) {
    screen(320, c.screenH);
    auto v = NQFaceReadLipView::initWithString(std::string("1234"), {0, 0, 300, 60});
    ASSERT_EQ(v->subviews().size(), 4u);
    // The row of boxes is centred in the 300 by 60 frame. At height 480 it is 4 * 35 + 3 * 10 =
    // 170 wide, so the first box starts at x = 65; at 667 it is 199 wide and starts at 50.5.
    const double row = 4 * c.side + 3 * c.gap;
    for (int i = 0; i < 4; ++i) {
      auto& b = dynamic_cast<ui::Button&>(*v->subviews()[size_t(i)]);
      EXPECT_EQ(b.tag, i);
      EXPECT_DOUBLE_EQ(b.frame().x, i * (c.side + c.gap) + (300 - row) / 2);
      EXPECT_DOUBLE_EQ(b.frame().y, (60 - c.side) / 2);
      EXPECT_DOUBLE_EQ(b.frame().width, c.side);
      EXPECT_EQ(b.currentTitle(), "");
      EXPECT_EQ(b.currentImage(), v->dotImage());
    }
  }
  // With no string the view still has its boxes, so digits can be set later by index.
  auto v = NQFaceReadLipView::initWithString(std::nullopt, {0, 0, 300, 60});
  auto& box2 = dynamic_cast<ui::Button&>(*v->subviews()[2]);
  v->setText("5", 2);
  EXPECT_EQ(box2.currentTitle(), "5");
  EXPECT_EQ(box2.currentImage(), nullptr);
  // 4 and -1 lie just outside the box indices 0 to 3. Both calls must be ignored, and the loop
  // below checks that no neighbouring box took the digit.
  v->setText("7", 4);
  v->setText("7", -1);
  for (int i : {0, 1, 3}) EXPECT_EQ(dynamic_cast<ui::Button&>(*v->subviews()[size_t(i)]).currentTitle(), "");
  // "*" is the mark for a hidden digit: it clears the title and brings the dot image back, undoing
  // setText("5", 2).
  v->setText("*", 2);
  EXPECT_EQ(box2.currentTitle(), "");
  EXPECT_EQ(box2.currentImage(), v->dotImage());
  // An index equal to the string's length, or a string that is absent, yields the hidden mark "*"
  // instead of reading past the end. Index 3 is the last valid one and gives "4".
  EXPECT_EQ(NQFaceReadLipView::getStringWithCount(4, std::string("1234")), "*");
  EXPECT_EQ(NQFaceReadLipView::getStringWithCount(3, std::string("1234")), "4");
  EXPECT_EQ(NQFaceReadLipView::getStringWithCount(0, std::nullopt), "*");
}

TEST_F(ViewsFixture, TheDotIsGreyAtItsCentreAndClearAtItsCorners) {
  auto dot = NQFaceReadLipView::generateDotImageFromColor({1.0 / 3, 1.0 / 3, 1.0 / 3, 1});
  EXPECT_DOUBLE_EQ(dot->pointWidth(), 10);
  EXPECT_DOUBLE_EQ(dot->pointHeight(), 10);
  // Pixels are four bytes each, stored row by row. width() and height() count pixels, while the 10
  // by 10 size above is in points, so indexing must use the former.
  auto px = [&](int x, int y) { return &dot->rgba()[size_t((y * dot->width() + x) * 4)]; };
  const uint8_t* c = px(dot->width() / 2, dot->height() / 2);
  // One third of full scale is 255 / 3 = 85 in each colour channel.
  EXPECT_EQ(c[0], 85);
  EXPECT_EQ(c[1], 85);
  EXPECT_EQ(c[2], 85);
  EXPECT_EQ(c[3], 255);
  for (auto [x, y] : {std::pair{0, 0}, {dot->width() - 1, 0}, {0, dot->height() - 1}, {dot->width() - 1, dot->height() - 1}})
    EXPECT_EQ(px(x, y)[3], 0);
}

// --- digit prompter --------------------------------------------------------------------------

struct PrompterEvents : NQFaceKalaokViewControllerDelegate {
  std::vector<std::pair<platform::Duration, std::string>> events;
  // Both callbacks read the time through this pointer, so it must be set before the prompter can
  // report anything; PrompterFixture does that first in its constructor.
  platform::ManualLoop* loop = nullptr;
  void kalaokViewControllerDidStopKalaokWith(NQFaceKalaokViewController&, const std::optional<std::string>& r) override {
    events.emplace_back(loop->now(), "sweep " + r.value_or("nil"));
  }
  void kalaokViewControllerDidStopUpdateNumberWith(NQFaceKalaokViewController&, float t) override {
    // The time left is a float, so "done" is tested with a small tolerance and not as exactly
    // zero.
    events.emplace_back(loop->now(), t <= 0.01f ? "numbers done" : "numbers left " + std::to_string(t));
  }
};

struct PrompterFixture : ViewsFixture {
  // env belongs to the base fixture, so it is built before the prompter and destroyed after it.
  std::shared_ptr<NQFaceKalaokViewController> prompter = NQFaceKalaokViewController::create();
  std::shared_ptr<PrompterEvents> events = std::make_shared<PrompterEvents>();
  PrompterFixture() {
    events->loop = &env.loop;
    prompter->delegate = events;
    prompter->view();
  }
  // The big digit each 100 ms from now for `ms`, recording each change of digit with its time.
  std::vector<std::pair<long, std::string>> watchDigits(long ms) {
    std::vector<std::pair<long, std::string>> seen;
    const long start = long(env.loop.now().count());
    // The first sample is taken at t = 0, before the loop advances, so the list always opens with
    // the starting text. A change between two samples is recorded at the later one: times are
    // exact only for ticks on a multiple of 100 ms.
    for (long t = 0; t <= ms; t += 100) {
      if (t) env.loop.advance(100ms);
      const std::string& d = prompter->numberImage->text;
      if (seen.empty() || seen.back().second != d) seen.emplace_back(long(env.loop.now().count()) - start, d);
    }
    return seen;
  }
};

TEST_F(PrompterFixture, RevealsTheDigitsInOrderAtTheirTicksAndEndsOnTheFifth) {
  prompter->setReadLips(std::string("7294"));
  prompter->changeToCaptureVideoState();
  auto seen = watchDigits(5200);
  // Ticks come at 300 ms and then every 1200 ms: 300, 1500, 2700 and 3900 each reveal a digit. The
  // fifth, at 5100, has no digit left and ends the run, which is the time the delegate records
  // below.
  EXPECT_EQ(seen, (std::vector<std::pair<long, std::string>>{{0, ""}, {300, "7"}, {1500, "2"}, {2700, "9"}, {3900, "4"}}));
  ASSERT_EQ(events->events.size(), 1u);
  EXPECT_EQ(events->events[0].first, 5100ms);
  EXPECT_EQ(events->events[0].second, "numbers done");
  EXPECT_LE(prompter->terminaTime(), 0.01f);
  EXPECT_FALSE(prompter->timerRunning());
  // The boxes went back to their dots.
  for (auto& b : prompter->srcView->subviews()) EXPECT_EQ(dynamic_cast<ui::Button&>(*b).currentTitle(), "");
}

TEST_F(PrompterFixture, TheBoxesFillInTheSameOrderAndASecondStartBeginsAgain) {
  prompter->setReadLips(std::string("7294"));
  prompter->changeToCaptureVideoState();
  env.loop.advance(1600ms);  // two ticks
  auto title = [&](int i) { return dynamic_cast<ui::Button&>(*prompter->srcView->subviews()[size_t(i)]).currentTitle(); };
  EXPECT_EQ(title(0), "7");
  EXPECT_EQ(title(1), "2");
  EXPECT_EQ(title(2), "");
  prompter->changeToCaptureVideoState();  // the running timer's next tick shows the first digit
  // This reaches 2700 ms, the third tick of the first start. Had the second start not gone back to
  // the beginning, the digit here would be "9".
  env.loop.advance(1100ms);
  EXPECT_EQ(prompter->numberImage->text, "7");
  prompter->initState();  // the running timer holds the prompter until stopped
}

TEST_F(PrompterFixture, InitStateAfterTheFirstTickStopsTheTicks) {
  prompter->setReadLips(std::string("7294"));
  prompter->changeToCaptureVideoState();
  env.loop.advance(400ms);
  EXPECT_EQ(prompter->numberImage->text, "7");
  prompter->initState();
  // initState drops the digits and stops the timer but leaves the last shown digit in place, and
  // it sends no "done" event. The 10 s wait below runs well past 5100 ms, when an uncancelled run
  // would have reported.
  EXPECT_FALSE(prompter->readLips.has_value());
  env.loop.advance(10s);
  EXPECT_EQ(prompter->numberImage->text, "7");
  EXPECT_TRUE(events->events.empty());
}

TEST_F(PrompterFixture, TheSweepReportsOnceAfterThreeAndAHalfSecondsUnlessItIsInterrupted) {
  prompter->setReadLips(std::string("7294"));
  prompter->startKalaok();
  EXPECT_FALSE(prompter->kalaOkRedLabel->hidden);
  // The red label's frame has its full width as soon as the sweep starts, before any time has
  // passed, so the frame cannot be used to tell how far the sweep has got.
  EXPECT_DOUBLE_EQ(prompter->kalaOkRedLabel->frame().width, prompter->kalaOkLabel->frame().width);
  // One millisecond short of the end, then exactly on it; the further 5 s would expose a second
  // report.
  env.loop.advance(3499ms);
  EXPECT_TRUE(events->events.empty());
  env.loop.advance(1ms);
  env.loop.advance(5s);
  ASSERT_EQ(events->events.size(), 1u);
  EXPECT_EQ(events->events[0], std::make_pair(platform::Duration(3500ms), std::string("sweep 7294")));
  EXPECT_TRUE(prompter->isKalaokFinished());
  // Finishing the sweep also switches the screen to the reading stage: the digit boxes replace the
  // guide word and the tip text changes.
  EXPECT_FALSE(prompter->srcView->hidden);
  EXPECT_TRUE(prompter->guideWord->hidden);
  EXPECT_EQ(prompter->tipsLabel->text, "请大声读出屏幕中的数字");

  events->events.clear();
  // The first sweep left the finished flag set and the boxes visible. Resetting here is what makes
  // the last two checks say something about the interrupted sweep.
  prompter->initState();
  prompter->startKalaok();
  env.loop.advance(1s);
  // Stopped 1 s into 3.5 s. The next 5 s pass the point where the sweep would have ended, so an
  // end callback still armed would show up as an event.
  prompter->stopKalaok();
  env.loop.advance(5s);
  EXPECT_TRUE(events->events.empty());
  EXPECT_TRUE(prompter->srcView->hidden);
  EXPECT_FALSE(prompter->isKalaokFinished());
}

TEST_F(ViewsFixture, ThePrompterLaysOutForA480HighScreen) {
  screen(320, 480);
  auto p = NQFaceKalaokViewController::create();
  EXPECT_EQ(p->view().frame(), (ui::Rect{0, 0, 320, 480}));
  // sx = 1, sy = 480 / 568.
  const double sy = 480.0 / 568;
  // The width of 170 equals the row of four 35-point boxes with gaps of 10 used at this screen
  // height. Only the height is scaled here, to about 29.6; the y of 65 is not.
  EXPECT_EQ(p->srcView->frame(), (ui::Rect{160 - 85, 65, 170, 35 * sy}));
  EXPECT_DOUBLE_EQ(p->aniMaik->frame().width, 66);
  EXPECT_DOUBLE_EQ(p->aniMaik->frame().height, 42);
  EXPECT_DOUBLE_EQ(p->aniMaik->frame().y, 480 - 21 - 42);
  EXPECT_DOUBLE_EQ(p->kalaOkLabel->frame().width, 320);
  EXPECT_DOUBLE_EQ(p->kalaOkLabel->frame().height, 100);
  EXPECT_DOUBLE_EQ(p->guideWord->frame().y, 70 * sy);
  EXPECT_TRUE(p->srcView->hidden);
  EXPECT_FALSE(p->guideWord->hidden);
  EXPECT_EQ(p->tipsLabel->text, "保持正脸对准框内");
}

// --- preview, eye, light tip -----------------------------------------------------------------

TEST_F(ViewsFixture, ThePreviewMapsImagePointsThroughItsAspectFillCrop) {
  NQFacePreviewView preview({0, 0, 300, 400});
  struct Case {
    ui::Size image;
    ui::Point in, out;
  };
  // The scale is the larger of the two side ratios. 480 by 640 fits 300 by 400 exactly at 0.625,
  // with no crop. 640 by 480 scales by 400 / 480 to about 533 wide, which cuts 140 image pixels
  // from each side: x = 140 maps to 0 and x = 500 to 300.
  for (Case c : {Case{{480, 640}, {240, 320}, {150, 200}}, Case{{480, 640}, {0, 0}, {0, 0}},
                 Case{{640, 480}, {320, 240}, {150, 200}}, Case{{640, 480}, {140, 0}, {0, 0}},
                 Case{{640, 480}, {500, 480}, {300, 400}}}) {
    ui::Point p = preview.convertViewPointFromSourceImagePoint(c.in, c.image);
    EXPECT_NEAR(p.x, c.out.x, 1e-9);
    EXPECT_NEAR(p.y, c.out.y, 1e-9);
  }
  // The part of the image left visible by the crop, 360 by 480, must fill the whole 300 by 400
  // view.
  ui::Rect r = preview.convertFaceFrameFromSourceImageRect({140, 0, 360, 480}, {640, 480});
  EXPECT_NEAR(r.width, 300, 1e-9);
  EXPECT_NEAR(r.height, 400, 1e-9);
  // For a 480 square in a 300 by 400 view, filling scales it to 400 and overhangs 50 on each side,
  // fitting scales it to 300 with 50 above and below, and plain resize takes the view's own size.
  // An unknown gravity gives an empty rect.
  EXPECT_EQ(NQFacePreviewView::videoPreviewBoxForGravity("AVLayerVideoGravityResizeAspectFill", {300, 400}, {480, 480}),
            (ui::Rect{-50, 0, 400, 400}));
  EXPECT_EQ(NQFacePreviewView::videoPreviewBoxForGravity("AVLayerVideoGravityResizeAspect", {300, 400}, {480, 480}),
            (ui::Rect{0, 50, 300, 300}));
  EXPECT_EQ(NQFacePreviewView::videoPreviewBoxForGravity("AVLayerVideoGravityResize", {300, 400}, {480, 480}),
            (ui::Rect{0, 0, 300, 400}));
  EXPECT_EQ(NQFacePreviewView::videoPreviewBoxForGravity("sideways", {300, 400}, {480, 480}), ui::Rect{});
  EXPECT_EQ(preview.getSessionLayer(), &preview);
}

TEST_F(ViewsFixture, AnEyeRequestShowsForItsTimeAndALaterOneOnlyMovesIt) {
  auto parent = std::make_shared<ui::View>(ui::Rect{0, 0, 300, 400});
  auto eye = NQFaceAnimationEyeView::initWithSuperView(*parent);
  EXPECT_EQ(eye->frame(), (ui::Rect{127.5, 177.5, 45, 45}));
  int played = 0, finished = 0;
  eye->showAnimationEyeWithTime(1.5, {100, 100}, [&] { ++played; }, [&] { ++finished; });
  EXPECT_FALSE(eye->hidden);
  env.loop.advance(1s);
  eye->showAnimationEyeWithTime(1.5, {200, 200}, [&] { ++played; }, [&] { ++finished; });
  // The given point is the eye's centre: 200 - 45 / 2 = 177.5.
  EXPECT_EQ(eye->frame(), (ui::Rect{177.5, 177.5, 45, 45}));
  // The hide stays at 1.5 s from the first request. The second, made at 1 s, neither extends it to
  // 2.5 s nor runs its own blocks, so both counters end at 1.
  env.loop.advance(499ms);
  EXPECT_FALSE(eye->hidden);
  env.loop.advance(1ms);
  EXPECT_TRUE(eye->hidden);
  env.loop.advance(5s);
  EXPECT_EQ(played, 1);
  EXPECT_EQ(finished, 1);
  // Until a reset, later requests do not play again; after it, the next one counts as a first
  // request and runs its played block at once.
  eye->resetAnimationEye();
  eye->showAnimationEyeWithTime(1.5, {100, 100}, [&] { ++played; }, {});
  EXPECT_EQ(played, 2);
}

// A reset ends the attempt: the hide it left armed does not come, nor its finished block,
// which would run in the next attempt.
TEST_F(ViewsFixture, AResetCancelsTheEyesPendingHide) {
  auto parent = std::make_shared<ui::View>(ui::Rect{0, 0, 300, 400});
  auto eye = NQFaceAnimationEyeView::initWithSuperView(*parent);
  int finished = 0;
  eye->showAnimationEyeWithTime(1.5, {100, 100}, {}, [&] { ++finished; });
  env.loop.advance(1s);
  eye->resetAnimationEye();
  EXPECT_TRUE(eye->hidden);
  env.loop.advance(5s);
  EXPECT_EQ(finished, 0);
  // The next attempt's request runs its own course.
  eye->showAnimationEyeWithTime(1.5, {100, 100}, {}, [&] { finished += 10; });
  // Adding 10 instead of 1 tells the two blocks apart: a late block from the first request would
  // make the total 11.
  env.loop.advance(1499ms);
  EXPECT_FALSE(eye->hidden);
  env.loop.advance(1ms);
  EXPECT_TRUE(eye->hidden);
  EXPECT_EQ(finished, 10);
}

TEST_F(ViewsFixture, ALightTipRequestedEveryFrameStaysUntilTheRequestsStopAndShowsOncePerReset) {
  auto tip = NQFaceLightTipsView::create({0, 0, 200, 30});
  EXPECT_EQ(tip->currentTitle(), "请处于明亮光线下");
  EXPECT_FALSE(tip->userInteractionEnabled);
  int played = 0;
  platform::Duration hiddenAt{-1};
  for (int frame = 0; frame < 300; ++frame) {  // 10 s at 30 frames a second
    // Each call pushes the hide back to 2 s from that frame. Only the first passes a text; nullopt
    // on the others must leave that title in place.
    tip->showLightTipsWithTime(2, frame == 0 ? std::optional<std::string>("光线太暗") : std::nullopt, [&] { ++played; });
    // Frames of 33, 33 and 34 ms add up to 100 ms, so 300 of them take exactly 10 s with whole
    // milliseconds.
    env.loop.advance(std::chrono::milliseconds(frame % 3 == 2 ? 34 : 33));
    EXPECT_FALSE(tip->hidden) << frame;
  }
  for (int i = 0; i < 40 && hiddenAt.count() < 0; ++i) {
    env.loop.advance(100ms);
    if (tip->hidden) hiddenAt = env.loop.now();
  }
  // The last request came at 10000 - 34 = 9966 ms, so the hide is due at 11966. The loop above
  // looks every 100 ms and first sees it at 12000.
  EXPECT_EQ(hiddenAt, 12000ms);
  EXPECT_EQ(played, 1);
  EXPECT_EQ(tip->currentTitle(), "光线太暗");
  // Once the tip has hidden, another request does nothing until resetTipsLabel is called, so the
  // played count rises only with the request after the reset.
  tip->showLightTipsWithTime(2, std::nullopt, [&] { ++played; });
  EXPECT_TRUE(tip->hidden);
  tip->resetTipsLabel();
  tip->showLightTipsWithTime(2, std::nullopt, [&] { ++played; });
  EXPECT_FALSE(tip->hidden);
  EXPECT_EQ(played, 2);
}

}  // namespace
}  // namespace mvs
