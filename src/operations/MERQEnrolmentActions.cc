/*
 * Carries the enrolment screens' requests to the network managers and certificate operations,
 * which do the work and answer through the callbacks moved on to them. Except for the direct
 * signing call and the transport lookup, the methods first open a scope on the object's
 * keychainFlow, so steps started by separate screen events share one keychain flow. The voucher
 * comes either from the argument or, where the signature has none, from the voucherId member that
 * the call-state constructor fills. Replies and failures pass through uninterpreted.
 */
#include "operations/MERQEnrolmentActions.h"

#include "core/CoreEnvironment.h"
#include "core/MERQSignManager.h"
#include "operations/MERQCreateCertOperation.h"
#include "operations/MERQCreateSM2CertOperation.h"
#include "operations/MERQCreateSM2ORGCertOperation.h"
#include "operations/MERQPinOperation.h"
#include "operations/MERQSignOperation.h"
#include "operations/OperationsEnvironment.h"
#include "service/MERQOrgNetworkManager.h"
#include "service/ServiceEnvironment.h"

namespace mvs {

void MERQEnrolmentActions::getCodeWithVoucherId(const std::string& voucherId, ReplyBlock success, ReplyBlock failure) {
  // The scope is a named local, so it covers the forwarded call until this method returns. An
  // unnamed temporary would end at the semicolon, before the request starts. A callback that runs
  // later is no longer inside it.
  const platform::KeychainFlow::Scope flow(keychainFlow);
  // The voucherId here is the argument, which hides the member of the same name; the two need not
  // be equal.
  MERQNetworkManager::getCodeWithVoucherId(voucherId, std::move(success), std::move(failure));
}

void MERQEnrolmentActions::validateCode(const std::string& code, const std::string& uuid, ReplyBlock success,
                                        ReplyBlock failure) {
  const platform::KeychainFlow::Scope flow(keychainFlow);
  // With no voucher argument, the member supplies it, so the code is checked for the voucher this
  // object was built for.
  MERQNetworkManager::validateCode(voucherId, code, uuid, std::move(success), std::move(failure));
}

void MERQEnrolmentActions::issueOrgCertSMSCode(const std::string& voucherId, ReplyBlock success,
                                               MERQFailureBlock failure) {
  const platform::KeychainFlow::Scope flow(keychainFlow);
  // The organisation's codes go through the organisation's network manager, and failures arrive as
  // a code and message instead of the reply JSON that the personal endpoints hand back.
  MERQOrgNetworkManager::issueOrgCertSMSCode(voucherId, std::move(success), std::move(failure));
}

void MERQEnrolmentActions::validatorOrgSMSCode(const std::string& voucherId, const std::string& uuid,
                                               const std::string& code, ReplyBlock success,
                                               MERQFailureBlock failure) {
  const platform::KeychainFlow::Scope flow(keychainFlow);
  // The argument order differs from validateCode: voucher, uuid, then code. All three are strings,
  // so the compiler won't notice a swap.
  MERQOrgNetworkManager::validatorOrgSMSCode(voucherId, uuid, code, std::move(success), std::move(failure));
}

void MERQEnrolmentActions::getProtocol(const std::string& protocolType, ReplyBlock success, ReplyBlock failure) {
  const platform::KeychainFlow::Scope flow(keychainFlow);
  MERQNetworkManager::getProtocol(protocolType, std::move(success), std::move(failure));
}

void MERQEnrolmentActions::createCertWithPutPin(const std::string& pin, const std::string& smsCodeValidUuid,
                                                ReplyBlock success, MERQFailureBlock failure) {
  const platform::KeychainFlow::Scope flow(keychainFlow);
  // Passing the member voucher explicitly ties the enrolment to this flow's call, even if the
  // manager has moved to another voucher while the user was typing.
  MERQCreateCertOperation::createCertWithPutPin(voucherId, pin, smsCodeValidUuid, std::move(success), std::move(failure));
}

void MERQEnrolmentActions::reSetCertWithPutPin(const std::string& pin, ReplyBlock success, MERQFailureBlock failure) {
  const platform::KeychainFlow::Scope flow(keychainFlow);
  // No SMS validation uuid is involved in this step; the voucher and the new PIN are all it sends
  // on.
  MERQPinOperation::reSetCertWithPutPin(voucherId, pin, std::move(success), std::move(failure));
}
void MERQEnrolmentActions::createSM2DoubleCertWithPutPin(const std::string& pin, const std::string& smsCodeValidUuid,
                                                         ReplyBlock success, MERQFailureBlock failure) {
  const platform::KeychainFlow::Scope flow(keychainFlow);
  MERQCreateSM2CertOperation::createSM2DoubleCertWithPutPin(voucherId, pin, smsCodeValidUuid, std::move(success),
                                                            std::move(failure));
}
void MERQEnrolmentActions::SM2KeyRecovryWithVoucherId(const std::string& voucherId, const std::string& pin,
                                                      const std::string& smsCodeValidUuid, ReplyBlock success,
                                                      MERQFailureBlock failure) {
  const platform::KeychainFlow::Scope flow(keychainFlow);
  // Recovery works on the voucher in the argument, whereas creating a new pair above uses the
  // member.
  MERQCreateSM2CertOperation::SM2KeyRecovryWithVoucherId(voucherId, pin, smsCodeValidUuid, std::move(success),
                                                         std::move(failure));
}
void MERQEnrolmentActions::createSM2OrgDoubleCertWithPutPin(const std::string& pin,
                                                            const std::string& smsCodeValidUuid, ReplyBlock success,
                                                            MERQFailureBlock failure) {
  const platform::KeychainFlow::Scope flow(keychainFlow);
  // The overload with a voucher is chosen on purpose: the shorter one would take the manager's
  // current voucher instead of this flow's.
  MERQCreateSM2ORGCertOperation::createSM2OrgDoubleCertWithPutPin(voucherId, pin, smsCodeValidUuid, std::move(success),
                                                                  std::move(failure));
}
void MERQEnrolmentActions::SM2OrgDoubleCertKeyRecovryWithVoucherId(const std::string& voucherId,
                                                                   const std::string& pin,
                                                                   const std::string& smsCodeValidUuid,
                                                                   ReplyBlock success, MERQFailureBlock failure) {
  const platform::KeychainFlow::Scope flow(keychainFlow);
  MERQCreateSM2ORGCertOperation::SM2OrgDoubleCertKeyRecovryWithVoucherId(voucherId, pin, smsCodeValidUuid,
                                                                         std::move(success), std::move(failure));
}

void MERQEnrolmentActions::checkEncryptCertWithCert(const Certfile& cert, const std::string& pin, MERQCertKind kind,
                                                    TextBlock success, MERQFailureBlock failure) {
  const platform::KeychainFlow::Scope flow(keychainFlow);
  // The check runs on the shared environment's manager, not on one belonging to the flow. The kind
  // moves from third argument to last on the way through.
  OperationsEnvironment::shared().manager().checkEncryptCertWithCert(cert, pin, std::move(success), std::move(failure), kind);
}

void MERQEnrolmentActions::getProtocolHashWithId(int64_t protocolId, ReplyBlock success, MERQFailureBlock failure) {
  const platform::KeychainFlow::Scope flow(keychainFlow);
  // The agreement's hash is requested under the member voucher, as is the signature sent back in
  // protocolSignWithProtocolId, so both steps concern the same voucher.
  MERQSignOperation::getProtocolHashWithId(voucherId, protocolId, std::move(success), std::move(failure));
}

void MERQEnrolmentActions::protocolSignWithProtocolId(int64_t protocolId, const std::string& signature,
                                                      int64_t result, const std::string& uuid, ReplyBlock success,
                                                      MERQFailureBlock failure) {
  const platform::KeychainFlow::Scope flow(keychainFlow);
  // The signature, result and uuid are forwarded unchanged; nothing is checked here before they go
  // out.
  MERQSignOperation::protocolSignWithProtocolId(voucherId, protocolId, signature, result, uuid, std::move(success),
                                                std::move(failure));
}

std::optional<std::string> MERQEnrolmentActions::signSignalOperationWithPin(const std::string& pin,
                                                                            const Certfile& cert,
                                                                            const std::string& signHash) {
  // Signing answers through its return value, with no callbacks and no keychain scope opened here.
  // An empty optional means there is no signature, so callers must test it before use.
  return MERQSignOperation::signSignalOperationWithPin(pin, cert, signHash);
}

platform::HttpTransport* MERQEnrolmentActions::pageTransport() {
  // Resolving gives a local copy of the environment, so the liveness test and the transport read
  // on the next line refer to the same one.
  const ServiceEnvironment env = ServiceEnvironment::shared().resolved();
  // Once the main loop is gone the answer is null, so callers must check the pointer. It is a
  // plain pointer and passes no ownership.
  return env.mainLoop.alive() ? env.transport : nullptr;
}

}  // namespace mvs
