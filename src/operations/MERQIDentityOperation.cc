#include "operations/MERQIDentityOperation.h"

#include <memory>
#include <utility>

#include "core/MERQAuthLevel.h"
#include "platform/ui/view_controller.h"
#include "service/MERQNetworkManager.h"

namespace mvs {

void MERQIDentityOperation::chechAuthStatusSuccess(std::function<void(const std::string&)> success,
                                                   MERQFailureBlock failure, const OperationsEnvironment& env) {
  // The run's voucher, taken now: the screens that follow wait on the user, and a later call may
  // set another one meanwhile.
  const std::string voucherId = env.manager().voucherId();
  if (voucherId.empty()) {
    MERQErrorTable::kVoucherIdEmpty.report(failure);
    return;
  }
  const int64_t authorType = env.manager().authorType();
  MERQNetworkManager::fetchPartnerAuthStatusSuccess(
      voucherId, [env, voucherId, authorType, success, failure](const MERQAuthLevel& level) {
        if (level.realAuth != 0) {
          if (success) success(kAlreadyVerified);
          return;
        }
        if (level.authLevel == 1) {
          if (auto screens = env.identityScreensOr(failure))
            screens->presentAuthViewController(voucherId, success, failure);
          return;
        }
        if (level.authLevel == 2) {
          // Only the face check is carried for this level; any other check type would leave the
          // host without an answer, so it ends here.
          if (authorType != 2) {
            MERQErrorTable::kFaceCheckTypeUnsupported.report(failure);
            return;
          }
          if (auto screens = env.identityScreensOr(failure)) {
            // The screens pick the screen it goes over, as the PIN reset's check does.
            screens->faceLivingCheck(
                nullptr, voucherId,
                [success] {
                  if (success) success(kFaceCheckPassed);
                },
                failure);
          }
          return;
        }
        if (success) success(kAlreadyVerified);
      },
      [failure](long code, const std::string& message) {
        if (failure) failure(code, message.empty() ? std::string(MERQErrorTable::kDefaultFailureMessage) : message);
      });
}

void MERQOCROperation::OCR(const std::string& voucherId, std::function<void(const MERQUserInfo&)> success,
                           MERQFailureBlock failure, const OperationsEnvironment& env) {
  if (voucherId.empty()) {
    MERQErrorTable::kOcrVoucherEmpty.report(failure);
    return;
  }
  if (auto screens = env.identityScreensOr(failure))
    screens->presentOCRViewController(voucherId, std::move(success), failure);
}

}  // namespace mvs
