// The main service's endpoints for certificates, SMS codes, vouchers, agreements, the error
// log, identity checks and sign hashes. Each method builds its parameters, sends one request
// on a new client and returns at once; its callbacks run later on the main loop.
//
// Callback shapes: a pass-through endpoint hands on the reply or the failure dictionary
// (RawBlock); a converting endpoint gives its failure a code and a message (MERQFailureBlock),
// a code that reads as 0 becoming 10000 and a missing message its default text. The issue
// endpoints turn a code text "1001" into 1002 "证书生成超时" and send one "CERT" error-log
// record. A member given as std::optional is left out when nullopt. An issue endpoint's
// `notSent`, when given, hears in place of `failure` a failure whose request never left the
// device: the service cannot have carried it out.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/CaloginModel.h"
#include "core/MERQAuthLevel.h"
#include "core/MERQCallState.h"
#include "core/MERQErrorTable.h"
#include "core/MERQOriginHashModel.h"
#include "core/MERQSignInfo.h"
#include "core/ManyFilesSignature.h"
#include "core/MERQUserInfo.h"

namespace mvs {

class MERQNetworkManager {
 public:
  using RawBlock = std::function<void(const nlohmann::json& reply)>;
  using DoneBlock = std::function<void()>;

  MERQNetworkManager() = delete;

  // ---- Certificates ----
  // RSA issue; "keyTye" goes out only while the key type is "QS1".
  static void issueCertPartnerWithPublicKey(const std::string& publicKey, const std::string& voucherId,
                                            const std::string& smsCodeValidUuid, RawBlock success,
                                            MERQFailureBlock failure, MERQFailureBlock notSent = nullptr);
  // SM2 pair issue; with a site set, the other path and "publicKeySegB" in place of "publicKey".
  static void issueSM2DoubleCertPartnerWithPublicKey(const std::string& publicKey, const std::string& voucherId,
                                                     const std::string& smsCodeValidUuid, const std::string& certId,
                                                     const std::string& appId, RawBlock success,
                                                     MERQFailureBlock failure, MERQFailureBlock notSent = nullptr);
  // SM2 key recovery; with a site set, the other path and "publicKeySegB" as well.
  static void SM2KeyRecovryWithVoucherId(const std::optional<std::string>& voucherId, const std::string& publicKey,
                                         const std::string& certId, const std::string& appId,
                                         const std::string& smsCodeValidUuid, RawBlock success,
                                         MERQFailureBlock failure, MERQFailureBlock notSent = nullptr);
  // RSA re-issue for a PIN reset.
  static void issueCertWithpublicKey(const std::string& publicKey, const std::string& voucherId, RawBlock success,
                                     MERQFailureBlock failure, MERQFailureBlock notSent = nullptr);
  // Certificate detail, routed by the reply's code: 0 success, 200005 noNeedProtocol, 710002
  // needProtocol, anything else failure. certType 1 is sent as 0, 2 as 1, others not at all.
  static void certDetailWithVoucherId(const std::string& voucherId, const std::string& checkPinProtocol,
                                      long certType, RawBlock success, RawBlock noNeedProtocol,
                                      RawBlock needProtocol, RawBlock failure);
  // SM2 single-certificate issue (its "appId" is a deployment setting).
  static void issueSM2CertPartnerWithPublicKey(const std::string& publicKey, const std::string& voucherId,
                                               const std::string& smsCodeValidUuid, const std::string& certId,
                                               RawBlock success, MERQFailureBlock failure);

  // ---- SMS code, vouchers, agreements ----
  static void getCodeWithVoucherId(const std::optional<std::string>& voucherId, RawBlock success, RawBlock failure);
  // The voucher identifier is the call state's; a flow passes its own call's.
  static void validateCode(const std::optional<std::string>& code, const std::optional<std::string>& uuid,
                           RawBlock success, RawBlock failure);
  static void validateCode(const std::string& voucherId, const std::optional<std::string>& code,
                           const std::optional<std::string>& uuid, RawBlock success, RawBlock failure);
  static void prepareBizNo(const std::string& bizNo, const std::optional<std::string>& phoneNo, RawBlock success,
                           RawBlock failure);
  static void getVoucherId(const std::string& phoneNo, RawBlock success, RawBlock failure);
  static void appendPhoneNo(const std::string& phoneNo, const std::string& voucherId, RawBlock success,
                            RawBlock failure);
  static void getProtocol(const std::string& protocolType, RawBlock success, RawBlock failure);
  static void getSignHashWithVoucherId(const std::string& voucherId, long protocolId, RawBlock success,
                                       RawBlock failure);
  static void protocolSignWithVoucherId(const std::string& voucherId, long protocolId, const std::string& signature,
                                        long result, const std::string& uuid, RawBlock success, RawBlock failure);
  // One error-log record for the run of that voucher identifier; the outcome is dropped.
  static void pushErroLog(const std::string& voucherId, const std::string& typeCode, const std::string& msg);

  // ---- Identity ----
  // The partner requests send the call state's voucher identifier; each also has a form for a
  // given one, which an identity run uses with its own call's.
  static void fetchPartnerAuthStatusSuccess(std::function<void(const MERQAuthLevel&)> success,
                                            MERQFailureBlock failure);
  static void fetchPartnerAuthStatusSuccess(const std::string& voucherId,
                                            std::function<void(const MERQAuthLevel&)> success,
                                            MERQFailureBlock failure);
  // type: 0 portrait side, 1 emblem side; the photo goes in the attachment.
  static void partnerIdentifyIDCardType(long type, const std::string& attachment,
                                        std::function<void(const MERQUserInfo&)> success, MERQFailureBlock failure);
  static void partnerIdentifyIDCardType(const std::string& voucherId, long type, const std::string& attachment,
                                        std::function<void(const MERQUserInfo&)> success, MERQFailureBlock failure);
  static void identifyIDCardType(long type, const std::string& uniqueID, const std::string& attachment,
                                 std::function<void(const MERQUserInfo&)> success, MERQFailureBlock failure);
  // Succeeds only when the service's "verifyResult" reads "0"; otherwise -1 "身份核实失败".
  static void comparisonPartnerIDCardWithName(const std::string& name, const std::string& certId,
                                              const std::string& identyId, const std::string& attachment,
                                              DoneBlock success, MERQFailureBlock failure);
  static void comparisonPartnerIDCardWithName(const std::string& voucherId, const std::string& name,
                                              const std::string& certId, const std::string& identyId,
                                              const std::string& attachment, DoneBlock success,
                                              MERQFailureBlock failure);
  static void comparisonIDCardWithName(const std::string& name, const std::string& certId,
                                       const std::string& identyId, const std::string& attachment, DoneBlock success,
                                       MERQFailureBlock failure);
  static void cancelSignByReSetPinWithUUID(const std::string& uuid, RawBlock success, MERQFailureBlock failure);
  static void checkSignByReSetPinWithSign(const std::string& sign, const std::string& orderNo,
                                          const std::string& vdUuid, const std::string& uuid,
                                          const std::string& checkType, const std::string& errMsg,
                                          const std::string& checkStatus, DoneBlock success,
                                          MERQFailureBlock failure);
  // Succeeds only when "checkResult" under "content" reads "0".
  static void detectionCheckSign(const std::string& sign, const std::string& orderNo, const std::string& checkType,
                                 const std::string& uuid, const std::string& vdUuid, const std::string& errMsg,
                                 const std::string& checkStatus, DoneBlock success, MERQFailureBlock failure);
  static void detectionCancelSignWithUUID(const std::string& uuid, DoneBlock success, MERQFailureBlock failure);
  static void prepare4VivoDetection(const std::string& name, const std::string& idNo, const std::string& bizNo,
                                    std::function<void(const std::string& vdUuid)> success,
                                    MERQFailureBlock failure);

  // ---- Sign hashes ----
  // "hashes" is the JSON text of [{"signNo", "hash"}, ...] in the given order. Success needs one
  // element per hash, each with a non-empty text "asn1Pack"; any other content is 10000.
  static void getSignHashDatas(const std::vector<std::string>& hashes, const std::string& signNo,
                               std::function<void(const std::vector<MERQOriginHashModel>&)> success,
                               MERQFailureBlock failure);

  // ---- Signatures and decryption ----
  using TextBlock = std::function<void(const std::string& text)>;
  using CaloginBlock = std::function<void(const CaloginModel& task)>;
  using ManyFilesBlock = std::function<void(const ManyFilesSignature& task)>;

  // Success receives "pkcs7data" of "content".
  static void getPkcs7dataWithCertuuid(const std::string& certuuid, const std::string& signature,
                                       const std::string& hash, TextBlock success, MERQFailureBlock failure);
  static void getPkcs7Sm2dataWithCertuuid(const std::string& certuuid, const std::string& signature,
                                          const std::string& signNo, TextBlock success, MERQFailureBlock failure);
  // Success receives [{"signNo", "p7"}, ...] in the reply's order. A "content" that is not a
  // list, or an element without both texts, fails with 10000: a signature would be missing.
  static void packagePkcs7datasWithCertuuid(const std::string& certuuid, const std::string& signDataList,
                                            std::function<void(const nlohmann::json& list)> success,
                                            MERQFailureBlock failure);
  // The two service steps of a two-party signature. The voucher identifier is not sent; it
  // names the run in the error-log record of a time-out.
  static void sm2CalculateA1(const std::string& voucherId, const std::string& certUuid,
                             const std::string& dataBase64, RawBlock success, MERQFailureBlock failure);
  static void sm2CalculateA2(const std::string& voucherId, const std::string& certUuid, const std::string& signNo,
                             const std::string& ralpha, const std::string& ds1, RawBlock success,
                             MERQFailureBlock failure);
  // The v2 path while a site is set; success receives "content" as it stands.
  static void SM2DecryptWithCertUuid(const std::string& certUuid, const std::string& inData,
                                     const nlohmann::json& u1DataLen,
                                     std::function<void(const nlohmann::json& u1)> success, MERQFailureBlock failure);

  // ---- Signing tasks (pass-through) ----
  static void checkPersonWithSignSerial(const std::optional<std::string>& signSerial,
                                        const std::optional<std::string>& voucherId, RawBlock success,
                                        RawBlock failure);
  static void checkSignSerialWithSignSerial(const std::string& signSerial, RawBlock success, RawBlock failure);
  static void signFilesWithParams(const nlohmann::ordered_json& params, RawBlock success, RawBlock failure);

  // ---- Many-file tasks ----
  // The voucher identifier and sign serial are the call state's, sent as they stand; a flow
  // passes its own call's. A claim answered with 41031 carries the task already held and counts
  // as success.
  static void claimSuccess(ManyFilesBlock success, MERQFailureBlock failure);
  static void claimSuccess(const MERQCallState& call, ManyFilesBlock success, MERQFailureBlock failure);
  static void manyFilesApproveWithResult(long result, const std::string& signCertUuid, long docVersion,
                                         const std::string& signValueInfos, ManyFilesBlock success,
                                         MERQFailureBlock failure);
  static void manyFilesApproveWithResult(const MERQCallState& call, long result, const std::string& signCertUuid,
                                         long docVersion, const std::string& signValueInfos, ManyFilesBlock success,
                                         MERQFailureBlock failure);
  // Sent to the base URL itself.
  static void cancelSignWithUUID(const std::string& uuid, DoneBlock success, MERQFailureBlock failure);

  // ---- QR-code login ----
  // The voucher identifier is the call state's; each request also has a form for a given one,
  // which a flow uses with its own call's. Failures are converted plainly: a time-out stays 1001
  // and leaves no error-log record.
  static void claimRmTaskWithId(const std::string& claimTaskId, CaloginBlock success, MERQFailureBlock failure);
  static void claimRmTaskWithId(const std::string& voucherId, const std::string& claimTaskId, CaloginBlock success,
                                MERQFailureBlock failure);
  // result 1 answers with the signature, 2 refuses with the empty text.
  static void signCaloginWithSignTaskId(int64_t signTaskId, const std::string& signValueBase64, long result,
                                        CaloginBlock success, MERQFailureBlock failure);
  static void signCaloginWithSignTaskId(const std::string& voucherId, int64_t signTaskId,
                                        const std::string& signValueBase64, long result, CaloginBlock success,
                                        MERQFailureBlock failure);
  // Sends "voucherId", then only those of the login keys the dictionary holds.
  static void sm2ClaimRmTaskWithLoginDict(const nlohmann::json& loginDict, TextBlock success,
                                          MERQFailureBlock failure);
  static void sm2ClaimRmTaskWithLoginDict(const std::string& voucherId, const nlohmann::json& loginDict,
                                          TextBlock success, MERQFailureBlock failure);
  static void sm2CaloginCancelTaskWithLoginUuid(const std::string& loginIdentifyUuid, DoneBlock success,
                                                MERQFailureBlock failure);
  static void sm2CaloginCancelTaskWithLoginUuid(const std::string& voucherId, const std::string& loginIdentifyUuid,
                                                DoneBlock success, MERQFailureBlock failure);
  static void sm2CaloginCalculateA1WithCertUuid(const std::string& certUuid, const std::string& DataBase64,
                                                const std::string& LoginIdentifyUuid,
                                                std::function<void(const MERQSignInfo&)> success,
                                                MERQFailureBlock failure);
  static void sm2CaloginCalculateA1WithCertUuid(const std::string& voucherId, const std::string& certUuid,
                                                const std::string& DataBase64, const std::string& LoginIdentifyUuid,
                                                std::function<void(const MERQSignInfo&)> success,
                                                MERQFailureBlock failure);
  // Sends no voucher identifier; success receives "s1" and "s2" as texts.
  static void sm2CaloginCalculateA2WithRalpha(const std::string& ralpha, const std::string& ds1,
                                              const std::string& CertUuid, const std::string& signNo,
                                              std::function<void(const std::string& s1, const std::string& s2)> success,
                                              MERQFailureBlock failure);
  static void sm2CaloginCheckSignWithSignVauleBase64(const std::string& signValueBase64, const std::string& signNo,
                                                     const std::string& LoginIdentifyUuid, CaloginBlock success,
                                                     MERQFailureBlock failure);
  static void sm2CaloginCheckSignWithSignVauleBase64(const std::string& voucherId, const std::string& signValueBase64,
                                                     const std::string& signNo, const std::string& LoginIdentifyUuid,
                                                     CaloginBlock success, MERQFailureBlock failure);
};

}  // namespace mvs
