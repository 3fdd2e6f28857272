/*
 * Adds a remember choice to the PIN pop-up and keeps it in step with a shared cache. On opening,
 * the constructor loads the voucher's time and PIN from the cache, builds the extra controls and
 * sets them to match. The check box and the picker write each change to the cache at once, and
 * confirm() writes the pop-up's own choice again before the base's step runs. The cache is held by
 * reference, so it must outlive the pop-up.
 */
#include "screens/pin/MERQCashePinPasswordView.h"

#include <algorithm>

#include <openssl/crypto.h>

#include "core/MERQCasheTimeManager.h"
#include "core/MERQCommonFunction.h"
#include "core/UserUtils.h"
#include "platform/ui/text_metrics.h"
#include "platform/ui/ui_host.h"
#include "screens/base/MERQAutoDismissToastView.h"
#include "screens/base/MERQBaseViewController.h"

namespace mvs {


namespace {

constexpr uint32_t kCancelColor = 0x007AFF;
constexpr uint32_t kConfirmColor = 0x4B7FFF;
constexpr uint32_t kUncheckedTextColor = 0x838488;
constexpr uint32_t kCheckedTextColor = 0x333333;
constexpr uint32_t kRowTextColor = 0x333333;
constexpr uint32_t kSecondHairlineColor = 0xC8C7CC;
constexpr double kCheckImageSide = 15;
const ui::Rect kCheckImageBounds{0, -3, kCheckImageSide, kCheckImageSide};

MERQPasswordViewStyle cashePinStyle() {
  return {MERQCashePinPasswordView::kTitle, ui::Color::black(), ui::Color::rgb(kCancelColor), ui::Color::rgb(kConfirmColor),
          ui::Color::black(0.3), false};
}

}  // namespace

// Frames are stacked from top to bottom, each placed from the one above, so a change in one height
// moves everything below it. All are relative to the panel except the panel's own frame, which is
// placed on the screen.
MERQCashePinPasswordViewLayout MERQCashePinPasswordView::layout(const platform::ScreenMetrics& m) {
  MERQCashePinPasswordViewLayout c;
  MERQPasswordViewLayout& l = c.base;
  l.titleFont = ui::Font::system(adjustFont(m, 17));
  l.tipFont = ui::Font::system(adjustFont(m, 16));
  l.buttonFont = ui::Font::system(adjustFont(m, 17));
  c.rememberFont = ui::Font::system(13);
  c.timeFont = ui::Font::system(14);

  double inset = suitW(m, 52.5);
  // If suitW leaves 52.5 as it is on a 375-point-wide screen, the panel is 375 - 105 = 270 wide,
  // and the confirm button runs from 215 to 255, 15 short of the right edge.
  double pw = m.width - 2 * inset;
  double titleH = ui::textMeasurer().lineHeight(l.titleFont);
  l.title = {0, suitH(m, 15), pw, titleH};
  double titleMidY = l.title.midY();
  // Half the button height of 25 is taken off the title's middle, which centres both buttons on
  // the title line.
  l.cancelButton = {15, titleMidY - 12.5, 40, 25};
  l.confirmButton = {pw - 15 - 40, titleMidY - 12.5, 40, 25};
  l.confirmShown = true;
  l.tip = {0, l.title.maxY() + suitH(m, 5), pw, 20};
  l.hairline = {0, l.title.maxY() + suitH(m, 20), pw, 0.2};

  double side = suitW(m, 16.5);
  l.box = {side, l.hairline.maxY() + suitH(m, 20), pw - 2 * side, suitH(m, 35)};

  // At least 100 wide: wider when the image and the words need more.
  double rememberW = std::max(100.0, kCheckImageSide + ui::textMeasurer().lineWidth(kRememberTitle, c.rememberFont));
  // Centred under the box: with the box's middle at 135 and a width of 100, the button runs from
  // 85 to 185.
  c.rememberButton = {l.box.midX() - rememberW / 2, l.box.maxY() + suitH(m, 20), rememberW, 25};
  c.secondHairline = {0, c.rememberButton.maxY() + suitH(m, 20), pw, 0.5};
  c.timeRow = {0, c.secondHairline.maxY() + suitH(m, 20), pw, 20};
  c.arrow = {pw - 15 - 8, c.timeRow.midY() - 7, 8, 14};

  // The panel grows with its content and never falls below the scaled 150. Its centre lies 60
  // above the screen's middle: at a screen height of 667 and a panel height of 300, the top is
  // 333.5 - 60 - 150 = 123.5.
  double ph = std::max(suitH(m, 150), c.timeRow.maxY() + suitH(m, 15));
  l.panel = {inset, m.height / 2 - 60 - ph / 2, pw, ph};
  return c;
}

ui::AttributedText MERQCashePinPasswordView::attachment(const std::string& text, const std::string& image,
                                                        ui::Rect frame, const ui::Color& textColor) {
  ui::TextRun picture;
  picture.image = MERQBaseViewController::imagesNamedFromCustomBundle(image);
  picture.imageSize = frame.size();
  ui::TextRun words;
  words.text = text;
  words.color = textColor;
  return {picture, words};
}

std::shared_ptr<MERQCashePinPasswordView> MERQCashePinPasswordView::create(ui::UiHost& host, bool autoFinish,
                                                                           MERQCashePinManager& cache) {
  return create(host, autoFinish, cache, cache.signManager().voucherId());
}

std::shared_ptr<MERQCashePinPasswordView> MERQCashePinPasswordView::create(ui::UiHost& host, bool autoFinish,
                                                                           MERQCashePinManager& cache,
                                                                           const std::string& voucherId) {
  return std::make_shared<MERQCashePinPasswordView>(host, autoFinish, cache, voucherId);
}

MERQCashePinPasswordView::MERQCashePinPasswordView(ui::UiHost& host, bool autoFinish, MERQCashePinManager& cache,
                                                   const std::string& voucherId)
    : MERQPasswordView(host, autoFinish, layout(host.mainScreen()).base, cashePinStyle()),
      cache_(cache),
      voucherId_(voucherId) {
  id = "MERQCashePinPasswordView";
  // The record test comes before anything refreshes the records.
  bool hadRecord = MERQCasheTimeManager::checkTimeCashe(cache_, voucherId_);
  // Has to come before the two reads below, which take the time and label that the cache holds for
  // this voucher.
  MERQCasheTimeManager::setupCasheMessageWithCurrentVoucherId(cache_, voucherId_);
  casheTime_ = cache_.casheTime();
  casheTimeString_ = cache_.casheTimeString();
  // Creates the buttons that setRemember and the title line below dereference, so it cannot move
  // after them.
  build(layout(host.mainScreen()));

  std::string pin = cache_.cashePin();
  fillTyped(pin);
  bool held = !pin.empty();
  // Wipes this local copy of the PIN once the field has been filled; `held` already keeps the one
  // fact still needed.
  if (!pin.empty()) OPENSSL_cleanse(pin.data(), pin.size());
  // Either sign is enough: with a record but no PIN in the cache, the field opens empty, yet the
  // box is checked and the row shows the chosen time. This also writes the choice into the cache,
  // so merely opening the pop-up changes it.
  setRemember(held || hadRecord);
  setupTimeBtn_->setTitle(held || hadRecord ? chosenTimeTitle() : kSetupTimeTitle);
}

void MERQCashePinPasswordView::build(const MERQCashePinPasswordViewLayout& l) {
  rememberBtn_ = std::make_shared<ui::Button>(l.rememberButton);
  rememberBtn_->id = "pin.remember";
  rememberBtn_->font = l.rememberFont;
  // Both looks are set once, one per control state. Afterwards setRemember only flips `selected`,
  // and the button shows the matching title.
  rememberBtn_->setAttributedTitle(
      attachment(kRememberTitle, kUncheckedImage, kCheckImageBounds, ui::Color::rgb(kUncheckedTextColor)),
      ui::ControlState::Normal);
  rememberBtn_->setAttributedTitle(
      attachment(kRememberTitle, kCheckedImage, kCheckImageBounds, ui::Color::rgb(kCheckedTextColor)),
      ui::ControlState::Selected);
  // build() runs inside the constructor, where shared_from_this cannot be used yet, so the actions
  // capture the plain pointer, unlike the picker's callbacks in setupTime.
  rememberBtn_->addAction(ui::ControlEvent::TouchUpInside, [this] { rememberPassword(); });
  bottomView().addSubview(rememberBtn_);

  secondHairline_ = std::make_shared<ui::View>(l.secondHairline);
  secondHairline_->id = "pin.hairline2";
  secondHairline_->backgroundColor = ui::Color::rgb(kSecondHairlineColor, 0.6);
  secondHairline_->userInteractionEnabled = false;
  bottomView().addSubview(secondHairline_);

  setupTimeBtn_ = std::make_shared<ui::Button>(l.timeRow);
  setupTimeBtn_->id = "pin.time";
  setupTimeBtn_->backgroundColor = ui::Color::clear();
  setupTimeBtn_->setTitleColor(ui::Color::rgb(kRowTextColor));
  setupTimeBtn_->font = l.timeFont;
  setupTimeBtn_->addAction(ui::ControlEvent::TouchUpInside, [this] { setupTime(); });
  bottomView().addSubview(setupTimeBtn_);

  arrow_ = std::make_shared<ui::ImageView>(l.arrow, MERQBaseViewController::imagesNamedFromCustomBundle(kArrowImage));
  arrow_->id = "pin.arrow";
  bottomView().addSubview(arrow_);
}

std::string MERQCashePinPasswordView::chosenTimeTitle() const {
  return kChosenTimePrefix + isVaildStr(casheTimeString_);
}

// The one place that changes the check box, so that the box, the cache's flag and the time row
// stay in agreement. The row can be tapped only while the box is checked.
void MERQCashePinPasswordView::setRemember(bool selected) {
  rememberBtn_->selected = selected;
  cache_.setRememberPin(selected);
  setupTimeBtn_->enabled = selected;
}

void MERQCashePinPasswordView::rememberPassword() { setRemember(!rememberBtn_->selected); }

void MERQCashePinPasswordView::setupTime() {
  // Takes the focus from the field while the sheet is up; both of the sheet's callbacks give it
  // back, whether a time is picked or the sheet is cancelled.
  textField().resignFirstResponder();
  ui::UiHost* host = this->host();
  if (!host) return;
  auto sheet = MERQTimeActionSheet::initWithFrame(*host, host->screenBounds());
  sheet->setDatas(cache_.timeDatas());
  // Weak, so an open sheet does not keep a closed pop-up alive; a pick that arrives after that
  // changes nothing.
  std::weak_ptr<MERQCashePinPasswordView> weak =
      std::static_pointer_cast<MERQCashePinPasswordView>(shared_from_this());
  sheet->setPickerCallBack([weak](const std::string& minutes, const std::string& label) {
    auto self = weak.lock();
    if (!self) return;
    // Kept in the pop-up as well as in the cache, because confirm() later writes these copies
    // back.
    self->casheTime_ = isVaildStr(minutes);
    self->casheTimeString_ = isVaildStr(label);
    self->cache_.setCasheTime(self->casheTime_);
    self->cache_.setCasheTimeString(self->casheTimeString_);
    self->setupTimeBtn_->setTitle(kChosenTimePrefix + label);
    self->textField().becomeFirstResponder();
  });
  // Cancelling leaves the earlier time, label and row title as they were.
  sheet->setCancelCallBack([weak](const std::string&, const std::string&) {
    if (auto self = weak.lock()) self->textField().becomeFirstResponder();
  });
  sheet->show();
}

void MERQCashePinPasswordView::confirm() {
  // Written before the base's step, so that whatever this step sets off finds the choice in place.
  // If this pop-up chose 30 minutes and another one has since put 5 into the shared cache, these
  // lines restore the 30.
  cache_.setRememberPin(rememberBtn_->selected);
  cache_.setCasheTime(casheTime_);
  cache_.setCasheTimeString(casheTimeString_);
  if (!rememberBtn_->selected) cache_.endTimer();
  MERQPasswordView::confirm();
}

void MERQCashePinPasswordView::passwordErrorToach(const std::string& text) {
  // The toast is shown on the host, not in the panel; when the pop-up has no host, the text is
  // dropped.
  if (ui::UiHost* host = this->host()) MERQAutoDismissToastView::initWithMessage(*host, text)->show();
}

}  // namespace mvs
