#include "screens/MERQIdentityScreens.h"

#include "core/MERQCommonFunction.h"
#include "platform/log.h"
#include "platform/ui/ui_host.h"
#include "screens/MERQScreens.h"
#include "screens/identity/MERQFaceLiveManager.h"
#include "screens/identity/MERQOCRViewController.h"
#include "screens/scanner/MERQQRScanViewController.h"

namespace mvs {

void MERQIdentityScreens::presentQRScanner(TextHandler onCode, TextHandler onCancel) {
  ui::UiHost* host = host_.get();
  if (!host) {
    // The scanner would have nowhere to show: the login hears it left.
    logWarn("screens", "QR scanner not shown: the screen host it was meant for has gone");
    host_.loop()->post([onCancel = std::move(onCancel)] {
      if (onCancel) onCancel("");
    });
    return;
  }
  MERQQRScanViewController::presentScanner(std::move(onCode), std::move(onCancel), host);
}

void MERQIdentityScreens::faceLivingCheck(std::shared_ptr<ui::ViewController> current, const std::string& voucherId,
                                          VoidHandler success, MERQFailureBlock failure) {
  if (!current) {
    // Never the last call's screen on its way out (the host starts this one in its result),
    // on which the check would be refused.
    ui::UiHost* host = host_.get();
    ui::ViewController* top = host ? MERQCommonFunction::currentStayingViewController(host) : nullptr;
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
  screen->cancelWhenLeft(*host_.loop());
  // Unshown once the host has gone: the screen, let go, ends the call as cancelled.
  if (ui::UiHost* host = host_.get()) MERQScreens(host).presentFlowRoot(screen);
}

void MERQIdentityScreens::presentOCRViewController(const std::string& voucherId, UserInfoHandler success,
                                                   MERQFailureBlock failure) {
  auto screen = std::make_shared<MERQOCRViewController>();
  screen->setVoucherId(voucherId);
  screen->authUserInfoBlock = std::move(success);
  screen->authFailureBlock = std::move(failure);
  screen->cancelWhenLeft(*host_.loop());
  // Unshown once the host has gone: the screen, let go, ends the call as cancelled.
  if (ui::UiHost* host = host_.get()) MERQScreens(host).presentFlowRoot(screen);
}

}  // namespace mvs
