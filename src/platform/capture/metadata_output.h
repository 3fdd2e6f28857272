// Machine-readable codes found in a session's frames: QR codes only, read on the luma plane in
// place inside a normalised region of interest, and reported to a weakly held delegate on its
// queue. A frame that comes while the previous one is still being read replaces the waiting
// one, so a slow reader never builds a backlog.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/detectors/detectors.h"
#include "platform/dispatch_queue.h"
#include "platform/image/camera_frame.h"

namespace mvs::platform {

enum class MetadataObjectType { QRCode };

struct MetadataObject {
  MetadataObjectType type = MetadataObjectType::QRCode;
  std::string stringValue;
  Point corners[4];  // frame pixels, top-left origin
};

class MetadataOutput;

class MetadataOutputObjectsDelegate {
 public:
  virtual ~MetadataOutputObjectsDelegate() = default;
  // On the delegate queue, in the reader's order; never with an empty list.
  virtual void captureOutput(MetadataOutput& output, const std::vector<MetadataObject>& objects) = 0;
};

class MetadataOutput : public std::enable_shared_from_this<MetadataOutput> {
 public:
  // Null reader: zxing-cpp's, made on first use.
  explicit MetadataOutput(std::shared_ptr<QrReader> reader = nullptr);
  ~MetadataOutput();

  void setMetadataObjectsDelegate(std::weak_ptr<MetadataOutputObjectsDelegate> delegate,
                                  std::shared_ptr<DispatchQueue> queue);
  std::shared_ptr<MetadataOutputObjectsDelegate> metadataObjectsDelegate() const;

  // What the output can look for: QR codes once it is in a session with a camera, else none.
  std::vector<MetadataObjectType> availableMetadataObjectTypes() const;
  // What it looks for (none at first, so nothing is read); types not available are refused
  // with a log line and the set stays as it was.
  void setMetadataObjectTypes(std::vector<MetadataObjectType> types);
  std::vector<MetadataObjectType> metadataObjectTypes() const;

  // The part of each frame that is read, (x, y, width, height) as fractions of the frame's
  // width and height; the whole frame at first. Clipped to the frame when read.
  void setRectOfInterest(const Rect& rect);
  Rect rectOfInterest() const;

  uint64_t readFrames() const { return read_; }
  uint64_t droppedFrames() const { return dropped_; }

  // What this output finds in one frame with its current region, in the reader's order; the
  // read the queue makes of each frame. One caller at a time.
  std::vector<MetadataObject> objectsIn(const CameraFrame& frame);

  // The session hands a frame over (capture thread).
  void enqueue(const CameraFramePtr& frame);
  // The session says whether it has a camera input now.
  void setConnected(bool connected);

 private:
  void drain();  // on the delegate queue
  std::vector<MetadataObject> readCodes(const CameraFrame& frame, const Rect& roi);

  mutable std::mutex mutex_;
  std::shared_ptr<QrReader> reader_;
  std::weak_ptr<MetadataOutputObjectsDelegate> delegate_;
  std::shared_ptr<DispatchQueue> queue_;
  std::vector<MetadataObjectType> types_;
  Rect roi_{0, 0, 1, 1};
  bool connected_ = false;
  CameraFramePtr waiting_;
  bool draining_ = false;
  Bytes gray_;  // luma of frames without a luma plane, reused; drain only
  std::atomic<uint64_t> read_{0};
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace mvs::platform
