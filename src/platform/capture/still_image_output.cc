#include "platform/capture/still_image_output.h"

namespace mvs::platform {

StillImageOutput::StillImageOutput() = default;
StillImageOutput::~StillImageOutput() = default;

bool StillImageOutput::hasVideoConnection() const {
  std::lock_guard lock(mutex_);
  return connected_;
}

void StillImageOutput::setConnected(bool connected) {
  std::lock_guard lock(mutex_);
  connected_ = connected;
}

void StillImageOutput::captureStillImageAsynchronously(Completion completion) {
  if (!completion) return;
  {
    std::lock_guard lock(mutex_);
    if (connected_) {
      pending_.push_back(std::move(completion));
      return;
    }
  }
  completions_->async([completion = std::move(completion)] { completion(std::nullopt, "no video connection"); });
}

void StillImageOutput::offer(const CameraFramePtr& frame) {
  std::vector<Completion> waiting;
  {
    std::lock_guard lock(mutex_);
    if (pending_.empty()) return;
    waiting.swap(pending_);
  }
  completions_->async([frame, waiting = std::move(waiting)] {
    std::optional<StillSample> sample;
    if (auto image = imageFromFrame(*frame)) {
      StillSample s;
      s.jpeg = image->jpegData(kJpegQuality);
      s.width = image->width();
      s.height = image->height();
      if (!s.jpeg.empty()) sample = std::move(s);
    }
    for (const auto& c : waiting) c(sample, sample ? std::string() : "frame could not be encoded");
  });
}

void StillImageOutput::cancelPending(const std::string& why) {
  std::vector<Completion> waiting;
  {
    std::lock_guard lock(mutex_);
    waiting.swap(pending_);
  }
  if (waiting.empty()) return;
  completions_->async([why, waiting = std::move(waiting)] {
    for (const auto& c : waiting) c(std::nullopt, why);
  });
}

}  // namespace mvs::platform
