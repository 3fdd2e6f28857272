// The RSA signing step shared by the signing flows and the agreement page: the device's record
// of a certificate names the key file, the PIN opens it, and the decoded hash is signed. Also
// the agreement calls: the hash of an agreement and the report of its signature (thin: no HUD,
// no pop-up). And signing tasks: the file hashes the service prepared under a sign serial, each
// signed with the RSA key and sent back under the same serial, with the signing-PIN or the
// remember-PIN pop-up.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/Certfile.h"
#include "core/MERQErrorTable.h"
#include "core/MERQFileHash.h"
#include "core/MERQSignInfo.h"
#include "operations/OperationsEnvironment.h"

namespace mvs {

class MERQSignOperation {
 public:
  MERQSignOperation() = delete;

  // The Base64 RSA signature (SHA-256, PKCS #1 v1.5) of the bytes signHash decodes to, made
  // with the key of the local RSA record of signCertDetail's uuid; nullopt when there is no
  // record, no key file, the PIN does not open it, the hash is not Base64 (line breaks are
  // ignored) or the key store makes no signature.
  static std::optional<std::string> signSignalOperationWithPin(
      const std::string& pin, const Certfile& signCertDetail, const std::string& signHash,
      const OperationsEnvironment& env = OperationsEnvironment::shared());

  using ReplyBlock = std::function<void(const nlohmann::json& reply)>;
  // The reply unchanged on success ("content" holds the agreement with signHash and uuid).
  // Without a voucher identifier, the manager's current one; a flow passes its own call's.
  static void getProtocolHashWithId(int64_t protocolId, ReplyBlock success, MERQFailureBlock failure);
  static void getProtocolHashWithId(const std::string& voucherId, int64_t protocolId, ReplyBlock success,
                                    MERQFailureBlock failure);
  static void protocolSignWithProtocolId(int64_t protocolId, const std::string& signature, int64_t result,
                                         const std::string& uuid, ReplyBlock success, MERQFailureBlock failure);
  static void protocolSignWithProtocolId(const std::string& voucherId, int64_t protocolId,
                                         const std::string& signature, int64_t result, const std::string& uuid,
                                         ReplyBlock success, MERQFailureBlock failure);

  // The bytes of a Base64 hash text: standard alphabet and padding, CR and LF skipped.
  static std::optional<Bytes> decodeHash(const std::string& text);

  using VoidBlock = std::function<void()>;

  // The task of the call state's sign serial with the signing-PIN pop-up (autoFinish handed
  // to it): certificate check, person and sign-serial checks, the PIN, the task step.
  static void signOperation(bool autoFinish, bool isProgressbar, VoidBlock success, MERQFailureBlock failure,
                            const OperationsEnvironment& env = OperationsEnvironment::shared());
  // The same with the remember-PIN pop-up: after a signing with a typed PIN the PIN is
  // remembered for the voucher identifier when the pop-up's check box asked for it, else
  // forgotten; a failure touches neither, and PIN entry off never touches the cache.
  static void cashePinSignOperationWithIsProgressbar(bool isProgressbar, VoidBlock success, MERQFailureBlock failure,
                                                     const OperationsEnvironment& env = OperationsEnvironment::shared());
  // The task step: the PIN against the key of certID, one signature per file hash in task
  // order, then the result step. 50003 "请重试" (with a "SIGN" error-log record) for a PIN the
  // key refuses, 40001 "请重试" for a hash that gives no signature; nothing is sent then.
  static void signPDFWithPin(const std::string& pin, const std::string& certID, const MERQSignInfo& signInfo,
                             VoidBlock success, MERQFailureBlock failure,
                             const OperationsEnvironment& env = OperationsEnvironment::shared());
  // The result step: the signatures, as {"id", "signedHash"} in order, under the call state's
  // sign serial. Identifiers go out as the 64-bit numbers received.
  static void signFiles(const std::vector<MERQFileHash>& results, VoidBlock success, MERQFailureBlock failure,
                        const OperationsEnvironment& env = OperationsEnvironment::shared());
  // Pretty-printed UTF-8 JSON of the list; nullopt when it cannot be written.
  static std::optional<std::string> arrayToJSONString(const nlohmann::ordered_json& list);
};

}  // namespace mvs
