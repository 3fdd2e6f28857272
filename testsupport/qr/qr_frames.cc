#include "testsupport/qr/qr_frames.h"

#include <qrencode.h>

#include <algorithm>
#include <stdexcept>

namespace mvs::test {

platform::Image qrImage(const std::vector<QrPlacement>& codes, int width, int height) {
  Bytes rgba(size_t(width) * height * 4, 0);
  for (size_t i = 0; i < rgba.size(); i += 4) rgba[i] = rgba[i + 1] = rgba[i + 2] = 200, rgba[i + 3] = 255;
  auto put = [&](int x, int y, uint8_t v) {
    if (x < 0 || y < 0 || x >= width || y >= height) return;
    uint8_t* p = &rgba[(size_t(y) * width + x) * 4];
    p[0] = p[1] = p[2] = v;
  };
  for (const auto& c : codes) {
    QRcode* code = QRcode_encodeData(int(c.text.size()), reinterpret_cast<const unsigned char*>(c.text.data()), 0,
                                     QR_ECLEVEL_M);
    if (!code) throw std::runtime_error("libqrencode refused the text");
    const int n = code->width, quiet = 4;
    const int module = c.module > 0 ? c.module : std::max(2, 280 / (n + 2 * quiet));
    const int side = (n + 2 * quiet) * module;
    const int x0 = int(c.cx) - side / 2, y0 = int(c.cy) - side / 2;
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x) {
        int mx = x / module - quiet, my = y / module - quiet;
        bool dark = mx >= 0 && my >= 0 && mx < n && my < n && (code->data[my * n + mx] & 1);
        put(x0 + x, y0 + y, dark ? 20 : 250);
      }
    QRcode_free(code);
  }
  return platform::Image(width, height, std::move(rgba));
}

platform::CameraFrame qrFrame(const std::vector<QrPlacement>& codes, int width, int height) {
  return platform::CameraFrame::nv12FromImage(qrImage(codes, width, height));
}

}  // namespace mvs::test
