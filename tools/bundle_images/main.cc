// Writes the pictures of MVSignature.bundle into a folder (resources/MVSignature.bundle).
#include <QGuiApplication>
#include <QDir>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "tools/bundle_images/bundle_images.h"
#include "tools/common/arguments.h"
#include "tools/common/output_file.h"
#include "tools/common/png_file.h"
#include "tools/common/run_folder.h"

int main(int argc, char** argv) {
  const char* const usage = "usage: bundle_images FOLDER   (resources/MVSignature.bundle)\n";
  // A status of 0 or more ends the program with that code; a negative one means the arguments are
  // fine and the work goes on.
  if (int status = mvs::tools::checkPlainArguments(argc, argv, 1, 1, usage); status >= 0) return status;
  // Has to come before QGuiApplication, which reads the variable when it is constructed. The final
  // 0 keeps a value that is already set, so a caller can still choose another platform.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // Declared before app, so it is destroyed after it.
  auto run = mvs::tools::RunFolder::forQtRuntime("bundle_images");
  if (!run) return 1;
  QGuiApplication app(argc, argv);
  std::error_code made;
  std::filesystem::create_directories(argv[1], made);
  // The error code is tested, not the return value, because create_directories also returns false
  // when the folder already exists, which is fine here.
  if (made) {
    std::fprintf(stderr, "bundle_images: cannot make %s: %s\n", argv[1], made.message().c_str());
    return 1;
  }
  QDir dir(QString::fromLocal8Bit(argv[1]));
  const auto images = mvs::tools::drawBundleImages();
  // Every picture is asked about before the first is written: the bundle changes whole or not.
  for (const auto& b : images) {
    const QString path = dir.filePath(b.name);
    if (const std::string why = mvs::tools::cannotWrite(path.toStdString()); !why.empty()) {
      std::fprintf(stderr, "bundle_images: cannot write %s: %s\n", qPrintable(path), why.c_str());
      return 1;
    }
  }
  for (const auto& b : images) {
    const QString path = dir.filePath(b.name);
    // An empty string means the picture was written; otherwise it holds the reason, as with
    // cannotWrite above.
    if (const std::string why = mvs::tools::writePng(b.image, path.toStdString()); !why.empty()) {
      std::fprintf(stderr, "bundle_images: cannot write %s: %s\n", qPrintable(path), why.c_str());
      return 1;
    }
  }
  std::printf("bundle_images: %zu pictures written to %s\n", images.size(), argv[1]);
  return 0;
}
