#include "screens/MERQScreens.h"

#include "core/CoreEnvironment.h"
#include "core/MERQAnimationModel.h"
#include "core/MERQCashePinManager.h"
#include "core/MERQCommonFunction.h"
#include "platform/ui/ui_host.h"
#include "screens/base/MERQBasenavigationController.h"
#include "screens/identity/MERQOCRViewController.h"
#include "screens/pin/MERQCashePinPasswordView.h"
#include "screens/pin/MERQPasswordView.h"

namespace mvs {

ui::UiHost& MERQScreens::host() const { return host_ ? *host_ : CoreEnvironment::shared().resolvedUiHost(); }

std::shared_ptr<MERQPasswordViewPort> MERQScreens::createPasswordView(bool autoFinish) {
  return MERQPasswordView::create(host(), autoFinish);
}

std::shared_ptr<MERQPasswordViewPort> MERQScreens::createCashePinPasswordView(bool autoFinish,
                                                                              const std::string& voucherId) {
  return MERQCashePinPasswordView::create(host(), autoFinish,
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
  screen->cancelWhenLeft(host().loop());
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
  nav->transitioningDelegate = &MERQAnimationModel::shareInstance();
  nav->modalPresentationStyle = ui::ModalPresentationStyle::FullScreen;
  MERQCommonFunction::presentToViewControllers(nav, &host());
  return nav;
}

}  // namespace mvs
