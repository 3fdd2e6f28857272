#include "platform/ui/alert.h"

#include <algorithm>

#include "platform/keychain_flow.h"
#include "platform/ui/ui_host.h"

namespace mvs::ui {

// --- AlertController --------------------------------------------------------------------

namespace {
constexpr double kAlertWidth = 270;
constexpr double kButtonHeight = 44;
}  // namespace

PresentPlace findPresentPlace(UiHost& host, ViewController* over) {
  ViewController* top = over;
  while (top && top->parentViewController()) top = top->parentViewController();
  if (!over) {
    if (Window* key = host.keyWindow()) top = key->rootViewController().get();
    if (!top) {
      for (const auto& w : host.windows()) {
        if (w->level() == WindowLevel::Normal && w->rootViewController()) {
          top = w->rootViewController().get();
          break;
        }
      }
    }
    while (top && top->presentedViewController() &&
           !top->presentedViewController()->isBeingDismissed() &&
           !dynamic_cast<AlertController*>(top->presentedViewController())) {
      top = top->presentedViewController();
    }
  }
  PresentPlace place;
  place.controller = top;
  if (!top) return place;
  place.presented = top->presentedViewController();
  // A screen on its way out would take what it presents with it.
  if (top->isBeingDismissed() || (place.presented && place.presented->isBeingDismissed())) {
    place.obstacle = PresentObstacle::Dismissing;
  } else if (dynamic_cast<AlertController*>(place.presented)) {
    place.obstacle = PresentObstacle::Alert;
  } else if (place.presented) {
    place.obstacle = PresentObstacle::Presenting;
  } else if (!top->isViewLoaded() || !top->view().window()) {
    place.obstacle = PresentObstacle::NotInWindow;
  } else {
    place.obstacle = PresentObstacle::None;
  }
  return place;
}

ViewController* topPresentingController(UiHost& host) { return findPresentPlace(host).controller; }

AlertController::AlertController(std::string title, std::string message)
    : alertTitle_(std::move(title)), message_(std::move(message)) {
  modalPresentationStyle = ModalPresentationStyle::OverFullScreen;
  id = "alert";
}

void AlertController::addAction(AlertAction action) {
  // The person's answer belongs to the flow that asked.
  action.handler = platform::KeychainFlow::carrying(std::move(action.handler));
  actions_.push_back(std::move(action));
  if (isViewLoaded()) build();
}

Button* AlertController::actionButton(size_t index) {
  return dynamic_cast<Button*>(view().viewWithId("alert.action." + std::to_string(index)));
}

void AlertController::loadView() {
  UiHost* h = host();
  auto root = std::make_shared<View>(h ? h->screenBounds() : Rect{0, 0, 375, 667});
  root->backgroundColor = Color::black(0.4);
  setView(root);
  build();
}

void AlertController::build() {
  View& root = view();
  while (!root.subviews().empty()) root.subviews().back()->removeFromSuperview();
  auto box = std::make_shared<View>();
  box->id = "alert.box";
  box->backgroundColor = Color::white(0.95);
  box->cornerRadius = 13;
  box->clipsToBounds = true;
  double y = 20;
  auto addText = [&](const std::string& text, Font font, const std::string& id) {
    if (text.empty()) return;
    auto label = std::make_shared<Label>();
    label->id = id;
    label->text = text;
    label->font = font;
    label->numberOfLines = 0;
    label->alignment = TextAlignment::Center;
    double h = label->sizeThatFits(kAlertWidth - 32).height;
    label->setFrame({16, y, kAlertWidth - 32, h});
    box->addSubview(label);
    y += h + 4;
  };
  addText(alertTitle_, Font::boldSystem(17), "alert.title");
  addText(message_, Font::system(13), "alert.message");
  y += 16;
  bool sideBySide = actions_.size() == 2;
  for (size_t i = 0; i < actions_.size(); ++i) {
    auto b = std::make_shared<Button>();
    b->id = "alert.action." + std::to_string(i);
    b->setTitle(actions_[i].title);
    b->setTitleColor(actions_[i].style == AlertActionStyle::Destructive ? Color::rgb(0xFF3B30) : Color::rgb(0x007AFF));
    b->font = actions_[i].style == AlertActionStyle::Cancel ? Font::boldSystem(17) : Font::system(17);
    b->borderWidth = 0.5;
    b->borderColor = Color::rgb(0xDBDBDF);
    if (sideBySide) {
      b->setFrame({i == 0 ? 0 : kAlertWidth / 2, y, kAlertWidth / 2, kButtonHeight});
    } else {
      b->setFrame({0, y + kButtonHeight * static_cast<double>(i), kAlertWidth, kButtonHeight});
    }
    std::weak_ptr<ViewController> weak = weak_from_this();
    b->addAction(ControlEvent::TouchUpInside, [weak, i] {
      if (auto self = std::static_pointer_cast<AlertController>(weak.lock())) self->tapAction(i);
    });
    box->addSubview(b);
  }
  double buttons = actions_.empty() ? 0 : sideBySide ? kButtonHeight : kButtonHeight * static_cast<double>(actions_.size());
  Rect r = root.bounds();
  double h = y + buttons;
  box->setFrame({r.midX() - kAlertWidth / 2, r.midY() - h / 2, kAlertWidth, h});
  root.addSubview(box);
}

void AlertController::tapAction(size_t index) {
  if (closing_ || index >= actions_.size()) return;
  closing_ = true;
  AlertAction action = actions_[index];
  auto keep = shared_from_this();
  // The handler runs once the alert is gone, so it may present on the screen below; it is the
  // person's answer, so it runs even should the dismissal's completion never run.
  platform::Task answer = [action, keep] {
    if (action.handler) action.handler(action);
  };
  if (UiHost* h = host()) answer = platform::runsOnceEvenIfDropped(h->loop().link(), std::move(answer));
  dismiss(true, std::move(answer));
}

// --- Hud --------------------------------------------------------------------------------

std::shared_ptr<Hud> Hud::addTo(View& view) {
  auto hud = std::make_shared<Hud>(view.bounds());
  hud->hidden = true;
  hud->id = "hud";
  view.addSubview(hud);
  return hud;
}

UiHost* Hud::host() const {
  Window* w = window();
  return w ? w->host() : nullptr;
}

void Hud::show(bool animated) {
  UiHost* h = host();
  hideTimer_.cancel();
  if (superview()) setFrame(superview()->bounds());
  if (superview()) superview()->bringSubviewToFront(this);
  bool was = shown_;
  shown_ = true;
  if (!was) setNeedsDisplay();
  hidden = false;
  if (h && animated && !was) {
    setAlpha(0);
    h->animate(kFadeDuration, [this] { setAlpha(1); });
  } else {
    setAlpha(1);
  }
  if (!was && h) h->record(UiEventKind::HudShown, labelText);
}

void Hud::hide(bool animated) {
  UiHost* h = host();
  hideTimer_.cancel();
  if (!shown_) return;
  shown_ = false;
  setNeedsDisplay();
  // Stops taking touches at once; the fade only shows.
  if (h && animated) {
    std::weak_ptr<View> weak = weak_from_this();
    h->animate(kFadeDuration, [this] { setAlpha(0); }, [weak](bool) {
      auto self = std::static_pointer_cast<Hud>(weak.lock());
      if (self && !self->shown_) self->hidden = true;
    });
  } else {
    setAlpha(0);
    hidden = true;
  }
  if (h) h->record(UiEventKind::HudHidden, labelText);
}

void Hud::hideAfter(Duration delay, bool animated) {
  UiHost* h = host();
  if (!h) return;
  std::weak_ptr<View> weak = weak_from_this();
  hideTimer_.set(h->loop(), delay, [weak, animated] {
    if (auto self = std::static_pointer_cast<Hud>(weak.lock())) {
      self->hideTimer_.fired();
      self->hide(animated);
    }
  });
}

Rect Hud::bezelRect() const {
  Font font = Font::boldSystem(16);
  Size text = labelText.get().empty() ? Size{} : textMeasurer().measure(labelText, font, frame().width - 80);
  double w = std::max({text.width + 40, showsIndicator ? 80.0 : 0.0, 80.0});
  double h = 20 + (showsIndicator ? 37 : 0) + (labelText.get().empty() ? 0 : text.height + (showsIndicator ? 8 : 0)) + 20;
  Rect b = bounds();
  return {b.midX() - w / 2, b.midY() - h / 2, w, h};
}

View* Hud::hitTest(Point p) {
  // While shown it takes every touch of the view it covers.
  if (!shown_ || hidden || !pointInside(p)) return nullptr;
  return this;
}

void Hud::draw(Canvas& canvas) const {
  if (!shown_) return;
  Rect bz = bezelRect();
  canvas.roundedRect(bz, 5, bezelColor);
  double y = bz.y + 20;
  if (showsIndicator) {
    Point c{bz.midX(), y + 18.5};
    for (int i = 0; i < 12; ++i) {
      double a = i * M_PI / 6;
      canvas.line({c.x + std::cos(a) * 9, c.y + std::sin(a) * 9}, {c.x + std::cos(a) * 18, c.y + std::sin(a) * 18},
                  {Color::white(0.25 + 0.75 * i / 11.0), 2.5, {}});
    }
    y += 45;
  }
  if (!labelText.get().empty()) {
    Font font = Font::boldSystem(16);
    auto lines = textMeasurer().wrap(labelText, font, bz.width - 40);
    std::string joined;
    for (size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
    canvas.text({bz.x + 20, y, bz.width - 40, textMeasurer().lineHeight(font) * static_cast<double>(lines.size())},
                joined, font, Color::white(), TextAlignment::Center);
  }
}

// --- Toast ------------------------------------------------------------------------------

Toast::Toast(UiHost& host, std::string message)
    : View(host.screenBounds()), host_(host.weak()), message_(std::move(message)) {
  id = "toast";
  backgroundColor = Color::black(0.1);
  label_ = std::make_shared<Label>();
  label_->id = "toast.label";
  label_->text = message_;
  label_->numberOfLines = 0;
  label_->textColor = Color::white();
  label_->font = Font::system(14);
  label_->cornerRadius = 5;
  label_->clipsToBounds = true;
  label_->backgroundColor = Color{58 / 255.0, 58 / 255.0, 58 / 255.0, 0.7};
  label_->alignment = TextAlignment::Center;
  label_->paragraph = {10, 10, -10};
  addSubview(label_);
  layoutSubviews();
}

std::shared_ptr<Toast> Toast::create(UiHost& host, std::string message, Duration lifetime) {
  auto toast = std::make_shared<Toast>(host, std::move(message));
  host.loop().postAfter(lifetime, [toast] { toast->disMiss(); });
  return toast;
}

void Toast::layoutSubviews() {
  // Width 180 to 0.6 × the screen, height at least 44, centred 50 points above the middle.
  Rect b = bounds();
  double maxW = 0.6 * b.width;
  Size fit = label_->sizeThatFits(maxW);
  double w = std::clamp(fit.width, 180.0, maxW);
  double h = std::max(44.0, label_->sizeThatFits(w).height);
  label_->setFrame({b.midX() - w / 2, b.midY() - 50 - h / 2, w, h});
}

void Toast::show() {
  auto host = host_.lock();
  Window* w = host ? host->delegateWindow() : nullptr;
  if (!w) return;
  w->addSubview(shared_from_this());
  host->record(UiEventKind::Toast, message_);
}

void Toast::disMiss() { removeFromSuperview(); }

}  // namespace mvs::ui
