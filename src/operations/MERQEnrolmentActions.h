// The enrolment screens' actions as the operations carry them out: the service's SMS and
// agreement endpoints, the RSA and SM2 enrolment steps, the PIN-reset step and the RSA signing
// step.
#pragma once

#include <string>
#include <utility>

#include "core/MERQCallState.h"
#include "operations/EnrolmentActions.h"

namespace mvs {

// Binds the screens' abstract actions to the real operations. An instance serves one flow:
// voucherId and isPin hold that flow's values, and methods without a voucher parameter fall back
// on the member.
class MERQEnrolmentActions : public EnrolmentActions {
 public:
  // Nothing is filled in here, so voucherId and isPin keep their inherited initial values until
  // someone assigns them.
  MERQEnrolmentActions() = default;
  // Serving the flow of that call: its voucher identifier and PIN-entry setting.
  explicit MERQEnrolmentActions(const MERQCallState& call) {
    // The values are copied, so a later change to the call state does not reach screens that are
    // already open.
    voucherId = call.voucherId;
    isPin = call.isPin;
  }

  // Takes the voucher as an argument, while validateCode uses the member; a caller should give the
  // same voucher to both halves of the SMS exchange.
  void getCodeWithVoucherId(const std::string& voucherId, ReplyBlock success, ReplyBlock failure) override;
  void validateCode(const std::string& code, const std::string& uuid, ReplyBlock success, ReplyBlock failure) override;
  void issueOrgCertSMSCode(const std::string& voucherId, ReplyBlock success, MERQFailureBlock failure) override;
  void validatorOrgSMSCode(const std::string& voucherId, const std::string& uuid, const std::string& code,
                           ReplyBlock success, MERQFailureBlock failure) override;
  void getProtocol(const std::string& protocolType, ReplyBlock success, ReplyBlock failure) override;

  void createCertWithPutPin(const std::string& pin, const std::string& smsCodeValidUuid, ReplyBlock success,
                            MERQFailureBlock failure) override;
  // Unlike the certificate creation methods, this takes no SMS validation uuid.
  void reSetCertWithPutPin(const std::string& pin, ReplyBlock success, MERQFailureBlock failure) override;
  void createSM2DoubleCertWithPutPin(const std::string& pin, const std::string& smsCodeValidUuid, ReplyBlock success,
                                     MERQFailureBlock failure) override;
  void SM2KeyRecovryWithVoucherId(const std::string& voucherId, const std::string& pin,
                                  const std::string& smsCodeValidUuid, ReplyBlock success,
                                  MERQFailureBlock failure) override;
  void createSM2OrgDoubleCertWithPutPin(const std::string& pin, const std::string& smsCodeValidUuid,
                                        ReplyBlock success, MERQFailureBlock failure) override;
  // The voucher comes from the argument here, but from the member in
  // createSM2OrgDoubleCertWithPutPin.
  void SM2OrgDoubleCertKeyRecovryWithVoucherId(const std::string& voucherId, const std::string& pin,
                                               const std::string& smsCodeValidUuid, ReplyBlock success,
                                               MERQFailureBlock failure) override;
  void checkEncryptCertWithCert(const Certfile& cert, const std::string& pin, MERQCertKind kind, TextBlock success,
                                MERQFailureBlock failure) override;

  void getProtocolHashWithId(int64_t protocolId, ReplyBlock success, MERQFailureBlock failure) override;
  void protocolSignWithProtocolId(int64_t protocolId, const std::string& signature, int64_t result,
                                  const std::string& uuid, ReplyBlock success, MERQFailureBlock failure) override;
  // The only action that returns its result directly; an empty optional stands for no signature.
  std::optional<std::string> signSignalOperationWithPin(const std::string& pin, const Certfile& cert,
                                                        const std::string& signHash) override;

  // May return null, when the service's main loop is no longer alive.
  platform::HttpTransport* pageTransport() override;
};

}  // namespace mvs
