#include "screens/pin/MERQPasswordView.h"

#include <utility>

#include "core/secret_text_internal.h"
#include "core/UserUtils.h"
#include "platform/log.h"
#include "platform/ui/text_metrics.h"
#include "platform/ui/ui_host.h"
#include "platform/ui/window.h"

namespace mvs {

using ui::Rect;

namespace {

const ui::Color kSystemGray = ui::Color::rgb(0x8E8E93);
const ui::Color kSystemRed = ui::Color::rgb(0xFF3B30);
constexpr uint32_t kPanelColor = 0xF6F6F6;
constexpr uint32_t kTitleColor = 0x111111;
constexpr uint32_t kBoxBorderColor = 0xD61400;  // fixed: the box does not follow the theme
constexpr uint32_t kButtonTitleColor = 0x4B7FFF;

// Replaces the field's text without leaving the old characters in its buffer.
void overwriteFieldText(ui::TextField& field, const std::string& text) {
  field.setText(std::string(field.text().size(), '\0'));
  field.setText(text);
}

std::shared_ptr<ui::Button> plainButton(const std::string& id, const char* title, const ui::Color& color,
                                        const ui::Font& font) {
  auto b = std::make_shared<ui::Button>();
  b->id = id;
  b->setTitle(title);
  b->setTitleColor(color);
  b->font = font;
  return b;
}

// The pop-up a view of its own sits in, while both live.
std::shared_ptr<MERQPasswordView> popupOf(const ui::View& view) {
  for (ui::View* v = view.superview(); v; v = v->superview()) {
    if (auto* popup = dynamic_cast<MERQPasswordView*>(v))
      return std::static_pointer_cast<MERQPasswordView>(popup->weak_from_this().lock());
  }
  return nullptr;
}

// An action of one of the pop-up's controls. It finds the pop-up through the control's place in
// it, so a control that outlives the pop-up (a front end still holding the field when a key
// comes) reaches nothing.
std::function<void()> popupStep(const std::shared_ptr<ui::View>& control, void (MERQPasswordView::*step)()) {
  return [control = std::weak_ptr<ui::View>(control), step] {
    if (auto c = control.lock())
      if (auto popup = popupOf(*c)) ((*popup).*step)();
  };
}

}  // namespace

MERQPasswordViewLayout MERQPasswordView::layout(const platform::ScreenMetrics& m, bool autoFinish) {
  MERQPasswordViewLayout l;
  l.titleFont = ui::Font::system(adjustFont(m, 17));
  l.tipFont = ui::Font::system(adjustFont(m, 16));
  l.buttonFont = ui::Font::system(adjustFont(m, 17));

  double inset = suitW(m, 52.5);
  double pw = m.width - 2 * inset;
  double ph = suitH(m, 210);
  l.panel = {inset, m.height / 2 - 60 - ph / 2, pw, ph};

  // Title and tip are centred on the panel: full width, centred text.
  double titleH = ui::textMeasurer().lineHeight(l.titleFont);
  l.title = {0, suitH(m, 22), pw, titleH};
  l.tip = {0, l.title.maxY() + suitH(m, 5), pw, 20};

  double side = suitW(m, 16.5);
  double boxH = suitH(m, 35);
  l.box = {side, ph / 2 - 5 - boxH / 2, pw - 2 * side, boxH};

  double lineTop = ph - suitH(m, 50);
  l.hairline = {0, lineTop - 0.5, pw, 0.5};

  double buttonH = suitH(m, 40);
  double buttonY = ph - 5 - buttonH;
  l.confirmShown = !autoFinish;
  if (autoFinish) {
    double w = 0.9 * pw;
    l.cancelButton = {(pw - w) / 2, buttonY, w, buttonH};
  } else {
    double w = 0.45 * pw;
    l.cancelButton = {5, buttonY, w, buttonH};
    l.confirmButton = {pw - 5 - w, buttonY, w, buttonH};
    l.verticalHairline = {pw / 2 - 0.25, lineTop, 0.5, ph - lineTop};
  }
  return l;
}

std::shared_ptr<MERQPasswordView> MERQPasswordView::create(ui::UiHost& host, bool autoFinish) {
  return std::make_shared<MERQPasswordView>(host, autoFinish);
}

MERQPasswordViewStyle MERQPasswordView::signingStyle() {
  const ui::Color button = ui::Color::rgb(kButtonTitleColor);
  return {kTitle, ui::Color::rgb(kTitleColor), button, button, kSystemGray, true};
}

MERQPasswordView::MERQPasswordView(ui::UiHost& host, bool autoFinish)
    : MERQPasswordView(host, autoFinish, layout(host.mainScreen(), autoFinish), signingStyle()) {}

MERQPasswordView::MERQPasswordView(ui::UiHost& host, bool autoFinish, const MERQPasswordViewLayout& l,
                                   const MERQPasswordViewStyle& style)
    : ui::Control(host.screenBounds()), host_(host.weak()), loop_(host.loop().link()), autoFinish_(autoFinish) {
  id = "MERQPasswordView";
  backgroundColor = ui::Color::black(0.6);
  build(l, style);
}

MERQPasswordView::~MERQPasswordView() {
  // Gone with its window while still waiting on the user.
  if (shown_ && !settled_) leaveCancelled(std::move(cancelBlock_));
  core_internal::wipe(password_);
  boxView_->clear();
  overwriteFieldText(*textField_, {});
}

void MERQPasswordView::build(const MERQPasswordViewLayout& l, const MERQPasswordViewStyle& style) {
  bottomView_ = std::make_shared<ui::View>(l.panel);
  bottomView_->id = "pin.panel";
  bottomView_->backgroundColor = ui::Color::rgb(kPanelColor);
  bottomView_->cornerRadius = 12;
  bottomView_->clipsToBounds = true;
  addSubview(bottomView_);

  titleLab_ = std::make_shared<ui::Label>(l.title);
  titleLab_->id = "pin.title";
  titleLab_->text = style.title;
  titleLab_->textColor = style.titleColor;
  titleLab_->font = l.titleFont;
  titleLab_->alignment = ui::TextAlignment::Center;
  bottomView_->addSubview(titleLab_);

  tipLab_ = std::make_shared<ui::Label>(l.tip);
  tipLab_->id = "pin.tip";
  tipLab_->text = kDefaultTip;
  tipLab_->textColor = kSystemRed;
  tipLab_->font = l.tipFont;
  tipLab_->alignment = ui::TextAlignment::Center;
  tipLab_->hidden = true;
  bottomView_->addSubview(tipLab_);

  // The field takes the keys; the box over it shows only dots. No length limit here: the
  // text-change rule cuts a seventh character itself.
  textField_ = std::make_shared<ui::TextField>(l.box);
  textField_->id = "pin.field";
  textField_->backgroundColor = ui::Color::clear();
  textField_->keyboardType = ui::KeyboardType::NumberPad;
  textField_->secureTextEntry = true;
  textField_->addAction(ui::ControlEvent::EditingChanged, popupStep(textField_, &MERQPasswordView::textFieldDidChange));
  bottomView_->addSubview(textField_);

  boxView_ = std::make_shared<MERQInputBoxView>(l.box);
  boxView_->id = "pin.box";
  boxView_->borderWidth = 0.4;
  boxView_->borderColor = ui::Color::rgb(kBoxBorderColor);
  boxView_->cornerRadius = 5;
  boxView_->clipsToBounds = true;
  bottomView_->addSubview(boxView_);

  hairline_ = std::make_shared<ui::View>(l.hairline);
  hairline_->id = "pin.hairline";
  hairline_->backgroundColor = style.hairlineColor;
  hairline_->userInteractionEnabled = false;
  bottomView_->addSubview(hairline_);

  verticalHairline_ = std::make_shared<ui::View>(l.verticalHairline);
  verticalHairline_->id = "pin.vhairline";
  verticalHairline_->backgroundColor = kSystemGray;
  verticalHairline_->userInteractionEnabled = false;
  verticalHairline_->hidden = !l.confirmShown || !style.verticalHairline;
  bottomView_->addSubview(verticalHairline_);

  cancelButton_ = plainButton("pin.cancel", kCancelTitle, style.cancelColor, l.buttonFont);
  cancelButton_->setFrame(l.cancelButton);
  cancelButton_->addAction(ui::ControlEvent::TouchUpInside, popupStep(cancelButton_, &MERQPasswordView::cancel));
  bottomView_->addSubview(cancelButton_);

  confirmButton_ = plainButton("pin.confirm", kConfirmTitle, style.confirmColor, l.buttonFont);
  confirmButton_->setFrame(l.confirmButton);
  confirmButton_->hidden = !l.confirmShown;
  confirmButton_->addAction(ui::ControlEvent::TouchUpInside, popupStep(confirmButton_, &MERQPasswordView::confirm));
  bottomView_->addSubview(confirmButton_);
}

void MERQPasswordView::show() {
  // The key window; without one (the host closed it), the front window a person sees.
  auto host = host_.lock();
  ui::Window* window = host ? host->keyWindow() : nullptr;
  if (!window && host) {
    for (ui::Window* w : host->windowsFrontToBack()) {
      if (!w->hidden) {
        window = w;
        break;
      }
    }
  }
  if (!window) {
    // Never shown, so never answered: the caller hears the cancel step's end, once.
    logWarn("screens", "PIN pop-up: no window to show it in; it ends as cancelled");
    settled_ = true;
    confirmBlock_ = nullptr;
    leaveCancelled(std::exchange(cancelBlock_, nullptr));
    return;
  }
  window->addSubview(shared_from_this());
  shown_ = true;
  textField_->becomeFirstResponder();
}

void MERQPasswordView::dismiss() {
  settled_ = true;
  removeFromSuperview();
}

void MERQPasswordView::resetPassword() { wipeTyped(); }

void MERQPasswordView::wipeTyped() {
  boxView_->clear();
  overwriteFieldText(*textField_, {});
  core_internal::wipe(password_);
}

void MERQPasswordView::didMoveToWindow() {
  if (window()) return;
  // Gone: nothing typed stays behind, and the blocks (which may hold their caller) are freed.
  wipeTyped();
  confirmBlock_ = nullptr;
  auto cancelled = std::exchange(cancelBlock_, nullptr);
  // Taken away (its window closed) before the user confirmed or cancelled: the caller still
  // hears one end, the cancel step's.
  if (shown_ && !settled_) {
    settled_ = true;
    leaveCancelled(std::move(cancelled));
  }
}

void MERQPasswordView::leaveCancelled(std::function<void(const std::string&)> block) {
  loop_->post([block = std::move(block), delegate = passwordViewDelegate] {
    if (block) block(std::string());
    if (auto d = delegate.lock()) d->passwordViewCancel(true);
  });
}

void MERQPasswordView::textFieldDidChange() {
  auto keep = weak_from_this().lock();  // the confirm step may remove the last owner
  const std::string& text = textField_->text();
  auto cps = ui::codePoints(text);
  if (cps.size() > kPinLength) {
    // Cut back to six; the box keeps what it showed and nothing is confirmed.
    cps.resize(kPinLength);
    overwriteFieldText(*textField_, ui::fromCodePoints(cps));
    std::fill(cps.begin(), cps.end(), U'\0');
    return;
  }
  boxView_->redrawWithText(text);
  if (cps.size() == kPinLength && autoFinish_) confirm();
}

void MERQPasswordView::confirm() {
  auto keep = weak_from_this().lock();
  std::string pin = textField_->text();
  // Copies: a block that dismisses the pop-up frees the stored ones while they run.
  auto block = confirmBlock_;
  if (block) block(pin);
  if (auto delegate = passwordViewDelegate.lock()) delegate->passwordViewConfirm(pin);
  core_internal::wipe(pin);
  if (!isErrorReinputPassword) {
    settled_ = true;
    removeFromSuperview();
  }
}

void MERQPasswordView::cancel() {
  auto keep = weak_from_this().lock();
  settled_ = true;
  auto block = cancelBlock_;
  if (block) block(std::string());
  if (auto delegate = passwordViewDelegate.lock()) delegate->passwordViewCancel(true);
  removeFromSuperview();
}

bool MERQPasswordView::handleTap(ui::Point p) {
  // Released on the backdrop itself, outside the panel: cancel. The panel swallows its taps.
  if (!bottomView_->frame().contains(p)) cancel();
  return true;
}

void MERQPasswordView::fillTyped(const std::string& text) {
  overwriteFieldText(*textField_, text);
  boxView_->redrawWithText(text);
}

void MERQPasswordView::syncFromPassword() {
  boxView_->redrawWithText(password_);
  overwriteFieldText(*textField_, password_);
}

void MERQPasswordView::merqtextFileInput(int digit) {
  if (ui::codePoints(password_).size() < kPinLength && digit >= 0 && digit <= 9) {
    password_ += static_cast<char>('0' + digit);
  }
  syncFromPassword();
}

void MERQPasswordView::merqtextFiledDelete(bool) {
  if (!password_.empty()) password_.pop_back();
  syncFromPassword();
}

}  // namespace mvs
