// A scripted EnrolmentActions for screen tests: every call is recorded with its arguments and
// its blocks, and stays pending until the test answers it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "operations/EnrolmentActions.h"
#include "platform/http_transport.h"

namespace mvs::test {

// A request ends up in calls, and the screen waits until the test runs one of the blocks stored
// with it. signSignalOperationWithPin is the exception: it returns its result directly and has no
// blocks to keep, so its answer has to be set in signature beforehand.
class ScriptedEnrolmentActions : public EnrolmentActions {
 public:
  // One recorded request. The interface has two kinds of failure block, so a record has a slot for
  // each, and the answer must go through the method that fits the call's signature: failRaw after
  // validateCode, for example, but fail after issueOrgCertSMSCode.
  struct Call {
    std::string name;
    std::vector<std::string> args;
    ReplyBlock success;
    ReplyBlock rawFailure;     // personal SMS requests and the agreement fetch
    MERQFailureBlock failure;  // the others
    TextBlock textSuccess;     // the encryption-certificate check

    // The default reply is an object whose code is the string "0", not a number. A screen that
    // reads content needs a reply that spells it out.
    void succeed(const nlohmann::json& reply = {{"code", "0"}}) const;
    void fail(long code, const std::string& message) const;
    void failRaw(const nlohmann::json& reply) const;
  };

  // The transport is borrowed, not owned, so it must outlive this object. With the default
  // argument pageTransport returns null.
  explicit ScriptedEnrolmentActions(platform::HttpTransport* transport = nullptr) : transport_(transport) {}

  std::vector<Call> calls;
  // What the RSA signing step answers.
  std::optional<std::string> signature = "c2lnbmF0dXJl";

  // The calls of one name, in order.
  std::vector<Call> named(const std::string& name) const;
  std::vector<std::string> names() const;
  // Needs at least one recorded call. The reference points into calls, so it holds only until the
  // next request is recorded, which may move the vector's contents.
  const Call& last() const { return calls.back(); }

  void getCodeWithVoucherId(const std::string& voucherId, ReplyBlock success, ReplyBlock failure) override;
  void validateCode(const std::string& code, const std::string& uuid, ReplyBlock success, ReplyBlock failure) override;
  void issueOrgCertSMSCode(const std::string& voucherId, ReplyBlock success, MERQFailureBlock failure) override;
  void validatorOrgSMSCode(const std::string& voucherId, const std::string& uuid, const std::string& code,
                           ReplyBlock success, MERQFailureBlock failure) override;
  void getProtocol(const std::string& protocolType, ReplyBlock success, ReplyBlock failure) override;
  void createCertWithPutPin(const std::string& pin, const std::string& smsCodeValidUuid, ReplyBlock success,
                            MERQFailureBlock failure) override;
  void reSetCertWithPutPin(const std::string& pin, ReplyBlock success, MERQFailureBlock failure) override;
  void createSM2DoubleCertWithPutPin(const std::string& pin, const std::string& smsCodeValidUuid, ReplyBlock success,
                                     MERQFailureBlock failure) override;
  void SM2KeyRecovryWithVoucherId(const std::string& voucherId, const std::string& pin,
                                  const std::string& smsCodeValidUuid, ReplyBlock success,
                                  MERQFailureBlock failure) override;
  void createSM2OrgDoubleCertWithPutPin(const std::string& pin, const std::string& smsCodeValidUuid,
                                        ReplyBlock success, MERQFailureBlock failure) override;
  void SM2OrgDoubleCertKeyRecovryWithVoucherId(const std::string& voucherId, const std::string& pin,
                                               const std::string& smsCodeValidUuid, ReplyBlock success,
                                               MERQFailureBlock failure) override;
  void checkEncryptCertWithCert(const Certfile& cert, const std::string& pin, MERQCertKind kind, TextBlock success,
                                MERQFailureBlock failure) override;
  void getProtocolHashWithId(int64_t protocolId, ReplyBlock success, MERQFailureBlock failure) override;
  void protocolSignWithProtocolId(int64_t protocolId, const std::string& signature, int64_t result,
                                  const std::string& uuid, ReplyBlock success, MERQFailureBlock failure) override;
  std::optional<std::string> signSignalOperationWithPin(const std::string& pin, const Certfile& cert,
                                                        const std::string& signHash) override;
  platform::HttpTransport* pageTransport() override { return transport_; }

 private:
  // Takes both failure kinds so that one helper can serve both signatures. It has no TextBlock
  // parameter, so the textSuccess of checkEncryptCertWithCert has to be put on the record
  // separately.
  void add(std::string name, std::vector<std::string> args, ReplyBlock success, ReplyBlock rawFailure,
           MERQFailureBlock failure);
  platform::HttpTransport* transport_;
};

// A reply whose "content" holds an issued certificate.
nlohmann::json issuedReply(const std::string& uuid = "cert-uuid-1");

}  // namespace mvs::test
