// RSA certificates the service issues from a client's PKCS#1 public key, and the check of the
// client's RSASSA-PKCS1-v1_5 / SHA-256 signatures against them.
#pragma once

#include <string>

#include "platform/types.h"
#include "testsupport/test_pki.h"

namespace mvs::test::service {

// Only a DER RSAPublicKey (PKCS#1) that fills the input exactly; an SPKI or any other form
// gives null, so a client sending the wrong form is caught.
PkeyPtr parsePkcs1RsaPublicKey(const Bytes& der);

// DER of the public half of key as PKCS#1 RSAPublicKey.
Bytes pkcs1PublicKeyDer(EVP_PKEY* key);

// An end-entity certificate for key, subject CN = commonName, signed by the CA.
X509Ptr issueCertificate(EVP_PKEY* key, const std::string& commonName, const TestIdentity& ca);
Bytes certificateDer(X509* cert);

// RSASSA-PKCS1-v1_5 with SHA-256 over message, under the certificate's key.
bool verifyRsaSha256(X509* cert, const Bytes& message, const Bytes& signature);

}  // namespace mvs::test::service
