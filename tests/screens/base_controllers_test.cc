// The base screen and navigation controller, alert orientation and the auto-dismissing toast.
#include <gtest/gtest.h>

#include "core/MERQSignManager.h"
#include "platform/paths.h"
#include "platform/ui/alert.h"
#include "screens/base/MERQAutoDismissToastView.h"
#include "screens/base/MERQBaseViewController.h"
#include "screens/base/MERQBasenavigationController.h"
#include "testsupport/ui/ui_test_bed.h"

namespace mvs {
namespace {

using namespace std::chrono_literals;
using test::UiTestBed;

// A flow's first screen: back leaves the whole flow with 10003.
class FirstScreen : public MERQBaseViewController {
 public:
  explicit FirstScreen(MERQFailureBlock failure) : failure_(std::move(failure)) { id = "First"; }
  void viewDidLoad() override {
    MERQBaseViewController::viewDidLoad();
    title = "第一步";
  }
  void back() override { dismissFlowReportingCancel(failure_); }

 private:
  MERQFailureBlock failure_;
};

// A deeper screen that keeps the base back.
class DeeperScreen : public MERQBaseViewController {
 public:
  DeeperScreen() { id = "Deeper"; }
};

class Flow : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = {MERQSignManager::shareInstance().themeColor(), MERQSignManager::shareInstance().naviTitleColor()};
    bed.setRoot(std::make_shared<ui::ViewController>());
  }
  void TearDown() override {
    MERQSignManager::shareInstance().setThemeColor(saved_.first);
    MERQSignManager::shareInstance().setNaviTitleColor(saved_.second);
  }
  // Presents a flow whose first screen reports failures into `failures`.
  std::shared_ptr<MERQBasenavigationController> present() {
    auto first = std::make_shared<FirstScreen>([this](long code, const std::string& message) {
      failures.emplace_back(code, message);
      eventsAtFailure = bed.host->eventTexts();
    });
    auto nav = std::make_shared<MERQBasenavigationController>(first);
    nav->id = "flow";
    bed.window->rootViewController()->present(nav, true);
    bed.advance(ui::UiHost::kPresentDuration);
    return nav;
  }

  UiTestBed bed;
  std::vector<std::pair<long, std::string>> failures;
  std::vector<std::string> eventsAtFailure;
  std::pair<Color, Color> saved_;
};

TEST_F(Flow, ScreenFrameBarAndBackButton) {
  MERQSignManager::shareInstance().setThemeColor(UIColorFromRGB(0x1A6FD6));
  MERQSignManager::shareInstance().setNaviTitleColor(UIColorFromRGB(0xFFEE00));
  auto nav = present();
  auto& bar = nav->navigationBar();
  EXPECT_EQ(bar.barTintColor, ui::Color::rgb(0x1A6FD6));
  EXPECT_EQ(bar.titleColor, ui::Color::rgb(0xFFEE00));
  EXPECT_FALSE(bar.translucent);
  auto* first = nav->topViewController();
  EXPECT_EQ(first->view().backgroundColor, ui::Color::rgb(0xF2F2F2));
  // Opaque bar: the content starts below it.
  EXPECT_DOUBLE_EQ(first->view().frame().y, bar.frame().maxY());
  EXPECT_EQ(bar.title, "第一步");

  auto* back = static_cast<MERQBaseViewController*>(first)->backButton();
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->frame().width, 40);
  EXPECT_EQ(back->frame().height, 40);
  ASSERT_TRUE(back->currentImage());
  EXPECT_EQ(back->currentImage()->pointWidth(), 40);
  EXPECT_EQ(bar.leftItem->customView.get(), back);
  EXPECT_TRUE(bed.driver->isVisible(*back));
}

TEST_F(Flow, BackOnTheFirstScreenDismissesThenReportsCancelOnce) {
  auto nav = present();
  auto* first = static_cast<MERQBaseViewController*>(nav->topViewController());
  bed.driver->back();
  first->backButton()->sendActions(ui::ControlEvent::TouchUpInside);  // again, while it leaves
  EXPECT_TRUE(failures.empty());  // not before the dismissal has finished
  bed.advance(ui::UiHost::kPresentDuration);
  bed.settle();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], (std::pair<long, std::string>{10003, "取消成功"}));
  ASSERT_FALSE(eventsAtFailure.empty());
  EXPECT_EQ(eventsAtFailure.back(), "dismissed flow");
  EXPECT_EQ(bed.window->rootViewController()->presentedViewController(), nullptr);
}

TEST_F(Flow, BackOnADeeperScreenPopsSilently) {
  auto nav = present();
  nav->pushViewController(std::make_shared<DeeperScreen>(), true);
  bed.advance(ui::NavigationController::kPushDuration);
  bed.driver->back();
  bed.advance(ui::NavigationController::kPushDuration);
  bed.settle();
  EXPECT_EQ(nav->viewControllers().size(), 1u);
  EXPECT_EQ(bed.host->eventTexts().back(), "popped Deeper");
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(bed.window->rootViewController()->presentedViewController(), nav.get());
}

TEST_F(Flow, ThemeChangedMidFlowColoursTheNextScreenLoaded) {
  MERQSignManager::shareInstance().setThemeColor(UIColorFromRGB(0xD61400));
  auto nav = present();
  EXPECT_EQ(nav->navigationBar().barTintColor, ui::Color::rgb(0xD61400));
  MERQSignManager::shareInstance().setThemeColor(UIColorFromRGB(0x00A870));
  EXPECT_EQ(nav->navigationBar().barTintColor, ui::Color::rgb(0xD61400));  // not until a load
  nav->pushViewController(std::make_shared<DeeperScreen>(), true);
  EXPECT_EQ(nav->navigationBar().barTintColor, ui::Color::rgb(0x00A870));
}

TEST(Orientation, FlowsAndAlertsStayPortrait) {
  UiTestBed bed;
  auto nav = std::make_shared<MERQBasenavigationController>(std::make_shared<DeeperScreen>());
  bed.setRoot(nav);
  bed.host->statusBarOrientation = ui::InterfaceOrientation::LandscapeLeft;
  EXPECT_FALSE(nav->shouldAutorotate());
  // The top screen's answer (the platform default), after the status bar went to portrait.
  EXPECT_EQ(nav->supportedInterfaceOrientations(), ui::kOrientationMaskAllButUpsideDown);
  EXPECT_EQ(bed.host->statusBarOrientation, ui::InterfaceOrientation::Portrait);
  EXPECT_EQ(static_cast<int>(nav->preferredInterfaceOrientationForPresentation()), 1);
  // Every alert, the host's own included, answers the portrait mask (2).
  EXPECT_EQ(ui::AlertController::create("主机提示", "")->supportedInterfaceOrientations(), 2u);
}

TEST(BundleImages, PlainFileNamesOnly) {
  auto back = MERQBaseViewController::imagesNamedFromCustomBundle("ding_back.png");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pointWidth(), 40);
  EXPECT_EQ(back->pointHeight(), 40);
  for (const char* name : {"ding_back", "missing.png", "", "../MVSignature.bundle/ding_back.png", ".."}) {
    EXPECT_EQ(MERQBaseViewController::imagesNamedFromCustomBundle(name), nullptr) << name;
  }
}

TEST(BackButton, KeepsFrameAndActionWithoutItsPictureOrScreen) {
  // A resource root without the bundle: no picture, the same button.
  const std::string saved = platform::resourceRoot();
  ASSERT_TRUE(platform::setResourceRoot("/"));
  auto screen = std::make_shared<DeeperScreen>();
  screen->view();
  ASSERT_TRUE(platform::setResourceRoot(saved));
  ASSERT_NE(screen->backButton(), nullptr);
  EXPECT_EQ(screen->backButton()->currentImage(), nullptr);
  EXPECT_EQ(screen->backButton()->frame(), (ui::Rect{0, 0, 40, 40}));
  auto button = std::static_pointer_cast<ui::Button>(screen->backButton()->shared_from_this());
  button->sendActions(ui::ControlEvent::TouchUpInside);  // outside a navigation controller: nothing to pop
  screen.reset();
  // The button may outlive its screen; its action then does nothing.
  button->sendActions(ui::ControlEvent::TouchUpInside);
}

// --- Toast ---------------------------------------------------------------------------------

TEST(Toast, GoesOneAndAHalfSecondsAfterCreationNotShow) {
  UiTestBed bed;
  auto first = MERQAutoDismissToastView::initWithMessage(*bed.host, "已复制");
  bed.advance(1000ms);
  first->show();
  auto second = MERQAutoDismissToastView::initWithMessage(*bed.host, "请稍后");
  second->show();
  // Both at once, the later on top.
  ASSERT_EQ(bed.window->subviews().back().get(), second.get());
  EXPECT_EQ(first->superview(), bed.window.get());
  bed.advance(499ms);
  EXPECT_EQ(first->superview(), bed.window.get());
  bed.advance(1ms);
  EXPECT_EQ(first->superview(), nullptr);
  EXPECT_EQ(second->superview(), bed.window.get());
  bed.advance(1000ms);
  EXPECT_EQ(second->superview(), nullptr);
  std::weak_ptr<MERQAutoDismissToastView> weak = first;
  first.reset();
  EXPECT_TRUE(weak.expired());  // the timer let it go
}

TEST(Toast, LabelSizes) {
  struct Case {
    std::string message;
    bool wraps;
  };
  const Case cases[] = {
      {"", false},
      {"短", false},
      {"签署密码错误次数过多，请重新发起签署，或者联系客服人员处理这个问题", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    UiTestBed bed;
    auto toast = MERQAutoDismissToastView::initWithMessage(*bed.host, c.message);
    toast->show();
    const ui::Rect screen = bed.host->screenBounds();
    const ui::Rect f = toast->label().frame();
    EXPECT_EQ(toast->frame(), screen);
    EXPECT_EQ(toast->message(), c.message);
    EXPECT_NEAR(f.midX(), screen.midX(), 1e-9);
    EXPECT_NEAR(f.midY(), screen.midY() - 50, 1e-9);
    EXPECT_GE(f.width, 180);
    EXPECT_LE(f.width, 0.6 * screen.width + 1e-9);
    EXPECT_GE(f.height, 44);
    EXPECT_EQ(toast->label().lines().size() > 1, c.wraps);
    if (c.message.empty()) {
      EXPECT_EQ(f, (ui::Rect{screen.midX() - 90, screen.midY() - 72, 180, 44}));
    }
    if (c.wraps) {
      // Every line fits between the 10-point margins.
      for (const auto& line : toast->label().lines()) {
        EXPECT_LE(ui::textMeasurer().lineWidth(line, toast->label().font), f.width - 20);
      }
    }
  }
}

}  // namespace
}  // namespace mvs
