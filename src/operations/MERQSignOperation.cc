/*
 * Turns a Base64 hash into a Base64 RSA signature with a key held on the device, and sends the two
 * agreement requests. Signing is synchronous and gives up with nullopt at the first step that
 * fails. The agreement calls answer through callbacks: the shorter overloads add the shared
 * manager's voucher identifier and call the longer ones, which send the request with a failure
 * block that turns the reply into a code and a message.
 */
#include "operations/MERQSignOperation.h"

#include <algorithm>

#include "core/MERQCertRecordStore.h"
#include "core/MERQSignManager.h"
#include "service/MERQNetworkManager.h"
#include "platform/base64.h"

namespace mvs {

std::optional<Bytes> MERQSignOperation::decodeHash(const std::string& text) {
  std::string compact;
  compact.reserve(text.size());
  // Joins wrapped text before decoding: "YWJj\r\nZGVm" becomes "YWJjZGVm", which decodes to the
  // bytes of "abcdef". Spaces and tabs are not dropped and reach the decoder.
  std::copy_if(text.begin(), text.end(), std::back_inserter(compact), [](char c) { return c != '\r' && c != '\n'; });
  return platform::base64Decode(compact);
}

std::optional<std::string> MERQSignOperation::signSignalOperationWithPin(const std::string& pin,
                                                                         const Certfile& signCertDetail,
                                                                         const std::string& signHash,
                                                                         const OperationsEnvironment& env) {
  // From the caller's certificate just the uuid is used. The certID that names the key file comes
  // from the device's own record.
  auto local = env.records().loadCertfile(MERQCertKind::RSA, signCertDetail.uuid);
  if (!local) return std::nullopt;
  MERQSdkPort& sdk = env.keyStore();
  if (!sdk.isCheckFileExistWithCertID(local->certID)) return std::nullopt;
  // The PIN is tried before the hash is decoded, so a wrong PIN ends the call whatever the hash
  // holds. The caller gets the same nullopt for either.
  if (!sdk.checkPin(pin, local->certID)) return std::nullopt;
  auto bytes = decodeHash(signHash);
  if (!bytes) return std::nullopt;
  auto signature = sdk.encryptWithPrivateKeyWithCertID(local->certID, *bytes, pin);
  // An empty signature would encode to an empty string and pass for a result, so it counts as a
  // failure.
  if (!signature || signature->empty()) return std::nullopt;
  return platform::base64Encode(*signature);
}

namespace {
// The failure block moves into the returned block and lives as long as the request holds it. An
// empty failure block is allowed; the reply is then dropped.
MERQNetworkManager::RawBlock converted(MERQFailureBlock failure) {
  return [failure = std::move(failure)](const nlohmann::json& reply) {
    Error e = MERQErrorTable::failureFromReply(reply);
    if (failure) failure(e.code, e.message);
  };
}
}  // namespace

void MERQSignOperation::getProtocolHashWithId(int64_t protocolId, ReplyBlock success, MERQFailureBlock failure) {
  getProtocolHashWithId(OperationsEnvironment::shared().manager().voucherId(), protocolId, std::move(success),
                        std::move(failure));
}

void MERQSignOperation::getProtocolHashWithId(const std::string& voucherId, int64_t protocolId, ReplyBlock success,
                                              MERQFailureBlock failure) {
  MERQNetworkManager::getSignHashWithVoucherId(voucherId, protocolId, std::move(success),
                                               converted(std::move(failure)));
}

void MERQSignOperation::protocolSignWithProtocolId(int64_t protocolId, const std::string& signature, int64_t result,
                                                   const std::string& uuid, ReplyBlock success,
                                                   MERQFailureBlock failure) {
  // result is passed on as given, with no check of its range here.
  protocolSignWithProtocolId(OperationsEnvironment::shared().manager().voucherId(), protocolId, signature, result,
                             uuid, std::move(success), std::move(failure));
}

void MERQSignOperation::protocolSignWithProtocolId(const std::string& voucherId, int64_t protocolId,
                                                   const std::string& signature, int64_t result,
                                                   const std::string& uuid, ReplyBlock success,
                                                   MERQFailureBlock failure) {
  MERQNetworkManager::protocolSignWithVoucherId(voucherId, protocolId, signature, result, uuid, std::move(success),
                                                converted(std::move(failure)));
}

}  // namespace mvs
