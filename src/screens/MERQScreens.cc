#include "screens/MERQScreens.h"

#include "core/CoreEnvironment.h"
#include "platform/ui/ui_host.h"
#include "core/MERQCashePinManager.h"
#include "screens/pin/MERQCashePinPasswordView.h"
#include "screens/pin/MERQPasswordView.h"

namespace mvs {

ui::UiHost& MERQScreens::host() const { return host_ ? *host_ : CoreEnvironment::shared().resolvedUiHost(); }

std::shared_ptr<MERQPasswordViewPort> MERQScreens::createPasswordView(bool autoFinish) {
  return MERQPasswordView::create(host(), autoFinish);
}

std::shared_ptr<MERQPasswordViewPort> MERQScreens::createCashePinPasswordView(bool autoFinish) {
  return MERQCashePinPasswordView::create(host(), autoFinish, MERQCashePinManager::shared());
}

void MERQScreens::presentOCRNoPartner(const std::string&, std::function<void(const MERQUserInfo&)>,
                                      MERQFailureBlock authFailureBlock) {
  host().loop().post([failure = std::move(authFailureBlock)] { kOCRScreenUnavailable.report(failure); });
}

}  // namespace mvs
