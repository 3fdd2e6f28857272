#include "screens/MERQIdentityScreens.h"

#include "core/CoreEnvironment.h"
#include "core/MERQCommonFunction.h"
#include "platform/ui/ui_host.h"
#include "screens/MERQScreens.h"
#include "screens/identity/MERQFaceLiveManager.h"
#include "screens/identity/MERQOCRViewController.h"
#include "screens/scanner/MERQQRScanViewController.h"

namespace mvs {

ui::UiHost& MERQIdentityScreens::host() const { return host_ ? *host_ : CoreEnvironment::shared().resolvedUiHost(); }

void MERQIdentityScreens::presentQRScanner(TextHandler onCode, TextHandler onCancel) {
  MERQQRScanViewController::presentScanner(std::move(onCode), std::move(onCancel), host_);
}

void MERQIdentityScreens::faceLivingCheck(std::shared_ptr<ui::ViewController> current, const std::string& voucherId,
                                          VoidHandler success, MERQFailureBlock failure) {
  if (!current) {
    // Never the last call's screen on its way out (the host starts this one in its result),
    // on which the check would be refused.
    ui::ViewController* top = MERQCommonFunction::currentStayingViewController(host_);
    if (!top) return MERQErrorTable::kCancelled.report(failure);
    current = top->shared_from_this();
  }
  MERQFaceLiveManager::faceLivingCheck(current, voucherId, std::move(success), std::move(failure));
}

void MERQIdentityScreens::presentAuthViewController(const std::string& voucherId, TextHandler success,
                                                    MERQFailureBlock failure) {
  auto screen = std::make_shared<MERQAuthViewController>();
  screen->setVoucherId(voucherId);
  screen->authSuccessBlock = std::move(success);
  screen->authFailureBlock = std::move(failure);
  screen->cancelWhenLeft(host().loop());
  MERQScreens(host_).presentFlowRoot(screen);
}

void MERQIdentityScreens::presentOCRViewController(const std::string& voucherId, UserInfoHandler success,
                                                   MERQFailureBlock failure) {
  auto screen = std::make_shared<MERQOCRViewController>();
  screen->setVoucherId(voucherId);
  screen->authUserInfoBlock = std::move(success);
  screen->authFailureBlock = std::move(failure);
  screen->cancelWhenLeft(host().loop());
  MERQScreens(host_).presentFlowRoot(screen);
}

}  // namespace mvs
