/*
 * Maps camera image positions onto the preview and runs the two timed hints shown over it, the eye
 * animation and the light tip. The preview has its own eye image, which it places from detected
 * features. The separate eye view and the tip can be asked for from any thread: the request hops
 * to the view's loop, where audioEnable lets the first one show the view and play its sound, and a
 * timer hides it again. Hiding does not set audioEnable back, so a reset has to come before the
 * next showing.
 */
#include "face_verification/NQFacePreviewView.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "face_verification/NQFaceEnvironment.h"
#include "face_verification/NQFaceReadLipView.h"
#include "face_verification/NQFaceThemeManager.h"
#include "platform/ui/ui_host.h"

namespace mvs {
namespace {

std::shared_ptr<platform::LoopLink> loopNow() { return NQFaceEnvironment::shared().resolvedMainLoop().link(); }

// Rounds to whole milliseconds, so 0.25 becomes 250.
platform::Duration after(double seconds) { return std::chrono::milliseconds(std::lround(seconds * 1000)); }

void startAnimatingNow(ui::ImageView& view) {
  auto* host = NQFaceEnvironment::shared().uiHost;
  // With no screen host there is no clock to read, and the animation starts from time zero.
  view.startAnimating(host ? host->now() : platform::Duration{0});
}

// Runs on the view's loop: at once when already there.
void onMain(platform::MainLoop& loop, std::function<void()> task) {
  // A caller already on the loop sees the effect before its call returns; others do not wait for
  // it.
  if (loop.isLoopThread()) return task();
  loop.post(std::move(task));
}

}  // namespace

// --- preview -------------------------------------------------------------------------------

NQFacePreviewView::NQFacePreviewView(ui::Rect frame) : platform::CapturePreviewView(frame) {
  // The point conversions below assume this centre crop and do not look at the gravity, so
  // changing it here would put them out of step with the picture.
  videoGravity = platform::VideoGravity::ResizeAspectFill;
  // The session delivers upright portrait frames already.
  quarterTurns = 0;
}

NQFacePreviewView::~NQFacePreviewView() { setSession(nullptr); }

std::string NQFacePreviewView::gravityName() const {
  switch (videoGravity) {
    case platform::VideoGravity::ResizeAspect: return NQFaceVideoGravityResizeAspect;
    case platform::VideoGravity::ResizeAspectFill: return NQFaceVideoGravityResizeAspectFill;
    case platform::VideoGravity::Resize: return NQFaceVideoGravityResize;
  }
  // Reached only for a value outside the enum; videoPreviewBoxForGravity() answers the empty name
  // with the zero rectangle.
  return {};
}

ui::Point NQFacePreviewView::convertViewPointFromSourceImagePoint(ui::Point point, ui::Size imageSize) const {
  ui::Size viewSize{bounds().width, bounds().height};
  // Goes in two steps: the point is first expressed within the centre crop that has the view's
  // proportions, then scaled from the crop's size to the view's.
  ui::Point inCrop = NQCenterCropImagePointFromSourceImagePoint(point, imageSize, viewSize);
  ui::Rect crop = NQCenterCropImageRect({0, 0, imageSize.width, imageSize.height}, {0, 0, viewSize.width, viewSize.height});
  return NQConvertViewPointFromImagePoint(inCrop, {crop.width, crop.height}, viewSize);
}

ui::Rect NQFacePreviewView::convertFaceFrameFromSourceImageRect(const ui::Rect& rect, ui::Size imageSize) const {
  // Three corners are enough because the mapping does not turn the image: the top right gives the
  // width and the bottom left the height.
  ui::Point a = convertViewPointFromSourceImagePoint({rect.x, rect.y}, imageSize);
  ui::Point b = convertViewPointFromSourceImagePoint({rect.x + rect.width, rect.y}, imageSize);
  ui::Point c = convertViewPointFromSourceImagePoint({rect.x, rect.y + rect.height}, imageSize);
  return {a.x, a.y, b.x - a.x, c.y - a.y};
}

ui::Rect NQFacePreviewView::videoPreviewBoxForGravity(const std::string& gravity, ui::Size frame, ui::Size aperture) {
  if (gravity == NQFaceVideoGravityResize) return {0, 0, frame.width, frame.height};
  const bool fill = gravity == NQFaceVideoGravityResizeAspectFill;
  if (!fill && gravity != NQFaceVideoGravityResizeAspect) return {};
  // Filling takes the larger ratio and fitting the smaller, and the result is centred. A 480 × 640
  // video in a 360 × 640 frame has ratios 0.75 and 1: filling gives {-60, 0, 480, 640}, fitting
  // gives {0, 80, 360, 480}. The aperture's sides must not be zero.
  const double rx = frame.width / aperture.width, ry = frame.height / aperture.height;
  const double scale = fill ? std::max(rx, ry) : std::min(rx, ry);
  const double w = aperture.width * scale, h = aperture.height * scale;
  return {(frame.width - w) / 2, (frame.height - h) / 2, w, h};
}

void NQFacePreviewView::drawFaceBoxesForFeatures(const std::vector<NQFaceFeature>& features, const ui::Rect& videoBox,
                                                 long) {
  // Hidden first, so the eye image does not linger when no face is found.
  leftEyeImageView().hidden = true;
  if (features.empty()) return;
  const ui::Point eye = features.front().rightEyePosition;
  ui::Rect box = videoPreviewBoxForGravity(gravityName(), {bounds().width, bounds().height}, {videoBox.width, videoBox.height});
  // Both axes are flipped, with x measured from the box's right edge and y from its bottom. With a
  // 480 × 640 video filling a 360 × 640 view, an eye at (120, 400) lands at (300, 240).
  ui::Point at{box.x + box.width - eye.x * box.width / videoBox.width,
               box.y + (videoBox.height - eye.y) * box.height / videoBox.height};
  showAnimationForLeftEye(at);
}

ui::ImageView& NQFacePreviewView::leftEyeImageView() {
  // Made on first use and kept. It is animating from then on, even while hidden, so it is already
  // in motion when shown.
  if (!leftEye_) {
    leftEye_ = std::make_shared<ui::ImageView>(
        ui::Rect{bounds().width / 2 - 22.5, bounds().height / 2 - 22.5, 45, 45});
    leftEye_->backgroundColor = ui::Color::clear();
    leftEye_->hidden = true;
    leftEye_->animationImages = NQFaceEyeAnimationImages();
    leftEye_->animationDuration = std::chrono::milliseconds(500);
    leftEye_->animationRepeatCount = 0;
    addSubview(leftEye_);
    startAnimatingNow(*leftEye_);
  }
  return *leftEye_;
}

void NQFacePreviewView::showAnimationForLeftEye(ui::Point point) {
  auto& eye = leftEyeImageView();
  NQFaceAnimate(0.25, [&eye, point] {
    ui::Rect f = eye.frame();
    eye.setFrame({point.x - f.width / 2, point.y - f.height / 2, f.width, f.height});
    eye.hidden = false;
  });
}

// --- eye animation -------------------------------------------------------------------------

std::vector<ui::ImagePtr> NQFaceEyeAnimationImages() {
  std::vector<ui::ImagePtr> images;
  const std::string folder = NQFaceThemeManager::sharedManager().bundlePath() + "/eyeanimation/";
  for (int i = 0; i < 10; ++i)
    if (auto image = NQFaceImageWithContentsOfFile(folder + "eye_detect_" + std::to_string(i) + ".png"))
      images.push_back(std::make_shared<platform::Image>(std::move(*image)));
  return images;
}

NQFaceAnimationEyeView::NQFaceAnimationEyeView(ui::Rect frame) : ui::ImageView(frame), loop_(loopNow()) {}

std::shared_ptr<NQFaceAnimationEyeView> NQFaceAnimationEyeView::initWithSuperView(ui::View& superview) {
  auto eye = std::make_shared<NQFaceAnimationEyeView>(ui::Rect{0, 0, 45, 45});
  eye->backgroundColor = ui::Color::clear();
  eye->hidden = true;
  eye->animationImages = NQFaceEyeAnimationImages();
  eye->animationDuration = std::chrono::milliseconds(300);
  eye->animationRepeatCount = 0;
  startAnimatingNow(*eye);
  superview.addSubview(eye);
  ui::Rect b = superview.bounds();
  eye->setFrame({b.width / 2 - 22.5, b.height / 2 - 22.5, 45, 45});
  return eye;
}

void NQFaceAnimationEyeView::showAnimationEyeWithTime(double seconds, ui::Point center,
                                                      std::function<void()> playAudioBlock,
                                                      std::function<void()> finished) {
  // Held weakly, so neither the hop to the loop nor the pending hide keeps a dismissed eye alive.
  std::weak_ptr<View> weak = weak_from_this();
  onMain(loop_, [weak, seconds, center, play = std::move(playAudioBlock), finished = std::move(finished)] {
    auto self = std::static_pointer_cast<NQFaceAnimationEyeView>(weak.lock());
    if (!self) return;
    // Every request moves the eye, keeping its size and centring it: (180, 320) gives an origin of
    // (157.5, 297.5).
    NQFaceAnimate(0.25, [&] {
      ui::Rect f = self->frame();
      self->setFrame({center.x - f.width / 2, center.y - f.height / 2, f.width, f.height});
    });
    // Until the next reset, further requests stop here: their time and both their blocks are
    // dropped, and the hide that was armed first stays as it was.
    if (!self->audioEnable) return;
    self->audioEnable = false;
    if (play) play();
    self->finishedBlock = finished;
    self->hidden = false;
    self->pendingHide_.set(self->loop_, after(seconds), [weak] {
      if (auto s = std::static_pointer_cast<NQFaceAnimationEyeView>(weak.lock())) {
        // Marked as fired before hiding, because the finished block run by the hide may reset this
        // view or ask for it again.
        s->pendingHide_.fired();
        s->hiddenAnimationEye();
      }
    });
  });
}

void NQFaceAnimationEyeView::hiddenAnimationEye() {
  hidden = true;
  // Emptied before it is called, so the block runs once however often the eye is hidden, and may
  // itself set up another showing.
  if (auto finished = std::exchange(finishedBlock, nullptr)) finished();
}

void NQFaceAnimationEyeView::resetAnimationEye() {
  audioEnable = true;
  hidden = true;
  // The attempt that armed the hide is over; its finished block must not reach the next one.
  pendingHide_.cancel();
  finishedBlock = nullptr;
}

// --- light tip -----------------------------------------------------------------------------

NQFaceLightTipsView::NQFaceLightTipsView(ui::Rect frame) : ui::Button(frame), loop_(loopNow()) {}

std::shared_ptr<NQFaceLightTipsView> NQFaceLightTipsView::create(ui::Rect frame) {
  auto tip = std::make_shared<NQFaceLightTipsView>(frame);
  tip->backgroundColor = ui::Color::clear();
  tip->setTitle("请处于明亮光线下");
  tip->setTitleColor(ui::Color::white());
  tip->setImage(NQFaceThemeImage("lighticon"));
  tip->imageEdgeInsets = {0, 0, 0, 10};
  // A button is used for its icon beside the text; it is not meant to take touches.
  tip->userInteractionEnabled = false;
  tip->hidden = true;
  return tip;
}

void NQFaceLightTipsView::showLightTipsWithTime(double seconds, const std::optional<std::string>& tips,
                                                std::function<void()> playAudioBlock) {
  std::weak_ptr<View> weak = weak_from_this();
  onMain(loop_, [weak, seconds, tips, play = std::move(playAudioBlock)] {
    auto self = std::static_pointer_cast<NQFaceLightTipsView>(weak.lock());
    if (!self) return;
    // Only the first request after a reset shows the tip and may change its text. A later one does
    // not bring back a tip that has already been hidden, and a missing text keeps the current
    // title.
    if (self->audioEnable) {
      self->audioEnable = false;
      if (play) play();
      self->hidden = false;
      if (tips) self->setTitle(*tips);
    }
    // Set on each request, unlike the eye's, so a tip on screen stays until the given time after
    // the latest one.
    self->pendingHide_.set(self->loop_, after(seconds), [weak] {
      if (auto s = std::static_pointer_cast<NQFaceLightTipsView>(weak.lock())) {
        s->pendingHide_.fired();
        s->hiddenTipsLabel();
      }
    });
  });
}

void NQFaceLightTipsView::hiddenTipsLabel() { hidden = true; }

void NQFaceLightTipsView::resetTipsLabel() {
  audioEnable = true;
  hidden = true;
}

}  // namespace mvs
