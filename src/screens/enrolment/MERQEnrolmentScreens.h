// The enrolment and PIN screens as the operations raise them, each at the root of a new
// presented flow.
#pragma once

#include "operations/MERQEnrolmentScreensPort.h"
#include "platform/rng.h"
#include "screens/ScreenHostRef.h"

namespace mvs {

namespace ui {
class NavigationController;
class UiHost;
}

class MERQEnrolmentScreens : public MERQEnrolmentScreensPort {
 public:
  // Screens go on the given host while it lives (none once it has gone: the flow ends as
  // cancelled), the core's when null; the keypads draw from rng (the system's when null).
  explicit MERQEnrolmentScreens(ui::UiHost* host = nullptr, platform::Rng* rng = nullptr) : host_(host), rng_(rng) {}

  void presentCodeViewController(unsigned long pinActionType, bool isNeedProtocol,
                                 std::shared_ptr<EnrolmentActions> actions, SuccessBlock success,
                                 MERQFailureBlock failure, MERQFailureBlock notice) override;
  void presentPinViewController(unsigned long pinActionType, std::shared_ptr<EnrolmentActions> actions,
                                SuccessBlock success, MERQFailureBlock failure) override;
  void presentModifyPinViewController(const Certfile& cert, MERQSdkPort& keyStore, SuccessBlock success,
                                      MERQFailureBlock failure) override;

 private:
  void present(std::shared_ptr<ui::NavigationController> nav, const char* id);
  ScreenHostRef host_;
  platform::Rng* rng_;
};

}  // namespace mvs
