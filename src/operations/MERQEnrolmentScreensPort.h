// The enrolment and PIN screens an operation raises, each as the root of a new presented flow:
// the SMS-code screen, the set-PIN screen and the old-PIN screen of a PIN change. The screens
// implement this port; the host (or a test) installs it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/Certfile.h"
#include "core/MERQErrorTable.h"
#include "operations/EnrolmentActions.h"
#include "operations/MERQSdkPort.h"

namespace mvs {

class MERQEnrolmentScreensPort {
 public:
  using SuccessBlock = std::function<void(long code, const std::string& message)>;
  virtual ~MERQEnrolmentScreensPort() = default;

  // Presents the SMS-code screen in a new navigation controller. The flow ends in one call of
  // success or failure; notice receives the failures the screens stay open after.
  virtual void presentCodeViewController(unsigned long pinActionType, bool isNeedProtocol,
                                         std::shared_ptr<EnrolmentActions> actions, SuccessBlock success,
                                         MERQFailureBlock failure, MERQFailureBlock notice) = 0;
  // Presents the set-PIN screen (the new PIN typed twice, then the action) in a new flow.
  virtual void presentPinViewController(unsigned long pinActionType, std::shared_ptr<EnrolmentActions> actions,
                                        SuccessBlock success, MERQFailureBlock failure) = 0;
  // Presents the old-PIN screen of a PIN change for the key of `cert`, checked and changed
  // through `keyStore`, in a plain navigation controller.
  virtual void presentModifyPinViewController(const Certfile& cert, MERQSdkPort& keyStore, SuccessBlock success,
                                              MERQFailureBlock failure) = 0;
};

}  // namespace mvs
