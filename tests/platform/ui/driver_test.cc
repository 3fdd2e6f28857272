// The driver finds and taps as a person would and refuses what a person could not do; text
// fields keep what is typed out of every log.
#include <gtest/gtest.h>

#include "platform/fixed_device_info.h"
#include "platform/log.h"
#include "platform/manual_loop.h"
#include "platform/ui/alert.h"
#include "platform/ui/display_list.h"
#include "platform/ui/ui_driver.h"
#include "testsupport/ui/ui_test_bed.h"

namespace mvs::ui {
namespace {

using namespace std::chrono_literals;

// Most tests here build their own Form: a bed whose root screen holds one button and one number
// field. The driver then acts on those views, and the counters show what reached the application:
// taps for the button's action, changes for the field's own edit event, notices for the
// notification posted about the same edit. The callbacks capture this, so a Form has to stay where
// it was built and must not be copied or moved.
struct Form {
  test::UiTestBed bed;
  std::shared_ptr<ViewController> screen = std::make_shared<ViewController>();
  std::shared_ptr<Button> ok = std::make_shared<Button>(Rect{100, 300, 175, 44});
  std::shared_ptr<TextField> pin = std::make_shared<TextField>(Rect{40, 200, 295, 44});
  int taps = 0;
  int changes = 0;
  int notices = 0;

  Form() {
    screen->id = "form";
    ok->id = "ok";
    ok->setTitle("下一步");
    ok->addAction(ControlEvent::TouchUpInside, [this] { ++taps; });
    pin->id = "pin";
    pin->keyboardType = KeyboardType::NumberPad;
    // A test that needs more than six characters in the field resets this limit first.
    pin->maxLength = 6;
    pin->addAction(ControlEvent::EditingChanged, [this] { ++changes; });
    bed.notifications.addObserver(TextField::kTextDidChangeNotification,
                                  [this](const std::string&, const nlohmann::json&) { ++notices; });
    screen->view().addSubview(ok);
    screen->view().addSubview(pin);
    bed.setRoot(screen);
  }
};

// Gives the driver's refusal as text, so a test can look for the cause in it. Only UiDriverError
// is caught; another exception leaves the helper and fails the test. When nothing is thrown, the
// fixed answer holds none of the fragments the tests look for, so the expectation fails and can
// print it.
std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const UiDriverError& e) {
    return e.what();
  }
  return "(no failure)";
}

TEST(Driver, FindsVisibleViewsTopmostFirst) {
  Form f;
  EXPECT_EQ(f.bed.driver->find("ok"), f.ok.get());
  EXPECT_EQ(f.bed.driver->findText("下一步"), f.ok.get());
  EXPECT_EQ(f.bed.driver->find<Button>("ok"), f.ok.get());
  // Same frame and title as the button but added later, so it lies in front and wins the search by
  // text. Hiding it hands the match back to the button beneath.
  auto cover = std::make_shared<Button>(Rect{100, 300, 175, 44});
  cover->setTitle("下一步");
  f.screen->view().addSubview(cover);
  EXPECT_EQ(f.bed.driver->findText("下一步"), cover.get());
  cover->hidden = true;
  EXPECT_EQ(f.bed.driver->findText("下一步"), f.ok.get());
  std::string miss = failure([&] { f.bed.driver->find("nope"); });
  EXPECT_NE(miss.find("no visible view with id \"nope\""), std::string::npos);
  EXPECT_NE(miss.find("Button #ok"), std::string::npos) << "the visible tree is printed";
  EXPECT_EQ(miss.find("#hidden"), std::string::npos);
}

TEST(Driver, TapFailsWithTheCauseWhenAPersonCouldNotTap) {
  // setup spoils a fresh form in one way, and message is the part of the driver's refusal that has
  // to name that cause.
  struct Case {
    const char* name;
    std::function<void(Form&)> setup;
    const char* message;
  };
  // The refusals name the view that is in the way or the state that stops the tap. In the
  // off-screen case the button starts at x = 400, past the right edge of a screen 375 points wide.
  std::vector<Case> cases = {
      {"under the HUD", [](Form& f) { Hud::addTo(f.screen->view())->show(false); }, "taken by Hud \"hud\""},
      {"hidden", [](Form& f) { f.ok->hidden = true; }, "hidden"},
      {"inside a hidden view",
       [](Form& f) {
         auto box = std::make_shared<View>(f.bed.host->screenBounds());
         box->id = "box";
         f.screen->view().addSubview(box);
         box->addSubview(f.ok);
         // The button's own hidden flag stays false, so the driver has to look up through its
         // ancestors to find the cause.
         box->hidden = true;
       },
       "under hidden View \"box\""},
      {"off screen", [](Form& f) { f.ok->setFrame({400, 300, 100, 44}); }, "off screen"},
      {"under a toast", [](Form& f) { Toast::create(*f.bed.host, "请稍候")->show(); }, "taken by Toast"},
      {"not interactive", [](Form& f) { f.ok->userInteractionEnabled = false; }, "taken by View"},
      {"under a pop-up",
       [](Form& f) {
         auto popup = std::make_shared<View>(f.bed.host->screenBounds());
         popup->id = "popup";
         // Added to the window and not to the screen's view, so it covers the whole screen while
         // the button itself is unchanged.
         f.bed.window->addSubview(popup);
       },
       "taken by View \"popup\""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Form f;
    c.setup(f);
    std::string msg = failure([&] { f.bed.driver->tap(*f.ok); });
    EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
    // The refusal has to come before any touch is delivered, so the button's action must not have
    // run.
    EXPECT_EQ(f.taps, 0);
  }
  Form f;
  EXPECT_TRUE(f.bed.driver->tap("ok"));
  EXPECT_EQ(f.taps, 1);
  f.ok->enabled = false;  // a disabled button takes the tap and does nothing
  EXPECT_TRUE(f.bed.driver->tap("ok"));
  EXPECT_EQ(f.taps, 1);
  // A lenient driver answers an impossible tap with false where the default one throws.
  UiDriver lenient(*f.bed.host, UiDriver::Mode::Lenient);
  f.ok->hidden = true;
  EXPECT_FALSE(lenient.tap(*f.ok));
}

// The application lets go of its screen host inside a button's action, which the driver's tap
// reached while it held the host: from then on every weak handle reads the host gone, and the
// field that had the keyboard, let go there with its screen, reaches nothing freed.
TEST(Driver, AHostLetGoInsideATapReadsGoneToEveryHandle) {
  platform::ManualLoop loop;
  platform::FixedDeviceInfo device;
  // Built by hand and not through a test bed, because the test must own the host to destroy it in
  // the middle of a tap. The loop and the device are declared first and so outlive it.
  auto host = std::make_unique<UiHost>(loop, device);
  auto window = host->makeWindow();
  window->makeKeyAndVisible();
  auto root = std::make_shared<ViewController>();
  window->setRootViewController(root);
  auto field = std::make_shared<TextField>(Rect{40, 200, 295, 44});
  auto quit = std::make_shared<Button>(Rect{100, 300, 175, 44});
  quit->id = "quit";
  root->view().addSubview(field);
  root->view().addSubview(quit);
  const std::weak_ptr<TextField> fieldLeft = field;
  const auto handle = host->weak();
  std::vector<bool> readGone;
  quit->addAction(ControlEvent::TouchUpInside, [&] {
    // The host goes first, while the window and the root screen are still alive to be asked for
    // it. Only then does the action drop its handle on the root.
    host.reset();
    readGone = {handle.lock() == nullptr, window->host() == nullptr, root->host() == nullptr};
    root.reset();
  });
  UiDriver driver(*host);
  loop.drain();
  ASSERT_TRUE(field->becomeFirstResponder());
  // From here the test holds the field only weakly, so its expiry after the tap shows that the
  // screen's views were really released.
  field.reset();
  ASSERT_TRUE(driver.tap("quit"));
  EXPECT_TRUE(fieldLeft.expired());
  EXPECT_EQ(readGone, std::vector<bool>({true, true, true}));
  EXPECT_TRUE(handle.lock() == nullptr);
  EXPECT_TRUE(driver.visibleViews().empty());
  // Runs whatever is still waiting on the loop now that the host is gone; none of it may touch the
  // freed host.
  loop.advance(1s);
}

TEST(Driver, TypingIsOneChangePerCharacterPastingOneChange) {
  Form f;
  // Eight characters would not fit under the form's limit of six.
  f.pin->maxLength.reset();
  f.bed.driver->tap("pin");
  f.bed.driver->type("12345678");
  f.bed.settle();
  EXPECT_EQ(f.changes, 8);
  EXPECT_EQ(f.notices, 8);
  f.bed.driver->deleteBackward(8);
  f.bed.settle();
  // Both counters start again from zero, so neither the typing nor the deletions can hide how many
  // changes the paste makes.
  f.changes = f.notices = 0;
  f.bed.driver->paste("12345678");
  f.bed.settle();
  EXPECT_EQ(f.changes, 1);
  EXPECT_EQ(f.notices, 1);
  EXPECT_EQ(f.pin->text(), "12345678");
}

TEST(Driver, KeyboardKindsLimitsAndFilters) {
  Form f;
  EXPECT_NE(failure([&] { f.bed.driver->type("1"); }).find("no text field is being edited"), std::string::npos);
  f.bed.driver->tap("pin");
  // Characters are entered one at a time and counted from 1: "1" and "2" go in, "a" is refused as
  // the third, and "4" is never reached. What was typed before the refusal stays in the field.
  std::string msg = failure([&] { f.bed.driver->type("12a4"); });
  EXPECT_NE(msg.find("character 3 is not on the number pad"), std::string::npos) << msg;
  EXPECT_EQ(f.pin->text(), "12");
  // Two digits are already there, so 3456 fills the field and 7890 is dropped. Reaching the limit
  // is no driver failure, unlike a key the keyboard lacks.
  f.bed.driver->type("34567890");  // the field stops at six, as the phone's does
  EXPECT_EQ(f.pin->text(), "123456");
  f.pin->keyboardType = KeyboardType::PhonePad;
  // The field is full with six digits, so the limit has to go before the phone pad's extra keys
  // can be typed.
  f.pin->maxLength.reset();
  f.bed.driver->type("+*#");
  EXPECT_THROW(f.bed.driver->type("-"), UiDriverError);
  f.pin->keyboardType = KeyboardType::Default;
  f.pin->setText("");
  // The filter sees each typed character as its own replacement, so "axb" loses only the "x". A
  // refusal by the field is not an error of the driver.
  f.pin->shouldChange = [](TextField&, size_t, size_t, const std::string& r) { return r != "x"; };
  f.bed.driver->type("axb");
  EXPECT_EQ(f.pin->text(), "ab");
  int returns = 0;
  f.pin->shouldReturn = [&](TextField&) { return ++returns > 0; };
  f.bed.driver->pressReturn();
  EXPECT_EQ(returns, 1);
}

TEST(Driver, KeyboardUpAndDownFollowTheFirstResponder) {
  Form f;
  auto other = std::make_shared<TextField>(Rect{40, 100, 295, 44});
  other->id = "other";
  f.screen->view().addSubview(other);
  f.bed.driver->tap("pin");
  f.bed.driver->tap("other");  // the keyboard stays up while focus moves
  EXPECT_TRUE(other->isFirstResponder());
  // Taking the focused field out of the view tree is enough to lower the keyboard; nobody resigns
  // it. The log then holds one "up" with the first field's id and one "down" with the last one's,
  // and nothing for the move between them.
  other->removeFromSuperview();
  EXPECT_FALSE(f.bed.host->keyboardVisible());
  EXPECT_EQ(f.bed.host->eventTexts(), (std::vector<std::string>{"keyboard-up pin", "keyboard-down other"}));
}

// A pop-up: a dimmed view over the whole window with its own field, which takes the keyboard.
std::shared_ptr<View> openPopup(test::UiTestBed& bed, const std::string& id) {
  auto popup = std::make_shared<View>(bed.host->screenBounds());
  popup->id = id;
  popup->backgroundColor = Color::black(0.6);
  auto field = std::make_shared<TextField>(Rect{60, 300, 255, 40});
  field->id = id + ".field";
  // The field is the pop-up's first subview, which is how the test gets at it later through
  // subviews()[0].
  popup->addSubview(field);
  bed.window->addSubview(popup);
  EXPECT_TRUE(field->becomeFirstResponder());
  return popup;
}

// Keys meant for a pop-up never reach a field beneath it: a screen that arrives while the
// pop-up is up comes beneath it, and its field takes the keyboard once no pop-up covers it.
TEST(Driver, AFieldUnderAPopupTakesTheKeyboardOnlyWhenThePopupsHaveGone) {
  Form f;
  auto first = openPopup(f.bed, "first");
  auto arriving = std::make_shared<ViewController>();
  auto code = std::make_shared<TextField>(Rect{40, 100, 295, 44});
  code->id = "code";
  arriving->view().addSubview(code);
  f.screen->present(arriving, true);
  f.bed.advance(1s);
  // The point lies inside the pop-up's field, which spans x 60 to 315 and y 300 to 340. The screen
  // presented after the pop-up has therefore not come in front of it.
  EXPECT_EQ(f.bed.host->hitTest({187, 320}), first->subviews()[0].get());  // still in front
  // The answer is false, yet the request is remembered: the field gets the keyboard further down
  // without asking again.
  EXPECT_FALSE(code->becomeFirstResponder());
  f.bed.driver->type("135790");
  EXPECT_EQ(code->length(), 0u);

  // A second pop-up over the first: the field waits until both have gone.
  auto second = openPopup(f.bed, "second");
  // The older pop-up goes first, so the keyboard must stay with the newer one and not fall to the
  // waiting field.
  first->removeFromSuperview();
  f.bed.settle();
  EXPECT_EQ(f.bed.host->firstResponder(), second->subviews()[0].get());
  second->removeFromSuperview();
  f.bed.settle();
  EXPECT_EQ(f.bed.host->firstResponder(), code.get());

  // A field that gave up the keyboard while it waited does not take it later.
  code->resignFirstResponder();
  auto third = openPopup(f.bed, "third");
  EXPECT_FALSE(code->becomeFirstResponder());
  // The refused request just above would otherwise be honoured when the pop-up goes; resigning
  // withdraws it.
  code->resignFirstResponder();
  third->removeFromSuperview();
  f.bed.settle();
  EXPECT_FALSE(f.bed.host->keyboardVisible());
}

TEST(Driver, APinNeverReachesTheEventLogTheLoggerOrATreeDump) {
  // Capture and debug level are in place before the form exists, so what is logged during set-up,
  // focus and typing is searched too.
  LogCapture capture;
  setLogLevel(LogLevel::Debug);
  Form f;
  f.bed.driver->tap("pin");
  f.bed.driver->type("864213");
  f.bed.settle();
  // The PIN has to be in the field, and the logs below must not be empty, or the search for its
  // digits would prove nothing.
  ASSERT_EQ(f.pin->text(), "864213");
  std::string events;
  for (auto& e : f.bed.host->eventTexts()) events += e + "\n";
  EXPECT_FALSE(events.empty());
  EXPECT_FALSE(capture.text().empty());
  std::string miss = failure([&] { f.bed.driver->find("absent"); });
  for (const std::string& where : {events, capture.text(), miss, f.bed.driver->visibleTree()}) {
    EXPECT_EQ(where.find("864213"), std::string::npos) << where;
    // Looks for the first four digits as well, which catches a text logged while the PIN was only
    // partly typed.
    EXPECT_EQ(where.find("8642"), std::string::npos);
  }
  // The tree dump gives the length of the text in place of the text.
  EXPECT_NE(f.bed.driver->visibleTree().find("chars=6"), std::string::npos);
  // The field is already full, so "1" and "2" are dropped, yet they still count: the refused "a"
  // is character 3 of what was typed.
  EXPECT_NE(failure([&] { f.bed.driver->type("12a"); }).find("character 3"), std::string::npos);
}

TEST(Driver, FieldTextIsDrawnOnlyInsideTheFieldAndSecureEntryAsDots) {
  Form f;
  f.pin->setText("123");
  f.pin->secureTextEntry = true;
  // Points into list, which therefore has to stay alive and unchanged until the last check.
  const DrawOp* text = nullptr;
  auto list = displayList(*f.bed.window, f.bed.host->now());
  for (auto& item : list) {
    if (item.view == f.pin.get() && item.op.kind == DrawOp::Text) text = &item.op;
  }
  ASSERT_NE(text, nullptr);
  // One bullet, U+2022 in UTF-8, for each of the three characters.
  EXPECT_EQ(text->text, "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2");
  ASSERT_TRUE(text->clip.has_value());
  // The clip is given in the drawing operation's own coordinates; only after its transform can it
  // be compared with the field's frame.
  EXPECT_EQ(text->transform.apply(*text->clip), f.pin->frame());
}

TEST(Driver, PickersScrollingAndAlertActions) {
  Form f;
  auto picker = std::make_shared<PickerView>(Rect{0, 400, 375, 216});
  picker->components = {{"1天", "7天", "30天"}};
  // 99 is no row of this picker, so a callback that never ran cannot pass for a selection.
  size_t picked = 99;
  picker->didSelectRow = [&](PickerView&, size_t row, size_t) { picked = row; };
  f.screen->view().addSubview(picker);
  f.bed.driver->selectRow(*picker, 2);
  EXPECT_EQ(picked, 2u);
  // One component with three rows takes rows 0 to 2, so row 3 is refused.
  EXPECT_THROW(f.bed.driver->selectRow(*picker, 3), UiDriverError);
  EXPECT_THROW(f.bed.driver->tapAlertAction("确定"), UiDriverError);
}

}  // namespace
}  // namespace mvs::ui
