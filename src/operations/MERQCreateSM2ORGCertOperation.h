// The organisation's SM2 certificate pair: the personal pair's application, enrolment and
// recovery against the organisation endpoints, with its own record ("MERQS_SM2_ORG_<uuid>")
// and action types (64 new pair, 128 recovery). Main loop only.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/Certfile.h"
#include "core/MERQCallState.h"
#include "core/MERQErrorTable.h"
#include "operations/OperationsEnvironment.h"

namespace mvs {

class MERQCreateSM2ORGCertOperation {
 public:
  using TextBlock = std::function<void(const std::string& text)>;
  using ReplyBlock = std::function<void(const nlohmann::json& reply)>;

  MERQCreateSM2ORGCertOperation() = delete;

  // Success receives "已有证书，不用重复申请" or "证书申请成功". An agreement still to accept
  // opens the SMS-code screen with the agreement flag.
  static void applySM2OrgDoubleCertOperation(const std::string& voucherId, bool isProgressbar, TextBlock success,
                                             MERQFailureBlock failure, MERQFailureBlock notice = {});
  static void pushToCodeVC(bool isNeedProtocol, unsigned long actionType, TextBlock success, MERQFailureBlock failure,
                           MERQFailureBlock notice = {});
  static void pushToCodeVC(const MERQCallState& call, bool isNeedProtocol, unsigned long actionType,
                           TextBlock success, MERQFailureBlock failure, MERQFailureBlock notice = {});
  // Without a voucher identifier, for the manager's current one; a flow passes its own call's.
  static void createSM2OrgDoubleCertWithPutPin(const std::string& pin, const std::string& smsCodeValidUuid,
                                               ReplyBlock success, MERQFailureBlock failure);
  static void createSM2OrgDoubleCertWithPutPin(const std::string& voucherId, const std::string& pin,
                                               const std::string& smsCodeValidUuid, ReplyBlock success,
                                               MERQFailureBlock failure);
  static void SM2OrgDoubleCertKeyRecovryWithVoucherId(const std::string& voucherId, const std::string& pin,
                                                      const std::string& smsCodeValidUuid, ReplyBlock success,
                                                      MERQFailureBlock failure);
  // The organisation's certificate with the device record's certID put in: 10002 "凭证ID 不能为空",
  // 40001 "暂无可用证书", or the converted failure.
  static void getSM2OrgCertDetailSuccess(std::function<void(const Certfile&)> success, MERQFailureBlock failure,
                                         const OperationsEnvironment& env = OperationsEnvironment::shared());
};

}  // namespace mvs
