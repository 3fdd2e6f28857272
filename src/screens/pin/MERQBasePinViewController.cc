/*
 * Turns typing in a text field into dots in a six-cell box of the same frame. Each edit runs
 * through textFieldDidChangeAction, which trims the text, replaces `password`, redraws the box and
 * then calls the textFieldDidChange hook, where a subclass can react. Delayed work and alerts go
 * through later(), which drops them once the screen is gone. The views exist only after
 * configureSubviews has run, so the accessors that dereference them must not be used before
 * viewDidLoad.
 */
#include "screens/pin/MERQBasePinViewController.h"

#include <openssl/crypto.h>

#include "core/CoreEnvironment.h"
#include "core/UserUtils.h"
#include "operations/OperationsEnvironment.h"
#include "platform/ui/alert.h"
#include "platform/ui/text_metrics.h"
#include "platform/ui/ui_host.h"

namespace mvs {

MERQBasePinViewLayout MERQBasePinViewController::layout(const platform::ScreenMetrics& screen) {
  MERQBasePinViewLayout l;
  const double w = screen.width;
  l.promptFont = ui::Font::system(adjustFont(screen, 12));
  l.prompt = {0, suitH(screen, 20), w, 40};
  // The height is a sixth of the width, so six equal cells are square: a 375-point-wide screen
  // gives a field 335 wide and about 55.8 high.
  l.field = {20, l.prompt.maxY() + 10, w - 40, (w - 40) / 6};
  return l;
}

MERQBasePinViewController::~MERQBasePinViewController() {
  // OPENSSL_cleanse rather than memset, because a compiler may drop a plain overwrite of memory
  // that is about to be freed.
  if (!password.empty()) OPENSSL_cleanse(password.data(), password.size());
}

void MERQBasePinViewController::viewDidLoad() {
  MERQBaseViewController::viewDidLoad();
  configureSubviews();
}

void MERQBasePinViewController::configureSubviews() {
  auto l = layout(screenMetrics());

  prompt_ = std::make_shared<ui::Label>(l.prompt);
  prompt_->id = "pin.prompt";
  prompt_->textColor = ui::Color::rgb(kPromptColor);
  prompt_->font = l.promptFont;
  prompt_->alignment = ui::TextAlignment::Center;
  prompt_->numberOfLines = 0;
  prompt_->text = subTitle + "\n" + kSecondLine;
  view().addSubview(prompt_);

  inputTf_ = std::make_shared<ui::TextField>(l.field);
  inputTf_->id = "pin.field";
  inputTf_->backgroundColor = ui::Color::clear();
  inputTf_->keyboardType = ui::KeyboardType::PhonePad;
  // The screen owns the field and the box, and they own their actions. A strong pointer in those
  // actions would form a cycle and keep the screen alive for good.
  std::weak_ptr<ui::ViewController> weak = weak_from_this();
  inputTf_->addAction(ui::ControlEvent::EditingChanged, [weak] {
    if (auto self = std::static_pointer_cast<MERQBasePinViewController>(weak.lock())) {
      self->textFieldDidChangeAction(*self->inputTf_);
    }
  });
  view().addSubview(inputTf_);

  // Added after the field and with the same frame, so it lies on top and receives the taps;
  // boxBecomeFirstResponer passes the focus on to the field below.
  inputBox_ = std::make_shared<MERQInputBoxView>(l.field);
  inputBox_->id = "pin.box";
  inputBox_->clipsToBounds = true;
  inputBox_->borderColor = ui::Color::rgb(kBoxBorder);
  inputBox_->cornerRadius = 5;
  inputBox_->borderWidth = 0.4;
  inputBox_->addTapGesture([weak] {
    if (auto self = std::static_pointer_cast<MERQBasePinViewController>(weak.lock())) self->boxBecomeFirstResponer();
  });
  view().addSubview(inputBox_);
}

void MERQBasePinViewController::viewDidAppear(bool animated) {
  MERQBaseViewController::viewDidAppear(animated);
  boxBecomeFirstResponer();
}

void MERQBasePinViewController::boxBecomeFirstResponer() { inputTf_->becomeFirstResponder(); }

void MERQBasePinViewController::textFieldDidChangeAction(ui::TextField& field) {
  // Counts code points, not bytes, so a multi-byte character counts as one and the cut never
  // splits it.
  auto cps = ui::codePoints(field.text());
  cutOff_ = false;
  if (cps.size() > kPinLength) {
    cps.resize(kPinLength);
    field.setText(ui::fromCodePoints(cps));
    // Must run before resetPasswordView empties `password`. With "123456" held, typing 7 gives
    // "1234567", cut back to "123456": equal, so the flag is set. Pasting "9876543" leaves
    // "987654", which differs and counts as a new entry.
    cutOff_ = field.text() == password;
  }
  resetPasswordView();
  password = field.text();
  inputBox_->redrawWithText(password);
  textFieldDidChange();
}

void MERQBasePinViewController::resetPasswordView() {
  inputBox_->clear();
  // clear() alone only resets the length and can leave the characters in the buffer, so they are
  // overwritten first.
  if (!password.empty()) OPENSSL_cleanse(password.data(), password.size());
  password.clear();
}

size_t MERQBasePinViewController::typedLength() const { return inputTf_->length(); }

void MERQBasePinViewController::clearField() { inputTf_->setText(""); }

MERQSdkPort& MERQBasePinViewController::sdk() const {
  // keyStore is a plain pointer that the screen does not own: whoever sets it must keep the object
  // alive as long as the screen may use it.
  return keyStore ? *keyStore : OperationsEnvironment::shared().keyStore();
}

platform::LoopRef MERQBasePinViewController::screenLoop() const {
  if (auto* h = host()) return h->loop();
  return CoreEnvironment::shared().resolvedMainLoop();
}

platform::ScreenMetrics MERQBasePinViewController::screenMetrics() const {
  if (auto* h = host()) return h->mainScreen();
  return CoreEnvironment::shared().resolvedScreen();
}

void MERQBasePinViewController::later(std::chrono::milliseconds delay,
                                      std::function<void(MERQBasePinViewController&)> task) {
  // The task receives the screen as an argument, so it need not capture it, and a waiting task
  // does not prolong the screen's life. During the call the locked pointer keeps the reference
  // valid.
  std::weak_ptr<ui::ViewController> weak = weak_from_this();
  screenLoop()->postAfter(delay, [weak, task = std::move(task)] {
    if (auto self = std::static_pointer_cast<MERQBasePinViewController>(weak.lock())) task(*self);
  });
}

void MERQBasePinViewController::alertView(const std::string& title, const std::string& message,
                                          const std::string& doneTitle) {
  // The strings are captured by value: the caller's references may be gone when the alert is built
  // half a second later.
  later(kAlertDelay, [title, message, doneTitle](MERQBasePinViewController& self) {
    auto alert = ui::AlertController::create(title, message);
    alert->addAction({doneTitle, ui::AlertActionStyle::Default, nullptr});
    self.present(alert, true);
  });
}

}  // namespace mvs
