// The signing, decryption, signing-task and QR-code login endpoints of MERQNetworkManager.

#include <map>
#include <utility>

#include "core/MERQCommonFunction.h"
#include "core/MERQSuccessValues.h"
#include "platform/base64.h"
#include "service/MERQNetworkManager.h"
#include "service/endpoint_internal.h"

namespace mvs {

using namespace service_internal;

namespace {

// A login task: the record under "signInfo" with its sibling "confirmMsg". A reply with no
// task record hands over no task.
MERQNetworkClient::SuccessCallback caloginTask(MERQNetworkManager::CaloginBlock success, MERQFailureBlock failure) {
  // The returned callback owns both blocks, since a reply the transport counts as successful can
  // still end in failure here. It reports a failure or hands over a task, not both.
  return [success = std::move(success), failure = std::move(failure)](const nlohmann::json& reply) {
    const nlohmann::json& c = content(reply);
    const nlohmann::json& info = MERQRecordMapper::member(c, "signInfo");
    if (!info.is_object()) {
      MERQErrorTable::kReplyContentUnreadable.report(failure);
      return;
    }
    CaloginModel task = CaloginModel::fromJSON(info);
    // The message sits beside the record, not in it, so fromJSON has not seen it; it is added once
    // the task has been built.
    MERQRecordMapper::readText(c, "confirmMsg", task.confirmMsg);
    if (success) success(task);
  };
}

// The signed data under "pkcs7data": only Base64 of a signed data that carries the signature
// the device made (the Base64 `signature` it sent) is one.
MERQNetworkClient::SuccessCallback signedDataOf(MERQNetworkManager::TextBlock success, MERQFailureBlock failure,
                                                const std::string& signature) {
  // The signature is decoded once, while the request is being made, and kept as bytes for the
  // comparison. A text that is not Base64 leaves made empty, and then no reply is accepted.
  return [success = std::move(success), failure = std::move(failure),
          made = platform::base64Decode(signature)](const nlohmann::json& reply) {
    const std::string pkcs7 = contentText(reply, "pkcs7data");
    if (!made || !MERQSuccessValues::isSignedData(pkcs7, made)) {
      MERQErrorTable::kReplyContentUnreadable.report(failure);
      return;
    }
    if (success) success(pkcs7);
  };
}

// Reads the record from under its own member of the content. Both ways claimSuccess can succeed
// use it, so they give the host the same kind of value.
ManyFilesSignature manyFileSignInfo(const nlohmann::json& reply) {
  return ManyFilesSignature::fromJSON(MERQRecordMapper::member(content(reply), "manyFileSignInfo"));
}

}  // namespace

// The signature goes out in the request and also into signedDataOf, which holds the reply to it.
// failure is copied into both callbacks, not moved: one reports a reply with unusable content, the
// other a request that failed, and the order in which the two arguments are evaluated is not
// fixed.
void MERQNetworkManager::getPkcs7dataWithCertuuid(const std::string& certuuid, const std::string& signature,
                                                  const std::string& hash, TextBlock success,
                                                  MERQFailureBlock failure) {
  Params p = Params::object();
  p["certuuid"] = certuuid;
  p["signature"] = signature;
  p["summary"] = hash;
  post("/api/v1/p7/getPkcs7data", std::move(p), signedDataOf(std::move(success), failure, signature),
       converted(failure));
}

// Sends a signing number where getPkcs7dataWithCertuuid sends the hash. The reply is held to the
// sent signature in the same way.
void MERQNetworkManager::getPkcs7Sm2dataWithCertuuid(const std::string& certuuid, const std::string& signature,
                                                     const std::string& signNo, TextBlock success,
                                                     MERQFailureBlock failure) {
  Params p = Params::object();
  p["certuuid"] = certuuid;
  p["signature"] = signature;
  p["signNo"] = signNo;
  post("/api/v1/p7/getPkcs7Sm2data", std::move(p), signedDataOf(std::move(success), failure, signature),
       converted(failure));
}

// Sends a batch of signatures as JSON text and accepts the reply whole or not at all. The same
// text is parsed here as well, to learn which signature belongs to which signing number before the
// request goes.
void MERQNetworkManager::packagePkcs7datasWithCertuuid(const std::string& certuuid, const std::string& signDataList,
                                                       std::function<void(const nlohmann::json& list)> success,
                                                       MERQFailureBlock failure) {
  Params p = Params::object();
  p["certuuid"] = certuuid;
  p["signDataList"] = signDataList;
  // Each element's signed data carries the signature sent under its signing number.
  std::map<std::string, Bytes> made;
  // Parsing with exceptions off gives a discarded value for text that is not JSON. That is not an
  // array, so the loop runs over an empty one and made stays empty; the text itself is still sent
  // as given.
  const nlohmann::json sent = nlohmann::json::parse(signDataList, nullptr, false);
  for (const nlohmann::json& e : sent.is_array() ? sent : nlohmann::json::array()) {
    const nlohmann::json* signNo = MERQRecordMapper::find(e, "signNo");
    const nlohmann::json* signature = MERQRecordMapper::find(e, "signature");
    auto bytes = signature && signature->is_string() ? platform::base64Decode(signature->get<std::string>())
                                                     : std::nullopt;
    // For example, [{"signNo":"7","signature":"AQI="}] gives made["7"] the bytes 01 02. An element
    // without a text number or a decodable signature is left out, and of two with the same number
    // the later one stays.
    if (signNo && signNo->is_string() && bytes) made[signNo->get<std::string>()] = std::move(*bytes);
  }
  auto onReply = [success = std::move(success), failure, made = std::move(made)](const nlohmann::json& reply) {
    const nlohmann::json& c = content(reply);
    nlohmann::json list = nlohmann::json::array();
    // One unacceptable element clears whole, which ends the loop and discards the list. With "7"
    // alone sent, a reply of "7" and "9" fails at "9", even though "7" may have passed and be in
    // the list already.
    bool whole = c.is_array();
    for (size_t i = 0; whole && i < c.size(); ++i) {
      const nlohmann::json* signNo = MERQRecordMapper::find(c[i], "signNo");
      const nlohmann::json* p7 = MERQRecordMapper::find(c[i], "p7");
      // end() stands for a number that is missing, not a text, or not among those sent, so one
      // test below covers all three.
      auto sent = signNo && signNo->is_string() ? made.find(signNo->get<std::string>()) : made.end();
      whole = sent != made.end() && p7 && p7->is_string() &&
              MERQSuccessValues::isSignedData(p7->get<std::string>(), sent->second);
      // Rebuilds the element from the two checked members; others in the reply do not reach
      // success.
      if (whole) list.push_back({{"signNo", *signNo}, {"p7", *p7}});
    }
    if (!whole) {
      MERQErrorTable::kReplyContentUnreadable.report(failure);
      return;
    }
    if (success) success(list);
  };
  post("/api/v1/p7/packagePkcs7datas", std::move(p), onReply, converted(failure));
}

// voucherId is not part of the request: it goes to issuance with the failure block. success
// receives the reply as it stands, so its caller has to unpack the content.
void MERQNetworkManager::sm2CalculateA1(const std::string& voucherId, const std::string& certUuid,
                                        const std::string& dataBase64, RawBlock success, MERQFailureBlock failure) {
  Params p = Params::object();
  p["certUuid"] = certUuid;
  p["dataBase64"] = dataBase64;
  post("/api/v1/p7/sm2CalculateA1", std::move(p), std::move(success), issuance(std::move(failure), voucherId));
}

// As in sm2CalculateA1, voucherId serves the failure path and stays out of the body, and the reply
// is not unpacked.
void MERQNetworkManager::sm2CalculateA2(const std::string& voucherId, const std::string& certUuid,
                                        const std::string& signNo, const std::string& ralpha, const std::string& ds1,
                                        RawBlock success, MERQFailureBlock failure) {
  Params p = Params::object();
  p["ralpha"] = ralpha;
  p["certUuid"] = certUuid;
  p["ds1"] = ds1;
  p["signNo"] = signNo;
  post("/api/v1/p7/sm2CalculateA2", std::move(p), std::move(success), issuance(std::move(failure), voucherId));
}

void MERQNetworkManager::SM2DecryptWithCertUuid(const std::string& certUuid, const std::string& inData,
                                                const nlohmann::json& u1DataLen,
                                                std::function<void(const nlohmann::json& u1)> success,
                                                MERQFailureBlock failure) {
  // A site set by the host selects the v2 path; with the site setting empty, the v1 path is used.
  // The setting is read anew for each request.
  const bool ownSite = !settings().site().empty();
  Params p = Params::object();
  p["certUuid"] = certUuid;
  p["inData"] = inData;
  // A null length is left out of the request rather than sent as null; any other value goes out
  // with its JSON type unchanged.
  if (!u1DataLen.is_null()) p["u1DataLen"] = u1DataLen;
  auto onReply = [success = std::move(success)](const nlohmann::json& reply) {
    if (success) success(content(reply));
  };
  post(ownSite ? "/api/v2/decryption/SM2Cert" : "/api/v1/decryption/SM2Cert", std::move(p), onReply,
       converted(std::move(failure)));
}

void MERQNetworkManager::checkPersonWithSignSerial(const std::optional<std::string>& signSerial,
                                                   const std::optional<std::string>& voucherId, RawBlock success,
                                                   RawBlock failure) {
  Params p = Params::object();
  // An identifier the caller does not have is left out, which is not the same as sending an empty
  // text. Both blocks are passed on without conversion, so the failure block has to read the code
  // from the reply itself.
  if (signSerial) p["signSerial"] = *signSerial;
  if (voucherId) p["voucherId"] = *voucherId;
  post("/api/v1/filesign/checkPerson", std::move(p), std::move(success), std::move(failure));
}

void MERQNetworkManager::checkSignSerialWithSignSerial(const std::string& signSerial, RawBlock success,
                                                       RawBlock failure) {
  Params p = Params::object();
  p["signSerial"] = signSerial;
  post("/api/v1/filesign/checkSignSerial", std::move(p), std::move(success), std::move(failure));
}

void MERQNetworkManager::signFilesWithParams(const nlohmann::ordered_json& params, RawBlock success,
                                             RawBlock failure) {
  post("/api/v1/filesign/signFiles", params, std::move(success), std::move(failure));
}

// Uses the call state the settings hold at this moment. A run that other calls may overlap can
// pass its own copy to the other overload, so that a later change of the settings does not alter
// its request.
void MERQNetworkManager::claimSuccess(ManyFilesBlock success, MERQFailureBlock failure) {
  claimSuccess(settings().callState(), std::move(success), std::move(failure));
}

void MERQNetworkManager::claimSuccess(const MERQCallState& call, ManyFilesBlock success, MERQFailureBlock failure) {
  Params p = Params::object();
  // The call state keeps texts, never nil: both members always go out, the empty text included.
  p["voucherId"] = call.voucherId;
  p["signSerial"] = call.signSerial;
  auto onReply = [success](const nlohmann::json& reply) {
    if (success) success(manyFileSignInfo(reply));
  };
  // One failure code means that the claim was accepted, so that reply is read as a success; this
  // is why success is copied into both callbacks. The number is turned into a text because
  // codeText gives one. Other codes go to the converted failure block, if there is one.
  auto onFailure = [success, convert = converted(std::move(failure))](const nlohmann::json& reply) {
    if (MERQErrorTable::codeText(reply) == std::to_string(MERQErrorTable::kManyFileClaimAccepted)) {
      if (success) success(manyFileSignInfo(reply));
    } else if (convert) {
      convert(reply);
    }
  };
  post("/api/v1/gwManyFileSign/claim", std::move(p), onReply, onFailure);
}

void MERQNetworkManager::manyFilesApproveWithResult(long result, const std::string& signCertUuid, long docVersion,
                                                    const std::string& signValueInfos, ManyFilesBlock success,
                                                    MERQFailureBlock failure) {
  manyFilesApproveWithResult(settings().callState(), result, signCertUuid, docVersion, signValueInfos,
                             std::move(success), std::move(failure));
}

// call is read while the parameters are built and is not kept, so a temporary is enough. Passing
// the state that was given to claimSuccess makes both requests name the same voucher and signing
// serial.
void MERQNetworkManager::manyFilesApproveWithResult(const MERQCallState& call, long result,
                                                    const std::string& signCertUuid, long docVersion,
                                                    const std::string& signValueInfos, ManyFilesBlock success,
                                                    MERQFailureBlock failure) {
  Params p = Params::object();
  p["result"] = result;
  p["signCertUuid"] = signCertUuid;
  p["docVersion"] = docVersion;
  p["signValueInfos"] = signValueInfos;
  // The type is fixed, so signCertUuid has to name an RSA certificate.
  p["certType"] = "RSA";
  p["voucherId"] = call.voucherId;
  p["signSerial"] = call.signSerial;
  post("/api/v1/gwManyFileSign/approve", std::move(p), record<ManyFilesSignature>(std::move(success)),
       converted(std::move(failure)));
}

void MERQNetworkManager::cancelSignWithUUID(const std::string& uuid, DoneBlock success, MERQFailureBlock failure) {
  Params p = Params::object();
  p["uuid"] = uuid;
  post("", std::move(p), done(std::move(success)), converted(std::move(failure)));
}

// Takes the voucher identifier from the settings at the time of the call; the overload below takes
// it as an argument, for a run that has to keep the one it started with.
void MERQNetworkManager::claimRmTaskWithId(const std::string& claimTaskId, CaloginBlock success,
                                           MERQFailureBlock failure) {
  claimRmTaskWithId(settings().voucherId(), claimTaskId, std::move(success), std::move(failure));
}

void MERQNetworkManager::claimRmTaskWithId(const std::string& voucherId, const std::string& claimTaskId,
                                           CaloginBlock success, MERQFailureBlock failure) {
  Params p = Params::object();
  p["claimTaskId"] = claimTaskId;
  p["isClaim"] = 1;
  p["voucherId"] = voucherId;
  // caloginTask needs the failure block too, because a successful reply without a task record ends
  // in failure; hence one copy here and another for converted.
  post("/api/v1/caSdkLogin/claimRmTask", std::move(p), caloginTask(std::move(success), failure),
       converted(failure));
}

void MERQNetworkManager::signCaloginWithSignTaskId(int64_t signTaskId, const std::string& signValueBase64,
                                                   long result, CaloginBlock success, MERQFailureBlock failure) {
  signCaloginWithSignTaskId(settings().voucherId(), signTaskId, signValueBase64, result, std::move(success),
                            std::move(failure));
}

// The reply is read like that of claimRmTaskWithId, so success receives a task built from this
// reply, not the claimed one updated.
void MERQNetworkManager::signCaloginWithSignTaskId(const std::string& voucherId, int64_t signTaskId,
                                                   const std::string& signValueBase64, long result,
                                                   CaloginBlock success, MERQFailureBlock failure) {
  Params p = Params::object();
  p["signTaskId"] = signTaskId;
  p["result"] = result;
  p["voucherId"] = voucherId;
  p["signValueBase64"] = signValueBase64;
  post("/api/v1/caSdkLogin/signRmCheck", std::move(p), caloginTask(std::move(success), failure),
       converted(failure));
}

void MERQNetworkManager::sm2ClaimRmTaskWithLoginDict(const nlohmann::json& loginDict, TextBlock success,
                                                     MERQFailureBlock failure) {
  sm2ClaimRmTaskWithLoginDict(settings().voucherId(), loginDict, std::move(success), std::move(failure));
}

void MERQNetworkManager::sm2ClaimRmTaskWithLoginDict(const std::string& voucherId, const nlohmann::json& loginDict,
                                                     TextBlock success, MERQFailureBlock failure) {
  Params p = Params::object();
  p["voucherId"] = voucherId;
  // Copies the four members by name and skips those loginDict lacks, so nothing else in it reaches
  // the service. Values keep their JSON type: {"timeLong": 5, "x": 1} adds the number 5 and drops
  // "x".
  for (const char* key : {"loginIdentifyUuid", "notifyUrl", "effectStartTime", "timeLong"}) {
    if (const nlohmann::json* v = MERQRecordMapper::find(loginDict, key)) p[key] = *v;
  }
  post("/api/v2/sm2/caSdkLogin/claimTask", std::move(p), contentValue(std::move(success), "confirmMsg"),
       converted(std::move(failure)));
}

void MERQNetworkManager::sm2CaloginCancelTaskWithLoginUuid(const std::string& loginIdentifyUuid, DoneBlock success,
                                                           MERQFailureBlock failure) {
  sm2CaloginCancelTaskWithLoginUuid(settings().voucherId(), loginIdentifyUuid, std::move(success),
                                    std::move(failure));
}

// The task is named by loginIdentifyUuid, a member the claim copies from loginDict, so a caller
// that may cancel has to keep that value.
void MERQNetworkManager::sm2CaloginCancelTaskWithLoginUuid(const std::string& voucherId,
                                                           const std::string& loginIdentifyUuid, DoneBlock success,
                                                           MERQFailureBlock failure) {
  Params p = Params::object();
  p["voucherId"] = voucherId;
  p["loginIdentifyUuid"] = loginIdentifyUuid;
  post("/api/v2/sm2/caSdkLogin/cancelTask", std::move(p), done(std::move(success)), converted(std::move(failure)));
}

void MERQNetworkManager::sm2CaloginCalculateA1WithCertUuid(const std::string& certUuid, const std::string& DataBase64,
                                                           const std::string& LoginIdentifyUuid,
                                                           std::function<void(const MERQSignInfo&)> success,
                                                           MERQFailureBlock failure) {
  sm2CaloginCalculateA1WithCertUuid(settings().voucherId(), certUuid, DataBase64, LoginIdentifyUuid,
                                    std::move(success), std::move(failure));
}

// Unlike sm2CalculateA1, this call sends the voucher identifier in the body, and the reply is read
// into a MERQSignInfo instead of being handed over raw.
void MERQNetworkManager::sm2CaloginCalculateA1WithCertUuid(const std::string& voucherId, const std::string& certUuid,
                                                           const std::string& DataBase64,
                                                           const std::string& LoginIdentifyUuid,
                                                           std::function<void(const MERQSignInfo&)> success,
                                                           MERQFailureBlock failure) {
  Params p = Params::object();
  p["voucherId"] = voucherId;
  p["certUuid"] = certUuid;
  p["dataBase64"] = DataBase64;
  p["loginIdentifyUuid"] = LoginIdentifyUuid;
  post("/api/v2/sm2/caSdkLogin/sm2CalculateA1", std::move(p), record<MERQSignInfo>(std::move(success)),
       converted(std::move(failure)));
}

// No voucher identifier goes into this request, so nothing is read from the settings.
void MERQNetworkManager::sm2CaloginCalculateA2WithRalpha(
    const std::string& ralpha, const std::string& ds1, const std::string& CertUuid, const std::string& signNo,
    std::function<void(const std::string& s1, const std::string& s2)> success, MERQFailureBlock failure) {
  Params p = Params::object();
  p["ralpha"] = ralpha;
  p["ds1"] = ds1;
  p["certUuid"] = CertUuid;
  p["signNo"] = signNo;
  auto onReply = [success = std::move(success)](const nlohmann::json& reply) {
    if (!success) return;
    const nlohmann::json& c = content(reply);
    // Looks up one part of the content. A missing one becomes an empty text and success is still
    // called, so the caller has to test both texts before using them.
    auto text = [&c](const char* key) {
      const nlohmann::json* v = MERQRecordMapper::find(c, key);
      return v ? MERQRecordMapper::textOf(*v) : std::string();
    };
    success(text("s1"), text("s2"));
  };
  post("/api/v2/sm2/caSdkLogin/sm2CalculateA2", std::move(p), onReply, converted(std::move(failure)));
}

void MERQNetworkManager::sm2CaloginCheckSignWithSignVauleBase64(const std::string& signValueBase64,
                                                                const std::string& signNo,
                                                                const std::string& LoginIdentifyUuid,
                                                                CaloginBlock success, MERQFailureBlock failure) {
  sm2CaloginCheckSignWithSignVauleBase64(settings().voucherId(), signValueBase64, signNo, LoginIdentifyUuid,
                                         std::move(success), std::move(failure));
}

// The reply is a login task, read and refused as in signCaloginWithSignTaskId. The request
// differs: the login identifier and a signing number go out with the signature, and no result is
// sent.
void MERQNetworkManager::sm2CaloginCheckSignWithSignVauleBase64(const std::string& voucherId,
                                                                const std::string& signValueBase64,
                                                                const std::string& signNo,
                                                                const std::string& LoginIdentifyUuid,
                                                                CaloginBlock success, MERQFailureBlock failure) {
  Params p = Params::object();
  p["voucherId"] = voucherId;
  p["signValueBase64"] = signValueBase64;
  p["loginIdentifyUuid"] = LoginIdentifyUuid;
  p["signNo"] = signNo;
  post("/api/v2/sm2/caSdkLogin/signCheck", std::move(p), caloginTask(std::move(success), failure),
       converted(failure));
}

}  // namespace mvs
