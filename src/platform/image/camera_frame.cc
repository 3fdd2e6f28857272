#include "platform/image/camera_frame.h"

#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace mvs::platform {
namespace {

bool planeHolds(const FramePlane& p, int rowBytes, int rows) {
  if (rowBytes <= 0 || rows <= 0 || p.stride < rowBytes) return false;
  return p.data.size() >= static_cast<size_t>(p.stride) * static_cast<size_t>(rows);
}

FramePlane packed(Bytes pixels, int stride) {
  FramePlane p;
  p.data = std::move(pixels);
  p.stride = stride;
  return p;
}

}  // namespace

bool CameraFrame::valid() const {
  if (width <= 0 || height <= 0) return false;
  switch (format) {
    case PixelFormat::BGRA: return planeHolds(planes[0], width * 4, height);
    case PixelFormat::BGR: return planeHolds(planes[0], width * 3, height);
    case PixelFormat::Gray: return planeHolds(planes[0], width, height);
    case PixelFormat::NV12VideoRange:
      return planeHolds(planes[0], width, height) &&
             planeHolds(planes[1], ((width + 1) / 2) * 2, (height + 1) / 2);
  }
  return false;
}

CameraFrame CameraFrame::bgra(int width, int height, Bytes pixels, int64_t timestampNs) {
  CameraFrame f;
  f.format = PixelFormat::BGRA;
  f.width = width;
  f.height = height;
  f.planes[0] = packed(std::move(pixels), width * 4);
  f.timestampNs = timestampNs;
  return f;
}

CameraFrame CameraFrame::gray(int width, int height, Bytes pixels, int64_t timestampNs) {
  CameraFrame f;
  f.format = PixelFormat::Gray;
  f.width = width;
  f.height = height;
  f.planes[0] = packed(std::move(pixels), width);
  f.timestampNs = timestampNs;
  return f;
}

CameraFrame CameraFrame::bgraFromImage(const Image& image, int64_t timestampNs) {
  if (image.empty()) return CameraFrame();
  Image up = image.upright();
  cv::Mat rgba(up.height(), up.width(), CV_8UC4, const_cast<uint8_t*>(up.rgba().data()));
  cv::Mat converted;
  cv::cvtColor(rgba, converted, cv::COLOR_RGBA2BGRA);
  return bgra(up.width(), up.height(), Bytes(converted.datastart, converted.dataend),
              timestampNs);
}

CameraFrame CameraFrame::nv12FromImage(const Image& image, int64_t timestampNs) {
  if (image.empty()) return CameraFrame();
  Image up = image.upright();
  const int w = up.width(), h = up.height();
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  CameraFrame f;
  f.format = PixelFormat::NV12VideoRange;
  f.width = w;
  f.height = h;
  f.timestampNs = timestampNs;
  f.planes[0] = packed(Bytes(static_cast<size_t>(w) * h), w);
  f.planes[1] = packed(Bytes(static_cast<size_t>(cw) * 2 * ch), cw * 2);
  const Bytes& px = up.rgba();
  auto clamp8 = [](double v) {
    long r = std::lround(v);
    return static_cast<uint8_t>(r < 0 ? 0 : r > 255 ? 255 : r);
  };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
      f.planes[0].data[static_cast<size_t>(y) * w + x] =
          clamp8(16.0 + 0.256788 * p[0] + 0.504129 * p[1] + 0.097906 * p[2]);
    }
  }
  // Chroma from the average of each 2 × 2 block (edge blocks use what exists).
  for (int cy = 0; cy < ch; ++cy) {
    for (int cx = 0; cx < cw; ++cx) {
      double r = 0, g = 0, b = 0;
      int n = 0;
      for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
          int x = cx * 2 + dx, y = cy * 2 + dy;
          if (x >= w || y >= h) continue;
          const uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
          r += p[0];
          g += p[1];
          b += p[2];
          ++n;
        }
      }
      r /= n;
      g /= n;
      b /= n;
      uint8_t* c = &f.planes[1].data[static_cast<size_t>(cy) * cw * 2 + cx * 2];
      c[0] = clamp8(128.0 - 0.148223 * r - 0.290993 * g + 0.439216 * b);
      c[1] = clamp8(128.0 + 0.439216 * r - 0.367788 * g - 0.071427 * b);
    }
  }
  return f;
}

std::optional<Image> imageFromFrame(const CameraFrame& frame) {
  if (!frame.valid()) return std::nullopt;
  try {
    // Converted straight into the picture's own buffer: a frame is copied once.
    const int outW = frame.format == PixelFormat::NV12VideoRange ? frame.width & ~1 : frame.width;
    const int outH = frame.format == PixelFormat::NV12VideoRange ? frame.height & ~1 : frame.height;
    if (outW <= 0 || outH <= 0) return std::nullopt;
    Bytes pixels(size_t(outW) * size_t(outH) * 4);
    cv::Mat rgba(outH, outW, CV_8UC4, pixels.data());
    switch (frame.format) {
      case PixelFormat::BGRA: {
        cv::Mat m(frame.height, frame.width, CV_8UC4,
                  const_cast<uint8_t*>(frame.planes[0].data.data()), frame.planes[0].stride);
        cv::cvtColor(m, rgba, cv::COLOR_BGRA2RGBA);
        break;
      }
      case PixelFormat::BGR: {
        cv::Mat m(frame.height, frame.width, CV_8UC3,
                  const_cast<uint8_t*>(frame.planes[0].data.data()), frame.planes[0].stride);
        cv::cvtColor(m, rgba, cv::COLOR_BGR2RGBA);
        break;
      }
      case PixelFormat::Gray: {
        cv::Mat m(frame.height, frame.width, CV_8UC1,
                  const_cast<uint8_t*>(frame.planes[0].data.data()), frame.planes[0].stride);
        cv::cvtColor(m, rgba, cv::COLOR_GRAY2RGBA);
        break;
      }
      case PixelFormat::NV12VideoRange: {
        // OpenCV's two-plane form wants even sizes; odd edges are cut off.
        int w = frame.width & ~1, h = frame.height & ~1;
        if (w == 0 || h == 0) return std::nullopt;
        cv::Mat y(h, w, CV_8UC1, const_cast<uint8_t*>(frame.planes[0].data.data()),
                  frame.planes[0].stride);
        cv::Mat uv(h / 2, w / 2, CV_8UC2, const_cast<uint8_t*>(frame.planes[1].data.data()),
                   frame.planes[1].stride);
        cv::cvtColorTwoPlane(y, uv, rgba, cv::COLOR_YUV2RGBA_NV12);
        break;
      }
    }
    if (rgba.data != pixels.data()) {  // OpenCV chose a buffer of its own
      cv::Mat own(outH, outW, CV_8UC4, pixels.data());
      rgba.copyTo(own);
    }
    return Image(outW, outH, std::move(pixels), 1.0);
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
}

}  // namespace mvs::platform
