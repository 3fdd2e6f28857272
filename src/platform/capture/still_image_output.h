// Still photos of a session: the next frame the camera gives after the request, encoded as
// JPEG and handed to the completion on the output's own thread. The picture stays as the
// sensor gives it (landscape) and is tagged "right", as a phone held upright tags its photos.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch_queue.h"
#include "platform/image/camera_frame.h"

namespace mvs::platform {

struct StillSample {
  Bytes jpeg;
  int width = 0;  // pixels as stored
  int height = 0;
  ImageOrientation orientation = ImageOrientation::Right;
};

class StillImageOutput {
 public:
  // Sample, or nullopt with the reason.
  using Completion = std::function<void(std::optional<StillSample> sample, const std::string& error)>;
  static constexpr double kJpegQuality = 0.9;

  StillImageOutput();
  ~StillImageOutput();

  // True while the output is in a session that has a camera input.
  bool hasVideoConnection() const;
  // Takes the next frame. Without a video connection, or when the session stops first, the
  // completion gets nullopt. Any thread; the completion runs on the output's thread.
  void captureStillImageAsynchronously(Completion completion);

  // The session's side: the connection comes and goes, frames are offered (capture thread),
  // and a stop fails what waits.
  void setConnected(bool connected);
  void offer(const CameraFramePtr& frame);
  void cancelPending(const std::string& why);

 private:
  mutable std::mutex mutex_;
  bool connected_ = false;
  std::vector<Completion> pending_;
  std::shared_ptr<DispatchQueue> completions_ = DispatchQueue::serial("capture.still");
};

}  // namespace mvs::platform
