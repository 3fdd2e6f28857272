// Pictures as the screens and cameras hand them around: 8-bit RGBA pixels with the scale
// (pixels per point) and orientation tag a phone photo carries, and PNG / JPEG coding.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace mvs::platform {

// How the stored pixels must be turned to show the picture upright (EXIF's eight cases).
enum class ImageOrientation {
  Up,
  Down,
  Left,
  Right,
  UpMirrored,
  DownMirrored,
  LeftMirrored,
  RightMirrored,
};

// An immutable-by-convention RGBA picture. Copies share nothing: pixels are a plain vector.
class Image {
 public:
  Image() = default;
  // Pixels are width * height * 4 bytes, row after row, no padding; a wrong size gives an
  // empty image.
  Image(int width, int height, Bytes rgba, double scale = 1.0,
        ImageOrientation orientation = ImageOrientation::Up);

  // A width × height picture of one colour.
  static Image filled(int width, int height, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255,
                      double scale = 1.0);

  // Decodes PNG or JPEG (or anything OpenCV's codecs read); nullopt when the bytes are no
  // picture. The orientation is Up: OpenCV applies a JPEG's EXIF turn while decoding.
  static std::optional<Image> decode(const Bytes& data, double scale = 1.0);
  static std::optional<Image> readFile(const std::string& path, double scale = 1.0);

  bool empty() const { return width_ <= 0 || height_ <= 0; }
  int width() const { return width_; }    // pixels
  int height() const { return height_; }  // pixels
  double scale() const { return scale_; }
  ImageOrientation orientation() const { return orientation_; }
  // Size in points, as a screen lays it out (pixels / scale; turned for Left/Right).
  double pointWidth() const;
  double pointHeight() const;

  const Bytes& rgba() const { return rgba_; }
  // Pixel (x, y) as r, g, b, a; out of range reads 0.
  uint32_t pixel(int x, int y) const;

  Image withScale(double scale) const;
  Image withOrientation(ImageOrientation o) const;
  // The pixels turned upright, orientation Up.
  Image upright() const;

  // PNG bytes; empty on failure or for an empty image.
  Bytes pngData() const;
  // JPEG bytes at a quality of 0.0 to 1.0 (the phone's scale; OpenCV's 0–100 inside), the
  // picture turned upright first; empty on failure.
  Bytes jpegData(double quality) const;

 private:
  int width_ = 0;
  int height_ = 0;
  double scale_ = 1.0;
  ImageOrientation orientation_ = ImageOrientation::Up;
  Bytes rgba_;
};

}  // namespace mvs::platform
