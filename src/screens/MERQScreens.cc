/*
 * Puts PIN pop-ups and presented flows on the host this object was made for. The host is looked up
 * through liveHost at each call, so one that has gone gives a logged warning and a null result.
 * The capture screen takes the same path as other flows: presentFlowRoot wraps it in a navigation
 * controller and presents that.
 */
#include "screens/MERQScreens.h"

#include "core/MERQAnimationModel.h"
#include "core/MERQCashePinManager.h"
#include "core/MERQCommonFunction.h"
#include "platform/log.h"
#include "platform/ui/ui_host.h"
#include "screens/base/MERQBasenavigationController.h"
#include "screens/identity/MERQOCRViewController.h"
#include "screens/pin/MERQCashePinPasswordView.h"
#include "screens/pin/MERQPasswordView.h"

namespace mvs {

ui::UiHost* MERQScreens::liveHost(const char* what) const {
  ui::UiHost* host = host_.get();
  if (!host) logWarn("screens", std::string(what) + " not shown: the screen host it was meant for has gone");
  return host;
}

std::shared_ptr<MERQPasswordViewPort> MERQScreens::createPasswordView(bool autoFinish) {
  ui::UiHost* host = liveHost("PIN pop-up");
  return host ? MERQPasswordView::create(*host, autoFinish) : nullptr;
}

std::shared_ptr<MERQPasswordViewPort> MERQScreens::createCashePinPasswordView(bool autoFinish,
                                                                              const std::string& voucherId) {
  ui::UiHost* host = liveHost("remember-PIN pop-up");
  if (!host) return nullptr;
  // A cache that was set is reached through a plain pointer, so it must still be alive at this
  // call.
  return MERQCashePinPasswordView::create(*host, autoFinish,
                                          cashePinManager_ ? *cashePinManager_ : MERQCashePinManager::shared(),
                                          voucherId);
}

void MERQScreens::presentOCRNoPartner(const std::string& uniqueID,
                                      std::function<void(const MERQUserInfo&)> authUserInfoBlock,
                                      MERQFailureBlock authFailureBlock) {
  auto screen = std::make_shared<MERQOCRNOPartnerVC>();
  screen->setUniqueID(uniqueID);
  screen->authUserInfoBlock = std::move(authUserInfoBlock);
  screen->authFailureBlock = std::move(authFailureBlock);
  screen->cancelWhenLeft(*host_.loop());
  presentFlowRoot(screen);
}

std::shared_ptr<ui::NavigationController> MERQScreens::presentFlowRoot(std::shared_ptr<ui::ViewController> root,
                                                                      FlowNavigation navigation) {
  std::shared_ptr<ui::NavigationController> nav;
  if (navigation == FlowNavigation::Base) {
    nav = std::make_shared<MERQBasenavigationController>(std::move(root));
  } else {
    nav = std::make_shared<ui::NavigationController>(std::move(root));
  }
  // The controller is made before the host is checked because its name goes into the warning. With
  // the host gone, it is released on return.
  ui::UiHost* host = liveHost(nav->name().c_str());
  if (!host) return nullptr;
  // A plain pointer is enough, as it refers to the shared instance and not to an object of this
  // flow. Both settings must be in place before the controller is presented.
  nav->transitioningDelegate = &MERQAnimationModel::shareInstance();
  nav->modalPresentationStyle = ui::ModalPresentationStyle::FullScreen;
  MERQCommonFunction::presentToViewControllers(nav, host);
  return nav;
}

}  // namespace mvs
