/*
 * Moves RSA public keys and certificates between OpenSSL objects and DER, issues end-entity
 * certificates under a test CA and verifies signatures with them. A client's key comes in through
 * parsePkcs1RsaPublicKey, goes into issueCertificate, and the resulting certificate serves both
 * certificateDer and verifyRsaSha256. Nothing is kept between calls.
 */
#include "testsupport/test_service/certificates.h"

#include <openssl/x509v3.h>

#include <stdexcept>

namespace mvs::test::service {

PkeyPtr parsePkcs1RsaPublicKey(const Bytes& der) {
  if (der.empty()) return nullptr;
  const unsigned char* p = der.data();
  PkeyPtr key(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
  // d2i_PublicKey moves p past what it read, so a p short of the end means trailing bytes.
  if (!key || p != der.data() + der.size()) return nullptr;
  return key;
}

namespace {

template <class T>
Bytes encode(int (*i2d)(T*, unsigned char**), T* object) {
  // A null out makes i2d allocate the buffer, which is freed once copied.
  unsigned char* out = nullptr;
  int n = i2d(object, &out);
  if (n <= 0) return {};
  Bytes der(out, out + n);
  OPENSSL_free(out);
  return der;
}

}  // namespace

Bytes pkcs1PublicKeyDer(EVP_PKEY* key) { return encode<const EVP_PKEY>(i2d_PublicKey, key); }

X509Ptr issueCertificate(EVP_PKEY* key, const std::string& commonName, const TestIdentity& ca) {
  X509Ptr cert = newCertificate(commonName, key, 365L * 24 * 3600);
  // Issuer and extensions come before X509_sign, because the signature covers them.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.cert.get()));
  addExtension(cert.get(), ca.cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert.get(), ca.cert.get(), NID_key_usage, "critical,digitalSignature,nonRepudiation");
  addExtension(cert.get(), ca.cert.get(), NID_authority_key_identifier, "keyid:always");
  if (X509_sign(cert.get(), ca.key.get(), EVP_sha256()) <= 0) throw std::runtime_error("certificate signing failed");
  return cert;
}

Bytes certificateDer(X509* cert) { return encode<const X509>(i2d_X509, cert); }

bool verifyRsaSha256(X509* cert, const Bytes& message, const Bytes& signature) {
  EVP_PKEY* key = X509_get0_pubkey(cert);
  // Without this check EVP_DigestVerify would also take an EC key.
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return false;
  OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace mvs::test::service
