#include "liveness/MERQFaceManger.h"

#include "platform/log.h"
#include "platform/ui/ui_host.h"

namespace mvs {

namespace {

// The check that is coming or on screen: its screen, and whether its presentation is still to
// come. A screen that has been dismissed no longer counts, even while something still holds it.
struct CurrentCheck {
  std::weak_ptr<MV_LivingCheckViewController> screen;
  bool presenting = false;
};

CurrentCheck& currentCheck() {
  static CurrentCheck check;
  return check;
}

bool checkUnderWay() {
  auto screen = currentCheck().screen.lock();
  return screen && (currentCheck().presenting || screen->presentingViewController());
}

}  // namespace

void MERQFaceManger::faceLivingCheck(const std::shared_ptr<ui::ViewController>& currentVC,
                                     FaceLiveSuccessHandler handler, std::function<void()> success,
                                     std::function<void(long code, const std::string& message)> failure) {
  // Before anything is touched: the prompt player, the camera and the video folder belong to
  // the check under way.
  if (checkUnderWay()) {
    logWarn("liveness", "liveness check refused: one is under way");
    if (failure) failure(kCheckUnderWayCode, kCheckUnderWayMessage);
    return;
  }
  LivenessEnvironment& shared = LivenessEnvironment::shared();
  if (!shared.uiHost && currentVC) shared.uiHost = currentVC->host();
  LivenessEnvironment env = shared.resolved();
  if (!env.mainLoop || !currentVC) {
    logWarn("liveness", "no screen to present the liveness check on");
    return;
  }
  env.install();
  auto screen = MV_LivingCheckViewController::create(env);
  screen->successCompleteHandler = std::move(success);
  screen->failureCompleteHandler = std::move(failure);
  screen->faceLiveSuccessHandler = std::move(handler);
  currentCheck() = {screen, true};
  std::weak_ptr<ui::ViewController> presenter = currentVC;
  env.mainLoop->postAfter(std::chrono::milliseconds(50), [presenter, screen] {
    if (currentCheck().screen.lock() == screen) currentCheck().presenting = false;
    auto vc = presenter.lock();
    if (!vc) return;
    screen->modalPresentationStyle = ui::ModalPresentationStyle::FullScreen;
    vc->present(screen, true);
  });
}

}  // namespace mvs
