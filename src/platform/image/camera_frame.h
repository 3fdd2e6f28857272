// One frame as a camera delivers it. Cameras on phones give bi-planar 4:2:0 video range
// ("420v": a Y plane and an interleaved CbCr plane); screens and detectors also pass BGRA and
// gray frames. Frames travel between queues behind a shared pointer and are never changed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/image/geometry.h"
#include "platform/image/image.h"
#include "platform/types.h"

namespace mvs::platform {

enum class PixelFormat {
  NV12VideoRange,  // "420v": Y (16–235) plane, then interleaved Cb Cr at half size
  BGRA,            // one plane, 4 bytes a pixel
  BGR,             // one plane, 3 bytes a pixel
  Gray,            // one plane, 1 byte a pixel
};

struct FramePlane {
  Bytes data;      // at least stride * rows bytes
  int stride = 0;  // bytes from one row to the next
};

struct CameraFrame {
  PixelFormat format = PixelFormat::BGRA;
  int width = 0;   // pixels of the first plane
  int height = 0;
  // NV12: planes[0] = Y (height rows), planes[1] = CbCr ((height + 1) / 2 rows).
  // BGRA, BGR and Gray: planes[0] only.
  FramePlane planes[2];
  int64_t timestampNs = 0;  // presentation time on a monotonic clock
  // Degrees clockwise (0, 90, 180, 270) the stored picture must be turned to show upright; only a
  // source whose sensor sits turned in its device sets it (see FrameSource).
  int displayRotation = 0;

  // True when the planes the format needs hold stride * rows bytes and each stride covers
  // its row; every reader checks this first.
  bool valid() const;

  // Builders from packed pixels (stride = the row's bytes).
  static CameraFrame bgra(int width, int height, Bytes pixels, int64_t timestampNs = 0);
  static CameraFrame gray(int width, int height, Bytes pixels, int64_t timestampNs = 0);
  // BT.601 video-range conversion of an RGBA picture (even sizes keep every chroma sample).
  static CameraFrame nv12FromImage(const Image& image, int64_t timestampNs = 0);
  static CameraFrame bgraFromImage(const Image& image, int64_t timestampNs = 0);
};

using CameraFramePtr = std::shared_ptr<const CameraFrame>;

// The whole frame as an upright RGBA picture of scale 1 (BT.601 video range for NV12);
// nullopt for an invalid frame.
std::optional<Image> imageFromFrame(const CameraFrame& frame);
// The part of the frame inside `region` (widened to whole pixels, clipped to the frame), the
// same pixels as that part of imageFromFrame(frame); nullopt when no pixel is left.
std::optional<Image> imageFromFrame(const CameraFrame& frame, const Rect& region);
// The grey of that part (BT.601 luma, full range, as a detector takes it from the RGBA picture)
// written into `out`, which is resized and can be reused from frame to frame; returns the
// part's size in pixels, empty when no pixel is left. NV12 reads the luma plane only.
Size grayFromFrame(const CameraFrame& frame, const Rect& region, Bytes& out);

}  // namespace mvs::platform
