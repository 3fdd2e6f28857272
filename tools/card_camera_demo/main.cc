// Opens the card camera screen in a window on the first V4L2 camera, reading with the Tesseract
// engine, and prints what the screen hands back.
//   card_camera_demo [face|badge]
#include <QApplication>
#include <cstdio>
#include <cstring>

#include "idcard_camera/mv_card_camera_view_controller.h"
#include "idcard_camera/tesseract/tesseract_id_card_engine.h"
#include "idcard_camera/yunmai_manager.h"
#include "platform/capture/capture_device.h"
#include "platform/ui_qt/qt_renderer.h"
#include "platform/ui_qt/qt_window.h"

namespace {

class DemoRoot : public mvs::ui::ViewController {
 public:
  explicit DemoRoot(bool face) : face_(face) { id = "demo"; }
  void viewDidAppear(bool) override {
    if (opened_) return;
    opened_ = true;
    mvs::MV_idCardCamera::openIdCardCamera(shared_from_this(), face_, [](std::shared_ptr<mvs::MV_idCardInfo> info) {
      auto show = [](const char* k, const std::optional<std::string>& v) {
        if (v) std::printf("%s: %s\n", k, v->c_str());
      };
      std::printf("card image %dx%d\n", info->idCardImage ? info->idCardImage->width() : 0,
                  info->idCardImage ? info->idCardImage->height() : 0);
      show("name", info->name);
      show("number", info->number);
      show("birthday", info->birthday);
      show("address", info->address);
      show("issue", info->issue);
      show("valid", info->valid);
      std::fflush(stdout);
    });
  }

 private:
  bool face_;
  bool opened_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  bool face = !(argc > 1 && std::strcmp(argv[1], "badge") == 0);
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
  mvs::YunMaiManager::setEngineFactory(&mvs::TesseractIdCardEngine::create);
  return mvs::ui::qt::runInWindow(app, [face] { return std::make_shared<DemoRoot>(face); }, {375, 667, 20, 0});
}
