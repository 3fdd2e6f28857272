#include "liveness/MERQFaceManger.h"

#include "platform/log.h"
#include "platform/ui/ui_host.h"

namespace mvs {

void MERQFaceManger::faceLivingCheck(const std::shared_ptr<ui::ViewController>& currentVC,
                                     FaceLiveSuccessHandler handler, std::function<void()> success,
                                     std::function<void(long code, const std::string& message)> failure) {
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
  std::weak_ptr<ui::ViewController> presenter = currentVC;
  env.mainLoop->postAfter(std::chrono::milliseconds(50), [presenter, screen] {
    auto vc = presenter.lock();
    if (!vc) return;
    screen->modalPresentationStyle = ui::ModalPresentationStyle::FullScreen;
    vc->present(screen, true);
  });
}

}  // namespace mvs
