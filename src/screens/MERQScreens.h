// The screens the core and the operations raise, made by this library: the two signing-PIN
// pop-ups, the ID-card capture screen without partner, and flows presented in the library's
// navigation controller.
#pragma once

#include <memory>

#include "core/MERQScreensPort.h"
#include "operations/ScreenPort.h"
#include "screens/ScreenHostRef.h"

namespace mvs {

namespace ui {
class UiHost;
}
class MERQCashePinManager;

class MERQScreens : public MERQScreensPort, public ScreenPort {
 public:
  // Screens go on the given host while it lives (none once it has gone); the core's host when
  // none is given.
  explicit MERQScreens(ui::UiHost* host = nullptr) : host_(host) {}
  // The remember-PIN cache the remember-PIN pop-up reads and writes; the shared one unless set.
  void setCashePinManager(MERQCashePinManager* cache) { cashePinManager_ = cache; }

  // Null once the given host has gone: there is no pop-up to show.
  std::shared_ptr<MERQPasswordViewPort> createPasswordView(bool autoFinish) override;
  void presentOCRNoPartner(const std::string& uniqueID, std::function<void(const MERQUserInfo&)> authUserInfoBlock,
                           MERQFailureBlock authFailureBlock) override;

  // Filled from the remember-PIN cache for its current voucher identifier; null as above.
  std::shared_ptr<MERQPasswordViewPort> createCashePinPasswordView(bool autoFinish,
                                                                   const std::string& voucherId) override;
  // Null, with nothing presented, once the given host has gone: the root goes unshown.
  std::shared_ptr<ui::NavigationController> presentFlowRoot(std::shared_ptr<ui::ViewController> root,
                                                            FlowNavigation navigation = FlowNavigation::Base) override;

 private:
  ui::UiHost* liveHost(const char* what) const;
  ScreenHostRef host_;
  MERQCashePinManager* cashePinManager_ = nullptr;
};

}  // namespace mvs
