// What the enrolment screens (SMS code, set-PIN, agreement page) ask of the operations: the SMS
// code requests, the certificate action that ends enrolment, the agreement calls and the RSA
// signing step. The operations own it and hand it to the screens; tests hand in a script.
// Every asynchronous call ends in exactly one of its blocks, on the main loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/Certfile.h"
#include "core/MERQCertRecordStore.h"
#include "core/MERQErrorTable.h"
#include "platform/keychain_flow.h"

namespace mvs {

namespace platform {
class HttpTransport;
}

// Which certificate action ends enrolment. Values outside the list act as a new RSA certificate.
enum MERQPinActionType : unsigned long {
  MERQPinActionRSA = 0,
  MERQPinActionReset = 1,
  MERQPinActionRSANew = 2,
  MERQPinActionSM2 = 16,
  MERQPinActionSM2Recovery = 32,
  MERQPinActionSM2Org = 64,
  MERQPinActionSM2OrgRecovery = 128,
};

inline bool isOrganisationAction(unsigned long type) {
  return type == MERQPinActionSM2Org || type == MERQPinActionSM2OrgRecovery;
}
inline bool isSM2Action(unsigned long type) {
  return type == MERQPinActionSM2 || type == MERQPinActionSM2Recovery || isOrganisationAction(type);
}

class EnrolmentActions {
 public:
  // A service reply ({"code", "message", "content"}), or a failure in that form.
  using ReplyBlock = std::function<void(const nlohmann::json& reply)>;
  using TextBlock = std::function<void(const std::string& text)>;

  virtual ~EnrolmentActions() = default;

  // The voucher identifier of the call whose flow these actions serve. The screens and every
  // step of the flow use it, whichever voucher a later call has made the current one.
  std::string voucherId;
  // That call's PIN-entry setting: the SMS-code screen routes by it, whatever the host has set
  // since the call began.
  bool isPin = false;
  // The flow the enrolment belongs to, as the keyring's unlock prompt sees it (the one current
  // where the actions were made): the screens' acts and the actions carry it, so one enrolment
  // asks the person to unlock the keyring at most once, however often the person acts again.
  std::shared_ptr<platform::KeychainFlow> keychainFlow = platform::KeychainFlow::currentOrNew();

  // ---- SMS code: personal requests hand on raw failure replies, organisation ones convert ----
  virtual void getCodeWithVoucherId(const std::string& voucherId, ReplyBlock success, ReplyBlock failure) = 0;
  virtual void validateCode(const std::string& code, const std::string& uuid, ReplyBlock success,
                            ReplyBlock failure) = 0;
  virtual void issueOrgCertSMSCode(const std::string& voucherId, ReplyBlock success, MERQFailureBlock failure) = 0;
  virtual void validatorOrgSMSCode(const std::string& voucherId, const std::string& uuid, const std::string& code,
                                   ReplyBlock success, MERQFailureBlock failure) = 0;
  // The agreement of a type (raw replies).
  virtual void getProtocol(const std::string& protocolType, ReplyBlock success, ReplyBlock failure) = 0;

  // ---- The action after the PIN is set: success receives the issue reply ----
  virtual void createCertWithPutPin(const std::string& pin, const std::string& smsCodeValidUuid, ReplyBlock success,
                                    MERQFailureBlock failure) = 0;
  virtual void reSetCertWithPutPin(const std::string& pin, ReplyBlock success, MERQFailureBlock failure) = 0;
  virtual void createSM2DoubleCertWithPutPin(const std::string& pin, const std::string& smsCodeValidUuid,
                                             ReplyBlock success, MERQFailureBlock failure) = 0;
  virtual void SM2KeyRecovryWithVoucherId(const std::string& voucherId, const std::string& pin,
                                          const std::string& smsCodeValidUuid, ReplyBlock success,
                                          MERQFailureBlock failure) = 0;
  virtual void createSM2OrgDoubleCertWithPutPin(const std::string& pin, const std::string& smsCodeValidUuid,
                                                ReplyBlock success, MERQFailureBlock failure) = 0;
  virtual void SM2OrgDoubleCertKeyRecovryWithVoucherId(const std::string& voucherId, const std::string& pin,
                                                       const std::string& smsCodeValidUuid, ReplyBlock success,
                                                       MERQFailureBlock failure) = 0;
  // Proves a new SM2 pair's encryption certificate under the PIN; a failure removes the record.
  virtual void checkEncryptCertWithCert(const Certfile& cert, const std::string& pin, MERQCertKind kind,
                                        TextBlock success, MERQFailureBlock failure) = 0;

  // ---- Agreement ----
  virtual void getProtocolHashWithId(int64_t protocolId, ReplyBlock success, MERQFailureBlock failure) = 0;
  virtual void protocolSignWithProtocolId(int64_t protocolId, const std::string& signature, int64_t result,
                                          const std::string& uuid, ReplyBlock success, MERQFailureBlock failure) = 0;
  // The RSA signature (Base64) of a Base64 hash with the recorded key of the certificate; nullopt
  // when it cannot be made. Synchronous.
  virtual std::optional<std::string> signSignalOperationWithPin(const std::string& pin, const Certfile& cert,
                                                                const std::string& signHash) = 0;

  // The transport agreement pages are fetched through (TLS verified); none once the main loop
  // has gone.
  virtual platform::HttpTransport* pageTransport() = 0;
};

}  // namespace mvs
