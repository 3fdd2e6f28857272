// PKCS#7 signed data wrapped around a signature the client made, without signed attributes:
// the service never holds the signing key, so the structure is built field by field.
#pragma once

#include <openssl/x509.h>

#include <string>

#include "platform/types.h"

namespace mvs::test::service {

enum class SignatureKind {
  kRsaSha256,  // signature: the RSASSA-PKCS1-v1_5 bytes
  kSm2Sm3,     // signature: DER of (r, s)
};

// DER of the signed data; content travels inside when attached, else the structure is detached.
// Empty on failure.
Bytes signedData(X509* signer, SignatureKind kind, const Bytes& content, const Bytes& signature, bool attached);

// The same structure with the GM/T 0010 content types (1.2.156.10197.6.1.4.2.2 signed data, .1
// data) in place of the PKCS#7 ones, as SM2 signed-data readers expect; empty when der is not
// signed data.
Bytes withGmtContentTypes(const Bytes& der);

// Base64 of signed data whose one signer carries `signature` as it is, with `content` inside,
// under a certificate of a CA made once per process: a reply value the client accepts where a
// test is about something else than the signature.
std::string signedDataCarrying(const Bytes& signature, const std::string& content = "");

// OpenSSL's verdict on detached PKCS#7 (Base64 of its DER) over content, chained to ca.
bool verifiesDetached(const std::string& p7Base64, const Bytes& content, X509* ca);

}  // namespace mvs::test::service
