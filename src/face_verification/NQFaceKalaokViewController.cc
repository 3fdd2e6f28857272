/*
 * Lays out the reading overlay and runs its two stages, handing over to the delegate after each.
 * startKalaok() sweeps a coloured copy of the prompt over the plain one, then swaps the guide for
 * the digit views and reports. changeToCaptureVideoState() starts a countdown in which each timer
 * tick turns the time left into the index of the digit to show, and reports when the time is used
 * up. initState() returns to the waiting look and clears the digits, so they have to be set after
 * it and before the countdown.
 */
#include "face_verification/NQFaceKalaokViewController.h"

#include <algorithm>
#include <chrono>

#include "face_verification/NQFaceEnvironment.h"
#include "face_verification/NQFaceThemeManager.h"
#include "platform/ui/text_metrics.h"
#include "platform/ui/ui_host.h"

namespace mvs {
namespace {

constexpr const char* kKalaokText = "准备读...";
constexpr const char* kWaitingTips = "保持正脸对准框内";

// The face frame's hole in the theme's pictures is two thirds of the screen wide; a prompt over
// the camera stays inside it, clear of its outline where the hole narrows below its middle.
constexpr double kFaceHoleShare = 2.0 / 3 * 0.8;

// The sweep's words at `largest`, or as large as fits `width` where the system font draws them
// wider than that.
double kalaokFontSize(double largest, double width) {
  // Goes down a point at a time. The lower bound ends the loop even when no size fits the width.
  double size = largest;
  while (size > 1 && ui::textMeasurer().measure(kKalaokText, ui::Font::system(size), 0).width > width) size -= 1;
  return size;
}

std::shared_ptr<ui::Label> centredLabel(const std::string& text, const ui::Color& color, double fontSize) {
  auto l = std::make_shared<ui::Label>();
  l->text = text;
  l->alignment = ui::TextAlignment::Center;
  l->backgroundColor = ui::Color::clear();
  l->textColor = color;
  l->font = ui::Font::system(fontSize);
  return l;
}

}  // namespace

std::shared_ptr<NQFaceKalaokViewController> NQFaceKalaokViewController::create() {
  auto c = std::shared_ptr<NQFaceKalaokViewController>(new NQFaceKalaokViewController());
  c->weakSelf_ = c;
  return c;
}

void NQFaceKalaokViewController::loadView() {
  ui::Size screen = NQFaceMainScreenSize();
  setView(std::make_shared<ui::View>(ui::Rect{0, 0, screen.width, screen.height}));
}

void NQFaceKalaokViewController::viewDidLoad() {
  view().backgroundColor = ui::Color::clear();
  initUI();
  initState();
}

void NQFaceKalaokViewController::initUI() {
  auto& theme = NQFaceThemeManager::sharedManager();
  const double W = view().frame().width, H = view().frame().height;
  ui::Size screen = NQFaceMainScreenSize();
  const double m = std::min(screen.width, screen.height), M = std::max(screen.width, screen.height);
  // Sizes are laid out for a 320 × 568 screen and scaled up from there: 375 × 667 gives about 1.17
  // for both factors. A short side under 320 leaves both at 1.
  const double sx = m < 320 ? 1 : m / 320, sy = m < 320 ? 1 : M / 568;
  // A 320 × 480 screen has sx = 1 but sy of about 0.85, so some heights and offsets below take
  // fixed values for it instead of scaled ones.
  const bool small = M == 480;

  maskImage = std::make_shared<ui::ImageView>(ui::Rect{0, 0, W, H}, NQFaceThemeImage("masklayer.png"));
  view().addSubview(maskImage);

  guideWord = centredLabel("请用普通话读出屏幕上的数字", theme.blueColor(), 20);
  guideWord->setFrame({0, 70 * sy, W, 50 * sy});
  view().addSubview(guideWord);

  const double boxesW = small ? 170 * sx : 200 * sx, boxesH = small ? 35 * sy : 40 * sy, boxesTop = small ? 65 : 70 * sy;
  // Shares the band at the top with guideWord, so the two take turns: initState() shows the guide,
  // and the end of the sweep shows the boxes.
  srcView = NQFaceReadLipView::initWithString(std::nullopt, {m / 2 - boxesW / 2, boxesTop, boxesW, boxesH});
  srcView->hidden = true;
  view().addSubview(srcView);

  const double micW = 66 * sx, micH = small ? 42 : 42 * sy, micGap = small ? 21 : 21 * sy;
  aniMaik = std::make_shared<ui::ImageView>(ui::Rect{(W - micW) / 2, H - micGap - micH, micW, micH},
                                            NQFaceThemeImage("soundcartoon/face_recording_hint_0.png"));
  std::vector<ui::ImagePtr> frames;
  for (int i = 0; i <= 8; ++i)
    if (auto frame = NQFaceThemeImage("soundcartoon/face_recording_hint_" + std::to_string(i) + ".png"))
      frames.push_back(frame);
  aniMaik->animationImages = std::move(frames);
  aniMaik->animationDuration = std::chrono::milliseconds(1000);
  aniMaik->animationRepeatCount = 0;
  aniMaik->hidden = true;
  view().addSubview(aniMaik);
  view().bringSubviewToFront(aniMaik.get());

  tipsLabel = centredLabel(kWaitingTips, theme.bottomTipsLabelColor(), 16 * sy);
  // The tip is measured before it is placed, because its height decides where it starts above the
  // microphone and, further down, how much room the big digit gets.
  const double tipsH = tipsLabel->sizeThatFits(W).height;
  tipsLabel->setFrame({0, aniMaik->frame().y - 15 * sy - tipsH, W, tipsH});
  view().addSubview(tipsLabel);

  const double numberTop = srcView->frame().y + srcView->frame().height;
  // The digit fills the gap between the boxes and the tip, and the gap's height is also its font
  // size. With a 320 × 568 view the boxes end at 110 and the tip's bottom is at 490, which leaves
  // 380 less the tip's height.
  const double numberH = tipsLabel->frame().y - numberTop;
  numberImage = centredLabel("", theme.bigNumColor(), numberH);
  numberImage->setFrame({0, numberTop, m, numberH});
  numberImage->hidden = true;
  view().addSubview(numberImage);
  view().bringSubviewToFront(numberImage.get());

  const double kalaW = small ? 320 : m, kalaH = 100 * (small ? 1 : sy);
  // On a screen 375 wide the words start at 90 points and may take up to 200 of the width.
  const ui::Font kalaFont = ui::Font::system(kalaokFontSize(90 * m / 375, m * kFaceHoleShare));
  kalaOkLabel = centredLabel(kKalaokText, theme.kalaokInitColor(), kalaFont.size);
  kalaOkLabel->setFrame({W / 2 - kalaW / 2, H / 2 - kalaH / 2, kalaW, kalaH});
  kalaOkLabel->hidden = true;
  view().addSubview(kalaOkLabel);

  kalaOkRedLabel = centredLabel(kKalaokText, theme.kalaokEndColor(), kalaFont.size);
  kalaOkRedLabel->clipsToBounds = true;
  // Zero width and clipping keep the coloured copy out of sight until startKalaok() widens it to
  // the plain label's frame.
  kalaOkRedLabel->setFrame({kalaOkLabel->frame().x, kalaOkLabel->frame().y, 0, kalaH});
  kalaOkRedLabel->hidden = true;
  view().addSubview(kalaOkRedLabel);
}

void NQFaceKalaokViewController::initState() {
  // Asks for the view first so that it is loaded and the controls made by initUI() exist.
  view();
  numberImage->hidden = true;
  aniMaik->hidden = true;
  kalaOkLabel->hidden = true;
  kalaOkRedLabel->hidden = true;
  tipsLabel->text = kWaitingTips;
  aniMaik->stopAnimating();
  readLips.reset();
  srcView->setAllDefaultValue();
  srcView->hidden = true;
  guideWord->hidden = false;
  stopTimer();
}

void NQFaceKalaokViewController::startKalaok() {
  view();
  isKalaokFinished_ = false;
  kalaOkLabel->hidden = false;
  kalaOkRedLabel->hidden = false;
  ui::Rect full = kalaOkLabel->frame();
  kalaOkRedLabel->setFrame({full.x, full.y, 0, full.height});
  // Each sweep takes its own number, by which its completion can tell whether it is still the
  // current one.
  const uint64_t sweep = ++sweep_;
  std::weak_ptr<NQFaceKalaokViewController> weak = weakSelf_;
  // The completion holds the prompter until it runs.
  auto self = weakSelf_.lock();
  NQFaceAnimate(
      3.5,
      [weak, full] {
        if (auto s = weak.lock()) s->kalaOkRedLabel->setFrame(full);
      },
      [self, sweep](bool finished) {
        // A sweep that was cut short, stopped by stopKalaok() or replaced by a newer one ends here
        // without touching the screen or the delegate.
        if (!finished || sweep != self->sweep_) return;
        self->isKalaokFinished_ = true;
        self->srcView->hidden = false;
        self->guideWord->hidden = true;
        self->stopKalaok();
        self->numberImage->hidden = false;
        self->aniMaik->hidden = false;
        if (auto* host = NQFaceEnvironment::shared().uiHost) self->aniMaik->startAnimating(host->now());
        self->tipsLabel->text = "请大声读出屏幕中的数字";
        // Told last, when the screen is already in its reading state, so whatever the delegate
        // changes from here is not overwritten.
        if (auto d = self->delegate.lock()) d->kalaokViewControllerDidStopKalaokWith(*self, self->readLips);
      });
}

void NQFaceKalaokViewController::stopKalaok() {
  // Removing the sweep's animation: it lands where it is and reports nothing.
  ++sweep_;
  kalaOkRedLabel->setFrame(kalaOkRedLabel->frame());
  kalaOkLabel->hidden = true;
  kalaOkRedLabel->hidden = true;
}

void NQFaceKalaokViewController::changeToCaptureVideoState() {
  isKalaokFinished_ = false;
  // Four digits at 1.2 s each. The first shows after the 0.3 s delay and the others at about 1.5,
  // 2.7 and 3.9 s; the delegate hears of the end at about 5.1 s.
  terminaTime_ = 4.8f;
  std::weak_ptr<NQFaceKalaokViewController> weak = weakSelf_;
  NQFaceEnvironment::shared().resolvedMainLoop()->postAfter(std::chrono::milliseconds(300), [weak] {
    if (auto s = weak.lock()) s->startTimer();
  });
}

void NQFaceKalaokViewController::startTimer() {
  if (timer_) return;
  auto self = weakSelf_.lock();
  // The timer holds the prompter while it runs.
  timer_ = ui::RepeatingTimer::schedule(NQFaceEnvironment::shared().resolvedMainLoop().link(),
                                        std::chrono::milliseconds(1200), std::weak_ptr<const void>(self),
                                        [self] { self->updateState(); });
  // Shows the first digit at once rather than a whole interval later. It comes after timer_ is
  // set, so that an update that finds no time left can stop the timer.
  updateState();
}

// The timer's block owns the prompter and the prompter owns the timer, so this call is what breaks
// the cycle. The last update and initState() both make it.
void NQFaceKalaokViewController::stopTimer() {
  if (!timer_) return;
  timer_->invalidate();
  timer_.reset();
}

void NQFaceKalaokViewController::updateState() {
  // Repeated subtraction leaves a tiny remainder instead of zero, and the threshold counts that as
  // finished.
  if (double(terminaTime_) > 0.01) {
    changeLabelState(terminaTime_);
    terminaTime_ = float(double(terminaTime_) - 1.2);
    return;
  }
  srcView->setAllDefaultValue();
  // Stopped before the delegate is told, since startTimer() does nothing while timer_ is set and
  // the delegate may want another round.
  stopTimer();
  if (auto d = delegate.lock()) d->kalaokViewControllerDidStopUpdateNumberWith(*this, terminaTime_);
}

void NQFaceKalaokViewController::changeLabelState(float countdown) {
  const long n = readLips ? long(readLips->size()) : 0;
  // The steps left, counted back from the end of the digits. With four digits, 4.8 gives k = 4 and
  // index 0, and 1.2 gives k = 1 and index 3. Two digits stay blank for the first two ticks; six
  // show only their last four. With none set the countdown still runs to its end.
  const long k = long(double(countdown) / 1.2);
  if (n < k) return;
  const long i = n - k;
  if (i >= n) return;  // no character there to show
  // The previous digit's fade left the label transparent.
  numberImage->setAlpha(1);
  // Takes one byte, so the digits have to be single-byte characters.
  numberImage->text = readLips->substr(size_t(i), 1);
  numberImage->setRotation(0);
  srcView->setText(numberImage->text, i);
  std::weak_ptr<NQFaceKalaokViewController> weak = weakSelf_;
  // The fade lasts as long as a tick, so a digit is gone when the next one is due.
  NQFaceAnimate(1.2, [weak] {
    if (auto s = weak.lock()) s->numberImage->setAlpha(0);
  });
}

}  // namespace mvs
