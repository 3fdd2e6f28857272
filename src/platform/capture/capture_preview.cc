/*
 * Connects a session's frame tap to drawing through a small block shared under a mutex. The tap
 * stores each frame there on the capture thread and posts one repaint through the loop link;
 * draw() later takes whatever frame is newest by then. Turning and mirroring happen in draw(),
 * which caches the result, so a redraw with nothing changed converts nothing.
 */
#include "platform/capture/capture_preview.h"

#include <algorithm>

namespace mvs::platform {

CapturePreviewView::CapturePreviewView(ui::Rect frame) : View(frame) {
  userInteractionEnabled = false;
  backgroundColor = ui::Color::black();
}

CapturePreviewView::~CapturePreviewView() { setSession(nullptr); }

void CapturePreviewView::setSession(std::shared_ptr<CaptureSession> session, MainLoop* loop) {
  setSession(std::move(session), loop ? loop->link() : nullptr);
}

void CapturePreviewView::setSession(std::shared_ptr<CaptureSession> session, std::shared_ptr<LoopLink> link) {
  if (session_ && tap_) session_->removeFrameTap(tap_);
  tap_ = 0;
  session_ = std::move(session);
  if (!session_) return;
  std::weak_ptr<Shared> weakShared = shared_;
  std::weak_ptr<View> weakView = weak_from_this();
  // The capture thread may outlive the loop: it reaches it through the link only.
  tap_ = session_->addFrameTap([weakShared, weakView, link](const CameraFramePtr& frame) {
    auto shared = weakShared.lock();
    if (!shared) return;
    std::lock_guard lock(shared->mutex);
    shared->latest = frame;
    // Without a link the frame is still stored for latestFrame(), but no repaint or onFrame
    // follows. While a repaint is queued, newer frames just replace the stored one.
    if (!link || shared->repaintQueued) return;
    shared->repaintQueued = true;
    link->post([weakShared, weakView] {
      if (auto s = weakShared.lock()) {
        std::lock_guard l(s->mutex);
        s->repaintQueued = false;
      }
      auto view = std::static_pointer_cast<CapturePreviewView>(weakView.lock());
      if (!view) return;
      if (!view->hidden) view->setNeedsDisplay();
      if (view->onFrame) view->onFrame();
    });
  });
}

CameraFramePtr CapturePreviewView::latestFrame() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->latest;
}

void CapturePreviewView::showFrame(CameraFramePtr frame) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->latest = std::move(frame);
  }
  setNeedsDisplay();
}

ui::Rect CapturePreviewView::pictureRect(double width, double height) const {
  ui::Rect b = bounds();
  if (width <= 0 || height <= 0 || videoGravity == VideoGravity::Resize) return b;
  double sx = b.width / width, sy = b.height / height;
  // A 480 × 640 picture in 300 × 300 bounds has scales 0.625 and 0.46875: ResizeAspect gives 225 ×
  // 300 at x + 37.5, ResizeAspectFill 300 × 400 at y − 50, which draw() clips.
  double s = videoGravity == VideoGravity::ResizeAspect ? std::min(sx, sy) : std::max(sx, sy);
  double w = width * s, h = height * s;
  return {b.x + (b.width - w) / 2, b.y + (b.height - h) / 2, w, h};
}

void CapturePreviewView::draw(ui::Canvas& canvas) const {
  CameraFramePtr frame = latestFrame();
  if (!frame) return;
  // Frames are compared by pointer; holding drawnFrame_ keeps its address from being reused by a
  // later frame.
  if (frame != drawnFrame_ || mirrored != drawnMirrored_ || quarterTurns != drawnTurns_) {
    auto image = imageFromFrame(*frame);
    static const ImageOrientation kTurns[] = {ImageOrientation::Up, ImageOrientation::Right, ImageOrientation::Down,
                                              ImageOrientation::Left};
    // The second modulo keeps negative turns in range: −1 with no frame rotation gives 3, Left.
    const int turns = (((quarterTurns + frame->displayRotation / 90) % 4) + 4) % 4;
    if (image && turns != 0) *image = image->withOrientation(kTurns[turns]).upright();
    // Mirrored after turning, so the flip is left to right on screen.
    if (image && mirrored) *image = image->withOrientation(ImageOrientation::UpMirrored).upright();
    drawnImage_ = image ? std::make_shared<const Image>(std::move(*image)) : nullptr;
    drawnFrame_ = frame;
    drawnMirrored_ = mirrored;
    drawnTurns_ = quarterTurns;
  }
  if (!drawnImage_) return;
  canvas.save();
  canvas.clipTo(bounds());
  canvas.picture(pictureRect(drawnImage_->width(), drawnImage_->height()), drawnImage_);
  canvas.restore();
}

}  // namespace mvs::platform
