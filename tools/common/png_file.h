// A Qt picture written as a PNG file whole, or named with the reason it was not.
#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include <string>

#include "tools/common/output_file.h"

namespace mvs::tools {

// Empty when `image` reached `path` as a whole PNG file, else why not.
inline std::string writePng(const QImage& image, const std::string& path) {
  QByteArray png;
  QBuffer buffer(&png);
  if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG")) png.clear();
  return writeEncodedPng(path, {reinterpret_cast<const unsigned char*>(png.constData()), size_t(png.size())});
}

}  // namespace mvs::tools
