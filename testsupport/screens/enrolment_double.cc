#include "testsupport/screens/enrolment_double.h"

namespace mvs::test {

void ScriptedEnrolmentActions::Call::succeed(const nlohmann::json& reply) const {
  if (textSuccess) return textSuccess(reply.is_string() ? reply.get<std::string>() : reply.dump());
  if (success) success(reply);
}

void ScriptedEnrolmentActions::Call::fail(long code, const std::string& message) const {
  if (failure) return failure(code, message);
  if (rawFailure) rawFailure({{"code", std::to_string(code)}, {"message", message}});
}

void ScriptedEnrolmentActions::Call::failRaw(const nlohmann::json& reply) const {
  if (rawFailure) rawFailure(reply);
}

std::vector<ScriptedEnrolmentActions::Call> ScriptedEnrolmentActions::named(const std::string& name) const {
  std::vector<Call> out;
  for (const auto& c : calls) {
    if (c.name == name) out.push_back(c);
  }
  return out;
}

std::vector<std::string> ScriptedEnrolmentActions::names() const {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.name);
  return out;
}

void ScriptedEnrolmentActions::add(std::string name, std::vector<std::string> args, ReplyBlock success,
                                   ReplyBlock rawFailure, MERQFailureBlock failure) {
  calls.push_back({std::move(name), std::move(args), std::move(success), std::move(rawFailure), std::move(failure), {}});
}

void ScriptedEnrolmentActions::getCodeWithVoucherId(const std::string& voucherId, ReplyBlock success,
                                                    ReplyBlock failure) {
  add("getCode", {voucherId}, std::move(success), std::move(failure), {});
}
void ScriptedEnrolmentActions::validateCode(const std::string& code, const std::string& uuid, ReplyBlock success,
                                            ReplyBlock failure) {
  add("validateCode", {code, uuid}, std::move(success), std::move(failure), {});
}
void ScriptedEnrolmentActions::issueOrgCertSMSCode(const std::string& voucherId, ReplyBlock success,
                                                   MERQFailureBlock failure) {
  add("issueOrgCertSMSCode", {voucherId}, std::move(success), {}, std::move(failure));
}
void ScriptedEnrolmentActions::validatorOrgSMSCode(const std::string& voucherId, const std::string& uuid,
                                                   const std::string& code, ReplyBlock success,
                                                   MERQFailureBlock failure) {
  add("validatorOrgSMSCode", {voucherId, uuid, code}, std::move(success), {}, std::move(failure));
}
void ScriptedEnrolmentActions::getProtocol(const std::string& protocolType, ReplyBlock success, ReplyBlock failure) {
  add("getProtocol", {protocolType}, std::move(success), std::move(failure), {});
}
void ScriptedEnrolmentActions::createCertWithPutPin(const std::string& pin, const std::string& smsCodeValidUuid,
                                                    ReplyBlock success, MERQFailureBlock failure) {
  add("createCertWithPutPin", {pin, smsCodeValidUuid}, std::move(success), {}, std::move(failure));
}
void ScriptedEnrolmentActions::reSetCertWithPutPin(const std::string& pin, ReplyBlock success,
                                                   MERQFailureBlock failure) {
  add("reSetCertWithPutPin", {pin}, std::move(success), {}, std::move(failure));
}
void ScriptedEnrolmentActions::createSM2DoubleCertWithPutPin(const std::string& pin,
                                                             const std::string& smsCodeValidUuid, ReplyBlock success,
                                                             MERQFailureBlock failure) {
  add("createSM2DoubleCertWithPutPin", {pin, smsCodeValidUuid}, std::move(success), {}, std::move(failure));
}
void ScriptedEnrolmentActions::SM2KeyRecovryWithVoucherId(const std::string& voucherId, const std::string& pin,
                                                          const std::string& smsCodeValidUuid, ReplyBlock success,
                                                          MERQFailureBlock failure) {
  add("SM2KeyRecovryWithVoucherId", {voucherId, pin, smsCodeValidUuid}, std::move(success), {}, std::move(failure));
}
void ScriptedEnrolmentActions::createSM2OrgDoubleCertWithPutPin(const std::string& pin,
                                                                const std::string& smsCodeValidUuid,
                                                                ReplyBlock success, MERQFailureBlock failure) {
  add("createSM2OrgDoubleCertWithPutPin", {pin, smsCodeValidUuid}, std::move(success), {}, std::move(failure));
}
void ScriptedEnrolmentActions::SM2OrgDoubleCertKeyRecovryWithVoucherId(const std::string& voucherId,
                                                                       const std::string& pin,
                                                                       const std::string& smsCodeValidUuid,
                                                                       ReplyBlock success, MERQFailureBlock failure) {
  add("SM2OrgDoubleCertKeyRecovryWithVoucherId", {voucherId, pin, smsCodeValidUuid}, std::move(success), {},
      std::move(failure));
}
void ScriptedEnrolmentActions::checkEncryptCertWithCert(const Certfile& cert, const std::string& pin,
                                                        MERQCertKind kind, TextBlock success,
                                                        MERQFailureBlock failure) {
  const char* k = kind == MERQCertKind::SM2Org ? "SM2Org" : kind == MERQCertKind::SM2 ? "SM2" : "RSA";
  add("checkEncryptCertWithCert", {cert.uuid, pin, k}, {}, {}, std::move(failure));
  calls.back().textSuccess = std::move(success);
}
void ScriptedEnrolmentActions::getProtocolHashWithId(int64_t protocolId, ReplyBlock success,
                                                     MERQFailureBlock failure) {
  add("getProtocolHashWithId", {std::to_string(protocolId)}, std::move(success), {}, std::move(failure));
}
void ScriptedEnrolmentActions::protocolSignWithProtocolId(int64_t protocolId, const std::string& signature,
                                                          int64_t result, const std::string& uuid,
                                                          ReplyBlock success, MERQFailureBlock failure) {
  add("protocolSignWithProtocolId", {std::to_string(protocolId), signature, std::to_string(result), uuid},
      std::move(success), {}, std::move(failure));
}
std::optional<std::string> ScriptedEnrolmentActions::signSignalOperationWithPin(const std::string& pin,
                                                                                const Certfile& cert,
                                                                                const std::string& signHash) {
  calls.push_back({"signSignalOperationWithPin", {pin, cert.uuid, signHash}, {}, {}, {}, {}});
  return signature;
}

nlohmann::json issuedReply(const std::string& uuid) {
  return {{"code", "0"}, {"message", "成功"}, {"content", {{"id", 7}, {"uuid", uuid}, {"certStatus", 1}}}};
}

}  // namespace mvs::test
