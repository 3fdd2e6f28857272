// The RSA signing step shared by the signing flows and the agreement page: the device's record
// of a certificate names the key file, the PIN opens it, and the decoded hash is signed.
#pragma once

#include <optional>
#include <string>

#include "core/Certfile.h"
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

  // The bytes of a Base64 hash text: standard alphabet and padding, CR and LF skipped.
  static std::optional<Bytes> decodeHash(const std::string& text);
};

}  // namespace mvs
