/*
 * Builds a modal alert, shows it over a view and routes button taps to a delegate. Creation only
 * stores the texts and the delegate; showToView posts a task to the main loop that builds the
 * dialog from layout() and centres it. A tap passes the button's index to the delegate, which is
 * the alert itself when none was given, and close() takes the views down again.
 */
#include "face_verification/NQFaceCustomAlertView.h"

#include <algorithm>
#include <tuple>

#include "face_verification/NQFaceEnvironment.h"
#include "platform/paths.h"
#include "platform/ui/text_metrics.h"
#include "platform/ui/ui_host.h"

namespace mvs {

namespace {

// These fonts serve both the measuring in layout() and the labels, so a frame fits the text drawn
// in it.
const ui::Font kTitleFont = ui::Font::boldSystem(18);
const ui::Font kMessageFont = ui::Font::system(14);
const ui::Font kButtonFont = ui::Font::boldSystem(16);
// Leaves at least 20 points on each side of a text: (280 - 240) / 2.
constexpr double kLabelWidth = 240;

}  // namespace

std::shared_ptr<NQFaceCustomAlertView> NQFaceCustomAlertView::create(
    std::optional<std::string> image, std::optional<std::string> title, std::optional<std::string> message,
    std::optional<std::vector<std::string>> buttonTitles, std::weak_ptr<NQFaceCustomAlertViewDelegate> delegate) {
  std::shared_ptr<NQFaceCustomAlertView> alert(new NQFaceCustomAlertView());
  alert->image_ = std::move(image);
  alert->title_ = title.value_or("title");
  alert->message_ = message.value_or("message");
  alert->buttonTitles_ = buttonTitles.value_or(std::vector<std::string>{"确定"});
  // Decided once, before the pointer is moved away. A delegate that dies later makes delegate()
  // return null; the alert does not take over as its own delegate.
  alert->ownDelegate_ = delegate.expired();
  alert->delegate_ = std::move(delegate);
  alert->cornerRadius = 2;
  auto screen = NQFaceEnvironment::shared().resolvedDeviceInfo().screen();
  // Upright whatever the screen's rotation: 800 x 600 gives 600 wide and 800 high. showToView
  // replaces this with the target's bounds.
  alert->setFrame({0, 0, std::min(screen.width, screen.height), std::max(screen.width, screen.height)});
  return alert;
}

std::shared_ptr<NQFaceCustomAlertView> NQFaceCustomAlertView::create() {
  return create(std::nullopt, std::nullopt, std::nullopt, std::nullopt, {});
}

std::shared_ptr<NQFaceCustomAlertViewDelegate> NQFaceCustomAlertView::delegate() const {
  if (ownDelegate_)
    return std::static_pointer_cast<NQFaceCustomAlertView>(const_cast<NQFaceCustomAlertView*>(this)->shared_from_this());
  return delegate_.lock();
}

NQFaceCustomAlertLayout NQFaceCustomAlertView::layout(bool hasIcon, const std::string& title,
                                                      const std::string& message, size_t buttonCount) {
  const auto& measurer = ui::textMeasurer();
  NQFaceCustomAlertLayout l;
  if (hasIcon) l.icon = ui::Rect{kDialogWidth / 2 - 20, 0, 40, 40};
  ui::Size t = measurer.measure(title, kTitleFont, kLabelWidth);
  // With an icon, which ends at 40, the title starts 11 points below it; without one it starts at
  // 30.
  l.title = {(kDialogWidth - t.width) / 2, hasIcon ? 51.0 : 30.0, t.width, t.height};
  ui::Size m = measurer.measure(message, kMessageFont, kLabelWidth);
  l.message = {(kDialogWidth - m.width) / 2, l.title.y + l.title.height + 11, m.width, m.height};
  const double buttonHeight = buttonCount ? 50 : 0;
  l.separator = {0, l.message.y + l.message.height + 35, kDialogWidth, buttonCount ? 1.0 : 0.0};
  // Example without icon, title 20 high, message 17 high, one button: message at 61, separator at
  // 78 + 35 = 113, dialog height 113 + 1 + 50 = 164, button top 114. Without buttons the separator
  // has no height but the 50 points below it remain.
  l.dialog = {0, 0, kDialogWidth, l.separator.y + l.separator.height + 50};
  if (buttonCount) {
    const double n = static_cast<double>(buttonCount);
    // One point per dividing line is taken off before sharing the width: two buttons get (280 - 1)
    // / 2 = 139.5 each.
    const double width = (kDialogWidth - (n - 1)) / n;
    const double top = l.dialog.height - buttonHeight;
    for (size_t i = 0; i < buttonCount; ++i) {
      l.buttons.push_back({static_cast<double>(i) * width, top, width, buttonHeight});
      if (i + 1 < buttonCount) l.lines.push_back({l.buttons.back().x + width, top + 7, 1, buttonHeight - 14});
    }
  }
  return l;
}

void NQFaceCustomAlertView::showToView(const std::shared_ptr<ui::View>& view) {
  // Weak, so the queued task keeps neither view alive. The caller must hold the alert until the
  // task has run, or nothing is shown.
  std::weak_ptr<ui::View> weakSelf = weak_from_this();
  std::weak_ptr<ui::View> weakView = view;
  NQFaceEnvironment::shared().resolvedMainLoop()->post([weakSelf, weakView] {
    auto self = std::static_pointer_cast<NQFaceCustomAlertView>(weakSelf.lock());
    auto target = weakView.lock();
    if (!self || !target) return;
    // Turns the host's idle timer back on; close() does not disable it again.
    if (auto* host = NQFaceEnvironment::shared().uiHost) host->setIdleTimerDisabled(false);
    target->addSubview(self);
    self->setFrame(target->bounds());
    self->dialogView_ = self->containerView();
    self->backgroundColor = ui::Color::black(0.6);
    const ui::Rect b = self->bounds();
    ui::Rect d = self->dialogView_->frame();
    // The dialog arrives with its origin at zero and is centred here: 280 x 164 in a 400 x 800
    // view lands at (60, 318).
    self->dialogView_->setFrame({(b.width - d.width) / 2, (b.height - d.height) / 2, d.width, d.height});
    self->addSubview(self->dialogView_);
    if (auto* host = NQFaceEnvironment::shared().uiHost) host->record(ui::UiEventKind::AlertShown, self->title_);
  });
}

std::shared_ptr<ui::View> NQFaceCustomAlertView::containerView() {
  const NQFaceCustomAlertLayout l = layout(image_.has_value(), title_, message_, buttonTitles_.size());
  auto dialog = std::make_shared<ui::View>(l.dialog);
  dialog->id = "NQFaceCustomAlertView.dialog";
  dialog->backgroundColor = ui::Color::white();
  dialog->cornerRadius = 10;
  if (l.icon) {
    auto icon = std::make_shared<ui::ImageView>(*l.icon);
    // The host's own picture by name, from the resource root standing in for its bundle.
    // Plain file names only, so a name never reaches outside that folder.
    if (image_->find('/') == std::string::npos && *image_ != "..")
      if (auto picture = platform::Image::readFile(platform::resourceRoot() + "/" + *image_)) icon->image = ui::makeImage(*picture);
    // Added even when no picture was loaded, because the title's position already allows for the
    // icon.
    dialog->addSubview(icon);
  }
  for (auto [frame, text, font] : {std::tuple{l.title, &title_, &kTitleFont}, std::tuple{l.message, &message_, &kMessageFont}}) {
    auto label = std::make_shared<ui::Label>(frame);
    label->text = *text;
    label->font = *font;
    label->alignment = ui::TextAlignment::Center;
    label->numberOfLines = 0;
    dialog->addSubview(label);
  }
  auto separator = std::make_shared<ui::View>(l.separator);
  separator->backgroundColor = kLineColor;
  dialog->addSubview(separator);
  addButtonToView(*dialog, l);
  return dialog;
}

// The layout must have been made for buttonTitles_.size() buttons, since its button frames index
// the titles.
void NQFaceCustomAlertView::addButtonToView(ui::View& dialog, const NQFaceCustomAlertLayout& l) {
  for (size_t i = 0; i < l.buttons.size(); ++i) {
    auto button = std::make_shared<ui::Button>(l.buttons[i]);
    button->tag = static_cast<int>(i);
    button->setTitle(buttonTitles_[i]);
    button->font = kButtonFont;
    // The grey colour goes by the exact title, not by the button's position.
    button->setTitleColor(buttonTitles_[i] == "不试了" ? kCancelButtonColor : kButtonColor);
    std::weak_ptr<ui::View> weakSelf = weak_from_this();
    // A raw pointer, because a shared one held in the button's own action would keep the button
    // alive for good. The action runs from the button itself, so the pointer is valid when the tap
    // arrives.
    ui::Button* raw = button.get();
    button->addAction(ui::ControlEvent::TouchUpInside, [weakSelf, raw] {
      if (auto self = std::static_pointer_cast<NQFaceCustomAlertView>(weakSelf.lock()))
        self->customDialogButtonTouchUpInside(*raw);
    });
    dialog.addSubview(button);
    // There is one line fewer than buttons, so the last button gets none.
    if (i < l.lines.size()) {
      auto line = std::make_shared<ui::View>(l.lines[i]);
      line->backgroundColor = kLineColor;
      dialog.addSubview(line);
    }
  }
}

void NQFaceCustomAlertView::customDialogButtonTouchUpInside(ui::Button& button) {
  // Held: the delegate usually closes the alert, which lets go of it.
  auto keep = shared_from_this();
  // When an outside delegate is gone the tap does nothing and the alert stays up.
  if (auto d = delegate()) d->customDialogButtonTouchUpInside(*this, button.tag);
}

void NQFaceCustomAlertView::customDialogButtonTouchUpInside(NQFaceCustomAlertView&, long) { close(); }

void NQFaceCustomAlertView::close() {
  // Removal from the superview may drop the last owner, yet title_ is still read afterwards.
  auto keep = shared_from_this();
  // Read before the removal clears it, so closing an alert that is not on screen records no
  // AlertClosed event.
  bool shown = superview() != nullptr;
  while (!subviews().empty()) subviews().back()->removeFromSuperview();
  removeFromSuperview();
  if (shown)
    if (auto* host = NQFaceEnvironment::shared().uiHost) host->record(ui::UiEventKind::AlertClosed, title_);
}

}  // namespace mvs
