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
  return imageFromFrame(frame, Rect{0, 0, double(frame.width), double(frame.height)});
}

namespace {

// The whole pixels of `region` that the frame can convert, or none. OpenCV's two-plane form
// wants even sizes, so odd edges of an NV12 frame are cut off.
std::optional<cv::Rect> frameRegion(const CameraFrame& frame, const Rect& region) {
  if (!frame.valid()) return std::nullopt;
  const bool nv12 = frame.format == PixelFormat::NV12VideoRange;
  const int fw = nv12 ? frame.width & ~1 : frame.width, fh = nv12 ? frame.height & ~1 : frame.height;
  Rect r = region.integral().intersection(Rect{0, 0, double(fw), double(fh)});
  if (!(r.width >= 1) || !(r.height >= 1)) return std::nullopt;
  return cv::Rect(int(r.x), int(r.y), int(r.width), int(r.height));
}

// The first plane's pixels inside `r`, no copy (for NV12, its luma).
cv::Mat firstPlane(const CameraFrame& frame, const cv::Rect& r) {
  static const int kType[] = {CV_8UC1, CV_8UC4, CV_8UC3, CV_8UC1};  // in PixelFormat's order
  const int type = kType[int(frame.format)];
  const FramePlane& p = frame.planes[0];
  return cv::Mat(r.height, r.width, type,
                 const_cast<uint8_t*>(p.data.data() + size_t(r.y) * p.stride +
                                      size_t(r.x) * CV_ELEM_SIZE(type)),
                 size_t(p.stride));
}

}  // namespace

std::optional<Image> imageFromFrame(const CameraFrame& frame, const Rect& region) {
  auto rect = frameRegion(frame, region);
  if (!rect) return std::nullopt;
  const int x = rect->x, y = rect->y, w = rect->width, h = rect->height;
  try {
    // Converted straight into the picture's bytes: a frame's worth of RGBA is several
    // megabytes, and a second buffer and copy per frame cost as much as the conversion.
    Bytes px(size_t(w) * h * 4);
    cv::Mat rgba(h, w, CV_8UC4, px.data());
    switch (frame.format) {
      case PixelFormat::BGRA: cv::cvtColor(firstPlane(frame, *rect), rgba, cv::COLOR_BGRA2RGBA); break;
      case PixelFormat::BGR: cv::cvtColor(firstPlane(frame, *rect), rgba, cv::COLOR_BGR2RGBA); break;
      case PixelFormat::Gray: cv::cvtColor(firstPlane(frame, *rect), rgba, cv::COLOR_GRAY2RGBA); break;
      case PixelFormat::NV12VideoRange: {
        // Each 2 × 2 block shares one chroma sample, so the even-aligned block around the region
        // converts to the same pixels as the whole frame would.
        const int ex = x & ~1, ey = y & ~1;
        const cv::Rect even(ex, ey, ((x + w + 1) & ~1) - ex, ((y + h + 1) & ~1) - ey);
        const FramePlane& c = frame.planes[1];
        cv::Mat uv(even.height / 2, even.width / 2, CV_8UC2,
                   const_cast<uint8_t*>(c.data.data() + size_t(ey / 2) * c.stride + ex),
                   size_t(c.stride));
        if (even == *rect) {
          cv::cvtColorTwoPlane(firstPlane(frame, even), uv, rgba, cv::COLOR_YUV2RGBA_NV12);
        } else {
          cv::Mat whole;
          cv::cvtColorTwoPlane(firstPlane(frame, even), uv, whole, cv::COLOR_YUV2RGBA_NV12);
          whole(cv::Rect(x - ex, y - ey, w, h)).copyTo(rgba);
        }
        break;
      }
    }
    if (rgba.data != px.data()) return std::nullopt;  // OpenCV reallocated: a size mismatch
    return Image(w, h, std::move(px), 1.0);
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
}

Size grayFromFrame(const CameraFrame& frame, const Rect& region, Bytes& out) {
  auto rect = frameRegion(frame, region);
  if (!rect) return {};
  out.resize(size_t(rect->width) * rect->height);
  cv::Mat gray(rect->height, rect->width, CV_8UC1, out.data());
  try {
    switch (frame.format) {
      case PixelFormat::NV12VideoRange: {
        // BT.601 grey of the converted colours is the luma itself, stretched to full range
        // (the chroma terms cancel), so the chroma plane is never read.
        static const cv::Mat stretch = [] {
          cv::Mat lut(1, 256, CV_8UC1);
          for (int v = 0; v < 256; ++v)
            lut.at<uint8_t>(v) = cv::saturate_cast<uint8_t>((v - 16) * 255.0 / 219.0);
          return lut;
        }();
        cv::LUT(firstPlane(frame, *rect), stretch, gray);
        break;
      }
      case PixelFormat::Gray: firstPlane(frame, *rect).copyTo(gray); break;
      case PixelFormat::BGRA: cv::cvtColor(firstPlane(frame, *rect), gray, cv::COLOR_BGRA2GRAY); break;
      case PixelFormat::BGR: cv::cvtColor(firstPlane(frame, *rect), gray, cv::COLOR_BGR2GRAY); break;
    }
  } catch (const cv::Exception&) {
    return {};
  }
  if (gray.data != out.data()) return {};
  return {double(rect->width), double(rect->height)};
}

}  // namespace mvs::platform
