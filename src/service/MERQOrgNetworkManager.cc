/*
 * Each method packs its arguments into a JSON parameter object and hands it to one of three shared
 * senders: post for plain calls, postIssue for issuing and renewing, routeCertDetail for the
 * certificate detail. No state is kept between calls; the caller carries the voucher identifier
 * that getOrgVoucherId delivers into the later ones. Only getOrgVoucherId reads its reply here,
 * while the others pass the success callback on untouched. Apart from the detail query, the
 * failure callback is wrapped by converted before it is sent along.
 */
#include "service/MERQOrgNetworkManager.h"

#include <utility>

#include "core/MERQSuccessValues.h"
#include "service/endpoint_internal.h"

namespace mvs {

using namespace service_internal;

// failure is needed twice, once inside onReply and once for converted, so it is copied here while
// success is moved. A reply that arrives but holds no usable voucherId therefore ends in failure,
// not in success with an empty text.
void MERQOrgNetworkManager::getOrgVoucherId(const std::string& bizNo, const std::string& phoneNo,
                                            std::function<void(const std::string& voucherId)> success,
                                            MERQFailureBlock failure) {
  Params p = Params::object();
  p["bizNo"] = bizNo;
  p["phoneNo"] = phoneNo;
  // A success that names no voucher identifier (a text of an identifier's shape) hands the host
  // nothing to use.
  auto onReply = [success = std::move(success), failure](const nlohmann::json& reply) {
    const auto voucherId = MERQSuccessValues::identifierOf(MERQRecordMapper::member(content(reply), "voucherId"));
    if (!voucherId) {
      MERQErrorTable::kReplyContentUnreadable.report(failure);
    } else if (success) {
      success(*voucherId);
    }
  };
  post("/api/v1/certOrg/getVoucherId", std::move(p), onReply, converted(failure));
}

void MERQOrgNetworkManager::issueOrgCertSMSCode(const std::string& voucherId, RawBlock success,
                                                MERQFailureBlock failure) {
  Params p = Params::object();
  p["voucherId"] = voucherId;
  post("/api/v1/certOrg/issueOrgCertSMSCode", std::move(p), std::move(success), converted(std::move(failure)));
}

// The voucher identifier, the uuid and the typed code travel together in one body. All three are
// plain strings, so the compiler will not notice swapped arguments.
void MERQOrgNetworkManager::validatorOrgSMSCode(const std::string& voucherId, const std::string& uuid,
                                                const std::string& code, RawBlock success, MERQFailureBlock failure) {
  Params p = Params::object();
  p["voucherId"] = voucherId;
  p["uuid"] = uuid;
  p["code"] = code;
  post("/api/v1/certOrg/validatorOrgSMSCode", std::move(p), std::move(success), converted(std::move(failure)));
}

namespace {

// Shared body of both issue methods; they differ only in whether notSent is supplied, and nothing
// in the parameters tells the server which of the two was called.
void issueOrg(const std::string& voucherId, const std::string& publicKey, const std::string& appId,
              const std::string& smsCodeValidUuid, const std::string& certId, RawBlock success,
              MERQFailureBlock failure, MERQFailureBlock notSent = nullptr) {
  Params p = Params::object();
  p["voucherId"] = voucherId;
  p["publicKey"] = publicKey;
  p["appId"] = appId;
  p["smsCodeValidUuid"] = smsCodeValidUuid;
  // The certificate identifier goes out under the name keyId, here and in the recovery call.
  p["keyId"] = certId;
  // Only failure is wrapped by converted; notSent reaches postIssue as the caller gave it.
  postIssue("/api/v1/certOrg/issueSM2OrgCert", std::move(p), std::move(success), converted(std::move(failure)),
            std::move(notSent));
}

}  // namespace

void MERQOrgNetworkManager::issueSM2OrgDoubleCert(const std::string& voucherId, const std::string& publicKey,
                                                  const std::string& appId, const std::string& smsCodeValidUuid,
                                                  const std::string& certId, RawBlock success,
                                                  MERQFailureBlock failure, MERQFailureBlock notSent) {
  issueOrg(voucherId, publicKey, appId, smsCodeValidUuid, certId, std::move(success), std::move(failure),
           std::move(notSent));
}

void MERQOrgNetworkManager::issueSM2OrgCert(const std::string& voucherId, const std::string& publicKey,
                                            const std::string& appId, const std::string& smsCodeValidUuid,
                                            const std::string& certId, RawBlock success, MERQFailureBlock failure) {
  issueOrg(voucherId, publicKey, appId, smsCodeValidUuid, certId, std::move(success), std::move(failure));
}

void MERQOrgNetworkManager::SM2OrgDoubleKeyRecovryWithVoucherId(const std::optional<std::string>& voucherId,
                                                                const std::string& publicKey,
                                                                const std::string& certId, const std::string& appId,
                                                                const std::string& smsCodeValidUuid, RawBlock success,
                                                                MERQFailureBlock failure, MERQFailureBlock notSent) {
  Params p = Params::object();
  p["publicKey"] = publicKey;
  // Without a voucher identifier the key is left out of the body altogether. An optional that
  // holds an empty text still sends the key.
  if (voucherId) p["voucherId"] = *voucherId;
  p["keyId"] = certId;
  p["smsCodeValidUuid"] = smsCodeValidUuid;
  p["appId"] = appId;
  postIssue("/api/v2/certJg/renewSM2PersonalCert", std::move(p), std::move(success), converted(std::move(failure)),
            std::move(notSent));
}

void MERQOrgNetworkManager::getCertInfo(const std::string& voucherId, const std::string& checkPinProtocol,
                                        RawBlock success, RawBlock noNeedProtocol, RawBlock needProtocol,
                                        RawBlock failure) {
  Params p = Params::object();
  p["voucherId"] = voucherId;
  // Sent as the number integerValueOfText reads from the text, not as the text itself.
  p["checkPinProtocol"] = MERQRecordMapper::integerValueOfText(checkPinProtocol);
  p["certType"] = 2;
  // failure is a RawBlock here, unlike in the other methods, so it is passed on without converted.
  routeCertDetail("/api/v1/certOrg/getCertInfo", std::move(p), std::move(success), std::move(noNeedProtocol),
                  std::move(needProtocol), std::move(failure));
}

}  // namespace mvs
