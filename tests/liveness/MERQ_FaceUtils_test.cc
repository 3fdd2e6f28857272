// Screen metrics computed once from the host, and the font names by system version.
#include <gtest/gtest.h>

#include "liveness/MERQ_FaceUtils.h"
#include "platform/ui/alert.h"
#include "testsupport/ui/ui_test_bed.h"

namespace mvs {
namespace {

using FU = MERQ_FaceUtils;

// Stands in for the device. A test changes these fields after binding to act out a rotation, a
// window arriving or another system version.
struct Host {
  platform::ScreenMetrics screen;
  std::string version = "11.0";
  std::optional<double> inset;  // nullopt: no window yet

  // The closures capture this and read the fields when called, so later edits show through without
  // a new setHost. The Host must therefore stay in place while it is bound.
  FaceUtilsHost bind() {
    return {[this] { return screen; }, [this] { return version; }, [this] { return inset; }, {}};
  }
};

// The metrics live in static state shared by the whole process, so it is reset on both sides of a
// test to keep one test's kept values out of the next.
class FaceUtils : public ::testing::Test {
 protected:
  void SetUp() override { FU::resetForTesting(); }
  void TearDown() override { FU::resetForTesting(); }
  Host host_;
};

TEST_F(FaceUtils, MetricsOfAScreenWithAHomeIndicator) {
  struct Case {
    const char* what;
    double w, h;
    std::string version;
    std::optional<double> inset;
    double topSafe, bottomSafe;
  };
  // The bottom height is not the inset itself: insets of 34 and 21 both give 34. An inset of 0
  // gives 0, and so does 10.3.3 despite its inset of 34.
  for (const Case& c : {Case{"portrait 375x812", 375, 812, "11.0", 34, 22, 34},
                        Case{"landscape at first use", 812, 375, "12.4.1", 21, 22, 34},
                        Case{"no inset", 375, 667, "11.0", 0, 0, 0},
                        Case{"older system", 375, 812, "10.3.3", 34, 0, 0}}) {
    SCOPED_TRACE(c.what);
    // Without this reset the second case would still read the values kept by the first.
    FU::resetForTesting();
    host_ = {{c.w, c.h}, c.version, c.inset};
    FU::setHost(host_.bind());
    EXPECT_EQ(FU::kScreenWidth(), 375);
    // The longer side is the height however the screen is turned: 812x375 has c.w = 812, so 812 is
    // expected, with 375 as the width.
    EXPECT_EQ(FU::kScreenHeight(), c.w == 375 ? c.h : c.w);
    EXPECT_EQ(FU::topSafeHeight(), c.topSafe);
    EXPECT_EQ(FU::bottomSafeHeight(), c.bottomSafe);
    EXPECT_EQ(FU::topBarHeight(), c.topSafe + 64);
    EXPECT_EQ(FU::isIphoneX(), c.bottomSafe > 0);
  }
}

TEST_F(FaceUtils, ValuesAreKeptFromTheirFirstUse) {
  host_ = {{375, 812}, "11.0", std::nullopt};  // no window yet
  FU::setHost(host_.bind());
  EXPECT_EQ(FU::bottomSafeHeight(), 0);
  EXPECT_EQ(FU::kScreenHeight(), 812);
  host_.inset = 34;  // the window arrives
  // Turned on its side after the height was read; taken raw, the width would now be 812, not the
  // 375 expected below.
  host_.screen = {812, 375};
  EXPECT_EQ(FU::bottomSafeHeight(), 0);  // for good
  EXPECT_EQ(FU::topSafeHeight(), 22);    // its own first use comes now
  EXPECT_TRUE(FU::isIphoneX());          // asked afresh
  EXPECT_EQ(FU::kScreenSize().width, 375);
}

TEST_F(FaceUtils, FontsByVersion) {
  FU::setHost(host_.bind());
  EXPECT_EQ(FU::mediumFont(17), (FaceUtilsFont{"PingFang-SC-Medium", 17}));
  EXPECT_EQ(FU::lightFont(12), (FaceUtilsFont{"PingFang-SC-Light", 12}));
  // No reset here: unlike the kept metrics, the font names must follow the version at the next
  // call.
  host_.version = "8.4";
  EXPECT_EQ(FU::mediumFont(17), (FaceUtilsFont{"HelveticaNeue-Medium", 17}));
  EXPECT_EQ(FU::lightFont(12), (FaceUtilsFont{"HelveticaNeue-Thin", 12}));
}

TEST_F(FaceUtils, ButtonAndLabelStyles) {
  ui::Button plain;
  int taps = 0;
  // The four nullopts leave the font and the colours to the defaults checked below: system 15, a
  // white title, and 0xD61400 for both fill and border.
  FU::configureButtonStyle(plain, "OK", std::nullopt, std::nullopt, std::nullopt, std::nullopt, [&] { ++taps; }, false);
  EXPECT_EQ(plain.currentTitle(), "OK");
  EXPECT_EQ(plain.currentTitleColor(), ui::Color::white());
  EXPECT_EQ(plain.font, ui::Font::system(15));
  // Stops the test here if there is no image, since the next line dereferences it.
  ASSERT_TRUE(plain.currentBackgroundImage());
  EXPECT_EQ(plain.currentBackgroundImage()->pixel(0, 0), FU::imageWithColor(ui::Color::rgb(0xD61400)).pixel(0, 0));
  EXPECT_EQ(plain.borderColor, ui::Color::rgb(0xD61400));
  EXPECT_EQ(plain.borderWidth, 0.5);
  EXPECT_EQ(plain.cornerRadius, 2.0);
  plain.sendActions(ui::ControlEvent::TouchUpInside);
  EXPECT_EQ(taps, 1);

  // A total button turns red with a white title when pressed, whatever its own colours.
  ui::Button total;
  auto blue = ui::Color::rgb(0x007EFF);
  FU::configureButtonStyle(total, "Go", ui::Font::system(16), blue, ui::Color::white(), blue, {}, true);
  EXPECT_EQ(total.currentBackgroundImage()->pixel(0, 0), FU::imageWithColor(ui::Color::white()).pixel(0, 0));
  // The current getters now answer for the pressed state; the border has no such state and stays
  // blue.
  total.highlighted = true;
  EXPECT_EQ(total.currentBackgroundImage()->pixel(0, 0), FU::imageWithColor(ui::Color::rgb(0xD61400)).pixel(0, 0));
  EXPECT_EQ(total.currentTitleColor(), ui::Color::white());
  EXPECT_EQ(total.borderColor, blue);

  ui::Label label;
  // Starts out blue so that black below proves a missing colour is written as black rather than
  // skipped. A missing text likewise becomes an empty string.
  label.textColor = blue;
  FU::configureLabelStyle(label, std::nullopt, ui::Font::system(16), std::nullopt, ui::TextAlignment::Center);
  EXPECT_EQ(label.text, "");
  EXPECT_EQ(label.textColor, ui::Color::black());
  EXPECT_EQ(label.alignment, ui::TextAlignment::Center);

  // A component given as n/255 must come back as byte n, in the order red, green, blue, alpha: 126
  // / 255.0 gives 126 and 1 gives 255.
  auto pixel = FU::imageWithColor(ui::Color{0, 126 / 255.0, 1, 1});
  EXPECT_EQ(pixel.width(), 1);
  EXPECT_EQ(pixel.height(), 1);
  EXPECT_EQ(pixel.rgba(), (Bytes{0, 126, 255, 255}));
}

// Adds a UI host on a clock the test advances by hand, so delays are checked without real waiting.
class Presenter : public FaceUtils {
 protected:
  void SetUp() override {
    FaceUtils::SetUp();
    FaceUtilsHost h = host_.bind();
    // Only a weak handle is passed on; the bed keeps the UI host alive for the test.
    h.uiHost = bed_.host->weak();
    FU::setHost(h);
  }
  std::shared_ptr<ui::ViewController> controller(const std::string& id) {
    auto c = std::make_shared<ui::ViewController>();
    c->id = id;
    return c;
  }
  // Time of the first Presented event for the subject, in whole milliseconds, or -1 when there is
  // none.
  int presentedAt(const std::string& subject) {
    for (const auto& e : bed_.host->events()) {
      if (e.kind == ui::UiEventKind::Presented && e.subject == subject) {
        return int(std::chrono::duration_cast<std::chrono::milliseconds>(e.time).count());
      }
    }
    return -1;
  }
  test::UiTestBed bed_;
};

TEST_F(Presenter, PresentsOnTheTopFoundWhenPresenting) {
  auto root = controller("root");
  bed_.setRoot(root);
  auto screen = controller("screen");
  screen->modalPresentationStyle = ui::ModalPresentationStyle::OverFullScreen;
  FU::currentViewControllerPresent(screen, true);
  // A screen presented meanwhile is the one presented on.
  auto other = controller("other");
  // Comes after the request but before its delay has run out, so a presenter picked at the time of
  // the call would be root, and the check below would fail.
  root->present(other, false);
  // One millisecond short of 50: the request must still be waiting.
  bed_.advance(std::chrono::milliseconds(49));
  EXPECT_EQ(presentedAt("screen"), -1);
  bed_.advance(std::chrono::milliseconds(1000));
  EXPECT_EQ(screen->presentingViewController(), other.get());
  // The style set by the caller is replaced: a plain controller gets FullScreen, while an alert
  // gets OverFullScreen, as the last test shows.
  EXPECT_EQ(screen->modalPresentationStyle, ui::ModalPresentationStyle::FullScreen);
}

TEST_F(Presenter, AnAlertOnTopIsNotPresentedOn) {
  auto root = controller("root");
  bed_.setRoot(root);
  auto alert = ui::AlertController::create("t", "");
  root->present(alert, false);
  bed_.settle();
  EXPECT_EQ(ui::topPresentingController(*bed_.host), root.get());
}

TEST_F(Presenter, NoWindowPresentsNothing) {
  bool completed = false;
  // No root was set, so there is nothing to present on; the request is dropped and its completion
  // is not called.
  FU::currentViewControllerPresent(controller("screen"), true, [&] { completed = true; });
  bed_.advance(std::chrono::seconds(1));
  EXPECT_FALSE(completed);
  EXPECT_EQ(presentedAt("screen"), -1);
}

TEST_F(Presenter, ALeavingScreenIsWaitedForAndItsPresenterUsed) {
  auto root = controller("root");
  bed_.setRoot(root);
  auto leaving = controller("leaving");
  root->present(leaving, false);
  bed_.settle();
  // The animated dismissal is still under way when the alert is requested, so the leaving screen
  // is still on top at that moment.
  leaving->dismiss(true);
  auto alert = ui::AlertController::create("t", "");
  bool shown = false;
  FU::currentViewControllerPresent(alert, true, [&] { shown = true; });
  bed_.advance(std::chrono::seconds(2));
  EXPECT_TRUE(shown);
  EXPECT_EQ(alert->presentingViewController(), root.get());
  EXPECT_EQ(alert->modalPresentationStyle, ui::ModalPresentationStyle::OverFullScreen);
  // Waiting has to mean not trying: a presentation attempted on the leaving screen and refused
  // would show up here even if a later one succeeded.
  for (const auto& e : bed_.host->events()) EXPECT_NE(e.kind, ui::UiEventKind::PresentRefused) << e.text();
}

}  // namespace
}  // namespace mvs
