#include "platform/capture/metadata_output.h"

#include <algorithm>
#include <cmath>

#include "platform/log.h"

namespace mvs::platform {

MetadataOutput::MetadataOutput(std::shared_ptr<QrReader> reader) : reader_(std::move(reader)) {}
MetadataOutput::~MetadataOutput() = default;

void MetadataOutput::setMetadataObjectsDelegate(std::weak_ptr<MetadataOutputObjectsDelegate> delegate,
                                                std::shared_ptr<DispatchQueue> queue) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
  queue_ = std::move(queue);
  if (delegate_.expired() && waiting_) {
    waiting_.reset();
    ++dropped_;
  }
}

std::shared_ptr<MetadataOutputObjectsDelegate> MetadataOutput::metadataObjectsDelegate() const {
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}

std::vector<MetadataObjectType> MetadataOutput::availableMetadataObjectTypes() const {
  std::lock_guard lock(mutex_);
  if (!connected_) return {};
  return {MetadataObjectType::QRCode};
}

void MetadataOutput::setMetadataObjectTypes(std::vector<MetadataObjectType> types) {
  auto available = availableMetadataObjectTypes();
  for (auto t : types) {
    if (std::find(available.begin(), available.end(), t) == available.end()) {
      logError("capture", "metadata type not available on this output");
      return;
    }
  }
  std::lock_guard lock(mutex_);
  types_ = std::move(types);
}

std::vector<MetadataObjectType> MetadataOutput::metadataObjectTypes() const {
  std::lock_guard lock(mutex_);
  return types_;
}

void MetadataOutput::setRectOfInterest(const Rect& rect) {
  std::lock_guard lock(mutex_);
  roi_ = rect;
}

Rect MetadataOutput::rectOfInterest() const {
  std::lock_guard lock(mutex_);
  return roi_;
}

void MetadataOutput::setConnected(bool connected) {
  std::lock_guard lock(mutex_);
  connected_ = connected;
}

void MetadataOutput::enqueue(const CameraFramePtr& frame) {
  std::shared_ptr<DispatchQueue> queue;
  {
    std::lock_guard lock(mutex_);
    if (!queue_ || delegate_.expired() || types_.empty()) {
      ++dropped_;
      return;
    }
    if (waiting_) ++dropped_;
    waiting_ = frame;
    if (draining_) return;  // the busy reader finds it when it is done
    draining_ = true;
    queue = queue_;
  }
  std::weak_ptr<MetadataOutput> weak = weak_from_this();
  queue->async([weak] {
    if (auto self = weak.lock()) self->drain();
  });
}

void MetadataOutput::drain() {
  for (;;) {
    CameraFramePtr frame;
    Rect roi;
    {
      std::lock_guard lock(mutex_);
      frame = std::move(waiting_);
      waiting_.reset();
      if (!frame) {
        draining_ = false;
        return;
      }
      roi = roi_;
    }
    auto objects = readCodes(*frame, roi);
    ++read_;
    if (objects.empty()) continue;
    // Loaded afresh: a delegate cleared while the frame was read hears nothing.
    auto delegate = metadataObjectsDelegate();
    if (delegate) delegate->captureOutput(*this, objects);
  }
}

std::vector<MetadataObject> MetadataOutput::objectsIn(const CameraFrame& frame) {
  return readCodes(frame, rectOfInterest());
}

std::vector<MetadataObject> MetadataOutput::readCodes(const CameraFrame& frame, const Rect& roi) {
  if (!frame.valid()) return {};
  double x0 = std::clamp(roi.x, 0.0, 1.0), y0 = std::clamp(roi.y, 0.0, 1.0);
  double x1 = std::clamp(roi.x + roi.width, 0.0, 1.0), y1 = std::clamp(roi.y + roi.height, 0.0, 1.0);
  if (!(x1 > x0) || !(y1 > y0)) return {};
  Rect region{x0 * frame.width, y0 * frame.height, (x1 - x0) * frame.width, (y1 - y0) * frame.height};
  if (!reader_) reader_ = makeQrReader();
  std::vector<QrCode> codes;
  if (frame.format == PixelFormat::NV12VideoRange || frame.format == PixelFormat::Gray) {
    // The luma plane as it lies, no conversion.
    codes = reader_->readGray(frame.planes[0].data.data(), frame.width, frame.height, frame.planes[0].stride, region);
  } else {
    Size size = grayFromFrame(frame, region, gray_);
    Rect whole{0, 0, size.width, size.height};
    codes = reader_->readGray(gray_.data(), int(size.width), int(size.height), int(size.width), whole);
    Rect r = region.integral();
    for (auto& c : codes)
      for (auto& p : c.corners) p = {p.x + std::max(0.0, r.x), p.y + std::max(0.0, r.y)};
  }
  std::vector<MetadataObject> out;
  for (auto& c : codes) {
    MetadataObject o;
    o.stringValue = std::move(c.text);
    std::copy(std::begin(c.corners), std::end(c.corners), std::begin(o.corners));
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace mvs::platform
