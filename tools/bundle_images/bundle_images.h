// The library's own pictures of MVSignature.bundle, drawn with QPainter: name and picture.
#pragma once

#include <QImage>
#include <QString>
#include <vector>

namespace mvs::tools {

struct BundleImage {
  QString name;
  QImage image;
};

// Every picture of the bundle, one pixel per point.
std::vector<BundleImage> drawBundleImages();

}  // namespace mvs::tools
