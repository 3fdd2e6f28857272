/*
 * Supplies the camera library with its surroundings and small helpers. Values set in environment()
 * win, and the caller's weakly held host fills the gaps; the resolved functions make that choice,
 * and the screen width and presentation code build on them. The width is kept under its own lock,
 * while the environment itself has none.
 */
#include "idcard_camera/mv_idcard_utils.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "idcard_camera/mv_idcard_button_images.h"
#include "platform/base64.h"
#include "platform/log.h"
#include "platform/ui/alert.h"
#include "platform/ui/ui_host.h"

namespace mvs {
namespace {

using namespace std::chrono_literals;

std::mutex widthMutex;
// Zero means not worked out yet.
double keptWidth = 0;

}  // namespace

platform::Environment& MV_idCard_Utils::environment() {
  static platform::Environment env;
  return env;
}

namespace {
ui::WeakHostSlot callerHost;
}  // namespace

void MV_idCard_Utils::setCallerHost(ui::UiHost* host) { callerHost.set(host); }

ui::UiHost* MV_idCard_Utils::resolvedUiHost() {
  if (ui::UiHost* host = environment().uiHost) return host;
  return callerHost.get();
}

std::shared_ptr<platform::LoopLink> MV_idCard_Utils::resolvedLoopLink() {
  // The environment's loop wins even when the host comes from the caller, so the two may belong to
  // different owners.
  if (const platform::LoopRef& loop = environment().mainLoop) return loop.link();
  ui::UiHost* host = resolvedUiHost();
  return host ? host->loop().link() : nullptr;
}

double MV_idCard_Utils::kScreenWidth() {
  std::lock_guard lock(widthMutex);
  if (keptWidth > 0) return keptWidth;
  platform::DeviceInfo* device = environment().deviceInfo;
  if (!device) {
    if (ui::UiHost* host = resolvedUiHost()) device = &host->device();
  }
  // The fallback is returned without being kept, so a later call can still pick up the real
  // screen.
  if (!device) return 375;
  platform::ScreenMetrics s = device->screen();
  // Taking the shorter side makes the result independent of rotation: 844 × 390 and 390 × 844 both
  // keep 390, a layout scale of 390 / 375 = 1.04.
  keptWidth = s.width <= s.height ? s.width : s.height;
  return keptWidth;
}

void MV_idCard_Utils::resetScreenWidthForTesting() {
  std::lock_guard lock(widthMutex);
  keptWidth = 0;
}

ui::ImagePtr MV_idCard_Utils::imageFromBase64(std::string_view base64) {
  auto bytes = platform::base64Decode(base64);
  // Bad text and bad picture data both end in null, so callers need one check for either failure.
  if (!bytes) return nullptr;
  auto image = platform::Image::decode(*bytes);
  if (!image) return nullptr;
  return ui::makeImage(std::move(*image));
}

ui::ImagePtr MV_idCard_Utils::closeButtonImage() { return imageFromBase64(kCloseButtonPngBase64); }
ui::ImagePtr MV_idCard_Utils::cameraButtonImage() { return imageFromBase64(kCameraButtonPngBase64); }

ui::Font MV_idCard_Utils::regularFont(double size) { return ui::Font{size, false, "PingFang-SC-Regular"}; }

ui::ViewController* MV_idCard_Utils::topPresentingController(ui::UiHost& host) {
  return ui::topPresentingController(host);
}

void MV_idCard_Utils::currentViewControllerPresent(std::shared_ptr<ui::ViewController> controller, bool animated,
                                                   std::function<void()> completion) {
  ui::UiHost* host = resolvedUiHost();
  std::shared_ptr<platform::LoopLink> loop = resolvedLoopLink();
  // A missing host, loop or controller drops the request with a warning; `completion` is not
  // called.
  if (!host || !loop || !controller) {
    logWarn("idcard", "no screen host to present on");
    return;
  }
  // The host may go, and its loop with it, while the presentation waits.
  loop->postAfter(50ms, [weak = host->weak(), controller, animated, completion = std::move(completion)]() mutable {
    auto alive = weak.lock();
    // Looked up after the delay, so controllers presented or dismissed in the meantime are taken
    // into account.
    ui::ViewController* top = alive ? topPresentingController(*alive) : nullptr;
    if (!top) return;
    // An alert keeps its own over-the-screen style, as the platform's alerts do.
    if (!dynamic_cast<ui::AlertController*>(controller.get())) {
      // Replaces whatever style the caller had set on the controller.
      controller->modalPresentationStyle = ui::ModalPresentationStyle::FullScreen;
    }
    // Moving out of the captures is what requires the lambda to be mutable; it is fine because the
    // task is posted to run once.
    top->present(std::move(controller), animated, std::move(completion));
  });
}

}  // namespace mvs
