#include "platform/capture/frame_source.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "platform/log.h"

namespace mvs::platform {
namespace {

int64_t frameTime(int index, double fps) {
  return static_cast<int64_t>(std::llround(index * 1e9 / (fps > 0 ? fps : 30)));
}

int64_t monotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

CameraFrame fromMat(const cv::Mat& bgr, int64_t timestampNs) {
  cv::Mat packed = bgr.isContinuous() ? bgr : bgr.clone();
  return bgrFrame(packed.cols, packed.rows, Bytes(packed.datastart, packed.dataend), timestampNs);
}

}  // namespace

CameraFrame bgrFrame(int width, int height, Bytes pixels, int64_t timestampNs) {
  CameraFrame f;
  f.format = PixelFormat::BGR;
  f.width = width;
  f.height = height;
  f.planes[0].data = std::move(pixels);
  f.planes[0].stride = width * 3;
  f.timestampNs = timestampNs;
  return f;
}

CameraFrame convertFrame(const CameraFrame& frame, PixelFormat format) {
  if (frame.format == format || !frame.valid()) return frame;
  auto image = imageFromFrame(frame);
  if (!image) return frame;
  CameraFrame out;
  switch (format) {
    case PixelFormat::NV12VideoRange: out = CameraFrame::nv12FromImage(*image); break;
    case PixelFormat::BGRA: out = CameraFrame::bgraFromImage(*image); break;
    case PixelFormat::BGR: {
      cv::Mat rgba(image->height(), image->width(), CV_8UC4, const_cast<uint8_t*>(image->rgba().data()));
      cv::Mat bgr;
      cv::cvtColor(rgba, bgr, cv::COLOR_RGBA2BGR);
      out = fromMat(bgr, 0);
      break;
    }
    case PixelFormat::Gray: {
      cv::Mat rgba(image->height(), image->width(), CV_8UC4, const_cast<uint8_t*>(image->rgba().data()));
      cv::Mat gray;
      cv::cvtColor(rgba, gray, cv::COLOR_RGBA2GRAY);
      out = CameraFrame::gray(gray.cols, gray.rows, Bytes(gray.datastart, gray.dataend));
      break;
    }
  }
  out.timestampNs = frame.timestampNs;
  out.displayRotation = frame.displayRotation;
  return out;
}

static CameraFrame resizedBgra(const Image& image, int width, int height, int64_t timestampNs) {
  cv::Mat rgba(image.height(), image.width(), CV_8UC4, const_cast<uint8_t*>(image.rgba().data()));
  cv::Mat scaled;
  cv::resize(rgba, scaled, cv::Size(width, height), 0, 0, cv::INTER_AREA);
  cv::Mat bgra;
  cv::cvtColor(scaled, bgra, cv::COLOR_RGBA2BGRA);
  return CameraFrame::bgra(width, height, Bytes(bgra.datastart, bgra.dataend), timestampNs);
}

CameraFrame scaleFrame(const CameraFrame& frame, int width, int height) {
  if ((frame.width == width && frame.height == height) || !frame.valid() || width <= 0 || height <= 0) {
    return frame;
  }
  auto image = imageFromFrame(frame);
  if (!image) return frame;
  CameraFrame out = resizedBgra(*image, width, height, frame.timestampNs);
  out.displayRotation = frame.displayRotation;
  return out;
}

CameraFrame portraitFrame(const CameraFrame& frame, int width, int height) {
  if ((frame.width == width && frame.height == height) || !frame.valid() || width <= 0 || height <= 0) return frame;
  int cw = frame.width, ch = frame.height;
  if (int64_t(cw) * height > int64_t(ch) * width) cw = int(int64_t(ch) * width / height);
  else ch = int(int64_t(cw) * height / width);
  auto image = imageFromFrame(frame, Rect{double(frame.width - cw) / 2, double(frame.height - ch) / 2, double(cw), double(ch)});
  if (!image) return frame;
  CameraFrame out = resizedBgra(*image, width, height, frame.timestampNs);
  out.displayRotation = frame.displayRotation;
  return out;
}

// --- V4L2 ---------------------------------------------------------------------------------

struct VideoCaptureSource::Impl {
  cv::VideoCapture capture;
};

VideoCaptureSource::VideoCaptureSource(int deviceIndex) : index_(deviceIndex) {}
VideoCaptureSource::~VideoCaptureSource() = default;

bool VideoCaptureSource::open(std::string* error) {
  impl_ = std::make_unique<Impl>();
  if (!impl_->capture.open(index_, cv::CAP_V4L2)) {
    if (error) *error = "cannot open /dev/video" + std::to_string(index_);
    impl_.reset();
    return false;
  }
  impl_->capture.set(cv::CAP_PROP_FRAME_WIDTH, kWidth);
  impl_->capture.set(cv::CAP_PROP_FRAME_HEIGHT, kHeight);
  return true;
}

bool VideoCaptureSource::setFrameDuration(std::chrono::nanoseconds duration) {
  wantedDurationNs_ = std::max<int64_t>(0, duration.count());
  return true;
}

// On the reading thread, so the device is never changed under a read.
void VideoCaptureSource::applyFrameDuration() {
  const int64_t want = wantedDurationNs_;
  if (want == appliedDurationNs_ || want <= 0) return;
  appliedDurationNs_ = want;
  // OpenCV's V4L2 backend sets the driver's time per frame (VIDIOC_S_PARM) and reads it back.
  const double fps = 1e9 / double(want);
  const bool set = impl_->capture.set(cv::CAP_PROP_FPS, fps);
  const double got = impl_->capture.get(cv::CAP_PROP_FPS);
  if (!set || std::abs(got - fps) > 0.5)
    logWarn("capture", "/dev/video" + std::to_string(index_) + " keeps its own frame rate (" + std::to_string(got) +
                           " fps, " + std::to_string(fps) + " asked)");
}

std::optional<CameraFrame> VideoCaptureSource::read() {
  if (!impl_) return std::nullopt;
  applyFrameDuration();
  cv::Mat bgr;
  if (!impl_->capture.read(bgr) || bgr.empty()) return std::nullopt;
  if (bgr.cols != kWidth || bgr.rows != kHeight) {
    cv::Mat scaled;
    cv::resize(bgr, scaled, cv::Size(kWidth, kHeight), 0, 0, cv::INTER_AREA);
    bgr = scaled;
  }
  return fromMat(bgr, monotonicNs());
}

// --- Picture list ---------------------------------------------------------------------------

ImageListSource::ImageListSource(std::vector<Image> images, double framesPerSecond, int repeat)
    : images_(std::move(images)), fps_(framesPerSecond), repeat_(repeat) {}

bool ImageListSource::open(std::string* error) {
  if (images_.empty()) {
    if (error) *error = "no pictures";
    return false;
  }
  next_ = 0;
  return true;
}

std::optional<CameraFrame> ImageListSource::read() {
  if (images_.empty()) return std::nullopt;
  if (repeat_ > 0 && next_ >= images_.size() * static_cast<size_t>(repeat_)) return std::nullopt;
  size_t i = next_++;
  return CameraFrame::bgraFromImage(images_[i % images_.size()], frameTime(static_cast<int>(i), fps_));
}

// --- Video file -----------------------------------------------------------------------------

struct VideoFileSource::Impl {
  cv::VideoCapture capture;
  double fps = 30;
  int index = 0;
};

VideoFileSource::VideoFileSource(std::string path) : path_(std::move(path)) {}
VideoFileSource::~VideoFileSource() = default;

bool VideoFileSource::open(std::string* error) {
  impl_ = std::make_unique<Impl>();
  if (!impl_->capture.open(path_, cv::CAP_FFMPEG)) {
    if (error) *error = "cannot open video " + path_;
    impl_.reset();
    return false;
  }
  double fps = impl_->capture.get(cv::CAP_PROP_FPS);
  if (fps > 0 && std::isfinite(fps)) impl_->fps = fps;
  return true;
}

std::optional<CameraFrame> VideoFileSource::read() {
  if (!impl_) return std::nullopt;
  cv::Mat bgr;
  if (!impl_->capture.read(bgr) || bgr.empty()) return std::nullopt;
  return fromMat(bgr, frameTime(impl_->index++, impl_->fps));
}

// --- Generator ------------------------------------------------------------------------------

GeneratorSource::GeneratorSource(Generator generator, double framesPerSecond)
    : generator_(std::move(generator)), fps_(framesPerSecond) {}

bool GeneratorSource::open(std::string* error) {
  if (!generator_) {
    if (error) *error = "no generator";
    return false;
  }
  next_ = 0;
  return true;
}

std::optional<CameraFrame> GeneratorSource::read() {
  if (!generator_) return std::nullopt;
  int i = next_++;
  auto frame = generator_(i);
  if (frame) frame->timestampNs = frameTime(i, fps_);
  return frame;
}

}  // namespace mvs::platform
