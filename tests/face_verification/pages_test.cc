// The pages around the upload: the simulated progress and its screen, the upload picture's
// sweep, and the result page. Everything runs on a manual loop, so every tick is stepped.
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "face_env.h"
#include "face_verification/NQFaceFakeProgress.h"
#include "face_verification/NQFaceProgressViewController.h"
#include "face_verification/NQFaceResultViewController.h"
#include "face_verification/NQFaceThemeManager.h"
#include "face_verification/NQFaceUploadView.h"
#include "platform/ui/ui_driver.h"

namespace mvs {
namespace {

using namespace std::chrono_literals;
using Ms = platform::Duration;

// --- simulated progress ------------------------------------------------------------------------

struct ProgressLog : NQFaceFakeProgressDelegate {
  // Keeps the calls in order, with the reported values apart, so tests can check both the sequence
  // and whether ticks have stopped.
  std::vector<std::string> events;
  std::vector<float> values;
  void fakeProgressStart() override { events.push_back("start"); }
  void fakeProgressRunning(float p) override {
    values.push_back(p);
    // The step that reaches 1 gets its own label, which lets a test check that it comes once and
    // directly before "finish".
    events.push_back(p >= 1.0f ? "running 1" : "running");
  }
  void fakeProgressFinish() override { events.push_back("finish"); }
  long count(const std::string& e) const { return std::count(events.begin(), events.end(), e); }
};

struct FakeProgressFixture : ::testing::Test {
  // Declared first so that the loop exists before the progress object is made and outlives it.
  test::FaceEnv env;
  // The fixture holds the delegate; one test drops it to see the progress go on without one.
  std::shared_ptr<ProgressLog> log = std::make_shared<ProgressLog>();
  NQFaceFakeProgress progress{log};
  // Advances by whole tick intervals, so n is exactly the number of steps taken by a running
  // progress.
  void ticks(long n) { env.loop.advance(NQFaceFakeProgress::kTickInterval * n); }
};

TEST_F(FakeProgressFixture, ClimbsSlowsWaitsAtNinetyPercentThenFinishesInNineTicks) {
  progress.start();
  EXPECT_EQ(log->events, std::vector<std::string>{"start"});
  // The first stretch climbs 0.0025 a tick, so 220 ticks make 0.55 on paper. The float sum is
  // still a hair below, and the threshold is crossed on tick 221.
  ticks(220);
  EXPECT_LT(progress.progress(), 0.55f);
  ticks(1);  // about 1.1 s
  EXPECT_GE(progress.progress(), 0.55f);
  // 197 ticks bring the total to 418, one short of the crossing. From 0.55 to 0.75 takes 198
  // ticks, or about 0.001 each.
  ticks(419 - 221 - 1);
  EXPECT_LT(progress.progress(), 0.75f);
  ticks(1);  // about 2.1 s
  EXPECT_GE(progress.progress(), 0.75f);
  // 598 ticks bring the total to 1017. The last stretch covers 0.15 in 599 ticks, about 0.00025
  // each.
  ticks(1017 - 419);
  EXPECT_LT(progress.progress(), 0.9f);
  ticks(1);  // tick 1018, 5.09 s
  EXPECT_GE(progress.progress(), 0.9f);
  EXPECT_TRUE(progress.isRunning());
  // Reaching 0.9 does not stop the run by itself: the following tick does, and it leaves the value
  // at exactly 0.9f.
  ticks(1);
  EXPECT_FALSE(progress.isRunning());
  EXPECT_EQ(progress.progress(), 0.9f);
  // The number of reported values is the measure of silence; it must not grow while the bar waits.
  const size_t waiting = log->values.size();
  ticks(2000);  // the bar waits for the answer
  EXPECT_EQ(log->values.size(), waiting);

  progress.finish();
  // At the fast step of 0.0125, the remaining 0.1 is eight ticks on paper, but rounding leaves the
  // sum just under 1, so the ninth completes it.
  ticks(8);
  EXPECT_LT(progress.progress(), 1.0f);
  EXPECT_EQ(log->count("finish"), 0);
  ticks(1);
  EXPECT_EQ(progress.progress(), 1.0f);
  EXPECT_FALSE(progress.isRunning());
  ASSERT_GE(log->events.size(), 2u);
  // The delegate hears of the full bar first and of the end right after it, with nothing between.
  EXPECT_EQ(log->events[log->events.size() - 2], "running 1");
  EXPECT_EQ(log->events.back(), "finish");
  ticks(100);
  EXPECT_EQ(log->count("finish"), 1);
  EXPECT_EQ(log->count("running 1"), 1);

  // At 1 a new start is ignored.
  progress.start();
  EXPECT_EQ(log->count("start"), 1);
  EXPECT_FALSE(progress.isRunning());
}

TEST_F(FakeProgressFixture, EarlyFinishStepsFastFromWhereItIsAndResetGoesBackToIdle) {
  progress.start();
  ticks(200);
  const float from = progress.progress();
  // 200 ticks of 0.0025 give 0.5; the tolerance allows for the error that repeated float addition
  // builds up.
  EXPECT_NEAR(from, 0.5f, 1e-4);
  progress.finish();
  ticks(1);
  // Exact equality holds because the expectation does the same single float addition as the code.
  EXPECT_EQ(progress.progress(), from + 0.0125f);
  float expected = progress.progress();
  long n = 1;
  // Repeats the float additions to find the tick that reaches 1, instead of trusting the 40 that
  // 0.5 / 0.0125 gives on paper, since rounding can add one.
  while (expected < 1.0f) {
    expected = expected + 0.0125f;
    ++n;
  }
  // One tick has already run, so n - 2 more make n - 1 in total, the last moment before the end.
  ticks(n - 2);
  EXPECT_EQ(log->count("finish"), 0);
  ticks(1);
  EXPECT_EQ(log->count("finish"), 1);

  // Reset mid-run: idle at 0, no more ticks; a new start runs from 0 at the slow step again.
  progress.reset();
  // After a reset a start counts again, whereas at 1 it would have been ignored.
  progress.start();
  ticks(10);
  progress.reset();
  EXPECT_EQ(progress.progress(), 0.0f);
  EXPECT_FALSE(progress.isFinish());
  EXPECT_FALSE(progress.isRunning());
  const size_t values = log->values.size();
  ticks(50);
  EXPECT_EQ(log->values.size(), values);
  // One start from the beginning of the test and one after the first reset.
  EXPECT_EQ(log->count("start"), 2);

  // Finish from idle also runs (to 1 at the fast step); a dropped delegate is skipped.
  log.reset();
  progress.finish();
  // From 0 the fast step needs about 80 ticks; 100 leaves room for rounding.
  ticks(100);
  EXPECT_EQ(progress.progress(), 1.0f);
}

// --- progress screen ---------------------------------------------------------------------------

struct OptionLog : NQFaceProgressOptionProtocol {
  // Counts the page's two reports to its owner: that it has appeared and begun, and that the user
  // confirmed giving up.
  int starts = 0, cancels = 0;
  void progressViewControllerDidStartProgress(ui::ViewController&) override { ++starts; }
  void progressViewUserChooseCancel(ui::ViewController&) override { ++cancels; }
};

struct PagesFixture : ::testing::Test {
  // The driver is built on this environment's host, so the environment has to come first.
  test::FaceEnv env;
  ui::UiDriver driver{*env.host};
  std::shared_ptr<test::ScriptedVerifyScreen> root =
      std::make_shared<test::ScriptedVerifyScreen>(std::weak_ptr<NQFaceVerifyViewControllerDelegate>{});
  std::shared_ptr<NQFaceBasicNavigationController> nav;

  void show(double w = 375, double h = 667) {
    // The size is set before the controllers and the window exist, so their first layout already
    // uses it.
    env.device.metrics.width = w;
    env.device.metrics.height = h;
    nav = std::make_shared<NQFaceBasicNavigationController>(root);
    env.host->makeWindow()->setRootViewController(nav);
    env.settle();
  }
  // Runs the loop through the push animation, so the page has appeared by the time this returns.
  void push(std::shared_ptr<ui::ViewController> vc, bool animated = true) {
    nav->pushViewController(std::move(vc), animated);
    env.settle();
    env.loop.advance(ui::NavigationController::kPushDuration);
  }
  // Matches the whole event text, so the alert's title is part of what is counted.
  long eventCount(const std::string& text) const {
    auto events = env.host->eventTexts();
    return std::count(events.begin(), events.end(), text);
  }
};

TEST_F(PagesFixture, ProgressScreenUploadsOnAppearAndRunsTheCompletionOnceWhenFull) {
  show();
  auto options = std::make_shared<OptionLog>();
  auto progress = std::make_shared<NQFaceProgressViewController>(options);
  // Pushed by hand and not through push(), to look at the page after the push has begun and before
  // the animation has ended.
  nav->pushViewController(progress, true);
  env.settle();
  EXPECT_EQ(options->starts, 0) << "not before it has appeared";
  env.loop.advance(ui::NavigationController::kPushDuration);
  EXPECT_EQ(options->starts, 1);
  EXPECT_TRUE(driver.findText("身份验证中..."));
  env.loop.advance(1s);
  EXPECT_EQ(progress->progressView()->progress(), progress->fakeProgress()->progress());
  // One second is 200 ticks of 0.0025, or 0.5; the lower bound leaves some slack for when the bar
  // started.
  EXPECT_GT(progress->progressView()->progress(), 0.45);

  int finished = 0;
  progress->setFinishedBlock([&] { ++finished; });
  progress->setFakeprogressToFinished();
  // From 0.5 the fast step needs about 40 ticks of 5 ms, or 0.2 s. The rest of the second shows
  // that the block is not run again.
  env.loop.advance(1s);
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(progress->progressView()->progress(), 1.0);
  EXPECT_EQ(options->starts, 1);
}

TEST_F(PagesFixture, ProgressScreenBackAsksOnceCancelKeepsUploadingConfirmReports) {
  show();
  auto options = std::make_shared<OptionLog>();
  auto progress = std::make_shared<NQFaceProgressViewController>(options);
  push(progress);
  // Back does not leave this page: it puts the question up, and the upload goes on behind it.
  ASSERT_TRUE(driver.back());
  env.settle();
  ASSERT_TRUE(progress->alertView());
  EXPECT_TRUE(driver.findText("要放弃本次人脸验证吗?"));
  // The control still takes the tap, but the event count shows that no second alert is opened.
  ASSERT_TRUE(driver.back());  // a second tap while it asks
  env.settle();
  EXPECT_EQ(eventCount("alert-shown 人脸验证"), 1);

  // Taken while the question is open, as the base for showing that the bar climbs on after the
  // answer.
  const float before = progress->fakeProgress()->progress();
  ASSERT_TRUE(driver.tapText("取消"));
  env.settle();
  EXPECT_FALSE(progress->alertView());
  EXPECT_EQ(eventCount("alert-closed 人脸验证"), 1);
  EXPECT_EQ(options->cancels, 0);
  env.loop.advance(100ms);
  EXPECT_TRUE(progress->fakeProgress()->isRunning());
  EXPECT_GT(progress->fakeProgress()->progress(), before);

  // Having answered once does not use the question up: back asks again, and the total of shown
  // alerts becomes two.
  ASSERT_TRUE(driver.back());
  env.settle();
  ASSERT_TRUE(driver.tapText("确定"));
  env.settle();
  EXPECT_EQ(options->cancels, 1);
  EXPECT_FALSE(progress->alertView());
  EXPECT_EQ(eventCount("alert-shown 人脸验证"), 2);
}

TEST_F(PagesFixture, ProgressScreenDisappearingStopsTheBarAtZeroAndClosesTheQuestion) {
  show();
  auto options = std::make_shared<OptionLog>();
  auto progress = std::make_shared<NQFaceProgressViewController>(options);
  push(progress);
  env.loop.advance(500ms);
  // Opens the question directly, without going through the back control.
  progress->cancelFaceVerify();
  env.settle();
  // The test keeps its own reference, so the alert can still be checked after the page has let go
  // of it.
  auto alert = progress->alertView();
  ASSERT_TRUE(alert && alert->isShown());
  // Covering the page makes it disappear, which is what closes the alert and resets the bar;
  // nobody answers the question.
  push(std::make_shared<NQFaceResultViewController>(std::weak_ptr<NQFaceResultViewControllerDelegate>{}), false);
  EXPECT_FALSE(alert->isShown());
  EXPECT_FALSE(progress->alertView());
  EXPECT_EQ(progress->fakeProgress()->progress(), 0.0f);
  EXPECT_FALSE(progress->fakeProgress()->isRunning());
  EXPECT_EQ(progress->progressView()->progress(), 0.0);
  // The result page has no back control.
  EXPECT_FALSE(nav->navigationBar().leftItem);
}

TEST(NQFaceProgressLayout, ScalesFromTheScreenAndStacksPictureTitleAndBar) {
  struct Case {
    double w, h;
    float s;
  };
  // The longer side decides, so 414x736 and 736x414 agree. A side of 480 shrinks to 480/568, about
  // 0.845; 568 to 667 stays at 1; 736 grows to 736/667, about 1.103.
  for (Case c : {Case{320, 480, 480 / 568.0f}, Case{320, 568, 1.0f}, Case{360, 640, 1.0f}, Case{375, 667, 1.0f},
                 Case{414, 736, 736 / 667.0f}, Case{736, 414, 736 / 667.0f}}) {
    EXPECT_EQ(NQFaceProgressViewController::scaleFactor({c.w, c.h}), c.s) << c.w << "x" << c.h;
  }
  const auto l = NQFaceProgressViewController::layout({414, 736}, {414, 736}, {120, 120});
  const float s = 736 / 667.0f;
  EXPECT_DOUBLE_EQ(l.picture.x + l.picture.width / 2, 207);
  // The picture's centre sits 120 above the middle of the screen, at 248, which puts its top at
  // 188.
  EXPECT_DOUBLE_EQ(l.picture.y + l.picture.height / 2, 368 - 120);
  EXPECT_FLOAT_EQ(float(l.titleFont.size), 18 * s);
  // With the top at 188 and a height of 120, the title starts 20·s lower, at about 330.07.
  EXPECT_NEAR(l.title.y, l.picture.y + 120 + 20 * s, 1e-4);
  EXPECT_DOUBLE_EQ(l.title.x + l.title.width / 2, 207);
  EXPECT_GT(l.title.width, 0);
  EXPECT_DOUBLE_EQ(l.progressBar.width, l.title.width);
  EXPECT_DOUBLE_EQ(l.progressBar.height, 2);
  // The bar is 2 high, so adding 1 gives its centre, which lies 20·s + 2 below the title's bottom
  // edge.
  EXPECT_NEAR(l.progressBar.y + 1, l.title.y + l.title.height + 20 * s + 2, 1e-4);
}

// --- upload picture ----------------------------------------------------------------------------

TEST(NQFaceUploadView, SweepsTheLineCentreFromAboveTheTopToTheBottomEveryTwoSeconds) {
  test::FaceEnv env;
  auto view = std::make_shared<NQFaceUploadView>(ui::Rect{0, 0, 120, 200});
  EXPECT_EQ(view->subviews().front(), view->scanImageView()) << "the line passes behind the picture";
  // The sweep starts with the line's centre above the view's top edge, so without clipping the
  // line would show outside the picture.
  EXPECT_TRUE(view->clipsToBounds);
  const Ms t0 = env.loop.now();
  view->beginToScan();
  EXPECT_DOUBLE_EQ(view->shownLineCentre(t0), -10);
  env.loop.advance(99ms);
  EXPECT_DOUBLE_EQ(view->shownLineCentre(env.loop.now()), -10) << "starts 0.1 s later";
  env.loop.advance(1ms);
  // The sweep begins 100 ms after beginToScan(), and the times in the table count from here.
  const Ms start = env.loop.now();
  struct Case {
    Ms at;
    double centre;
  };
  // The centre moves evenly over 208 points in two seconds: at 500 ms it is -10 + 208 / 4 = 42. At
  // 2000 ms it jumps back to -10, and 61000 ms is thirty whole sweeps and a half, so 94 again.
  for (Case c : {Case{0ms, -10}, Case{500ms, 42}, Case{1000ms, 94}, Case{1999ms, 197.896}, Case{2000ms, -10},
                 Case{3000ms, 94}, Case{61000ms, 94}}) {
    EXPECT_NEAR(view->shownLineCentre(start + c.at), c.centre, 1e-3) << c.at.count();
  }
  EXPECT_DOUBLE_EQ(view->scanImageView()->shownFrame(start + 500ms).width, 120);
}

TEST(NQFaceUploadView, TakesTheImagesOfTheCurrentTheme) {
  test::FaceEnv env;
  auto& theme = NQFaceThemeManager::sharedManager();
  for (long t : {0L, 1L}) {
    // The theme is chosen before the view is made, and the view's images are picked up before the
    // theme is switched below.
    theme.setTheme(t);
    auto view = std::make_shared<NQFaceUploadView>(ui::Rect{0, 0, 120, 120});
    for (auto [name, image] : {std::pair<const char*, ui::ImagePtr>{"uploading", view->bgImageView()->image},
                               std::pair<const char*, ui::ImagePtr>{"scanline", view->scanImageView()->image}}) {
      ASSERT_TRUE(image) << name;
      auto mine = NQFaceImageWithContentsOfFile(theme.imagePathWithImageName(name));
      // Switches over just long enough to load the other theme's file, then back, so that the next
      // name is looked up under t again.
      theme.setTheme(1 - t);
      auto other = NQFaceImageWithContentsOfFile(theme.imagePathWithImageName(name));
      theme.setTheme(t);
      ASSERT_TRUE(mine && other);
      EXPECT_EQ(image->rgba(), mine->rgba()) << name << " theme " << t;
      // Without this the equality above would prove little, since both themes could hold the same
      // picture.
      EXPECT_NE(image->rgba(), other->rgba()) << name << " theme " << t;
    }
  }
}

// --- result page -------------------------------------------------------------------------------

struct ResultLog : NQFaceResultViewControllerDelegate {
  // The texts stay optional as received, so a test can tell an absent value from an empty one.
  int retries = 0;
  struct Out {
    bool isSuccess;
    std::optional<std::string> faceCode, faceMsg, sign;
  };
  std::vector<Out> outs;
  void faceResultViewControllerDidDismissToRootVC() override { ++retries; }
  void faceResultViewControllerDidDismissOut(bool isSuccess, const std::optional<std::string>& faceCode,
                                             const std::optional<std::string>& faceMsg,
                                             const std::optional<std::string>& sign) override {
    outs.push_back({isSuccess, faceCode, faceMsg, sign});
  }
};

TEST(NQFaceResultParameters, FillOnlyKnownKeysAndSkipNull) {
  using nlohmann::json;
  std::weak_ptr<NQFaceResultViewControllerDelegate> none;
  // With no parameters the page counts as a failure and its texts stay unset.
  NQFaceResultViewController empty(none, json::object());
  EXPECT_FALSE(empty.isSuccess);
  EXPECT_FALSE(empty.msg || empty.faceCode || empty.sign || empty.retry);

  NQFaceResultViewController full(none, json{{"isSuccess", true}, {"faceCode", "0"}, {"msg", "比对通过"},
                                             {"sign", "c2ln"}, {"retry", "1"}, {"other", 5}});
  EXPECT_TRUE(full.isSuccess);
  EXPECT_EQ(full.faceCode, "0");
  EXPECT_EQ(full.msg, "比对通过");
  EXPECT_EQ(full.sign, "c2ln");
  EXPECT_EQ(full.retry, "1");

  // A null leaves the field at its default: msg stays unset and isSuccess stays false.
  NQFaceResultViewController nulls(none, json{{"msg", nullptr}, {"faceCode", "3002"}, {"isSuccess", nullptr}});
  EXPECT_FALSE(nulls.msg);
  EXPECT_FALSE(nulls.isSuccess);
  EXPECT_EQ(nulls.faceCode, "3002");
  nulls.setValue("x", "msg");
  // Setting null is skipped and does not clear, so the "x" from the line before stays.
  nulls.setValue(nullptr, "msg");
  EXPECT_EQ(nulls.msg, "x");
}

TEST(NQFaceResultLayout, ScalePairAndButtonSizes) {
  struct Case {
    double w, h, sx, sy;
  };
  // The x factor is the width over 375 but not below 1, so 320 and 360 give 1 and 414 gives 1.104.
  // The y factor follows the height and can shrink: 480 gives 480/568.
  for (Case c : {Case{320, 568, 1, 1}, Case{320, 480, 1, 480 / 568.0}, Case{360, 640, 1, 1},
                 Case{375, 667, 1, 1}, Case{414, 736, 1.104, 736 / 667.0}}) {
    auto [sx, sy] = NQFaceResultViewController::scalePair({c.w, c.h});
    EXPECT_DOUBLE_EQ(sx, c.sx) << c.w;
    EXPECT_DOUBLE_EQ(sy, c.sy) << c.w;
  }
  for (bool success : {true, false}) {
    // A retry of "1" gives the failure page two buttons, so the loop covers both. The sizes fit
    // 160 · 1.104 = 176.64 and 44 · 736/667, about 48.55, and the centre is half of 414.
    auto l = NQFaceResultViewController::layout(success, std::nullopt, std::string("1"), {414, 736}, 414, {80, 80});
    for (const auto& b : l.buttons) {
      EXPECT_NEAR(b.frame.width, 176.6, 0.05) << b.title;
      EXPECT_NEAR(b.frame.height, 48.6, 0.05) << b.title;
      EXPECT_DOUBLE_EQ(b.frame.x + b.frame.width / 2, 207) << b.title;
    }
  }
  // The success picture scales with sx, the failure one keeps its size; both start 164·sy down.
  auto ok = NQFaceResultViewController::layout(true, std::nullopt, std::nullopt, {414, 736}, 414, {80, 80});
  auto failed = NQFaceResultViewController::layout(false, std::nullopt, std::nullopt, {414, 736}, 414, {80, 80});
  EXPECT_DOUBLE_EQ(ok.image.width, 80 * 1.104);
  EXPECT_DOUBLE_EQ(failed.image.width, 80);
  EXPECT_DOUBLE_EQ(ok.image.y, 164 * 736 / 667.0);
  // Positions are stacked, each from the bottom of the item above. With no detail on the success
  // page, its button follows the title directly.
  EXPECT_DOUBLE_EQ(ok.titleFrame.y, ok.image.y + ok.image.height + 25 * 736 / 667.0);
  EXPECT_DOUBLE_EQ(ok.buttons[0].frame.y, ok.titleFrame.y + ok.titleFrame.height + 37 * 736 / 667.0);
  EXPECT_DOUBLE_EQ(ok.buttons[0].font.size, 18 * 736 / 667.0);
  // The failure page's button font is not scaled, while the success page's 18 grows to about
  // 19.86.
  EXPECT_DOUBLE_EQ(failed.buttons[0].font.size, 16);
}

struct ResultCase {
  // One set of page parameters and the texts it must lead to; the name appears in the trace when a
  // check fails.
  const char* name;
  nlohmann::json parameters;
  std::string title;
  std::vector<std::string> detail;  // empty: no detail
  std::vector<std::string> buttons;
};

TEST_F(PagesFixture, ResultPagesByParameters) {
  using nlohmann::json;
  // A semicolon splits the message into two lines. Retry "1" adds a second button on failures
  // alone, since the success case carries it as well and still shows one. Without a message,
  // absent or null, the detail repeats the failure title.
  const ResultCase cases[] = {
      {"success ignores retry",
       json{{"isSuccess", true}, {"faceCode", "0"}, {"msg", "通过"}, {"sign", "s1"}, {"retry", "1"}},
       "验证成功!",
       {},
       {"完成验证"}},
      {"failure with retry",
       json{{"isSuccess", false}, {"faceCode", "3001"}, {"msg", "比对失败;请正对屏幕"}, {"retry", "1"}},
       "验证失败",
       {"比对失败", "请正对屏幕"},
       {"再试一次", "不试了"}},
      {"failure without retry", json{{"faceCode", "3001"}, {"msg", "比对失败"}, {"retry", "0"}}, "验证失败",
       {"比对失败"}, {"退出验证"}},
      {"empty", json::object(), "验证失败", {"验证失败"}, {"退出验证"}},
      {"null message", json{{"msg", nullptr}, {"retry", nullptr}}, "验证失败", {"验证失败"}, {"退出验证"}},
  };
  // A screen this tall makes sy differ from 1, so a gap that was left unscaled would fail the
  // checks below.
  show(414, 736);
  const double sy = 736 / 667.0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = std::make_shared<NQFaceResultViewController>(std::weak_ptr<NQFaceResultViewControllerDelegate>{},
                                                             c.parameters);
    // Replaces the whole stack, so a page from an earlier case is not left underneath.
    nav->setViewControllers({root, page});
    env.settle();
    auto& v = page->view();
    auto* title = dynamic_cast<ui::Label*>(v.viewWithId("resultTitle"));
    ASSERT_TRUE(title);
    EXPECT_EQ(title->text, c.title);
    auto* detail = v.viewWithId("resultDetail");
    // The detail view must be missing altogether when no lines are expected, not merely empty.
    ASSERT_EQ(detail != nullptr, !c.detail.empty());
    std::vector<std::string> lines;
    if (detail)
      for (auto& line : detail->subviews()) lines.push_back(dynamic_cast<ui::Label&>(*line).text);
    EXPECT_EQ(lines, c.detail);
    if (lines.size() == 2) {
      const ui::Rect a = detail->subviews()[0]->frame(), b = detail->subviews()[1]->frame();
      // Two message lines are 6·sy apart, about 6.62 here.
      EXPECT_NEAR(b.y - (a.y + a.height), 6 * sy, 1e-9);
    }
    std::vector<std::string> buttons;
    std::vector<ui::Button*> views;
    // Collected in subview order, which must match the order of the expected titles.
    for (auto& sub : v.subviews())
      if (auto* b = dynamic_cast<ui::Button*>(sub.get())) {
        buttons.push_back(b->currentTitle());
        views.push_back(b);
      }
    EXPECT_EQ(buttons, c.buttons);
    if (detail) {
      const double detailBottom = detail->frame().y + detail->frame().height;
      // The first button hangs from the bottom of the detail text, 45·sy or about 49.7 lower, so a
      // longer message pushes the buttons down.
      EXPECT_NEAR(views[0]->frame().y - detailBottom, 45 * sy, 1e-9);
      if (views.size() == 2) {
        EXPECT_NEAR(views[1]->frame().y - (views[0]->frame().y + views[0]->frame().height), 22 * sy, 1e-9);
      }
    }
    EXPECT_EQ(page->title, "人脸验证");
  }
}

TEST_F(PagesFixture, ResultButtonsReportTheValuesUnchanged) {
  using nlohmann::json;
  show();
  auto log = std::make_shared<ResultLog>();
  // Opens without animation and shares one log across pages, so the indices into outs keep
  // counting through the test.
  auto open = [&](json parameters) {
    auto page = std::make_shared<NQFaceResultViewController>(log, std::move(parameters));
    push(page, false);
    return page;
  };

  open(json{{"isSuccess", true}, {"faceCode", "0"}, {"msg", "通过"}, {"sign", "s1"}, {"retry", "1"}});
  ASSERT_TRUE(driver.tapText("完成验证"));
  ASSERT_TRUE(driver.tapText("完成验证"));  // each press reports again
  ASSERT_EQ(log->outs.size(), 2u);
  EXPECT_TRUE(log->outs[0].isSuccess);
  EXPECT_EQ(log->outs[0].faceCode, "0");
  EXPECT_EQ(log->outs[0].faceMsg, "通过");
  EXPECT_EQ(log->outs[0].sign, "s1");
  EXPECT_EQ(nav->viewControllers().size(), 2u) << "the page does not leave by itself";

  // The success page stays after its report, so it is taken off here to leave the next page
  // directly above the root.
  nav->setViewControllers({root});
  env.settle();
  open(json{{"faceCode", "3001"}, {"msg", "比对失败;请正对屏幕"}, {"retry", "1"}});
  ASSERT_TRUE(driver.tapText("不试了"));
  ASSERT_EQ(log->outs.size(), 3u);
  EXPECT_FALSE(log->outs[2].isSuccess);
  EXPECT_EQ(log->outs[2].faceCode, "3001");
  // The page shows this message as two lines, but the delegate gets it unsplit, semicolon
  // included.
  EXPECT_EQ(log->outs[2].faceMsg, "比对失败;请正对屏幕");
  // A value that was not given is reported as absent and not as an empty string.
  EXPECT_FALSE(log->outs[2].sign);
  // Still the same page, since giving up only reported. Retry does both: it reports and goes back
  // to the root.
  ASSERT_TRUE(driver.tapText("再试一次"));
  env.settle();
  EXPECT_EQ(log->retries, 1);
  ASSERT_EQ(nav->viewControllers().size(), 1u);
  EXPECT_EQ(nav->topViewController(), root.get());

  open(json{{"msg", nullptr}});
  ASSERT_TRUE(driver.tapText("退出验证"));
  ASSERT_EQ(log->outs.size(), 4u);
  // The page shows its fallback text for a null message, but that text is not passed on as if it
  // had been received.
  EXPECT_FALSE(log->outs[3].faceMsg);

  // Without a delegate the retry still goes back to the root.
  nav->setViewControllers({root});
  env.settle();
  push(std::make_shared<NQFaceResultViewController>(std::weak_ptr<NQFaceResultViewControllerDelegate>{},
                                                    json{{"retry", "1"}}),
       false);
  ASSERT_TRUE(driver.tapText("再试一次"));
  env.settle();
  EXPECT_EQ(nav->viewControllers().size(), 1u);
  // Unchanged, since that page had no delegate to tell.
  EXPECT_EQ(log->retries, 1);
}

}  // namespace
}  // namespace mvs
