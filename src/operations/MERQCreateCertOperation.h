// RSA certificate application: whether the voucher already holds a certificate on this
// device, the SMS-code screen that leads through SMS proof and PIN setting, and the enrolment
// step that makes the key, has the certificate issued and records it. Also the certificate
// information the facade's lookups use.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/Certfile.h"
#include "core/MERQCallState.h"
#include "core/MERQErrorTable.h"
#include "operations/OperationsEnvironment.h"

namespace mvs {

class MERQCreateCertOperation {
 public:
  using TextBlock = std::function<void(const std::string& text)>;
  using ReplyBlock = std::function<void(const nlohmann::json& reply)>;

  static constexpr const char* kAlreadyHeld = "已有证书，不用重复申请";
  static constexpr const char* kApplied = "证书申请成功";

  MERQCreateCertOperation() = delete;

  // The user's certificate as the service describes it, with the device record's certID put
  // in: certType 2 needs the SM2 record, any other type the RSA record and its key file.
  // 10002 "凭证ID 不能为空", 40001 "暂无可用证书", or the converted failure. No HUD.
  static void getCertDetailWithCertType(long certType, std::function<void(const Certfile&)> success,
                                        MERQFailureBlock failure,
                                        const OperationsEnvironment& env = OperationsEnvironment::shared());

  // Success receives kAlreadyHeld or kApplied; notice the failures the screens stay open after.
  static void applyCertOperation(const std::string& voucherId, const std::string& checkPinProtocol,
                                 bool isProgressbar, TextBlock success, MERQFailureBlock failure,
                                 MERQFailureBlock notice = {});
  // Presents the SMS-code screen for a new RSA certificate.
  // Without a call, for the manager's current values; a flow passes its own call's.
  static void pushToCodeVC(bool isNeedProtocol, TextBlock success, MERQFailureBlock failure,
                           MERQFailureBlock notice = {});
  static void pushToCodeVC(const MERQCallState& call, bool isNeedProtocol, TextBlock success,
                           MERQFailureBlock failure, MERQFailureBlock notice = {});
  // Makes a key under the PIN, has its certificate issued and records it; success receives the
  // issue reply. A key file is left behind only for a recorded certificate.
  static void createCertWithPutPin(const std::string& pin, const std::string& smsCodeValidUuid, ReplyBlock success,
                                   MERQFailureBlock failure);
  static void createCertWithPutPin(const std::string& voucherId, const std::string& pin,
                                   const std::string& smsCodeValidUuid, ReplyBlock success, MERQFailureBlock failure);
  // The next free certificate identifier: the time in milliseconds ("%.0lf"), moved on while a
  // key file of that name exists. The enrolment notes the key under the first identifier from it
  // that nothing on the device names, another program's keys included.
  static std::string freshCertID(const OperationsEnvironment& env = OperationsEnvironment::shared());
};

}  // namespace mvs
