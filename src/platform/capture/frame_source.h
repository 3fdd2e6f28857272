// Where a camera's pictures come from: a V4L2 camera through OpenCV, a list of pictures, a video
// file or a generator function. A source hands out frames one at a time as the camera gives
// them; pacing, scaling and delivery are the session's business. Frames are upright as the
// camera is held (a Linux webcam gives upright landscape pictures), whatever their shape; a
// source whose sensor is mounted turned says so on every frame it gives, in
// CameraFrame::displayRotation, and previews and recordings turn the picture by it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/image/camera_frame.h"
#include "platform/image/image.h"

namespace mvs::platform {

class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // Opens the source; false with a reason in `error` when it cannot be opened.
  virtual bool open(std::string* error) = 0;
  // The next frame, stamped with its time from the source's start (a live camera: on the
  // media clock, mediaClockNowNs); nullopt at the end (or when a live camera stops giving
  // pictures). Live sources block until the camera delivers.
  virtual std::optional<CameraFrame> read() = 0;
  // True for a camera that delivers at its own pace; recorded sources are played at the pace
  // of their time stamps by whoever reads them.
  virtual bool live() const { return false; }
  // Makes a read() blocked now or later answer nullopt; from any thread. The session calls it
  // before it stops, so a live source that waits on something other than a device lets go.
  virtual void interrupt() {}
  // Asks a live camera for one frame every `duration` (zero: its own rate); from any thread,
  // in effect from the next read. False when the source has no such setting: recorded sources
  // have none, the session plays them at the duration instead.
  virtual bool setFrameDuration(std::chrono::nanoseconds duration) {
    (void)duration;
    return false;
  }
};

// A V4L2 camera: asks for 1280 × 720 and scales to it when the camera gives another size,
// the size the card analysis windows assume. Frames are BGR with monotonic time stamps.
class VideoCaptureSource : public FrameSource {
 public:
  static constexpr int kWidth = 1280;
  static constexpr int kHeight = 720;
  explicit VideoCaptureSource(int deviceIndex);
  ~VideoCaptureSource() override;
  bool open(std::string* error) override;
  std::optional<CameraFrame> read() override;
  bool live() const override { return true; }
  // Through the driver's time per frame (VIDIOC_S_PARM); a driver that cannot change it keeps
  // its own rate, which is logged.
  bool setFrameDuration(std::chrono::nanoseconds duration) override;

 private:
  void applyFrameDuration();
  struct Impl;
  int index_;
  std::unique_ptr<Impl> impl_;
  std::atomic<int64_t> wantedDurationNs_{0};
  int64_t appliedDurationNs_ = 0;  // read() only
};

// Pictures shown one after another at a fixed rate, optionally `repeat` times over (0: for
// ever). Frames are BGRA.
class ImageListSource : public FrameSource {
 public:
  ImageListSource(std::vector<Image> images, double framesPerSecond, int repeat = 1);
  bool open(std::string* error) override;
  std::optional<CameraFrame> read() override;

 private:
  std::vector<Image> images_;
  double fps_;
  int repeat_;
  size_t next_ = 0;
};

// A video file decoded through OpenCV (FFmpeg underneath); BGR frames stamped with the file's
// own times.
class VideoFileSource : public FrameSource {
 public:
  explicit VideoFileSource(std::string path);
  ~VideoFileSource() override;
  bool open(std::string* error) override;
  std::optional<CameraFrame> read() override;

 private:
  struct Impl;
  std::string path_;
  std::unique_ptr<Impl> impl_;
};

// Frames from a function of the frame index; it returns nullopt to end. Stamped at a fixed rate.
class GeneratorSource : public FrameSource {
 public:
  using Generator = std::function<std::optional<CameraFrame>(int index)>;
  GeneratorSource(Generator generator, double framesPerSecond);
  bool open(std::string* error) override;
  std::optional<CameraFrame> read() override;

 private:
  Generator generator_;
  double fps_;
  int next_ = 0;
};

// A frame as packed BGR pixels of OpenCV's layout (rows of width * 3 bytes).
CameraFrame bgrFrame(int width, int height, Bytes pixels, int64_t timestampNs);
// The frame as `format` (converted through RGBA); the frame itself when it already is.
CameraFrame convertFrame(const CameraFrame& frame, PixelFormat format);
// The frame scaled to width × height (BGRA unless it already has that size); invalid frames
// come back as they are.
CameraFrame scaleFrame(const CameraFrame& frame, int width, int height);
// An upright portrait picture of width × height: a landscape frame (a Linux camera held
// upright gives one) is centre-cropped to the portrait's shape first; a frame of that size
// comes back as it is.
CameraFrame portraitFrame(const CameraFrame& frame, int width, int height);

}  // namespace mvs::platform
