#include "liveness/MERQFaceManger.h"

#include <utility>

#include "platform/log.h"
#include "platform/ui/alert.h"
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

// Why the screen cannot be presented on `vc` now.
const char* whyNotShown(ui::ViewController* vc) {
  ui::UiHost* host = vc ? vc->host() : nullptr;
  if (!host) return MERQFaceManger::kNotInWindowMessage;
  const ui::PresentPlace place = ui::findPresentPlace(*host, vc);
  switch (place.obstacle) {
    case ui::PresentObstacle::Dismissing:
      if (place.controller->isBeingDismissed()) return MERQFaceManger::kLeavingMessage;
      return MERQFaceManger::kPresentingMessage;
    case ui::PresentObstacle::Alert:
    case ui::PresentObstacle::Presenting:
      return MERQFaceManger::kPresentingMessage;
    case ui::PresentObstacle::None:
    case ui::PresentObstacle::NotInWindow:
    case ui::PresentObstacle::NoScreen:
      break;
  }
  return MERQFaceManger::kNotInWindowMessage;
}

void refuseStart(const std::function<void(long, const std::string&)>& failure, const char* why) {
  logWarn("liveness", std::string("the liveness screen cannot be shown: ") + why);
  if (failure) failure(MERQFaceManger::kCannotShowCode, why);
}

void presentCheck(const std::weak_ptr<ui::ViewController>& presenter,
                  const std::shared_ptr<MV_LivingCheckViewController>& screen) {
  auto vc = presenter.lock();
  // An alert over the caller (a refused access's own, the host's), or screens it presents that
  // are on their way out, are waited for: the check comes once they have gone.
  if (ui::UiHost* host = vc ? vc->host() : nullptr) {
    const ui::PresentPlace place = ui::findPresentPlace(*host, vc.get());
    if (place.obstacle == ui::PresentObstacle::Alert ||
        (place.obstacle == ui::PresentObstacle::Dismissing && !place.controller->isBeingDismissed())) {
      host->afterNextDismissal([presenter, screen] { presentCheck(presenter, screen); });
      return;
    }
  }
  if (currentCheck().screen.lock() == screen) currentCheck().presenting = false;
  screen->modalPresentationStyle = ui::ModalPresentationStyle::FullScreen;
  if (vc) vc->present(screen, true);
  if (screen->presentingViewController()) return;
  // Refused, and nothing changed: what stood in the way still does.
  screen->successCompleteHandler = nullptr;
  screen->faceLiveSuccessHandler = nullptr;
  refuseStart(std::exchange(screen->failureCompleteHandler, nullptr), whyNotShown(vc.get()));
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
  // A host that sets no screen host has the caller's, as long as it lives.
  if (currentVC) LivenessEnvironment::setCallerHost(currentVC->host());
  LivenessEnvironment env = LivenessEnvironment::shared().resolved();
  if (!currentVC) return refuseStart(failure, kNoControllerMessage);
  if (!env.mainLoop) return refuseStart(failure, kNoMainLoopMessage);
  env.install();
  auto screen = MV_LivingCheckViewController::create(env);
  screen->successCompleteHandler = std::move(success);
  screen->failureCompleteHandler = std::move(failure);
  screen->faceLiveSuccessHandler = std::move(handler);
  currentCheck() = {screen, true};
  std::weak_ptr<ui::ViewController> presenter = currentVC;
  env.mainLoop->link()->postAfter(std::chrono::milliseconds(50),
                                  [presenter, screen] { presentCheck(presenter, screen); });
}

}  // namespace mvs
