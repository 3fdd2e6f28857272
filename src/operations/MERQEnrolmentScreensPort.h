// The enrolment screens an operation raises: the SMS-code screen as the root of a new
// presented flow. The screens implement this port; the host (or a test) installs it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/MERQErrorTable.h"
#include "operations/EnrolmentActions.h"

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
};

}  // namespace mvs
