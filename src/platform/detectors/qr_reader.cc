// QR codes only, through zxing-cpp.
#include <algorithm>

// text() as UTF-8, the library's coming default.
#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

#include "platform/detectors/detectors.h"

namespace mvs::platform {
namespace {

class ZxingQrReader final : public QrReader {
 public:
  std::vector<QrCode> read(const Image& image) override {
    if (image.empty()) return {};
    ZXing::ImageView view(image.rgba().data(), image.width(), image.height(),
                          ZXing::ImageFormat::RGBX);
    return decode(view, 0, 0);
  }

  std::vector<QrCode> readGray(const uint8_t* plane, int width, int height, int stride,
                               const Rect& region) override {
    if (!plane || width <= 0 || height <= 0 || stride < width) return {};
    Rect r = region.integral();
    int x0 = std::clamp(int(r.x), 0, width), y0 = std::clamp(int(r.y), 0, height);
    int x1 = std::clamp(int(r.maxX()), 0, width), y1 = std::clamp(int(r.maxY()), 0, height);
    if (x1 <= x0 || y1 <= y0) return {};
    ZXing::ImageView view(plane + size_t(y0) * stride + x0, x1 - x0, y1 - y0,
                          ZXing::ImageFormat::Lum, stride);
    return decode(view, x0, y0);
  }

 private:
  static std::vector<QrCode> decode(const ZXing::ImageView& view, int dx, int dy) {
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    std::vector<QrCode> out;
    for (const ZXing::Result& res : ZXing::ReadBarcodes(view, hints)) {
      if (!res.isValid()) continue;
      QrCode code;
      code.text = res.text();
      const auto& p = res.position();
      for (int i = 0; i < 4; ++i) code.corners[i] = {double(p[i].x + dx), double(p[i].y + dy)};
      out.push_back(std::move(code));
    }
    return out;
  }
};

}  // namespace

std::shared_ptr<QrReader> makeQrReader() { return std::make_shared<ZxingQrReader>(); }

}  // namespace mvs::platform
