// The card camera screen's timeline on a manual loop: presentation, the start look, the four
// reports, the reading's stop, sound and callback, the shutter and the close button. Reports
// are made from the test's thread, as the camera queue would make them.
#include <gtest/gtest.h>

#include "platform/ui/alert.h"
#include "tests/idcard_camera/card_screen_fixture.h"
#include "tests/operations/host_ways.h"
#include "tests/platform/loop_ways.h"
#include "testsupport/ui/quitting_app.h"

namespace mvs {
namespace {

using namespace std::chrono_literals;
using Screen = MV_CardCameraViewController;

struct Opened {
  explicit Opened(bool isFace, std::string displayName = {}, bool granted = true) : b({}, std::move(displayName)) {
    b.cameras->setAccessGranted(granted);
    MV_idCardCamera::openIdCardCamera(b.root, isFace, [this](std::shared_ptr<MV_idCardInfo> info) {
      delivered.push_back(info);
      soundsAtCallback = b.sounds->played().size();
    });
    b.advance(50ms);
    screen = std::dynamic_pointer_cast<Screen>(b.root->presentedViewController()->shared_from_this());
    b.advance(ui::UiHost::kPresentDuration);
  }
  MV_IDCameraView& overlay() { return *screen->idCameraView; }
  std::shared_ptr<MV_idCard_CameraSet> set() { return MV_idCard_CameraManager::shareInstance()->set("merq_idcard"); }
  bool dismissed() const { return b.root->presentedViewController() == nullptr; }
  // A fallback reading cached by the model, and its report.
  std::shared_ptr<MV_idCardInfo> cache(MV_idCardType type = MV_idCardType::face) {
    auto info = std::make_shared<MV_idCardInfo>();
    info->type = type;
    info->name = "韩明远";
    screen->viewModel->setCachesPhotoInfo(info);
    screen->cameraSavePhotoCache();
    b.advance(0ms);
    return info;
  }

  test::CardScreenBed b;
  std::shared_ptr<Screen> screen;
  std::vector<std::shared_ptr<MV_idCardInfo>> delivered;
  size_t soundsAtCallback = 0;
};

TEST(CardCameraScreen, PresentedAfterAWhileOverTheCallerEvenWhenItIsPresented) {
  test::CardScreenBed b;
  auto caller = std::make_shared<ui::ViewController>();
  caller->id = "caller";
  b.root->present(caller, false);
  b.bed.settle();
  MV_idCardCamera::openIdCardCamera(caller, true, {});
  b.advance(49ms);
  EXPECT_EQ(caller->presentedViewController(), nullptr);
  b.advance(1ms);
  auto* screen = dynamic_cast<Screen*>(caller->presentedViewController());
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->modalPresentationStyle, ui::ModalPresentationStyle::FullScreen);
  EXPECT_TRUE(screen->prefersStatusBarHidden());
  b.advance(ui::UiHost::kPresentDuration);
  EXPECT_EQ(b.events().back(), "presented MV_CardCameraViewController");
}

TEST(CardCameraScreen, StartLookAndTheCameraItStarts) {
  for (bool isFace : {true, false}) {
    Opened o(isFace);
    auto& v = o.overlay();
    EXPECT_EQ(v.titleLabel->text, isFace ? "请将身份证人像面置于框内" : "请将身份证国徽面置于框内");
    EXPECT_EQ(v.idCardBackTips->text,
              isFace ? "请不要出现遮挡或反光,保证身份证信息完整" : "请将身份证国徽面四周贴近边框");
    EXPECT_EQ(v.titleLabel->backgroundColor, MV_IDCameraView::kThemeRed.withAlpha(0.7));
    EXPECT_EQ(v.border->stroke->color, MV_IDCameraView::kThemeRed);
    EXPECT_EQ(v.idCardBackTips->alpha(), 0);
    EXPECT_TRUE(v.shutterButton->hidden);
    EXPECT_FALSE(o.b.bed.driver->isVisible(*v.shutterButton));
    EXPECT_TRUE(o.b.bed.driver->isVisible(*v.titleLabel));
    EXPECT_EQ(o.screen->viewModel->scanRect(), *v.scanRect);
    EXPECT_EQ(o.screen->viewModel->isFace(), isFace);
    // The set's session runs, its preview lies under everything, frames go to 420v.
    auto set = o.set();
    ASSERT_TRUE(set);
    EXPECT_TRUE(set->session->isRunning());
    EXPECT_EQ(o.screen->view().subviews().front(), set->previewLayer);
    EXPECT_EQ(set->previewLayer->frame(), o.screen->view().bounds());
    EXPECT_EQ(set->videoOutPut->pixelFormatType(), platform::kPixelFormat420v);
    EXPECT_TRUE(set->videoOutPut->alwaysDiscardsLateVideoFrames());
    EXPECT_EQ(set->session->sessionPreset(), platform::SessionPreset::Hd1280x720);
    EXPECT_EQ(set->videoOutPut->sampleBufferCallbackQueue()->label(), "cameraManager_default");
  }
}

TEST(CardCameraScreen, ReportsMoveTheLookPerSide) {
  {
    Opened o(true);
    auto& v = o.overlay();
    o.screen->cameraDetectableButNotPast();
    o.b.advance(0ms);
    EXPECT_EQ(v.titleLabel->text, "请将身份证四周贴近边框");
    EXPECT_EQ(v.border->stroke->color, MV_IDCameraView::kOrange);
    EXPECT_EQ(v.titleLabel->backgroundColor, MV_IDCameraView::kOrange.withAlpha(0.7));
    EXPECT_EQ(v.idCardBackTips->shownAlpha(o.b.bed.host->now()), 1);  // at once
    o.screen->cameraUndetectableIdCard();
    o.b.advance(0ms);
    EXPECT_EQ(v.titleLabel->text, "请将身份证人像面置于框内");
    EXPECT_EQ(v.border->stroke->color, MV_IDCameraView::kThemeRed);
    EXPECT_EQ(v.idCardBackTips->shownAlpha(o.b.bed.host->now()), 0);  // hidden at once, no fade
  }
  {
    Opened o(false);
    auto& v = o.overlay();
    o.screen->cameraDetectableButNotPast();
    o.screen->cameraUndetectableIdCard();
    o.screen->cameraDetectableButNotPast();
    o.b.advance(0ms);
    EXPECT_EQ(v.titleLabel->text, "请将身份证四周贴近边框");
    EXPECT_EQ(v.idCardBackTips->alpha(), 0);  // the emblem side's tip never shows on reports
    o.screen->cameraSavePhotoCache();
    EXPECT_TRUE(v.shutterButton->hidden);  // views change on the main loop only
    o.b.advance(0ms);
    EXPECT_FALSE(v.shutterButton->hidden);
    EXPECT_EQ(v.border->stroke->color, MV_IDCameraView::kOrange);  // the cache changes nothing else
  }
}

TEST(CardCameraScreen, AReadingStopsTheCameraThenSoundsCallsBackOnceAndDismisses) {
  Opened o(true);
  auto set = o.set();
  auto info = std::make_shared<MV_idCardInfo>();
  info->type = MV_idCardType::face;
  o.screen->cameraPhotoPast(info);
  // Before the report returned: no delegate, session stopped.
  EXPECT_FALSE(set->session->isRunning());
  EXPECT_EQ(set->videoOutPut->sampleBufferDelegate(), nullptr);
  o.b.advance(0ms);
  EXPECT_EQ(o.overlay().titleLabel->text, "识别成功");
  EXPECT_EQ(o.overlay().border->stroke->color, MV_IDCameraView::kSuccessGreen);
  o.b.advance(299ms);
  EXPECT_TRUE(o.delivered.empty());
  EXPECT_TRUE(o.b.sounds->played().empty());
  o.b.advance(1ms);
  ASSERT_EQ(o.delivered.size(), 1u);
  EXPECT_EQ(o.delivered[0], info);
  EXPECT_EQ(o.soundsAtCallback, 1u);  // the sound came first
  EXPECT_EQ(o.b.sounds->played(), std::vector<int>{1108});
  o.b.advance(ui::UiHost::kPresentDuration);
  EXPECT_TRUE(o.dismissed());
}

TEST(CardCameraScreen, ShutterWithACacheDeliversAtOnceWithoutSound) {
  Opened o(false);
  auto cached = o.cache(MV_idCardType::badge);
  o.b.bed.driver->tap("idcard.shutter");
  ASSERT_EQ(o.delivered.size(), 1u);
  EXPECT_EQ(o.delivered[0]->type, MV_idCardType::badge);
  EXPECT_EQ(o.delivered[0]->name, cached->name);
  EXPECT_TRUE(o.b.sounds->played().empty());
  o.b.advance(ui::UiHost::kPresentDuration);
  EXPECT_TRUE(o.dismissed());
  EXPECT_FALSE(o.set()->session->isRunning());  // stopped on the way out
}

TEST(CardCameraScreen, ShutterWithoutACacheRestartsTheTipFadeEveryPress) {
  Opened o(false);
  auto& tips = *o.overlay().idCardBackTips;
  o.overlay().shutterButton->hidden = false;  // as after refused access: shown, no cache
  auto now = [&] { return o.b.bed.host->now(); };
  o.b.bed.driver->tap("idcard.shutter");
  EXPECT_DOUBLE_EQ(tips.shownAlpha(now()), 1);
  o.b.advance(600ms);
  double mid = tips.shownAlpha(now());
  EXPECT_GT(mid, 0);
  EXPECT_LT(mid, 1);
  o.b.bed.driver->tap("idcard.shutter");
  EXPECT_DOUBLE_EQ(tips.shownAlpha(now()), 1);  // from full again
  o.b.advance(999ms);
  EXPECT_GT(tips.shownAlpha(now()), 0);
  o.b.advance(1ms);
  EXPECT_EQ(tips.shownAlpha(now()), 0);
  EXPECT_TRUE(o.delivered.empty());
  EXPECT_FALSE(o.dismissed());
}

TEST(CardCameraScreen, CloseNeverCallsBack) {
  Opened o(true);
  o.cache();
  o.b.bed.driver->tap("idcard.close");
  o.b.advance(1s);
  EXPECT_TRUE(o.dismissed());
  EXPECT_TRUE(o.delivered.empty());
  EXPECT_FALSE(o.set()->session->isRunning());
}

// A press in the 0.3 s after a reading, and a press just before the reading's green state:
// either way the caller hears once.
TEST(CardCameraScreen, OneDeliveryWhenTheShutterMeetsAReading) {
  {
    Opened o(true);
    o.cache();
    auto reading = std::make_shared<MV_idCardInfo>();
    o.screen->cameraPhotoPast(reading);
    o.b.advance(100ms);
    o.b.bed.driver->tap("idcard.shutter");  // does nothing now
    o.b.advance(1s);
    ASSERT_EQ(o.delivered.size(), 1u);
    EXPECT_EQ(o.delivered[0], reading);
    EXPECT_EQ(o.b.sounds->played(), std::vector<int>{1108});
  }
  {
    Opened o(true);
    auto cached = o.cache();
    o.screen->cameraPhotoPast(std::make_shared<MV_idCardInfo>());
    o.screen->clickShutter();  // before the green state reached the main loop
    o.b.advance(1s);
    ASSERT_EQ(o.delivered.size(), 1u);
    EXPECT_EQ(o.delivered[0]->name, cached->name);
    EXPECT_TRUE(o.b.sounds->played().empty());
  }
}

TEST(CardCameraScreen, RefusedAccessDisablesTheShutterAndTheScreenStays) {
  Opened o(true, "示例银行", false);
  o.b.advance(100ms);
  o.b.advance(ui::UiHost::kPresentDuration);
  auto* alert = dynamic_cast<ui::AlertController*>(o.screen->presentedViewController());
  ASSERT_TRUE(alert);  // over the camera screen, the top controller
  EXPECT_EQ(alert->alertTitle(), "请在iPhone的\"设置-示例银行-相机\"选项中，允许示例银行访问您的相机。");
  EXPECT_FALSE(o.overlay().shutterButton->enabled);
  EXPECT_TRUE(o.set()->session->isRunning());
  o.b.bed.driver->tapAlertAction("好");
  o.b.advance(ui::UiHost::kPresentDuration);
  o.cache();
  EXPECT_TRUE(o.b.bed.driver->isVisible(*o.overlay().shutterButton));
  o.b.bed.driver->tap("idcard.shutter");  // disabled: nothing
  EXPECT_TRUE(o.delivered.empty());
  o.b.bed.driver->tap("idcard.close");
  o.b.advance(1s);
  EXPECT_TRUE(o.dismissed());
  EXPECT_TRUE(o.delivered.empty());
}

}  // namespace
}  // namespace mvs

namespace mvs {
namespace {

// A close in the 0.3 s between a reading and its delivery: the caller hears nothing.
TEST(CardCameraScreen, ACloseAfterAReadingStillNeverCallsBack) {
  Opened o(true);
  o.screen->cameraPhotoPast(std::make_shared<MV_idCardInfo>());
  o.b.advance(100ms);
  o.b.bed.driver->tap("idcard.close");
  o.b.advance(1s);
  EXPECT_TRUE(o.dismissed());
  EXPECT_TRUE(o.delivered.empty());
  EXPECT_TRUE(o.b.sounds->played().empty());
}

// The camera answers its caller with the reading, or the shutter's picture, as it starts to
// slide away. A host that acts inside that answer, or just after it, finds its screens where it
// put them: its log-in or own screen on top of its root, the camera it opens again on screen,
// its window closed or re-rooted with nothing of the camera left; and it hears once.
TEST(CardCameraScreen, AHostThatActsInsideTheAnswerFindsItsScreensWhereItPutThem) {
  test::CardScreenBed b;
  std::vector<std::shared_ptr<MV_idCardInfo>> next;
  const auto ways = test::hostWays(
      b.bed,
      [&] {
        MV_idCardCamera::openIdCardCamera(b.bed.window->rootViewController(), false,
                                          [&](std::shared_ptr<MV_idCardInfo> info) { next.push_back(info); });
      },
      [&] {
        ASSERT_NE(dynamic_cast<Screen*>(b.bed.host->topViewController()), nullptr) << b.bed.driver->visibleTree();
        b.bed.driver->tap("idcard.close");
        b.advance(ui::UiHost::kPresentDuration);
        EXPECT_EQ(dynamic_cast<Screen*>(b.bed.host->topViewController()), nullptr) << b.bed.driver->visibleTree();
        EXPECT_TRUE(next.empty());
      });
  struct Trigger {
    const char* name;
    std::function<void(Screen&)> answer;
  };
  const Trigger triggers[] = {
      {"the reading", [](Screen& s) { s.cameraPhotoPast(std::make_shared<MV_idCardInfo>()); }},
      {"the shutter",
       [&b](Screen& s) {
         s.viewModel->setCachesPhotoInfo(std::make_shared<MV_idCardInfo>());
         s.cameraSavePhotoCache();
         b.advance(0ms);
         b.bed.driver->tap("idcard.shutter");
       }},
  };
  for (const Trigger& t : triggers) {
    test::forEachHostWay(b.bed, ways, t.name, [&](test::HostRoot& root, const std::function<void()>& act) {
      next.clear();
      int heard = 0;
      MV_idCardCamera::openIdCardCamera(b.bed.window->rootViewController(), true,
                                        [&](std::shared_ptr<MV_idCardInfo>) {
                                          if (++heard == 1) act();
                                        });
      b.advance(50ms + ui::UiHost::kPresentDuration);
      auto screen = std::dynamic_pointer_cast<Screen>(root.presentedViewController()->shared_from_this());
      ASSERT_TRUE(screen);
      root.appeared = root.disappeared = 0;
      t.answer(*screen);
      screen.reset();
      b.advance(1s);
      EXPECT_EQ(heard, 1);
    });
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Screen A, closed while its reading runs (the analysis still holds it), and screen B opened on
// the same set: A's late reading and A's end leave B's camera alone.
TEST(CardCameraScreen, AClosedScreensLateReadingAndEndLeaveTheNextScreensCamera) {
  for (bool readingSucceeds : {true, false}) {
    SCOPED_TRACE(readingSucceeds ? "reading" : "no reading");
    Opened a(true);
    auto first = a.screen;
    a.b.bed.driver->tap("idcard.close");
    a.b.advance(ui::UiHost::kPresentDuration);
    ASSERT_TRUE(a.dismissed());
    std::vector<std::shared_ptr<MV_idCardInfo>> heardByB;
    MV_idCardCamera::openIdCardCamera(a.b.root, false, [&](auto info) { heardByB.push_back(info); });
    a.b.advance(50ms + ui::UiHost::kPresentDuration);
    auto set = a.set();
    ASSERT_TRUE(set->session->isRunning());
    auto bFrames = set->videoOutPut->sampleBufferDelegate();
    ASSERT_NE(bFrames, nullptr);

    if (readingSucceeds) first->cameraPhotoPast(std::make_shared<MV_idCardInfo>());
    a.screen.reset();
    first.reset();  // A ends here
    a.b.advance(1s);
    EXPECT_TRUE(set->session->isRunning());
    EXPECT_EQ(set->videoOutPut->sampleBufferDelegate(), bFrames);
    EXPECT_TRUE(a.delivered.empty());
    EXPECT_TRUE(heardByB.empty());
  }
}

}  // namespace
}  // namespace mvs

namespace mvs {
namespace {

// The host quits while the refused camera's alert is on its way to the screen: it closes its
// window, lets its root go and then its screen host, and clears the screen host it had set,
// while its loop runs on. The alert reaches no screen host.
TEST(CardCameraScreen, TheRefusedCamerasAlertOnItsWayWhenTheScreenHostGoesReachesNothing) {
  test::CardScreenBed b;
  b.cameras->setAccessGranted(false);
  MV_idCardCamera::openIdCardCamera(b.root, true, {});
  b.bed.advance(50ms);
  ASSERT_NE(dynamic_cast<Screen*>(b.root->presentedViewController()), nullptr);
  b.cameras->waitForAnswers();
  b.bed.settle();
  b.bed.closeWindow();
  b.root.reset();
  b.bed.driver.reset();
  b.bed.host.reset();
  MV_idCard_Utils::environment().uiHost = nullptr;
  b.bed.advance(1s);
}

// A host that sets nothing in the camera's environment opens the camera on a screen host and
// loop of its own, lets both go, and opens it again on new ones (after the first loop has ended,
// in its place, or beside it). Each camera shows over its caller and closes without a delivery.
TEST(CardCameraScreen, TheNextCameraRunsOnTheCallersLoopAfterTheHostReplacedIt) {
  test::CardScreenBed b;
  for (const test::LoopWay& way : test::kLoopWays) {
    SCOPED_TRACE(way.name);
    MV_idCard_Utils::environment() = {};
    MV_idCard_Utils::resetScreenWidthForTesting();
    test::LoopPair<test::UiTestBed> beds;
    auto open = [&b](test::UiTestBed& bed) {
      auto root = std::make_shared<ui::ViewController>();
      bed.setRoot(root);
      int delivered = 0;
      MV_idCardCamera::openIdCardCamera(root, true, [&delivered](std::shared_ptr<MV_idCardInfo>) { ++delivered; });
      bed.advance(50ms);
      b.cameras->waitForAnswers();
      bed.advance(ui::UiHost::kPresentDuration);
      ASSERT_NE(dynamic_cast<Screen*>(root->presentedViewController()), nullptr) << "the camera is not shown";
      bed.driver->tap("idcard.close");
      bed.advance(1s);
      EXPECT_EQ(root->presentedViewController(), nullptr);
      EXPECT_EQ(delivered, 0);
    };
    open(beds.first());
    open(beds.next(way.next));
    beds.end();
  }
}

}  // namespace
}  // namespace mvs

namespace mvs {
namespace {

// The card camera while its application quits in each order, the host clearing the screen host
// and loop it set as it lets them go: with a reading on its way (heard when the application let
// go only of its own root or window first, the camera still up), and with the refused camera's
// alert on its way (nothing is heard). Then the camera runs again on the next application. And a
// card is read as the application lets go of each part in turn.
TEST(CardCameraQuittingHost, TheCameraInEveryOrder) {
  test::CardScreenBed b;
  auto open = [&b](test::QuittingApp& app, std::vector<std::string>& heard, bool granted) {
    auto& env = MV_idCard_Utils::environment();
    env = {};
    env.mainLoop = &app.loop();
    env.uiHost = &app.host();
    app.beforeLettingGo = [](test::AppPart part) {
      auto& env = MV_idCard_Utils::environment();
      if (part == test::AppPart::Host) env.uiHost = nullptr;
      if (part == test::AppPart::Loop) env.mainLoop = nullptr;
    };
    b.cameras->setAccessGranted(granted);
    MV_idCardCamera::openIdCardCamera(app.root, true, [&heard](std::shared_ptr<MV_idCardInfo> info) {
      heard.push_back("ok " + (info && info->name ? *info->name : std::string("none")));
    });
    app.advance(50ms);
    b.cameras->waitForAnswers();
    app.loop().drain();
    return std::dynamic_pointer_cast<Screen>(app.root->presentedViewController()
                                                 ? app.root->presentedViewController()->shared_from_this()
                                                 : nullptr);
  };
  // A reading arrives on the camera the application shows.
  auto reading = [](test::QuittingApp& app) {
    auto* screen = dynamic_cast<Screen*>(app.root->presentedViewController());
    ASSERT_NE(screen, nullptr);
    auto info = std::make_shared<MV_idCardInfo>();
    info->name = "韩明远";
    screen->cameraPhotoPast(info);
  };
  const test::QuitRow rows[] = {
      {"the card camera with a reading on its way",
       [&](test::QuittingApp& app, std::vector<std::string>& heard) {
         ASSERT_TRUE(open(app, heard, true));
         app.advance(ui::UiHost::kPresentDuration);
         reading(app);
       },
       "ok 韩明远", {},
       [](const test::QuitOrder& order) { return order[0] == test::AppPart::Root || order[0] == test::AppPart::Window; },
       [](test::QuittingApp& app) { app.advance(1s); }, "ok 韩明远"},
      {"the card camera with the refused camera's alert on its way",
       [&](test::QuittingApp& app, std::vector<std::string>& heard) { ASSERT_TRUE(open(app, heard, false)); }, "",
       {}, [](const test::QuitOrder&) { return false; },
       [&reading](test::QuittingApp& app) {
         reading(app);
         app.advance(1s);
       },
       "ok 韩明远"},
  };
  for (const test::QuitRow& row : rows) {
    test::quitInEveryOrder(row);
    test::replaceLoopBetweenCalls(row);
  }
  // A card read on the camera as the application lets go of each part: heard once at most.
  test::QuitRow read{"the card camera reading a card",
                     [&](test::QuittingApp& app, std::vector<std::string>& heard) {
                       ASSERT_TRUE(open(app, heard, true));
                       app.advance(ui::UiHost::kPresentDuration);
                     },
                     ""};
  read.act = [](test::QuittingApp& app) {
    auto* screen = dynamic_cast<Screen*>(app.host().topViewController());
    ASSERT_NE(screen, nullptr);
    auto info = std::make_shared<MV_idCardInfo>();
    info->name = "韩明远";
    screen->cameraPhotoPast(info);
  };
  read.answered = "ok 韩明远";
  test::actAfterEachDrop(read);
}

}  // namespace
}  // namespace mvs
