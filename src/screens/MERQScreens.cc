#include "screens/MERQScreens.h"

#include "core/CoreEnvironment.h"
#include "platform/ui/ui_host.h"
#include "screens/pin/MERQPasswordView.h"

namespace mvs {

ui::UiHost& MERQScreens::host() const { return host_ ? *host_ : CoreEnvironment::shared().resolvedUiHost(); }

std::shared_ptr<MERQPasswordViewPort> MERQScreens::createPasswordView(bool autoFinish) {
  return MERQPasswordView::create(host(), autoFinish);
}

void MERQScreens::presentOCRNoPartner(const std::string&, std::function<void(const MERQUserInfo&)>,
                                      MERQFailureBlock authFailureBlock) {
  host().loop().post([failure = std::move(authFailureBlock)] { kOCRScreenUnavailable.report(failure); });
}

}  // namespace mvs
