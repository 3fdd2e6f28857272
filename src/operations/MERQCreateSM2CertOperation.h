// The personal SM2 certificate pair: application and recovery, and every use of its split key.
// The device never holds a key: each step derives the client's segment from the PIN and the
// certificate's key identifier and completes an exchange with the service (signing A1 -> B1 ->
// A2 -> B2, the decryption share). Main loop only; each call ends in one of its blocks.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/Certfile.h"
#include "core/MERQCallState.h"
#include "core/MERQErrorTable.h"
#include "operations/OperationsEnvironment.h"

namespace mvs {

class MERQCreateSM2CertOperation {
 public:
  using TextBlock = std::function<void(const std::string& text)>;
  using ReplyBlock = std::function<void(const nlohmann::json& reply)>;

  static constexpr unsigned long kDecryptionShareLength = 2048;

  MERQCreateSM2CertOperation() = delete;

  // ---- Application and recovery ----
  // Success receives "已有证书，不用重复申请" or "证书申请成功"; notice the failures the screens
  // stay open after.
  static void applySM2DoubleCertOperation(const std::string& voucherId, bool isProgressbar, TextBlock success,
                                          MERQFailureBlock failure, MERQFailureBlock notice = {});
  // Presents the SMS-code screen for action 16 (new pair) or 32 (recovery).
  static void pushToCodeVC(bool isNeedProtocol, unsigned long actionType, TextBlock success, MERQFailureBlock failure,
                           MERQFailureBlock notice = {});
  // The same for a given call: its voucher identifier and PIN-entry setting.
  static void pushToCodeVC(const MERQCallState& call, bool isNeedProtocol, unsigned long actionType,
                           TextBlock success, MERQFailureBlock failure, MERQFailureBlock notice = {});
  // A new pair on a fresh key identifier; success receives the issue reply. An empty segment
  // fails with 10006 before anything is sent.
  // without a voucher identifier, for the manager's current one; a flow passes its own call's.
  static void createSM2DoubleCertWithPutPin(const std::string& pin, const std::string& smsCodeValidUuid,
                                            ReplyBlock success, MERQFailureBlock failure);
  static void createSM2DoubleCertWithPutPin(const std::string& voucherId, const std::string& pin,
                                            const std::string& smsCodeValidUuid, ReplyBlock success,
                                            MERQFailureBlock failure);
  // The pair renewed on a fresh key identifier from the PIN just set; the former one plays no
  // part. Success receives the renewal reply.
  static void SM2KeyRecovryWithVoucherId(const std::string& voucherId, const std::string& pin,
                                         const std::string& smsCodeValidUuid, ReplyBlock success,
                                         MERQFailureBlock failure);

  // ---- Signing ----
  // originHash is the text the service decodes (already Base64). The PIN comes from the
  // pop-up; with PIN entry off the call is refused (50001). Success receives PKCS#7 text.
  static void SM2SignOperationWithoriginHash(const std::string& originHash, const Certfile& certModel,
                                             bool isProgressbar, bool autoFinish, TextBlock success,
                                             MERQFailureBlock failure,
                                             const OperationsEnvironment& env = OperationsEnvironment::shared());
  // The exchange under a PIN already given. certID and autoFinish are carried, not used.
  static void SM2originHash(const std::string& originHash, const std::string& pin, const Certfile& certModel,
                            const std::string& certID, bool isProgressbar, bool autoFinish, TextBlock success,
                            MERQFailureBlock failure,
                            const OperationsEnvironment& env = OperationsEnvironment::shared());

  // ---- Encryption and decryption ----
  // Base64 C1||C3||C2 of the text's UTF-8 bytes to encryptCert; no PIN, no request.
  static void SM2Encrypt(const Certfile& cert, const std::string& data, bool isProgressbar, TextBlock success,
                         MERQFailureBlock failure, const OperationsEnvironment& env = OperationsEnvironment::shared());
  // Two-party decryption of Base64 C1||C3||C2 sent to the signing key; the PIN pop-up always
  // asks, whatever the PIN entry setting.
  static void SM2Decrypt(const Certfile& cert, const std::string& data, bool isProgressbar, bool autoFinish,
                         TextBlock success, MERQFailureBlock failure,
                         const OperationsEnvironment& env = OperationsEnvironment::shared());
  // Decryption with the key pair of the CA envelope (cryptPrivKey). An empty certPin makes the
  // pop-up ask once the share has arrived.
  static void SM2DoubleCertDecrypt(const Certfile& cert, const std::string& data, const std::string& certPin,
                                   bool isProgressbar, bool autoFinish, TextBlock success, MERQFailureBlock failure,
                                   const OperationsEnvironment& env = OperationsEnvironment::shared());

  // ---- Helpers ----
  // True for null, a non-text, or a text that is empty once white space and line ends go.
  static bool stringIsNull(const nlohmann::json& value);
  static bool stringIsNull(const std::string& value) { return stringIsNull(nlohmann::json(value)); }
  static std::string base64StringFromText(const std::string& text);
  // nullopt when the text is not Base64 or its bytes are not UTF-8.
  static std::optional<std::string> textFromBase64String(const std::string& text);

  // The key identifier a new segment is offered: the time in milliseconds ("%.0lf"), moved past
  // the last one this process offered. The enrolment notes the key under the first identifier
  // from it that nothing on the device names, another program's keys included.
  static std::string freshKeyId(const OperationsEnvironment& env = OperationsEnvironment::shared());
};

}  // namespace mvs
