// Runs the liveness check in a window on the first camera and the default microphone, and saves
// what the check hands over as liveness.jpg and liveness.mp4 in the current folder.
//   liveness_demo
#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "liveness/MERQFaceManger.h"
#include "platform/base64.h"
#include "platform/capture/capture_device.h"
#include "platform/paths.h"
#include "platform/ui_qt/qt_renderer.h"
#include "platform/ui_qt/qt_window.h"

namespace {

void save(const std::optional<std::string>& base64, const std::optional<std::string>& video) {
  if (base64) {
    if (auto jpeg = mvs::platform::base64Decode(*base64)) {
      std::ofstream("liveness.jpg", std::ios::binary).write(reinterpret_cast<const char*>(jpeg->data()), std::streamsize(jpeg->size()));
      std::printf("saved liveness.jpg (%zu bytes)\n", jpeg->size());
    }
  }
  std::error_code ec;
  if (video && std::filesystem::copy_file(*video, "liveness.mp4", std::filesystem::copy_options::overwrite_existing, ec)) {
    std::printf("saved liveness.mp4\n");
  }
  std::fflush(stdout);
}

class DemoRoot : public mvs::ui::ViewController {
 public:
  DemoRoot() { id = "demo"; }
  void viewDidAppear(bool) override {
    if (opened_) return;
    opened_ = true;
    mvs::MERQFaceManger::faceLivingCheck(
        shared_from_this(),
        [](const std::optional<std::string>& image, const std::optional<std::string>& video, std::function<void()> ok,
           std::function<void(long, const std::string&)>) {
          save(image, video);
          ok();
        },
        [] { std::printf("success\n"); },
        [](long code, const std::string& message) { std::printf("failure %ld %s\n", code, message.c_str()); });
  }

 private:
  bool opened_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  try {
    mvs::ui::qt::loadFonts();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  if (mvs::platform::captureSystem().videoDevices().empty()) {
    std::fprintf(stderr, "no V4L2 camera\n");
    return 1;
  }
  auto data = std::filesystem::temp_directory_path() / "liveness_demo";
  std::filesystem::create_directories(data);
  mvs::platform::setDataRoot(data.string());
  mvs::LivenessEnvironment::shared().hostInfo.displayName = "liveness_demo";
  QTimer repaint;
  QObject::connect(&repaint, &QTimer::timeout, [] {
    for (QWidget* w : QApplication::topLevelWidgets()) w->update();
  });
  repaint.start(33);
  return mvs::ui::qt::runInWindow(app, [] { return std::make_shared<DemoRoot>(); }, {375, 667, 20, 0});
}
