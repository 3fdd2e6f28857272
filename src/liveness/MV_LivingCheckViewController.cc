/*
 * Runs the liveness screen from its first appearance to a single final report. Loading hands the
 * view to the view model and builds the controls; appearing asks for camera and microphone access
 * and starts the check. The view model answers through viewModelFaceCheckNetWorkHandler, which
 * shows the result panel and, if the host set an upload handler, waits for its answer. The screen
 * ends through leave, for buttons and refusals, or through takenAway, when the host removes it;
 * leaving_ and reported_ keep the two from both reporting, and passed_ decides what a removal
 * reports.
 */
#include "liveness/MV_LivingCheckViewController.h"

#include <algorithm>

#include "liveness/MERQ_FaceAuthorization.h"
#include "liveness/MERQ_FaceUtils.h"
#include "liveness/PlayCenter.h"
#include "platform/log.h"
#include "platform/ui/ui_host.h"

namespace mvs {
namespace {
constexpr const char* kLivingScreenLogTag = "liveness";
const ui::Color kStatusBlue = ui::Color::rgb(0x007EFF);

// Keeps a missing picture apart from an empty one, so that layout can choose its fallback.
std::optional<ui::Size> pointSize(const ui::ImagePtr& image) {
  if (!image) return std::nullopt;
  return ui::Size{image->pointWidth(), image->pointHeight()};
}

// Used both for measuring in Metrics::current and for the label on screen, so the frame fits the
// text and font really shown. A change to either belongs here; faceLabelPrototype works the same
// way.
std::shared_ptr<ui::Label> titleLabelPrototype() {
  auto l = std::make_shared<ui::Label>();
  l->text = "人脸检测";
  l->font = MERQ_FaceUtils::mediumFont(18).font();
  return l;
}

std::shared_ptr<ui::Label> faceLabelPrototype() {
  auto l = std::make_shared<ui::Label>();
  l->text = "请保持正脸对准框内";
  l->font = ui::Font::boldSystem(18);
  return l;
}
}  // namespace

MV_LivingCheckViewController::Metrics MV_LivingCheckViewController::Metrics::current() {
  Metrics m;
  m.width = MERQ_FaceUtils::kScreenWidth();
  m.height = MERQ_FaceUtils::kScreenHeight();
  m.topBarHeight = MERQ_FaceUtils::topBarHeight();
  m.bottomSafeHeight = MERQ_FaceUtils::bottomSafeHeight();
  m.isIphoneX = MERQ_FaceUtils::isIphoneX();
  m.maskImage = pointSize(MERQ_FaceUtils::pngNamed("faceframewhite@2x", "lightness"));
  m.detectImage = pointSize(MERQ_FaceUtils::pngNamed("nqcf_face_detect_0", "facegif"));
  m.titleText = titleLabelPrototype()->sizeThatFits(0);
  m.faceText = faceLabelPrototype()->sizeThatFits(0);
  return m;
}

// Works from the given metrics alone and reads no screen or view, so the same metrics give the
// same frames.
MV_LivingCheckViewController::Layout MV_LivingCheckViewController::layout(const Metrics& m) {
  Layout l;
  const double w = m.width, h = m.height;
  l.titleBar = {0, 0, w, m.topBarHeight};
  // The bar's content is centred 22 points above its lower edge. With a bar of 64 the centre is at
  // 42 and the 44-point back button starts at 20; with a bar of 86 they move to 64 and 42.
  double titleCentreY = m.topBarHeight - 22;
  l.titleLabel = {(w - m.titleText.width) / 2, titleCentreY - m.titleText.height / 2, m.titleText.width,
                  m.titleText.height};
  l.backButton = {5, titleCentreY - 22, 44, 44};
  // The mask fills the width and keeps its proportions: a 750 x 1334 picture on a width of 375
  // becomes 667 high. Without a usable picture it takes the whole screen height. It is then
  // centred, so a mask taller than the screen gets a negative y.
  double maskHeight = m.maskImage && m.maskImage->width > 0 ? m.maskImage->height * w / m.maskImage->width : h;
  l.mask = {0, (h - maskHeight) / 2, w, maskHeight};
  // A mask taller than the room below the bar leaves no band.
  if (m.isIphoneX) l.whiteBand = ui::Rect{0, m.topBarHeight, w, std::max(0.0, l.mask.y - m.topBarHeight)};
  // The hint is placed by its lower edge: 587 on a height of 667, or 698 on a height of 812 with a
  // bottom safe area of 34.
  double hintBottom = h - (80 + m.bottomSafeHeight);
  l.faceLabel = {(w - m.faceText.width) / 2, hintBottom - m.faceText.height, m.faceText.width, m.faceText.height};
  l.statusLabel = {0, m.topBarHeight + 80, w, 60};
  // The animation is a square of 0.6 times the first frame's width, centred 80 points below the
  // mask's centre. A 100-point frame on a 375 x 667 screen gives side 60 at (157.5, 383.5).
  // Without the frame the side is 0 and the origin is the centre point itself, which
  // configureSubviews relies on.
  double side = m.detectImage ? 0.6 * m.detectImage->width : 0;
  double cy = l.mask.y + l.mask.height / 2 + 80;
  l.animateIMG = {w / 2 - side / 2, cy - side / 2, side, side};
  l.faceCheckView = {0, m.topBarHeight, w, h - m.topBarHeight};
  return l;
}

std::shared_ptr<MV_LivingCheckViewController> MV_LivingCheckViewController::create(const LivenessEnvironment& env) {
  return std::shared_ptr<MV_LivingCheckViewController>(new MV_LivingCheckViewController(env));
}

MV_LivingCheckViewController::MV_LivingCheckViewController(const LivenessEnvironment& env)
    : loop_(env.mainLoop ? env.mainLoop->link() : nullptr),
      uiHost_(env.uiHost ? env.uiHost->weak() : ui::WeakHost()),
      faceCheckView_(std::make_shared<FaceCheckView>()),
      viewModel_(MV_LivingCheckViewModel::create(env)) {
  id = "liveness";
}

platform::Duration MV_LivingCheckViewController::now() const {
  // Asks the screen's current host first and falls back to the one given at creation; zero when
  // both are gone.
  if (ui::UiHost* h = host()) return h->now();
  auto h = uiHost_.lock();
  return h ? h->now() : platform::Duration{0};
}

void MV_LivingCheckViewController::viewDidLoad() {
  // Set before the camera is handed over, so the view model already knows its delegate when it
  // starts working with the view. shared_from_this needs an owning shared_ptr, which create
  // provides.
  viewModel_->delegate = std::static_pointer_cast<MV_LivingCheckViewController>(shared_from_this());
  viewModel_->setCameraManger(view());
  configureSubviews();
}

void MV_LivingCheckViewController::configureSubviews() {
  std::weak_ptr<MV_LivingCheckViewController> weak =
      std::static_pointer_cast<MV_LivingCheckViewController>(shared_from_this());
  // The buttons belong to this screen and keep their actions, so a strong reference in an action
  // would form a cycle and keep the screen alive. Each click locks the weak one for the length of
  // the call.
  auto action = [weak](void (MV_LivingCheckViewController::*fn)()) {
    return [weak, fn] {
      if (auto self = weak.lock()) ((*self).*fn)();
    };
  };
  Layout l = layout(Metrics::current());
  ui::View& root = view();

  auto titleBar = std::make_shared<ui::View>(l.titleBar);
  titleBar->id = "liveness.titleBar";
  titleBar->backgroundColor = ui::Color::white();
  root.addSubview(titleBar);
  auto title = titleLabelPrototype();
  title->id = "liveness.title";
  title->alignment = ui::TextAlignment::Center;
  title->setFrame(l.titleLabel);
  titleBar->addSubview(title);
  auto back = std::make_shared<ui::Button>(l.backButton);
  back->id = "liveness.back";
  back->setImage(MERQ_FaceUtils::pngNamed("backbutton@2x", "lightness"));
  back->addAction(ui::ControlEvent::TouchUpInside, action(&MV_LivingCheckViewController::backClick));
  titleBar->addSubview(back);

  maskImageView_ = std::make_shared<ui::ImageView>(l.mask, MERQ_FaceUtils::pngNamed("faceframewhite@2x", "lightness"));
  maskImageView_->id = "liveness.mask";
  root.addSubview(maskImageView_);
  // The mask was added after the bar and may reach under it, so the bar is raised again to keep
  // the title and back button visible.
  root.bringSubviewToFront(titleBar.get());
  if (l.whiteBand) {
    auto band = std::make_shared<ui::View>(*l.whiteBand);
    band->id = "liveness.band";
    band->backgroundColor = ui::Color::white();
    root.addSubview(band);
  }
  faceLabel_ = faceLabelPrototype();
  faceLabel_->id = "liveness.hint";
  faceLabel_->textColor = ui::Color::white();
  faceLabel_->alignment = ui::TextAlignment::Center;
  faceLabel_->setFrame(l.faceLabel);
  root.addSubview(faceLabel_);
  statusLabel_ = std::make_shared<ui::Label>(l.statusLabel);
  statusLabel_->id = "liveness.status";
  statusLabel_->font = ui::Font::boldSystem(20);
  statusLabel_->textColor = kStatusBlue;
  statusLabel_->alignment = ui::TextAlignment::Center;
  root.addSubview(statusLabel_);
  animateIMG_ = std::make_shared<ui::ImageView>(l.animateIMG);
  animateIMG_->id = "liveness.animation";
  std::vector<ui::ImagePtr> frames;
  for (int i = 0; i < 5; ++i) {
    // A missing frame is left out, and the animation runs with those that were found.
    if (auto img = MERQ_FaceUtils::pngNamed("nqcf_face_detect_" + std::to_string(i), "facegif")) frames.push_back(img);
  }
  animateIMG_->animationImages = std::move(frames);
  animateIMG_->animationDuration = std::chrono::milliseconds(300);
  if (l.animateIMG.width <= 0) {
    // Without the first frame the animation keeps its natural size.
    ui::Size n = naturalSize(*animateIMG_);
    // The zero-sized frame's origin is the centre, so half the natural size is taken off: a centre
    // x of 187.5 and a width of 100 give x 137.5.
    animateIMG_->setFrame({l.animateIMG.x - n.width / 2, l.animateIMG.y - n.height / 2, n.width, n.height});
  }
  root.addSubview(animateIMG_);

  faceCheckView_->hidden = true;
  faceCheckView_->setFrame(l.faceCheckView);
  faceCheckView_->confirmBtn->addAction(ui::ControlEvent::TouchUpInside, action(&MV_LivingCheckViewController::clickConfirm));
  faceCheckView_->againBtn->addAction(ui::ControlEvent::TouchUpInside, action(&MV_LivingCheckViewController::clickAgain));
  faceCheckView_->cancelBtn->addAction(ui::ControlEvent::TouchUpInside, action(&MV_LivingCheckViewController::backClick));
  // Added last, so the panel covers the other controls below the bar once it is shown.
  root.addSubview(faceCheckView_);
}

void MV_LivingCheckViewController::viewDidAppear(bool) {
  if (leaving_) return;
  // The dismissal watch is armed on the first appearance only, since it renews itself afterwards.
  if (!appeared_) {
    watchDismissals();
  } else {
    // Back from under a screen of the host's. The panel's states wait for the user's choice;
    // a check under way starts again from the running camera, as the pause's "重试" does.
    if (!faceCheckView_->hidden) return;
    statusLabel_->text = "";
    viewModel_->isCouseCheck = false;
    viewModel_->resetData();
  }
  appeared_ = true;
  std::weak_ptr<MV_LivingCheckViewController> weak =
      std::static_pointer_cast<MV_LivingCheckViewController>(shared_from_this());
  // Shared by both permission requests. If both are refused, leave accepts the first and ignores
  // the second, so the host hears of one refusal.
  auto denial = [weak] {
    if (auto self = weak.lock()) {
      self->leave([](MV_LivingCheckViewController& s) {
        if (s.failureCompleteHandler) s.failureCompleteHandler(kRefusedCode, kRefusedMessage);
      });
    }
  };
  MERQ_FaceAuthorization::cameraAuthorization(denial);
  MERQ_FaceAuthorization::microphoneAuthorization(denial);
  viewModel_->reStart();
}

void MV_LivingCheckViewController::viewWillDisappear(bool animated) {
  ui::ViewController::viewWillDisappear(animated);
  // A presented screen means this one is merely covered, so the camera must not be torn down. With
  // the result panel showing there is no check to hold, and nothing is changed.
  if (presentedViewController()) {
    // Covered by a screen of the host's: the camera runs on, the check holds (no prompts, no
    // pause alert over the host's screen) until the screen is back.
    if (faceCheckView_->hidden) {
      viewModel_->isCouseCheck = true;
      PlayCenter::share().isStop();
      animateIMG_->stopAnimating();
    }
    return;
  }
  tearDown();
}

void MV_LivingCheckViewController::viewDidDisappear(bool animated) {
  ui::ViewController::viewDidDisappear(animated);
  // After leave or takenAway the ending is already under way, and this event is its consequence.
  if (leaving_) return;
  // Covered by a screen of the host's, the check runs on: only a screen taken away ends it.
  if (onShow() || presentedViewController()) return;
  takenAway();
}

bool MV_LivingCheckViewController::onShow() {
  // Being presented is enough even when another screen covers this one and its view has no window.
  // The view is asked for its window only once it is loaded.
  return presentingViewController() || (isViewLoaded() && view().window());
}

void MV_LivingCheckViewController::watchDismissals() {
  auto given = uiHost_.lock();
  // `given` holds a strong reference, so the fallback host stays alive while the raw pointer is in
  // use.
  ui::UiHost* h = host() ? host() : given;
  if (!h) return;
  // Taken away under a screen of the host's or under its own alert, the screen hears nothing
  // itself: after each dismissal it judges whether it is still where it was put.
  auto self = std::static_pointer_cast<MV_LivingCheckViewController>(shared_from_this());
  // The strong reference keeps the screen alive until the next dismissal, so it can still report
  // after the host has let go of it. The watch is registered again after each dismissal that
  // leaves the screen in place.
  h->afterNextDismissal([self] {
    if (self->leaving_) return;
    if (self->onShow()) {
      self->watchDismissals();
    } else {
      self->takenAway();
    }
  });
}

void MV_LivingCheckViewController::takenAway() {
  // Taken away by the host (a log-out, a new root, a closed window): the check ends as the
  // user's cancel, once, after the host's own call; a check already passed (its success panel
  // up) ends as passed.
  leaving_ = true;
  tearDown();
  auto self = std::static_pointer_cast<MV_LivingCheckViewController>(shared_from_this());
  if (loop_) {
    // Posted rather than called, so the host's handler does not run inside its own removal of the
    // screen. passed_ is read when the task runs, so a success recorded in the meantime still
    // counts.
    loop_->post([self] {
      if (self->reported_) return;
      self->reported_ = true;
      if (self->passed_) {
        if (self->successCompleteHandler) self->successCompleteHandler();
      } else if (self->failureCompleteHandler) {
        self->failureCompleteHandler(kCancelledCode, kCancelledMessage);
      }
    });
  }
}

void MV_LivingCheckViewController::tearDown() {
  // Both viewWillDisappear and takenAway come here, often for the same departure, and the view
  // model must be shut down once.
  if (tornDown_) return;
  tornDown_ = true;
  viewModel_->destoryManager();
}

void MV_LivingCheckViewController::leave(std::function<void(MV_LivingCheckViewController&)> report) {
  if (leaving_) return;  // one dismissal, one report: the first reason wins
  leaving_ = true;
  auto self = std::static_pointer_cast<MV_LivingCheckViewController>(shared_from_this());
  // Holds the screen strongly, because the dismissal may drop the other references before the
  // report is made. reported_ is tested again here since the ending is decided earlier than it is
  // told.
  platform::Task done = [self, report = std::move(report)] {
    if (self->reported_) return;
    self->reported_ = true;
    report(*self);
  };
  // The end comes from the dismissal's completion, or from the loop should the completion
  // never run.
  if (loop_) done = platform::runsOnceEvenIfDropped(loop_, std::move(done));
  if (ui::ViewController* presenter = presentingViewController()) {
    presenter->dismiss(true, std::move(done));
  } else if (loop_) {
    // With no presenter there is nothing to dismiss, but the report still comes from the loop and
    // not from inside the caller, as it would after a dismissal.
    loop_->post(std::move(done));
  }
}

void MV_LivingCheckViewController::backClick() {
  leave([](MV_LivingCheckViewController& s) {
    if (s.failureCompleteHandler) s.failureCompleteHandler(kCancelledCode, kCancelledMessage);
  });
}

void MV_LivingCheckViewController::clickConfirm() {
  leave([](MV_LivingCheckViewController& s) {
    if (s.successCompleteHandler) s.successCompleteHandler();
  });
}

// Starts a new attempt on the same screen: the panel and old status go first, then the hold is
// lifted and the data reset before reStart begins the check.
void MV_LivingCheckViewController::clickAgain() {
  faceCheckView_->hidden = true;
  statusLabel_->text = "";
  viewModel_->isCouseCheck = false;
  viewModel_->resetData();
  viewModel_->reStart();
}

void MV_LivingCheckViewController::viewModelFaceCheckNetWorkHandler(const std::optional<std::string>& base64Image,
                                                                    const std::optional<std::string>& videoUrl) {
  faceCheckView_->hidden = false;
  // Without an upload handler the local check is the final word, so success is shown at once and
  // passed_ is set.
  if (!faceLiveSuccessHandler) {
    faceCheckView_->animtionImage->stopAnimating();
    faceCheckView_->showSuccess();
    passed_ = true;
    return;
  }
  faceCheckView_->showAnimation(now());
  auto upload = viewModel_->beginUpload(videoUrl);
  // Shared by the success and failure callbacks, which outlive this method and may run on
  // different threads. exchange returns the old value, so exactly one caller sees false and goes
  // on; a success after a failure is dropped too.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<MV_LivingCheckViewController> weak =
      std::static_pointer_cast<MV_LivingCheckViewController>(shared_from_this());
  // The host may answer from any thread, after the loop has gone.
  std::shared_ptr<platform::LoopLink> loop = loop_;
  auto first = [answered] {
    if (!answered->exchange(true)) return true;
    logWarn(kLivingScreenLogTag, "a further answer to the same upload is ignored");
    return false;
  };
  auto success = [first, upload, loop, weak] {
    if (!first()) return;
    // The upload is finished on the answering thread, even if the screen has gone by then. The
    // panel and passed_ are touched only in the posted task, on the main loop.
    LivenessUpload::finish(upload);
    loop->post([weak] {
      if (auto self = weak.lock()) {
        self->faceCheckView_->animtionImage->stopAnimating();
        self->faceCheckView_->showSuccess();
        self->passed_ = true;
      }
    });
  };
  // The error code is not used; the panel shows just the message. passed_ stays false, so a screen
  // taken away after a failed upload reports a cancel.
  auto failure = [first, upload, loop, weak](long, const std::string& message) {
    if (!first()) return;
    LivenessUpload::finish(upload);
    loop->post([weak, message] {
      if (auto self = weak.lock()) {
        self->faceCheckView_->animtionImage->stopAnimating();
        self->faceCheckView_->showFailure(message);
      }
    });
  };
  // Called last, since the host may answer before this call returns; the panel's waiting animation
  // and the upload must exist by then.
  faceLiveSuccessHandler(base64Image, videoUrl, success, failure);
}

}  // namespace mvs
