// Writes the pictures of MVSignature.bundle into a folder (resources/MVSignature.bundle).
#include <QGuiApplication>
#include <QDir>
#include <cstdio>
#include <cstdlib>

#include "tools/bundle_images/bundle_images.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bundle_images <output folder>\n");
    return 2;
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QGuiApplication app(argc, argv);
  QDir dir(QString::fromLocal8Bit(argv[1]));
  if (!dir.mkpath(".")) {
    std::fprintf(stderr, "cannot make %s\n", argv[1]);
    return 1;
  }
  for (const auto& b : mvs::tools::drawBundleImages()) {
    if (!b.image.save(dir.filePath(b.name), "PNG")) {
      std::fprintf(stderr, "cannot write %s\n", qPrintable(b.name));
      return 1;
    }
  }
  return 0;
}
