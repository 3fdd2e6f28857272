/*
 * Shows an upload picture with a scan line sweeping behind it. beginToScan posts a delayed task
 * that records the start time in sweepStart_ and calls addSweep; later layouts reuse that time, so
 * resizing doesn't restart the motion.
 */
#include "face_verification/NQFaceUploadView.h"

#include "face_verification/NQFaceEnvironment.h"
#include "face_verification/NQFaceThemeManager.h"
#include "platform/manual_loop.h"
#include "platform/ui/ui_host.h"

namespace mvs {

namespace {

// Reads the UI host's clock if there is one, else a manual loop's. With any other loop the result
// stays zero.
platform::Duration loopNow() {
  auto& env = NQFaceEnvironment::shared();
  if (env.uiHost) return env.uiHost->now();
  platform::Duration now{};
  env.resolvedMainLoop().link()->visit([&now](platform::MainLoop& loop) {
    if (auto* manual = dynamic_cast<platform::ManualLoop*>(&loop)) now = manual->now();
  });
  return now;
}

}  // namespace

NQFaceUploadView::NQFaceUploadView(ui::Rect frame) : ui::View(frame) {
  backgroundColor = ui::Color::clear();
  // Clipping hides the line while it is parked just above the top edge.
  clipsToBounds = true;
  bgImageView_ = std::make_shared<ui::ImageView>(ui::Rect{}, NQFaceThemeImage("uploading"));
  scanImageView_ = std::make_shared<ui::ImageView>(ui::Rect{}, NQFaceThemeImage("scanline"));
  // The line first, so it passes behind the picture's transparent parts.
  addSubview(scanImageView_);
  addSubview(bgImageView_);
  layoutSubviews();
}

void NQFaceUploadView::layoutSubviews() {
  const ui::Rect b = bounds();
  bgImageView_->setFrame({0, 0, b.width, b.height});
  scanImageView_->setFrame({0, -kLineHeight, b.width, kLineHeight});
  // A new size moves the sweep's end: the running sweep keeps its phase.
  if (sweepStart_) addSweep(*sweepStart_);
}

void NQFaceUploadView::beginToScan() {
  layoutSubviews();
  // The weak reference lets the view be destroyed during the delay, in which case the task does
  // nothing.
  std::weak_ptr<ui::View> weak = weak_from_this();
  NQFaceEnvironment::shared().resolvedMainLoop()->postAfter(kSweepDelay, [weak] {
    if (auto self = std::static_pointer_cast<NQFaceUploadView>(weak.lock())) {
      self->sweepStart_ = loopNow();
      self->addSweep(*self->sweepStart_);
    }
  });
}

void NQFaceUploadView::addSweep(platform::Duration start) {
  const double width = bounds().width;
  scanImageView_->setFrame({0, -kLineHeight, width, kLineHeight});
  // Endless linear passes of the centre from -10 to height - 2; the shown frame follows them.
  ui::AnimationSpec spec{start, kSweepDuration, ui::AnimationCurve::Linear, 0, false};
  const ui::AnimationSpec* outer = ui::currentAnimation();
  // The spec is a local, so the outer animation must be put back before returning or the current
  // pointer would dangle.
  ui::setCurrentAnimation(&spec);
  // Subtracting half the line's height puts its centre at height - 2: for a height of 300, at 298.
  scanImageView_->setFrame({0, bounds().height - 2 - kLineHeight / 2, width, kLineHeight});
  ui::setCurrentAnimation(outer);
}

double NQFaceUploadView::shownLineCentre(platform::Duration now) const {
  ui::Rect f = scanImageView_->shownFrame(now);
  return f.y + f.height / 2;
}

}  // namespace mvs
