#include "platform/image/image.h"

#include <fstream>
#include <iterator>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace mvs::platform {
namespace {

// OpenCV reads and writes BGR(A); our pixels are RGBA.
cv::Mat toBgra(const Image& image) {
  cv::Mat rgba(image.height(), image.width(), CV_8UC4, const_cast<uint8_t*>(image.rgba().data()));
  cv::Mat bgra;
  cv::cvtColor(rgba, bgra, cv::COLOR_RGBA2BGRA);
  return bgra;
}

Image fromMat(const cv::Mat& m, double scale) {
  cv::Mat rgba;
  switch (m.channels()) {
    case 1: cv::cvtColor(m, rgba, cv::COLOR_GRAY2RGBA); break;
    case 3: cv::cvtColor(m, rgba, cv::COLOR_BGR2RGBA); break;
    case 4: cv::cvtColor(m, rgba, cv::COLOR_BGRA2RGBA); break;
    default: return Image();
  }
  if (rgba.depth() != CV_8U) return Image();
  Bytes px(rgba.datastart, rgba.dataend);
  return Image(rgba.cols, rgba.rows, std::move(px), scale);
}

bool turnsSideways(ImageOrientation o) {
  return o == ImageOrientation::Left || o == ImageOrientation::Right ||
         o == ImageOrientation::LeftMirrored || o == ImageOrientation::RightMirrored;
}

}  // namespace

Image::Image(int width, int height, Bytes rgba, double scale, ImageOrientation orientation)
    : scale_(scale > 0 ? scale : 1.0), orientation_(orientation) {
  if (width > 0 && height > 0 &&
      rgba.size() == static_cast<size_t>(width) * static_cast<size_t>(height) * 4) {
    width_ = width;
    height_ = height;
    rgba_ = std::move(rgba);
  }
}

Image Image::filled(int width, int height, uint8_t r, uint8_t g, uint8_t b, uint8_t a,
                    double scale) {
  if (width <= 0 || height <= 0) return Image();
  Bytes px(static_cast<size_t>(width) * height * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = r;
    px[i + 1] = g;
    px[i + 2] = b;
    px[i + 3] = a;
  }
  return Image(width, height, std::move(px), scale);
}

std::optional<Image> Image::decode(const Bytes& data, double scale) {
  if (data.empty()) return std::nullopt;
  try {
    cv::Mat m = cv::imdecode(cv::Mat(1, static_cast<int>(data.size()), CV_8UC1,
                                     const_cast<uint8_t*>(data.data())),
                             cv::IMREAD_UNCHANGED);
    if (m.empty()) return std::nullopt;
    if (m.depth() == CV_16U) m.convertTo(m, CV_8U, 1.0 / 257.0);
    Image img = fromMat(m, scale);
    if (img.empty()) return std::nullopt;
    return img;
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
}

std::optional<Image> Image::readFile(const std::string& path, double scale) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return decode(data, scale);
}

double Image::pointWidth() const {
  return (turnsSideways(orientation_) ? height_ : width_) / scale_;
}

double Image::pointHeight() const {
  return (turnsSideways(orientation_) ? width_ : height_) / scale_;
}

uint32_t Image::pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return 0;
  const uint8_t* p = &rgba_[(static_cast<size_t>(y) * width_ + x) * 4];
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

Image Image::withScale(double scale) const {
  Image copy = *this;
  copy.scale_ = scale > 0 ? scale : 1.0;
  return copy;
}

Image Image::withOrientation(ImageOrientation o) const {
  Image copy = *this;
  copy.orientation_ = o;
  return copy;
}

Image Image::upright() const {
  if (empty() || orientation_ == ImageOrientation::Up) return withOrientation(ImageOrientation::Up);
  cv::Mat src(height_, width_, CV_8UC4, const_cast<uint8_t*>(rgba_.data()));
  cv::Mat out;
  switch (orientation_) {
    case ImageOrientation::Up: out = src.clone(); break;
    case ImageOrientation::Down: cv::rotate(src, out, cv::ROTATE_180); break;
    // "Left": the picture was stored turned a quarter anticlockwise; show it turned back.
    case ImageOrientation::Left: cv::rotate(src, out, cv::ROTATE_90_COUNTERCLOCKWISE); break;
    case ImageOrientation::Right: cv::rotate(src, out, cv::ROTATE_90_CLOCKWISE); break;
    case ImageOrientation::UpMirrored: cv::flip(src, out, 1); break;
    case ImageOrientation::DownMirrored: cv::flip(src, out, 0); break;
    case ImageOrientation::LeftMirrored: {
      cv::Mat t;
      cv::flip(src, t, 1);
      cv::rotate(t, out, cv::ROTATE_90_COUNTERCLOCKWISE);
      break;
    }
    case ImageOrientation::RightMirrored: {
      cv::Mat t;
      cv::flip(src, t, 1);
      cv::rotate(t, out, cv::ROTATE_90_CLOCKWISE);
      break;
    }
  }
  Bytes px(out.datastart, out.dataend);
  return Image(out.cols, out.rows, std::move(px), scale_);
}

Bytes Image::pngData() const {
  if (empty()) return {};
  try {
    std::vector<uint8_t> buf;
    if (!cv::imencode(".png", toBgra(*this), buf)) return {};
    return buf;
  } catch (const cv::Exception&) {
    return {};
  }
}

Bytes Image::jpegData(double quality) const {
  if (empty()) return {};
  if (!(quality >= 0.0)) quality = 0.0;
  if (quality > 1.0) quality = 1.0;
  try {
    Image up = upright();
    cv::Mat bgr;
    cv::Mat rgba(up.height(), up.width(), CV_8UC4, const_cast<uint8_t*>(up.rgba().data()));
    cv::cvtColor(rgba, bgr, cv::COLOR_RGBA2BGR);
    std::vector<uint8_t> buf;
    std::vector<int> params{cv::IMWRITE_JPEG_QUALITY, static_cast<int>(quality * 100.0 + 0.5)};
    if (!cv::imencode(".jpg", bgr, buf, params)) return {};
    return buf;
  } catch (const cv::Exception&) {
    return {};
  }
}

}  // namespace mvs::platform
