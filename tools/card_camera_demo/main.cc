// Opens the card camera screen in a window on the first V4L2 camera, reading with the Tesseract
// engine, and prints what the screen hands back. Without a camera, the camera shows an empty
// desk for three seconds, then a synthetic card of a fictitious holder in its guide (the
// portrait side is drawn with the photos of scripts/fetch_photos, or $MVS_TEST_PHOTOS). Once
// the card camera has closed, the demo says so and closes its window.
//   card_camera_demo [face|badge]
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "idcard_camera/mv_card_camera_view_controller.h"
#include "idcard_camera/tesseract/tesseract_id_card_engine.h"
#include "idcard_camera/yunmai_manager.h"
#include "platform/capture/capture_device.h"
#include "platform/capture/frame_source.h"
#include "platform/ui_qt/qt_renderer.h"
#include "platform/ui_qt/qt_window.h"
#include "testsupport/cards/cards.h"
#include "tools/common/arguments.h"
#include "tools/common/display.h"
#include "tools/common/run_folder.h"
#include "tools/common/status_label.h"

namespace {

class DemoRoot : public mvs::ui::ViewController {
 public:
  explicit DemoRoot(bool face) : face_(face) { id = "demo"; }
  bool read() const { return read_; }

  void viewDidLoad() override { mvs::tools::addStatusLabel(*this, "Opening the card camera…"); }

  // Opens the card camera once; this root shows again once the card camera has closed.
  void viewDidAppear(bool) override {
    if (opened_) {
      if (read_) std::printf("done: the card was read; closing the window\n");
      else std::fprintf(stderr, "card_camera_demo: the card camera was closed before a card was read\n");
      std::fflush(stdout);
      // At once: the window shows nothing of the card camera any more.
      QCoreApplication::exit(read_ ? 0 : 1);
      return;
    }
    opened_ = true;
    mvs::MV_idCardCamera::openIdCardCamera(shared_from_this(), face_, [this](std::shared_ptr<mvs::MV_idCardInfo> info) {
      read_ = true;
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
  bool opened_ = false, read_ = false;
};

// Installs a camera that shows the desk, then the card side on it in the guide; false when the
// side cannot be drawn.
bool useSyntheticCard(bool face) {
  const auto holder = mvs::test::fictitiousHolder(0);
  mvs::platform::Image side;
  if (face) {
    const char* env = std::getenv("MVS_TEST_PHOTOS");
    const std::string photos = env && env[0] ? env : MVS_PHOTO_DIR;
    auto photo = mvs::platform::Image::readFile(photos + "/" + holder.photo);
    if (!photo) {
      std::fprintf(stderr, "card_camera_demo: no camera, and no photo %s/%s for a card (run scripts/fetch_photos)\n",
                   photos.c_str(), holder.photo.c_str());
      return false;
    }
    side = mvs::test::renderCardFace(holder, *photo);
  } else {
    side = mvs::test::renderCardBack(holder);
  }
  const mvs::platform::Image desk = mvs::test::frameWithCard(side, {false});
  const mvs::platform::Image card = mvs::test::frameWithCard(side);
  static constexpr double kFps = 30;
  auto system = std::make_shared<mvs::platform::ScriptedCaptureSystem>();
  system->setVideoDevices({mvs::platform::ScriptedCaptureSystem::camera(
      "synthetic-card", mvs::platform::DevicePosition::Back, [desk, card] {
        return std::make_unique<mvs::platform::GeneratorSource>(
            [desk, card](int index) {
              return mvs::platform::CameraFrame::bgraFromImage(index < 3 * kFps ? desk : card, 0);
            },
            kFps);
      })});
  mvs::platform::setCaptureSystem(system);
  std::printf("no camera: a desk, and after three seconds the %s side of a synthetic card of %s in the guide\n",
              face ? "portrait" : "emblem", holder.name.c_str());
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* const usage =
      "usage: card_camera_demo [face|badge]   (the card's portrait or emblem side; face by default)\n";
  if (int status = mvs::tools::checkPlainArguments(argc, argv, 0, 1, usage); status >= 0) return status;
  if (argc == 2 && std::strcmp(argv[1], "face") != 0 && std::strcmp(argv[1], "badge") != 0)
    return mvs::tools::usageExit(usage, false);
  const bool face = !(argc > 1 && std::strcmp(argv[1], "badge") == 0);
  auto run = mvs::tools::RunFolder::forQtRuntime("card_camera_demo");
  if (!run) return 1;
  if (int status = mvs::tools::openWindowCheck("card_camera_demo", true, nullptr, run.get()); status >= 0)
    return status;
  QApplication app(argc, argv);
  try {
    mvs::ui::qt::loadFonts();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "card_camera_demo: %s\n", e.what());
    return 1;
  }
  const auto cameras = mvs::platform::captureSystem().videoDevices();
  if (cameras.empty()) {
    if (!useSyntheticCard(face)) return 1;
  } else {
    std::printf("camera: %s; the window waits for the card's %s side in the guide (its close button ends the demo)\n",
                cameras.front()->localizedName.c_str(), face ? "portrait" : "emblem");
    std::fflush(stdout);
  }
  mvs::YunMaiManager::setEngineFactory(&mvs::TesseractIdCardEngine::create);
  std::shared_ptr<DemoRoot> root;
  const int status = mvs::ui::qt::runInWindow(
      app,
      [&root, face] {
        root = std::make_shared<DemoRoot>(face);
        return root;
      },
      {375, 667, 20, 0});
  if (status == 0 && !root->read()) {
    std::fprintf(stderr, "card_camera_demo: the window was closed before a card was read\n");
    return 1;
  }
  return status;
}
