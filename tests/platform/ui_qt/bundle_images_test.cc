// The committed pictures of MVSignature.bundle are what the generator draws, under the names and
// sizes the screens use.
#include <gtest/gtest.h>

#include <QDir>
#include <algorithm>
#include <cstdlib>
#include <map>

#include "qt_app.h"
#include "tools/bundle_images/bundle_images.h"

namespace mvs::test {
namespace {

TEST(BundleImages, CommittedFilesAreTheGeneratorsAtTheirSizes) {
  qtApp();
  const std::map<QString, QSize> sizes = {
      {"ding_back.png", {40, 40}},        {"guanbi.png", {40, 40}},          {"CameraButton.png", {80, 80}},
      {"Camera.png", {40, 32}},           {"idcard_back.png", {300, 190}},   {"idcard_front.png", {300, 190}},
      {"idcard_success.png", {32, 32}},   {"idcard_failure.png", {32, 32}},  {"weixuan.png", {15, 15}},
      {"yixuan.png", {15, 15}},           {"merq_arrow_gray.png", {8, 14}},
  };
  auto drawn = tools::drawBundleImages();
  ASSERT_EQ(drawn.size(), sizes.size());
  QDir dir(MVS_BUNDLE_SOURCE);
  for (const auto& b : drawn) {
    SCOPED_TRACE(b.name.toStdString());
    ASSERT_TRUE(sizes.count(b.name));
    EXPECT_EQ(b.image.size(), sizes.at(b.name));
    QImage committed(dir.filePath(b.name));
    ASSERT_FALSE(committed.isNull());
    // Pixel by pixel, within a rounding step.
    const QImage c = committed.convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(c.size(), b.image.size()) << "rerun tools/bundle_images";
    int worst = 0;
    for (int y = 0; y < c.height(); ++y)
      for (int x = 0; x < c.width(); ++x) {
        const QRgb u = c.pixel(x, y), v = b.image.pixel(x, y);
        worst = std::max({worst, std::abs(qRed(u) - qRed(v)), std::abs(qGreen(u) - qGreen(v)),
                          std::abs(qBlue(u) - qBlue(v)), std::abs(qAlpha(u) - qAlpha(v))});
      }
    // Qt's rasteriser rounds antialiased edges one step apart on different CPUs' vector paths;
    // a redrawn picture differs far more.
    EXPECT_LE(worst, 2) << "rerun tools/bundle_images";
    // Something is drawn.
    int ink = 0;
    for (int y = 0; y < b.image.height(); ++y)
      for (int x = 0; x < b.image.width(); ++x) ink += qAlpha(b.image.pixel(x, y)) > 128;
    EXPECT_GT(ink, b.image.width() * b.image.height() / 40);
  }
}

}  // namespace
}  // namespace mvs::test
