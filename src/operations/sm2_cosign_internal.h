// The last client step of two-party SM2 signing and what the device checks before the
// signature may leave it. Shared by hash signing and the SM2 QR-code login.
#pragma once

#include <optional>
#include <string>

#include "core/Certfile.h"
#include "operations/MERQSdkPort.h"
#include "platform/types.h"

namespace mvs::sm2_internal {

// Whether a value is 32 bytes holding an integer in [1, n - 1] for the SM2 group order n.
bool scalarInRange(const Bytes& value);

// Whether r || s (64 bytes) is an SM2 signature of the 32-byte e, taken as it is, under the key
// of the certificate (Base64 of DER). OpenSSL judges, apart from the crypto module.
bool signatureVerifies(const std::string& signCert, const Bytes& e, const Bytes& rs);

// Step B2 over the service's answer S1, S2 (Base64), then the checks: S1 and S2 in [1, n - 1]
// before B2 runs, and r || s an SM2 signature of the service's e (Base64, from its first step)
// under the certificate's key after. A chosen answer could otherwise cancel the joint nonce and
// make the s sent carry the device's segment (S1 = 0, S2 = 1 gives s = d1^-1 - r). The
// signature as standard Base64, or none: then nothing is to be sent.
std::optional<std::string> finishSignature(MV_guomiSDKPort& crypto, const Certfile& cert, const std::string& pinText,
                                           const std::string& appId, const Sign_B1& b1, const std::string& e,
                                           const std::string& S1, const std::string& S2);

}  // namespace mvs::sm2_internal
