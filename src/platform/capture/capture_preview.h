// The camera picture on screen: a view that shows the latest frame of its session, turned the
// way the phone is held and fitted inside its bounds with the picture's proportions kept. Frames come on the capture thread; the
// view keeps only the newest and repaints on the main loop.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/capture/capture_session.h"
#include "platform/main_loop.h"
#include "platform/ui/view.h"

namespace mvs::platform {

enum class VideoGravity { ResizeAspect, ResizeAspectFill, Resize };

class CapturePreviewView : public ui::View {
 public:
  explicit CapturePreviewView(ui::Rect frame = {});
  ~CapturePreviewView() override;

  // Shows this session's frames (null: none). `loop` is where repaints are asked for.
  void setSession(std::shared_ptr<CaptureSession> session, MainLoop* loop = nullptr);
  // The same from a thread that may outlive the loop: repaints are asked for through `link`.
  void setSession(std::shared_ptr<CaptureSession> session, std::shared_ptr<LoopLink> link);
  const std::shared_ptr<CaptureSession>& session() const { return session_; }
  ui::Drawn<VideoGravity> videoGravity{this, VideoGravity::ResizeAspect};
  // Quarter turns clockwise from the sensor's landscape picture to the screen: 1 for a phone
  // held upright, 0 to show the picture as it comes; a turn the frame declares is added.
  ui::Drawn<int> quarterTurns{this, 1};
  // Shown as a mirror (a front camera); frames handed to callers stay as they came.
  ui::Drawn<bool> mirrored{this, false};

  // The newest frame handed over; null before the first.
  CameraFramePtr latestFrame() const;
  // Shows a frame as if the session had delivered it (stills for screen pictures).
  void showFrame(CameraFramePtr frame);
  // Where a picture of this size lands inside the bounds for the gravity.
  ui::Rect pictureRect(double width, double height) const;
  // Called after a new frame arrived and the view asked for display, on the main loop.
  std::function<void()> onFrame;

  void draw(ui::Canvas& canvas) const override;
  const char* kind() const override { return "CapturePreviewView"; }

 private:
  struct Shared {
    std::mutex mutex;
    CameraFramePtr latest;
    bool repaintQueued = false;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::shared_ptr<CaptureSession> session_;
  uint64_t tap_ = 0;
  mutable CameraFramePtr drawnFrame_;
  mutable std::shared_ptr<const Image> drawnImage_;
  mutable bool drawnMirrored_ = false;
  mutable int drawnTurns_ = 0;
};

}  // namespace mvs::platform
