// The signing-PIN pop-up driven as a person would: the text-change rule, the confirm and
// cancel steps, backdrop and panel taps, dismissal, and what never leaves it (the PIN).
#include "screens/pin/MERQPasswordView.h"

#include <gtest/gtest.h>

#include "core/CoreEnvironment.h"
#include "platform/fixed_device_info.h"
#include "platform/log.h"
#include "platform/manual_loop.h"
#include "platform/ui/display_list.h"
#include "screens/MERQScreens.h"
#include "screens/identity/MERQOCRViewController.h"
#include "testsupport/ui/ui_test_bed.h"

namespace mvs {
namespace {

using namespace std::chrono_literals;
using test::UiTestBed;

constexpr double kEps = 1e-6;

void expectRect(const ui::Rect& got, const ui::Rect& want, const char* what) {
  EXPECT_NEAR(got.x, want.x, 1e-3) << what;
  EXPECT_NEAR(got.y, want.y, 1e-3) << what;
  EXPECT_NEAR(got.width, want.width, 1e-3) << what;
  EXPECT_NEAR(got.height, want.height, 1e-3) << what;
}

// --- Layout as data ------------------------------------------------------------------------

struct LayoutCase {
  platform::ScreenMetrics screen;
  bool autoFinish;
  ui::Rect panel, box, hairline, cancel, confirm;
  double titleFont, tipFont;
};

TEST(PasswordViewLayout, FramesOnThreeScreens) {
  // Worked by hand from the 375-point design: s = width / 375 for both axes.
  const LayoutCase cases[] = {
      {{375, 667, 20, 0}, false, {52.5, 168.5, 270, 210}, {16.5, 82.5, 237, 35}, {0, 159.5, 270, 0.5},
       {5, 165, 121.5, 40}, {143.5, 165, 121.5, 40}, 17, 16},
      {{375, 667, 20, 0}, true, {52.5, 168.5, 270, 210}, {16.5, 82.5, 237, 35}, {0, 159.5, 270, 0.5},
       {13.5, 165, 243, 40}, {}, 17, 16},
      // s = 0.85333…: panel 230.4 × 179.2, fonts 2 smaller on a 568-point screen.
      {{320, 568, 20, 0}, false, {44.8, 134.4, 230.4, 179.2}, {14.08, 69.666667, 202.24, 29.866667},
       {0, 136.03333, 230.4, 0.5}, {5, 140.06667, 103.68, 34.133333}, {121.72, 140.06667, 103.68, 34.133333}, 15,
       14},
      {{320, 568, 20, 0}, true, {44.8, 134.4, 230.4, 179.2}, {14.08, 69.666667, 202.24, 29.866667},
       {0, 136.03333, 230.4, 0.5}, {11.52, 140.06667, 207.36, 34.133333}, {}, 15, 14},
      // s = 1.104: fonts 1 larger on a 736-point screen.
      {{414, 736, 20, 0}, false, {57.96, 192.08, 298.08, 231.84}, {18.216, 91.6, 261.648, 38.64},
       {0, 176.14, 298.08, 0.5}, {5, 182.68, 134.136, 44.16}, {158.944, 182.68, 134.136, 44.16}, 18, 17},
      {{414, 736, 20, 0}, true, {57.96, 192.08, 298.08, 231.84}, {18.216, 91.6, 261.648, 38.64},
       {0, 176.14, 298.08, 0.5}, {14.904, 182.68, 268.272, 44.16}, {}, 18, 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.screen.width)) + (c.autoFinish ? " auto" : " manual"));
    auto l = MERQPasswordView::layout(c.screen, c.autoFinish);
    expectRect(l.panel, c.panel, "panel");
    expectRect(l.box, c.box, "box");
    expectRect(l.hairline, c.hairline, "hairline");
    expectRect(l.cancelButton, c.cancel, "cancel");
    EXPECT_EQ(l.confirmShown, !c.autoFinish);
    if (!c.autoFinish) {
      expectRect(l.confirmButton, c.confirm, "confirm");
      // The vertical hairline runs at the panel's centre from the hairline's bottom down.
      EXPECT_NEAR(l.verticalHairline.midX(), c.panel.width / 2, kEps);
      EXPECT_NEAR(l.verticalHairline.y, l.hairline.maxY(), kEps);
      EXPECT_NEAR(l.verticalHairline.maxY(), c.panel.height, kEps);
    }
    EXPECT_DOUBLE_EQ(l.titleFont.size, c.titleFont);
    EXPECT_DOUBLE_EQ(l.tipFont.size, c.tipFont);
    EXPECT_DOUBLE_EQ(l.buttonFont.size, c.titleFont);
    EXPECT_NEAR(l.title.y, c.panel.width / 270 * 22, 1e-3);
    EXPECT_NEAR(l.tip.y, l.title.maxY() + c.panel.width / 270 * 5, 1e-3);
    EXPECT_DOUBLE_EQ(l.tip.height, 20);
    // Everything stays inside the panel.
    for (const auto& r : {l.title, l.tip, l.box, l.hairline, l.cancelButton}) {
      EXPECT_GE(r.x, -kEps);
      EXPECT_LE(r.maxX(), c.panel.width + kEps);
      EXPECT_LE(r.maxY(), c.panel.height + kEps);
    }
  }
}

TEST(InputBox, CellLinesAndDotCentres) {
  // W = 237: c = (237 − 5) / 6; the sixth line falls on the right edge.
  auto g = MERQInputBoxGeometry::of({237, 35}, 4);
  double c = 232.0 / 6;
  EXPECT_DOUBLE_EQ(g.cellWidth, c);
  ASSERT_EQ(g.lines.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_NEAR(g.lines[i].first.x, c + (c + 1) * i, kEps);
    EXPECT_DOUBLE_EQ(g.lines[i].first.y, 0);
    EXPECT_DOUBLE_EQ(g.lines[i].second.y, 35);
  }
  EXPECT_NEAR(g.lines[5].first.x, 237, kEps);
  ASSERT_EQ(g.dotCenters.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    // Each dot sits in the middle of its own cell, clear of the lines on both sides.
    double cellLeft = (c + 1) * i;
    EXPECT_NEAR(g.dotCenters[i].x, cellLeft + c / 2, kEps);
    EXPECT_GT(g.dotCenters[i].x - MERQInputBoxGeometry::kDotRadius, cellLeft);
    EXPECT_LT(g.dotCenters[i].x + MERQInputBoxGeometry::kDotRadius, cellLeft + c);
    EXPECT_DOUBLE_EQ(g.dotCenters[i].y, 17.5);
  }
}

TEST(InputBox, DrawsSixLinesAndOneFilledDotPerCharacter) {
  for (const char* text : {"", "1234", "123456"}) {
    SCOPED_TRACE(text);
    MERQInputBoxView box({0, 0, 237, 35});
    box.redrawWithText(text);
    ui::Canvas canvas;
    box.draw(canvas);
    int lines = 0, dots = 0;
    for (const auto& op : canvas.ops()) {
      if (op.kind == ui::DrawOp::Line) {
        ++lines;
        EXPECT_EQ(op.stroke->color, ui::Color::rgb(0xEFEFEF));
        EXPECT_DOUBLE_EQ(op.stroke->width, 1);
      }
      if (op.kind == ui::DrawOp::Circle) {
        ++dots;
        EXPECT_DOUBLE_EQ(op.radius, 7.5);
        EXPECT_EQ(op.fill, ui::Color::black());
      }
      EXPECT_NE(op.kind, ui::DrawOp::Text);
    }
    EXPECT_EQ(lines, 6);
    EXPECT_EQ(dots, static_cast<int>(std::string(text).size()));
  }
}

// --- Behaviour through the driver -----------------------------------------------------------

struct Recorder : MERQPasswordViewDelegate {
  std::vector<std::string> confirms;
  int cancels = 0;
  void passwordViewConfirm(const std::string& pin) override { confirms.push_back(pin); }
  void passwordViewCancel(bool yes) override { cancels += yes ? 1 : 100; }
};

class PopUp : public ::testing::Test {
 protected:
  std::shared_ptr<MERQPasswordView> open(bool autoFinish, bool keepOpen = false) {
    auto v = MERQPasswordView::create(*bed.host, autoFinish);
    v->setIsErrorReinputPassword(keepOpen);
    v->setConfirmBlock([this](const std::string& pin) { confirms.push_back(pin); });
    v->setCancelBlock([this](const std::string& arg) { cancels.push_back(arg); });
    v->show();
    return v;
  }
  bool shown(const MERQPasswordView& v) const { return v.window() != nullptr; }
  size_t dots(MERQPasswordView& v) const { return v.boxView().password().size(); }

  UiTestBed bed;
  std::vector<std::string> confirms;
  std::vector<std::string> cancels;
};

TEST_F(PopUp, ShowPutsItOverTheKeyWindowWithThePadUp) {
  auto v = open(false);
  EXPECT_EQ(v->superview(), bed.window.get());
  EXPECT_EQ(v->frame(), bed.host->screenBounds());
  EXPECT_EQ(bed.host->firstResponder(), &v->textField());
  EXPECT_EQ(v->textField().keyboardType, ui::KeyboardType::NumberPad);
  EXPECT_TRUE(v->textField().secureTextEntry);
  EXPECT_TRUE(v->tipLab().hidden);
  EXPECT_EQ(v->titleLab().text, "请输入签署密码");
  EXPECT_EQ(v->tipLab().text, "签署密码错误，请重新输入");
  EXPECT_TRUE(bed.driver->findText("取消"));
  EXPECT_TRUE(bed.driver->findText("确认"));
}

TEST_F(PopUp, AutoFinishConfirmsOnceAtTheSixthCharacter) {
  auto v = open(true, /*keepOpen=*/true);
  ui::UiDriver look(*bed.host, ui::UiDriver::Mode::Lenient);
  EXPECT_EQ(look.findText("确认"), nullptr);  // hidden under autoFinish
  bed.driver->type("12345");
  EXPECT_TRUE(confirms.empty());
  EXPECT_EQ(dots(*v), 5u);
  bed.driver->type("6");
  EXPECT_EQ(confirms, std::vector<std::string>{"123456"});
  // A seventh character is cut off and calls nothing; the pop-up stays with its six dots.
  bed.driver->type("7");
  EXPECT_EQ(v->textField().text(), "123456");
  EXPECT_EQ(dots(*v), 6u);
  EXPECT_EQ(confirms.size(), 1u);
  EXPECT_TRUE(shown(*v));
  // Deleting and typing again back to six confirms again.
  bed.driver->deleteBackward();
  EXPECT_EQ(dots(*v), 5u);
  bed.driver->type("9");
  EXPECT_EQ(confirms, (std::vector<std::string>{"123456", "123459"}));
}

TEST_F(PopUp, MoreThanSixAtOnceIsCutAndTheBoxKeepsWhatItShowed) {
  for (bool autoFinish : {false, true}) {
    SCOPED_TRACE(autoFinish);
    confirms.clear();
    auto v = open(autoFinish);
    bed.driver->type("12");
    bed.driver->paste("34567");
    EXPECT_EQ(v->textField().text(), "123456");
    EXPECT_EQ(v->boxView().password(), "12");
    EXPECT_TRUE(confirms.empty());
    EXPECT_TRUE(shown(*v));
    v->dismiss();
  }
}

TEST_F(PopUp, ConfirmButtonSendsWhateverWasTyped) {
  // Short and empty texts go to the block as they are; the pop-up then goes.
  for (const std::string typed : {"123", ""}) {
    SCOPED_TRACE(typed);
    confirms.clear();
    auto v = open(false);
    if (!typed.empty()) bed.driver->type(typed);
    bed.driver->tapText("确认");
    EXPECT_EQ(confirms, std::vector<std::string>{typed});
    EXPECT_FALSE(shown(*v));
  }
}

TEST_F(PopUp, KeepOpenLeavesDotsAndTipAfterConfirm) {
  auto v = open(false, /*keepOpen=*/true);
  bed.driver->type("1234");
  v->setTipLabText("签署密码错误,剩余5次");
  v->setTipLabHidden(false);
  bed.driver->tapText("确认");
  EXPECT_EQ(confirms, std::vector<std::string>{"1234"});
  EXPECT_TRUE(shown(*v));
  EXPECT_EQ(dots(*v), 4u);
  EXPECT_EQ(v->textField().text(), "1234");
  EXPECT_EQ(bed.host->firstResponder(), &v->textField());
  EXPECT_TRUE(bed.driver->findText("签署密码错误,剩余5次"));
}

TEST_F(PopUp, CancelButtonAndBackdropCancelPanelDoesNothing) {
  enum class Way { CancelButton, Backdrop, Panel };
  for (Way way : {Way::CancelButton, Way::Backdrop, Way::Panel}) {
    SCOPED_TRACE(static_cast<int>(way));
    cancels.clear();
    auto v = open(false, /*keepOpen=*/true);  // cancel removes it even so
    auto delegate = std::make_shared<Recorder>();
    v->passwordViewDelegate = delegate;
    bed.driver->type("12");
    ui::Rect panel = v->bottomView().frame();
    switch (way) {
      case Way::CancelButton: bed.driver->tapText("取消"); break;
      case Way::Backdrop: bed.driver->tapAt({panel.midX(), panel.y / 2}); break;
      // Between the tip line and the box: the panel's own background.
      case Way::Panel: bed.driver->tapAt({panel.x + 3, panel.y + v->bottomView().frame().height / 2}); break;
    }
    if (way == Way::Panel) {
      EXPECT_TRUE(cancels.empty());
      EXPECT_EQ(delegate->cancels, 0);
      EXPECT_TRUE(shown(*v));
      EXPECT_EQ(dots(*v), 2u);
      v->dismiss();
      continue;
    }
    EXPECT_EQ(cancels, std::vector<std::string>{""});
    EXPECT_EQ(delegate->cancels, 1);
    EXPECT_TRUE(confirms.empty());
    EXPECT_FALSE(shown(*v));
    EXPECT_EQ(bed.host->firstResponder(), nullptr);
  }
}

TEST_F(PopUp, DismissCallsNothingAndWipesWhatWasTyped) {
  auto v = open(false);
  auto delegate = std::make_shared<Recorder>();
  v->passwordViewDelegate = delegate;
  bed.driver->type("4321");
  v->dismiss();
  v->dismiss();  // a second removal has no effect
  EXPECT_FALSE(shown(*v));
  EXPECT_TRUE(confirms.empty());
  EXPECT_TRUE(cancels.empty());
  EXPECT_TRUE(delegate->confirms.empty());
  EXPECT_EQ(delegate->cancels, 0);
  EXPECT_EQ(v->textField().text(), "");
  EXPECT_EQ(v->boxView().password(), "");
  EXPECT_EQ(bed.host->firstResponder(), nullptr);
  auto events = bed.host->eventTexts();
  EXPECT_NE(std::find(events.begin(), events.end(), "overlay-removed MERQPasswordView"), events.end());
}

// Taken away by the host before the user answered, the pop-up runs its cancel step's block and
// delegate call once, on the loop, never inside the host's own call.
TEST_F(PopUp, TakenAwayBeforeAnAnswerItCancelsOnceOnTheLoop) {
  struct Way {
    const char* name;
    std::function<void(std::shared_ptr<MERQPasswordView>&)> takeAway;
  };
  const Way ways[] = {
      {"removed from its window", [](auto& v) { v->removeFromSuperview(); }},
      {"its window closed",
       [this](auto& v) {
         bed.closeWindow();
         v.reset();
       }},
      {"its window closed, the host keeping it", [this](auto&) { bed.closeWindow(true); }},
  };
  for (const Way& w : ways) {
    SCOPED_TRACE(w.name);
    cancels.clear();
    auto v = open(false, /*keepOpen=*/true);
    auto delegate = std::make_shared<Recorder>();
    v->passwordViewDelegate = delegate;
    bed.driver->type("12");
    w.takeAway(v);
    EXPECT_TRUE(cancels.empty());
    bed.settle();
    EXPECT_EQ(cancels, std::vector<std::string>{""});
    EXPECT_EQ(delegate->cancels, 1);
    EXPECT_TRUE(confirms.empty());
    if (v) v->cancel();  // no second end
    bed.settle();
    EXPECT_EQ(cancels.size(), 1u);
    bed.reopenWindow();
  }
}

// A control of the pop-up may outlive it: a front end still holds the field it typed into, or
// the button it pressed, when the pop-up has been dismissed and let go. What that control hears
// then reaches no pop-up.
TEST_F(PopUp, ControlsThatOutliveThePopUpReachNothing) {
  const std::pair<const char*, ui::ControlEvent> controls[] = {
      {"pin.field", ui::ControlEvent::EditingChanged},
      {"pin.cancel", ui::ControlEvent::TouchUpInside},
      {"pin.confirm", ui::ControlEvent::TouchUpInside},
  };
  for (const auto& [id, event] : controls) {
    SCOPED_TRACE(id);
    auto v = open(true);
    auto delegate = std::make_shared<Recorder>();
    v->passwordViewDelegate = delegate;
    auto control = std::dynamic_pointer_cast<ui::Control>(v->viewWithId(id)->shared_from_this());
    ASSERT_NE(control, nullptr);
    bed.driver->type("123");
    v->dismiss();
    v.reset();
    if (auto* field = dynamic_cast<ui::TextField*>(control.get())) {
      EXPECT_TRUE(field->insertText("456"));
    } else {
      control->sendActions(event);
    }
    bed.settle();
    EXPECT_TRUE(confirms.empty());
    EXPECT_TRUE(cancels.empty());
    EXPECT_TRUE(delegate->confirms.empty());
    EXPECT_EQ(delegate->cancels, 0);
  }
}

TEST_F(PopUp, ConfirmBlockMayDismissWhileTheStepRuns) {
  auto v = MERQPasswordView::create(*bed.host, true);
  auto delegate = std::make_shared<Recorder>();
  v->passwordViewDelegate = delegate;
  v->setIsErrorReinputPassword(true);
  std::weak_ptr<MERQPasswordView> weak = v;
  // As the try-counting caller does: the block owns the only other reference and dismisses.
  v->setConfirmBlock([this, v](const std::string& pin) {
    confirms.push_back(pin);
    v->dismiss();
  });
  v->show();
  v.reset();
  bed.driver->type("135790");
  EXPECT_EQ(confirms, std::vector<std::string>{"135790"});
  EXPECT_EQ(delegate->confirms, std::vector<std::string>{"135790"});
  // Gone from the window, and the block's reference freed with it.
  EXPECT_TRUE(weak.expired());
}

TEST_F(PopUp, WithoutDelegateOnlyTheBlocksAreCalled) {
  auto v = open(false);
  {
    auto gone = std::make_shared<Recorder>();
    v->passwordViewDelegate = gone;
  }  // a delegate that went away is not called
  bed.driver->type("1");
  bed.driver->tapText("确认");
  EXPECT_EQ(confirms, std::vector<std::string>{"1"});
}

TEST_F(PopUp, ResetPasswordClearsBoxFieldAndPassword) {
  auto v = open(false);
  bed.driver->type("246");
  v->merqtextFileInput(8);
  v->resetPassword();
  EXPECT_EQ(v->textField().text(), "");
  EXPECT_EQ(v->boxView().password(), "");
  EXPECT_EQ(v->password(), "");
  EXPECT_TRUE(shown(*v));
  EXPECT_TRUE(confirms.empty());
}

TEST_F(PopUp, KeypadDelegateFillsUpToSixAndDeletes) {
  auto v = open(true);
  for (int d : {1, 2, 3, 4, 5, 6, 7}) v->merqtextFileInput(d);
  EXPECT_EQ(v->password(), "123456");
  EXPECT_EQ(v->textField().text(), "123456");
  EXPECT_EQ(v->boxView().password(), "123456");
  EXPECT_TRUE(confirms.empty());  // the keypad path confirms nothing by itself
  v->merqtextFiledDelete(true);
  EXPECT_EQ(v->password(), "12345");
  EXPECT_EQ(v->boxView().password(), "12345");
  v->merqtextFiledFinish(true);
  EXPECT_TRUE(shown(*v));
  for (int i = 0; i < 7; ++i) v->merqtextFiledDelete(true);
  EXPECT_EQ(v->password(), "");
}

TEST_F(PopUp, ThePinNeverLeavesThePopUp) {
  LogCapture log;
  auto v = open(false, /*keepOpen=*/true);
  const std::string pin = "583920";
  bed.driver->type(pin);
  // Only bullets are drawn for the field and nothing but dots for the box.
  for (const auto& item : ui::displayList(*bed.host, bed.host->now())) {
    if (item.op.kind == ui::DrawOp::Text) {
      EXPECT_EQ(item.op.text.find("5839"), std::string::npos) << item.op.text;
    }
  }
  EXPECT_EQ(bed.driver->visibleTree().find("5839"), std::string::npos);
  EXPECT_EQ(bed.window->treeDump().find("5839"), std::string::npos);
  bed.driver->tapText("确认");
  v->dismiss();
  bed.settle();
  for (const auto& e : bed.host->eventTexts()) EXPECT_EQ(e.find("5839"), std::string::npos) << e;
  EXPECT_FALSE(log.contains("5839"));
}

// A host that brings no screen host of its own shows a PIN pop-up in a window of the core's
// default host, which is kept per loop. The host then lets that loop go, keeping the window, and
// the next loop's first use lets the default host go: it closes the window as it goes, the
// pop-up's end reaches no loop, and letting the window go later reaches nothing.
TEST(Screens, APopUpInAWindowOfTheDefaultHostWhoseLoopWentReachesNothing) {
  CoreEnvironment& env = CoreEnvironment::shared();
  const CoreEnvironment saved = env;
  platform::FixedDeviceInfo device;
  env = CoreEnvironment{};
  env.deviceInfo = &device;
  std::vector<std::string> cancels;
  auto first = std::make_unique<platform::ManualLoop>();
  env.mainLoop = first.get();
  std::shared_ptr<ui::Window> window = env.resolvedUiHost()->makeWindow();
  window->makeKeyAndVisible();
  window->setRootViewController(std::make_shared<ui::ViewController>());
  auto popup = MERQScreens().createPasswordView(false);
  popup->setCancelBlock([&cancels](const std::string& arg) { cancels.push_back(arg); });
  popup->show();
  popup.reset();
  first->drain();
  ASSERT_EQ(window->subviews().size(), 2u);
  env.mainLoop = nullptr;
  first.reset();

  platform::ManualLoop second;
  env.mainLoop = &second;
  env.resolvedUiHost();
  EXPECT_EQ(window->host(), nullptr);
  EXPECT_EQ(window->subviews().size(), 0u);
  window.reset();
  second.drain();
  EXPECT_TRUE(cancels.empty());
  env = saved;
}

TEST(Screens, MakesThePopUpTheCoreDrivesAndPresentsTheCaptureScreen) {
  UiTestBed bed;
  auto root = std::make_shared<ui::ViewController>();
  bed.setRoot(root);
  MERQScreens screens(bed.host.get());
  auto port = screens.createPasswordView(true);
  auto* view = dynamic_cast<MERQPasswordView*>(port.get());
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(view->autoFinish());
  port->show();
  EXPECT_EQ(view->superview(), bed.window.get());
  port->dismiss();
  bed.advance(1s);

  std::vector<std::pair<long, std::string>> failures;
  screens.presentOCRNoPartner("u", nullptr, [&](long code, const std::string& m) { failures.emplace_back(code, m); });
  bed.advance(1s);
  auto* capture = dynamic_cast<MERQOCRNOPartnerVC*>(bed.host->topViewController());
  ASSERT_NE(capture, nullptr);
  EXPECT_EQ(capture->uniqueID, "u");
  EXPECT_TRUE(failures.empty());
  ASSERT_TRUE(bed.driver->tap("base.back"));
  bed.advance(1s);
  EXPECT_EQ(failures, (std::vector<std::pair<long, std::string>>{{10003, "取消成功"}}));
}

}  // namespace
}  // namespace mvs
