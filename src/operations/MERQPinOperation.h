// PIN change and reset of the personal RSA certificate. A change re-encrypts the key file under
// a new PIN on the change-PIN screens; a reset proves the user again (SMS code, or face check
// when the service asks for it), makes a new key under the new PIN and has a new certificate
// issued for it. The old key file and record are left in place.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/MERQErrorTable.h"
#include "operations/OperationsEnvironment.h"

namespace mvs {

class MERQPinOperation {
 public:
  using TextBlock = std::function<void(const std::string& text)>;
  using ReplyBlock = std::function<void(const nlohmann::json& reply)>;

  static constexpr const char* kResetDone = "重置PIN码成功";
  // Between the face check's success and the set-PIN screen.
  static constexpr std::chrono::milliseconds kFaceToPinDelay{400};
  // The verification level that asks for a face check; every other level goes by SMS.
  static constexpr long kFaceAuthLevel = 2;

  MERQPinOperation() = delete;

  // The certificate check, then the old-PIN screen. Success receives the screens' message.
  static void modifyCertPinSuccess(TextBlock success, MERQFailureBlock failure,
                                   const OperationsEnvironment& env = OperationsEnvironment::shared());
  // The certificate check (the key file must still be there), the verification level, then the
  // SMS-code screen or the face check, and the set-PIN screen.
  static void reSetCertPinSuccess(TextBlock success, MERQFailureBlock failure,
                                  const OperationsEnvironment& env = OperationsEnvironment::shared());
  // A new key under the PIN (never over an existing file), its certificate and record. Success
  // receives the issue reply; on any failure the new key file is removed again.
  // Without a voucher identifier, for the manager's current one; a flow passes its own call's.
  static void reSetCertWithPutPin(const std::string& pin, ReplyBlock success, MERQFailureBlock failure,
                                  const OperationsEnvironment& env = OperationsEnvironment::shared());
  static void reSetCertWithPutPin(const std::string& voucherId, const std::string& pin, ReplyBlock success,
                                  MERQFailureBlock failure,
                                  const OperationsEnvironment& env = OperationsEnvironment::shared());
};

}  // namespace mvs
