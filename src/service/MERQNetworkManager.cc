/*
 * Builds the parameters of each certificate, SMS code, voucher, agreement, error-log, identity and
 * sign-hash request and passes them to post() or postIssue(), with the caller's callbacks wrapped
 * to fit the shape of the reply. The methods keep no state: the key type, the site and the default
 * voucher identifier are read from settings() when the method is called, so they must be set
 * before then. Forms without a voucher identifier forward to the one that takes it. For the
 * identity comparisons, the detection check and the sign hashes, an accepted request is not yet a
 * success: a handler reads the reply's content first and may still report failure.
 */
#include "service/MERQNetworkManager.h"

#include <algorithm>
#include <utility>

#include "core/MERQCommonFunction.h"
#include "service/endpoint_internal.h"

namespace mvs {

using namespace service_internal;

namespace service_internal {

// Sends the detail request and spreads its outcome over four blocks. The two agreement outcomes
// carry codes other than 0, so they come back as failures of the request and have to be sorted out
// there.
void routeCertDetail(const std::string& path, Params params, RawBlock success, RawBlock noNeedProtocol,
                     RawBlock needProtocol, RawBlock failure) {
  // The lambda takes copies of all four blocks because it runs after this function has returned.
  // It also receives the local failure dictionaries, whose "code" is read in the same way as a
  // service code.
  auto route = [success, noNeedProtocol, needProtocol, failure](const nlohmann::json& reply) {
    // A code that reads as 0 ("00", none at all) counts as success here.
    const int64_t code = MERQRecordMapper::integerValueOfText(MERQErrorTable::codeText(reply));
    // Failure is the starting choice, so a code not named below, such as a network error, ends
    // there. With code 710002 the first two tests fail and the third moves the target to
    // needProtocol.
    const RawBlock* target = &failure;
    if (code == 0) {
      target = &success;
    } else if (code == MERQErrorTable::kCertInfoNoCertificate) {
      target = &noNeedProtocol;
    } else if (code == MERQErrorTable::kCertInfoAgreementNeeded) {
      target = &needProtocol;
    }
    // One block at most runs for a reply. A caller may leave any of the four empty, and calling an
    // empty std::function would throw, hence the test.
    if (*target) (*target)(reply);
  };
  // Success is passed directly for accepted replies, and route stands in the failure position.
  // Moving success into the lambda above would leave nothing to pass here.
  post(path, std::move(params), success, route);
}

}  // namespace service_internal

// The failure block is wrapped by issuance() together with the voucher identifier, which names the
// run in the error-log record of a time-out. notSent is passed on unwrapped.
void MERQNetworkManager::issueCertPartnerWithPublicKey(const std::string& publicKey, const std::string& voucherId,
                                                       const std::string& smsCodeValidUuid, RawBlock success,
                                                       MERQFailureBlock failure, MERQFailureBlock notSent) {
  Params p = Params::object();
  p["publicKey"] = publicKey;
  p["voucherId"] = voucherId;
  p["smsCodeValidUuid"] = smsCodeValidUuid;
  // The key type is read as the request is built, so changing the setting later does not affect a
  // request already made. The member name is spelled "keyTye" on the wire and must stay so to go
  // out unchanged.
  if (settings().keyType() == "QS1") p["keyTye"] = settings().keyType();
  postIssue("/api/v1/cert/issueCertPartner", std::move(p), std::move(success), issuance(std::move(failure), voucherId),
            std::move(notSent));
}

// Issues the SM2 pair in one of two forms. The path and the name of the public key member change
// together, and the other members are the same in both.
void MERQNetworkManager::issueSM2DoubleCertPartnerWithPublicKey(const std::string& publicKey,
                                                                const std::string& voucherId,
                                                                const std::string& smsCodeValidUuid,
                                                                const std::string& certId, const std::string& appId,
                                                                RawBlock success, MERQFailureBlock failure,
                                                                MERQFailureBlock notSent) {
  // The site is read once and kept, so that the member name and the path below follow the same
  // answer. Two separate reads could pair one form's member with the other's path.
  const bool ownSite = !settings().site().empty();
  Params p = Params::object();
  p["voucherId"] = voucherId;
  p["smsCodeValidUuid"] = smsCodeValidUuid;
  p["appId"] = appId;
  p["keyId"] = certId;
  // Only one of the two names is sent: with a site set the key goes out as "publicKeySegB" and
  // "publicKey" is absent, unlike in key recovery, where both are present.
  p[ownSite ? "publicKeySegB" : "publicKey"] = publicKey;
  postIssue(ownSite ? "/api/v2/certCorpSm2Gr/issueSM2PersonalCert" : "/api/v2/certGr/issueSM2PersonalCert",
            std::move(p), std::move(success), issuance(std::move(failure), voucherId), std::move(notSent));
}

// Failures go through converted() here, not issuance(): the voucher identifier is optional, so
// there may be none to name a run by.
void MERQNetworkManager::SM2KeyRecovryWithVoucherId(const std::optional<std::string>& voucherId,
                                                    const std::string& publicKey, const std::string& certId,
                                                    const std::string& appId, const std::string& smsCodeValidUuid,
                                                    RawBlock success, MERQFailureBlock failure,
                                                    MERQFailureBlock notSent) {
  const bool ownSite = !settings().site().empty();
  Params p = Params::object();
  p["publicKey"] = publicKey;
  // Only nullopt leaves the member out. An empty text is still a value and is sent as "".
  if (voucherId) p["voucherId"] = *voucherId;
  p["keyId"] = certId;
  p["smsCodeValidUuid"] = smsCodeValidUuid;
  p["appId"] = appId;
  // The same key is sent a second time under this name, and "publicKey" above stays in place. The
  // condition has to match the one that picks the path below.
  if (ownSite) p["publicKeySegB"] = publicKey;
  postIssue(ownSite ? "/api/v2/certCorpSm2Gr/renewSM2PersonalCert" : "/api/v2/certGr/renewSM2PersonalCert",
            std::move(p), std::move(success), converted(std::move(failure)), std::move(notSent));
}

// Carries neither an SMS code identifier nor "keyTye", so the key type setting has no effect on
// this request.
void MERQNetworkManager::issueCertWithpublicKey(const std::string& publicKey, const std::string& voucherId,
                                                RawBlock success, MERQFailureBlock failure, MERQFailureBlock notSent) {
  Params p = Params::object();
  p["publicKey"] = publicKey;
  p["voucherId"] = voucherId;
  postIssue("/api/v1/cert/issueCert", std::move(p), std::move(success), issuance(std::move(failure), voucherId),
            std::move(notSent));
}

// Prepares the parameters and leaves the choice between the four blocks to routeCertDetail().
void MERQNetworkManager::certDetailWithVoucherId(const std::string& voucherId, const std::string& checkPinProtocol,
                                                 long certType, RawBlock success, RawBlock noNeedProtocol,
                                                 RawBlock needProtocol, RawBlock failure) {
  Params p = Params::object();
  p["voucherId"] = voucherId;
  // The caller's text is sent as a JSON number, so "1" goes out as 1 without quotes.
  p["checkPinProtocol"] = MERQRecordMapper::integerValueOfText(checkPinProtocol);
  // Both tests look at the argument and not at the value just stored, so certType 1 is stored as 0
  // and cannot be changed again by the next line. For certType 0 or 3 neither line applies and the
  // member is absent.
  if (certType == 1) p["certType"] = 0;
  if (certType == 2) p["certType"] = 1;
  routeCertDetail("/api/v1/cert/getCertInfo", std::move(p), std::move(success), std::move(noNeedProtocol),
                  std::move(needProtocol), std::move(failure));
}

// Uses post() and has no notSent block, so a request that never left the device is reported
// through failure like any other. A caller cannot tell from the block alone whether the service
// may have issued the certificate.
void MERQNetworkManager::issueSM2CertPartnerWithPublicKey(const std::string& publicKey, const std::string& voucherId,
                                                          const std::string& smsCodeValidUuid,
                                                          const std::string& certId, RawBlock success,
                                                          MERQFailureBlock failure) {
  Params p = Params::object();
  p["publicKey"] = publicKey;
  p["voucherId"] = voucherId;
  p["smsCodeValidUuid"] = smsCodeValidUuid;
  // Taken from the shared environment, while the pair issue and key recovery receive their "appId"
  // from the caller.
  p["appId"] = ServiceEnvironment::shared().sm2SingleCertAppName;
  p["keyId"] = certId;
  post("/api/v1/cert/issueSM2PersonalCert", std::move(p), std::move(success),
       issuance(std::move(failure), voucherId));
}

// Without a voucher identifier the request still goes out, with an empty parameter object. The
// reply is handed on as it came, so the caller reads what it needs from it.
void MERQNetworkManager::getCodeWithVoucherId(const std::optional<std::string>& voucherId, RawBlock success,
                                              RawBlock failure) {
  Params p = Params::object();
  if (voucherId) p["voucherId"] = *voucherId;
  post("/api/v1/cert/issueCertSMSCode", std::move(p), std::move(success), std::move(failure));
}

// Uses the voucher identifier the call state holds at this moment. A flow that may overlap with
// another call should use the form below, since the shared value can change between its steps.
void MERQNetworkManager::validateCode(const std::optional<std::string>& code, const std::optional<std::string>& uuid,
                                      RawBlock success, RawBlock failure) {
  validateCode(settings().voucherId(), code, uuid, std::move(success), std::move(failure));
}

void MERQNetworkManager::validateCode(const std::string& voucherId, const std::optional<std::string>& code,
                                      const std::optional<std::string>& uuid, RawBlock success, RawBlock failure) {
  Params p = Params::object();
  // A missing code or uuid is not refused locally: the member is left out and the service decides.
  // An empty text is sent as "".
  if (code) p["code"] = *code;
  if (uuid) p["uuid"] = *uuid;
  // The call state's identifier is a text, never nil, so the member is always there.
  p["voucherId"] = voucherId;
  post("/api/v1/cert/validatorSMSCodePartner", std::move(p), std::move(success), std::move(failure));
}

// The phone number is optional and is left out when nullopt; the business number is sent even when
// empty.
void MERQNetworkManager::prepareBizNo(const std::string& bizNo, const std::optional<std::string>& phoneNo,
                                      RawBlock success, RawBlock failure) {
  Params p = Params::object();
  p["bizNo"] = bizNo;
  if (phoneNo) p["phoneNo"] = *phoneNo;
  post("/api/v1/cert/prepareWithBizNo", std::move(p), std::move(success), std::move(failure));
}

// Success receives the whole reply, so finding the voucher identifier in it is the caller's task.
void MERQNetworkManager::getVoucherId(const std::string& phoneNo, RawBlock success, RawBlock failure) {
  Params p = Params::object();
  p["phoneNo"] = phoneNo;
  post("/api/v1/cert/getVoucherId", std::move(p), std::move(success), std::move(failure));
}

// Both texts are sent without a local check of their form or of being empty, so a bad phone number
// can only come back as a failure from the service.
void MERQNetworkManager::appendPhoneNo(const std::string& phoneNo, const std::string& voucherId, RawBlock success,
                                       RawBlock failure) {
  Params p = Params::object();
  p["voucherId"] = voucherId;
  p["phoneNo"] = phoneNo;
  post("/api/v1/cert/appendPhoneNo", std::move(p), std::move(success), std::move(failure));
}

void MERQNetworkManager::getProtocol(const std::string& protocolType, RawBlock success, RawBlock failure) {
  Params p = Params::object();
  p["protocolType"] = protocolType;
  post("/api/v1/protocol/getProtocol", std::move(p), std::move(success), std::move(failure));
}

// protocolId is sent as a JSON number, here and in protocolSignWithVoucherId(), so the two
// requests name an agreement in the same form.
void MERQNetworkManager::getSignHashWithVoucherId(const std::string& voucherId, long protocolId, RawBlock success,
                                                  RawBlock failure) {
  Params p = Params::object();
  p["voucherId"] = voucherId;
  p["protocolId"] = protocolId;
  post("/api/v1/protocol/getSignHash", std::move(p), std::move(success), std::move(failure));
}

// Both protocolId and result go out as numbers, while the signature and the uuid are texts. No
// value is checked against another here: the caller must pass those that belong to the same
// agreement.
void MERQNetworkManager::protocolSignWithVoucherId(const std::string& voucherId, long protocolId,
                                                   const std::string& signature, long result, const std::string& uuid,
                                                   RawBlock success, RawBlock failure) {
  Params p = Params::object();
  p["voucherId"] = voucherId;
  p["protocolId"] = protocolId;
  p["signature"] = signature;
  p["result"] = result;
  p["uuid"] = uuid;
  post("/api/v1/protocol/protocolSign", std::move(p), std::move(success), std::move(failure));
}

void MERQNetworkManager::pushErroLog(const std::string& voucherId, const std::string& typeCode,
                                     const std::string& msg) {
  Params p = Params::object();
  p["voucherId"] = voucherId;
  p["typeCode"] = typeCode;
  p["msg"] = msg;
  // With no failure block there is no issuance() wrapper either, so a log request that times out
  // does not ask for a further log record.
  post("/api/v1/sysErrorLog/pushErroLog", std::move(p), nullptr, nullptr);
}

// The identifier is taken from the call state now, not when the reply arrives.
void MERQNetworkManager::fetchPartnerAuthStatusSuccess(std::function<void(const MERQAuthLevel&)> success,
                                                       MERQFailureBlock failure) {
  fetchPartnerAuthStatusSuccess(settings().voucherId(), std::move(success), std::move(failure));
}

void MERQNetworkManager::fetchPartnerAuthStatusSuccess(const std::string& voucherId,
                                                       std::function<void(const MERQAuthLevel&)> success,
                                                       MERQFailureBlock failure) {
  Params p = Params::object();
  p["voucherId"] = voucherId;
  // record() turns the reply into a MERQAuthLevel before success sees it, so callers of this
  // endpoint do not handle the JSON themselves.
  post("/api/v1/cert/fetchPartnerAuthStatus", std::move(p), record<MERQAuthLevel>(std::move(success)),
       converted(std::move(failure)));
}

void MERQNetworkManager::partnerIdentifyIDCardType(long type, const std::string& attachment,
                                                   std::function<void(const MERQUserInfo&)> success,
                                                   MERQFailureBlock failure) {
  partnerIdentifyIDCardType(settings().voucherId(), type, attachment, std::move(success), std::move(failure));
}

// Only the voucher identifier and the side are parameters. The photo is the last argument of
// post() and travels in the envelope's "attachment", which the signature does not cover.
void MERQNetworkManager::partnerIdentifyIDCardType(const std::string& voucherId, long type,
                                                   const std::string& attachment,
                                                   std::function<void(const MERQUserInfo&)> success,
                                                   MERQFailureBlock failure) {
  Params p = Params::object();
  p["voucherId"] = voucherId;
  p["type"] = type;
  post("/api/v1/identifypartner/ocr4ID", std::move(p), record<MERQUserInfo>(std::move(success)),
       converted(std::move(failure)), attachment);
}

void MERQNetworkManager::identifyIDCardType(long type, const std::string& uniqueID, const std::string& attachment,
                                            std::function<void(const MERQUserInfo&)> success,
                                            MERQFailureBlock failure) {
  Params p = Params::object();
  p["type"] = type;
  // uniqueID is sent as "identyId", the member name compareIdentity() uses too. This request has
  // no voucher identifier, so that text is what ties it to a person's run.
  p["identyId"] = uniqueID;
  post("/api/v1/identify/ocr4ID", std::move(p), record<MERQUserInfo>(std::move(success)),
       converted(std::move(failure)), attachment);
}

namespace {

// The comparisons: only a "verifyResult" of "0" is a match.
void compareIdentity(const std::string& path, Params p, const std::string& identyId, const std::string& attachment,
                     MERQNetworkManager::DoneBlock success, MERQFailureBlock failure) {
  // Here an empty text means the member is left out, unlike the std::optional parameters
  // elsewhere, where an empty text is still sent.
  if (!identyId.empty()) p["identyId"] = identyId;
  // Runs for a reply the service accepted. Acceptance says only that the comparison was made; its
  // result is in the content.
  auto onReply = [success, failure](const nlohmann::json& reply) {
    // The comparison is with the exact text, so "1" or "00" is reported as a failed check even
    // though the request itself went through.
    if (contentText(reply, "verifyResult") == "0") {
      if (success) success();
    } else {
      MERQErrorTable::kIdentityCheckFailed.report(failure);
    }
  };
  // The failure block is copied, not moved, because onReply needs it as well: onReply reports a
  // mismatch and converted() a failed request. The fallback message takes the place of one the
  // failure lacks.
  post(path, std::move(p), onReply, converted(failure, MERQErrorTable::kIdentityCompareFallbackMessage), attachment);
}

}  // namespace

void MERQNetworkManager::comparisonPartnerIDCardWithName(const std::string& name, const std::string& certId,
                                                         const std::string& identyId, const std::string& attachment,
                                                         DoneBlock success, MERQFailureBlock failure) {
  comparisonPartnerIDCardWithName(settings().voucherId(), name, certId, identyId, attachment, std::move(success),
                                  std::move(failure));
}

// Differs from the form without a voucher in its path and in the "voucherId" member; both leave
// judging the reply to compareIdentity().
void MERQNetworkManager::comparisonPartnerIDCardWithName(const std::string& voucherId, const std::string& name,
                                                         const std::string& certId, const std::string& identyId,
                                                         const std::string& attachment, DoneBlock success,
                                                         MERQFailureBlock failure) {
  Params p = Params::object();
  p["voucherId"] = voucherId;
  p["name"] = name;
  p["certId"] = certId;
  compareIdentity("/api/v1/identifypartner/comparisonID", std::move(p), identyId, attachment, std::move(success),
                  std::move(failure));
}

void MERQNetworkManager::comparisonIDCardWithName(const std::string& name, const std::string& certId,
                                                  const std::string& identyId, const std::string& attachment,
                                                  DoneBlock success, MERQFailureBlock failure) {
  Params p = Params::object();
  p["name"] = name;
  p["certId"] = certId;
  compareIdentity("/api/v1/identify/comparisonID", std::move(p), identyId, attachment, std::move(success),
                  std::move(failure));
}

// The two blocks have different shapes: success receives the reply itself, while failure receives
// a code and a message.
void MERQNetworkManager::cancelSignByReSetPinWithUUID(const std::string& uuid, RawBlock success,
                                                      MERQFailureBlock failure) {
  Params p = Params::object();
  p["uuid"] = uuid;
  post("/api/v1/sdkvivo/vivoCancel", std::move(p), std::move(success), converted(std::move(failure)));
}

// Seven neighbouring parameters are all texts, so the compiler cannot notice two that are swapped.
// Their order also differs from detectionCheckSign(), where checkType comes third and uuid stands
// before vdUuid.
void MERQNetworkManager::checkSignByReSetPinWithSign(const std::string& sign, const std::string& orderNo,
                                                     const std::string& vdUuid, const std::string& uuid,
                                                     const std::string& checkType, const std::string& errMsg,
                                                     const std::string& checkStatus, DoneBlock success,
                                                     MERQFailureBlock failure) {
  Params p = Params::object();
  p["sign"] = sign;
  p["orderNo"] = orderNo;
  p["vdUuid"] = vdUuid;
  p["uuid"] = uuid;
  p["checkType"] = checkType;
  p["errMsg"] = errMsg;
  p["checkStatus"] = checkStatus;
  // done() fits a block without arguments to the reply, so the caller learns that the request
  // succeeded but sees nothing of its content.
  post("/api/v1/sdkvivo/checkSign", std::move(p), done(std::move(success)), converted(std::move(failure)));
}

void MERQNetworkManager::detectionCheckSign(const std::string& sign, const std::string& orderNo,
                                            const std::string& checkType, const std::string& uuid,
                                            const std::string& vdUuid, const std::string& errMsg,
                                            const std::string& checkStatus, DoneBlock success,
                                            MERQFailureBlock failure) {
  Params p = Params::object();
  p["sign"] = sign;
  p["orderNo"] = orderNo;
  p["checkType"] = checkType;
  p["vdUuid"] = vdUuid;
  p["uuid"] = uuid;
  p["errMsg"] = errMsg;
  p["checkStatus"] = checkStatus;
  auto onReply = [success, failure](const nlohmann::json& reply) {
    // An accepted request can still carry a check that did not pass, so the content decides. Only
    // the exact text "0" leads to success.
    if (contentText(reply, "checkResult") == "0") {
      if (success) success();
    } else if (failure) {
      // The reply came in as a success, so its own code may be "0". With code "0" and checkResult
      // "1" the caller gets 10000 and cannot take the failure's code for a success.
      const Error e = MERQErrorTable::failureFromReply(reply);  // the code "0" reads as 10000
      failure(e.code, e.message);
    }
  };
  // The block is copied here because onReply holds it too. A failed request goes through
  // converted(), a check that did not pass through onReply.
  post("/api/v1/vivodetection/checkSign", std::move(p), onReply, converted(failure));
}

// Success carries no data, in contrast to cancelSignByReSetPinWithUUID(), which hands on the
// reply.
void MERQNetworkManager::detectionCancelSignWithUUID(const std::string& uuid, DoneBlock success,
                                                     MERQFailureBlock failure) {
  Params p = Params::object();
  p["uuid"] = uuid;
  post("/api/v1/vivodetection/vivoCancel", std::move(p), done(std::move(success)), converted(std::move(failure)));
}

void MERQNetworkManager::prepare4VivoDetection(const std::string& name, const std::string& idNo,
                                               const std::string& bizNo,
                                               std::function<void(const std::string& vdUuid)> success,
                                               MERQFailureBlock failure) {
  Params p = Params::object();
  p["name"] = name;
  p["idNo"] = idNo;
  p["bizNo"] = bizNo;
  // Success is given just the "vdUuid" of the content, a value that detectionCheckSign() and
  // checkSignByReSetPinWithSign() send under the same name.
  post("/api/v1/vivodetection/prepare4VivoDetection", std::move(p), contentValue(std::move(success), "vdUuid"),
       converted(std::move(failure)));
}

// Sends all hashes in one request and hands over either all the packs or none.
void MERQNetworkManager::getSignHashDatas(const std::vector<std::string>& hashes, const std::string& signNo,
                                          std::function<void(const std::vector<MERQOriginHashModel>&)> success,
                                          MERQFailureBlock failure) {
  // The list is built in the order of the hashes, which the reply is later matched against. With
  // hashes h1 and h2 and signNo S it becomes
  // [{"signNo":"S","hash":"h1"},{"signNo":"S","hash":"h2"}]. Repeated hashes keep one element
  // each.
  Params list = Params::array();
  for (const std::string& hash : hashes) {
    Params element = Params::object();
    element["signNo"] = signNo;
    element["hash"] = hash;
    list.push_back(std::move(element));
  }
  Params p = Params::object();
  // The list goes in as a text holding JSON, not as a nested array. If it cannot be turned into
  // text, an empty text is sent in its place.
  p["hashes"] = MERQCommonFunction::objectToJSONString(list).value_or(std::string());
  // Exactly one object per text sent, in a list, each with its pack as non-empty text and
  // answering the hash sent at its place: the packs are handed over in that order, so a pack
  // moved, repeated or made for a hash never sent would go out under another text. An element
  // that names no hash keeps its place. Anything else is no answer to use.
  auto onReply = [success = std::move(success), failure, sent = hashes](const nlohmann::json& reply) {
    // For an empty input only an empty list passes: the counts are both 0 and all_of is true for
    // an empty range.
    const nlohmann::json& c = content(reply);
    // The order of the tests matters: get_ref throws when the value is not a string, so is_string
    // must come first. A "hash" that is an object or a list is refused, while a null or a plain
    // value is let through to the comparison below.
    auto packed = [](const nlohmann::json& e) {
      if (!e.is_object()) return false;
      auto pack = e.find("asn1Pack");
      auto hash = e.find("hash");
      return pack != e.end() && pack->is_string() && !pack->get_ref<const std::string&>().empty() &&
             (hash == e.end() || !hash->is_structured());
    };
    // The list test comes first because an object has a size as well and could match the count by
    // chance.
    if (!c.is_array() || c.size() != sent.size() || !std::all_of(c.begin(), c.end(), packed)) {
      MERQErrorTable::kReplyContentUnreadable.report(failure);
      return;
    }
    // The comparison below indexes the sent hashes with the positions in this result, so it relies
    // on arrayOf() giving one record per element, in the same order.
    auto results = MERQRecordMapper::arrayOf<MERQOriginHashModel>(c);
    for (size_t i = 0; i < results.size(); ++i) {
      // Compares by position, not by lookup. If h1 and h2 were sent and the reply names h2 and h1,
      // the first element already differs and the whole reply is refused; two equal hashes sent
      // twice still match.
      if (!results[i].originHah.empty() && results[i].originHah != sent[i]) {
        MERQErrorTable::kReplyContentUnreadable.report(failure);
        // Returning at the first mismatch keeps failure from being reported twice and success from
        // following it.
        return;
      }
    }
    // Reached only after every element has been compared, so the caller can pair result i with
    // hash i of its own list.
    if (success) success(results);
  };
  post("/api/v1/asn1/getSignHashDatas", std::move(p), onReply, converted(failure));
}

}  // namespace mvs
