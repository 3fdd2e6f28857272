/*
 * Makes SM2 keys, certificates and revocation lists in memory and checks their signatures through
 * OpenSSL. A certificate takes one path: newCert() fills in subject, key, dates and serial, the
 * caller adds the issuer's name and the extensions, and signCert() comes last, because the
 * signature covers all of that. Signing and checking both go through initSm2(), except in
 * opensslVerifiesCert(), so they agree on the digest and the identifier. Raw signatures are 64
 * bytes r || s and are turned into DER and back around the OpenSSL calls.
 */
#include "testsupport/sm2_pki.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <stdexcept>

namespace mvs::test {
namespace {

// Owns both contexts. EVP_MD_CTX_set_pkey_ctx() leaves the key context with its caller, so freeing
// md does not free pkey and the destructor frees each.
struct MdCtx {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pkey = nullptr;
  ~MdCtx() {
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pkey);
  }
};

// A message digest context for SM2 with SM3 and the distinguishing identifier.
bool initSm2(MdCtx& c, EVP_PKEY* key, bool sign) {
  // The identifier is set on the key context, and that context attached to md, before the init
  // call: SM2 hashes the identifier in ahead of the message, so set later it would be too late.
  // The length 16 leaves out the terminating zero of kSm2DistId.
  c.pkey = EVP_PKEY_CTX_new(key, nullptr);
  if (c.md == nullptr || c.pkey == nullptr || EVP_PKEY_CTX_set1_id(c.pkey, kSm2DistId, 16) != 1) return false;
  EVP_MD_CTX_set_pkey_ctx(c.md, c.pkey);
  return sign ? EVP_DigestSignInit(c.md, nullptr, EVP_sm3(), nullptr, key) == 1
              : EVP_DigestVerifyInit(c.md, nullptr, EVP_sm3(), nullptr, key) == 1;
}

PkeyPtr newSm2Key() {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  if (!key) throw std::runtime_error("SM2 key generation failed");
  return key;
}

void setSerial(X509* cert, uint64_t serial) {
  if (serial == 0) {
    unsigned char bytes[16];
    RAND_bytes(bytes, sizeof bytes);
    // Clearing the top bit keeps the number positive without an extra zero byte in DER, and
    // setting the lowest bit keeps the first byte from being zero, so the serial is 16 bytes long
    // whatever was drawn: 0xFE becomes 0x7F and 0x80 becomes 0x01.
    bytes[0] = (bytes[0] & 0x7F) | 0x01;
    BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
  } else {
    ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), serial);
  }
}

// The result is not signed yet and has no issuer name or extensions. Only the public half of `key`
// goes into it.
X509Ptr newCert(const std::string& commonName, EVP_PKEY* key, time_t notBefore, time_t notAfter, uint64_t serial) {
  X509Ptr cert(X509_new());
  // The field counts from zero, so 2 means X.509 v3, the version that may carry extensions.
  X509_set_version(cert.get(), 2);
  setSerial(cert.get(), serial);
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), notBefore);
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), notAfter);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("CN"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                             -1, -1, 0);
  return cert;
}

void signCert(X509* cert, EVP_PKEY* issuerKey) {
  MdCtx c;
  // X509_sign_ctx() returns the length of the signature, not 1, so success is anything above 0. It
  // replaces a signature already there, which issuePadded() relies on.
  if (!initSm2(c, issuerKey, true) || X509_sign_ctx(cert, c.md) <= 0)
    throw std::runtime_error("SM2 certificate signing failed");
}

}  // namespace

Der Sm2Identity::der() const { return derOf(cert.get()); }

// OpenSSL gives the uncompressed point, 0x04 || x || y, in 65 bytes; the blob is what follows the
// first byte. Any other length, as a compressed point would have, gives an empty result.
Der Sm2Identity::pub64() const {
  uint8_t pub65[65];
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, pub65, sizeof pub65, &len) != 1 ||
      len != 65)
    return {};
  return Der(pub65 + 1, pub65 + 65);
}

Sm2Ca::Sm2Ca(const std::string& commonName) {
  const time_t now = time(nullptr);
  ca_.key = newSm2Key();
  ca_.cert = newCert(commonName, ca_.key.get(), now - 3600, now + 30 * 86400, 0);
  // Self-signed: the issuer is its own subject, and below its own key signs.
  X509_set_issuer_name(ca_.cert.get(), X509_get_subject_name(ca_.cert.get()));
  addExtension(ca_.cert.get(), ca_.cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(ca_.cert.get(), ca_.cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  signCert(ca_.cert.get(), ca_.key.get());
}

Sm2Ca Sm2Ca::issueCa(const std::string& commonName) const {
  const time_t now = time(nullptr);
  Sm2Ca sub;
  sub.ca_.key = newSm2Key();
  sub.ca_.cert = newCert(commonName, sub.ca_.key.get(), now - 3600, now + 30 * 86400, 0);
  // The name and the signature come from this CA, while the new key stays in `sub`, which can
  // therefore issue certificates itself.
  X509_set_issuer_name(sub.ca_.cert.get(), X509_get_subject_name(ca_.cert.get()));
  addExtension(sub.ca_.cert.get(), ca_.cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(sub.ca_.cert.get(), ca_.cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  signCert(sub.ca_.cert.get(), ca_.key.get());
  return sub;
}

Sm2Ca::Sm2Ca(const std::string& commonName, time_t notBefore, time_t notAfter) {
  ca_.key = newSm2Key();
  // The dates go in as given, so a CA that has expired or is not valid yet can be made too.
  ca_.cert = newCert(commonName, ca_.key.get(), notBefore, notAfter, 0);
  X509_set_issuer_name(ca_.cert.get(), X509_get_subject_name(ca_.cert.get()));
  addExtension(ca_.cert.get(), ca_.cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(ca_.cert.get(), ca_.cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  signCert(ca_.cert.get(), ca_.key.get());
}

Sm2Ca Sm2Ca::issueCa(const std::string& commonName, time_t notBefore, time_t notAfter) const {
  Sm2Ca sub;
  sub.ca_.key = newSm2Key();
  sub.ca_.cert = newCert(commonName, sub.ca_.key.get(), notBefore, notAfter, 0);
  X509_set_issuer_name(sub.ca_.cert.get(), X509_get_subject_name(ca_.cert.get()));
  addExtension(sub.ca_.cert.get(), ca_.cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(sub.ca_.cert.get(), ca_.cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  signCert(sub.ca_.cert.get(), ca_.key.get());
  return sub;
}

// The identity returned holds the new private key along with the certificate, so it can sign as
// the user. CA:FALSE marks the certificate as one that may not issue others.
Sm2Identity Sm2Ca::issue(const std::string& commonName, time_t notBefore, time_t notAfter, uint64_t serial) const {
  Sm2Identity id;
  id.key = newSm2Key();
  id.cert = newCert(commonName, id.key.get(), notBefore, notAfter, serial);
  X509_set_issuer_name(id.cert.get(), X509_get_subject_name(ca_.cert.get()));
  addExtension(id.cert.get(), ca_.cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(id.cert.get(), ca_.cert.get(), NID_key_usage, "critical,digitalSignature,nonRepudiation");
  signCert(id.cert.get(), ca_.key.get());
  return id;
}

PkeyPtr sm2PublicKey(const Der& pub64) {
  if (pub64.size() != 64) return nullptr;
  // The prefix of an uncompressed point; the 64 bytes of x || y follow it, the reverse of pub64().
  unsigned char pub65[65] = {0x04};
  std::copy(pub64.begin(), pub64.end(), pub65 + 1);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("SM2"), 0),
                         OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, pub65, sizeof pub65),
                         OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
  EVP_PKEY* key = nullptr;
  // `key` stays null when a step fails, and the check below is then skipped.
  if (ctx && EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  PkeyPtr out(key);
  if (out) {
    // fromdata takes any octets; only a point of the curve is a key.
    EVP_PKEY_CTX* check = EVP_PKEY_CTX_new(out.get(), nullptr);
    bool onCurve = check && EVP_PKEY_public_check(check) == 1;
    EVP_PKEY_CTX_free(check);
    if (!onCurve) out.reset();
  }
  return out;
}

Sm2Identity Sm2Ca::issueForPublicKey(const std::string& commonName, const Der& pub64) const {
  Sm2Identity id;
  id.key = sm2PublicKey(pub64);
  // A blob of the wrong size or a point off the curve ends here, with both key and cert null.
  if (!id.key) return id;
  const time_t now = time(nullptr);
  id.cert = newCert(commonName, id.key.get(), now - 3600, now + 365 * 86400, 0);
  X509_set_issuer_name(id.cert.get(), X509_get_subject_name(ca_.cert.get()));
  addExtension(id.cert.get(), ca_.cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(id.cert.get(), ca_.cert.get(), NID_key_usage, "critical,digitalSignature,nonRepudiation");
  signCert(id.cert.get(), ca_.key.get());
  return id;
}

Sm2Identity Sm2Ca::issueUser(const std::string& commonName) const {
  const time_t now = time(nullptr);
  return issue(commonName, now - 3600, now + 86400);
}

Sm2Identity Sm2Ca::issuePadded(const std::string& commonName, size_t commentBytes) const {
  Sm2Identity id = issueUser(commonName);
  // The extension changes the signed content, so the signature made by issueUser() no longer fits
  // and the certificate is signed a second time. It grows by somewhat more than commentBytes, as
  // the extension has its own DER wrapping.
  addExtension(id.cert.get(), ca_.cert.get(), NID_netscape_comment, std::string(commentBytes, 'c').c_str());
  signCert(id.cert.get(), ca_.key.get());
  return id;
}

Der Sm2Ca::crl(const std::vector<const X509*>& revoked, time_t lastUpdate, time_t nextUpdate) const {
  std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)> crl(X509_CRL_new(), X509_CRL_free);
  // Counted from zero as well: 1 means a v2 list.
  X509_CRL_set_version(crl.get(), 1);
  X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(ca_.cert.get()));
  // One time object serves for all dates, since the setters copy it. It may hold nextUpdate when
  // the loop starts, so the loop sets it back to lastUpdate.
  ASN1_TIME* t = ASN1_TIME_set(nullptr, lastUpdate);
  X509_CRL_set1_lastUpdate(crl.get(), t);
  if (nextUpdate != 0) {
    ASN1_TIME_set(t, nextUpdate);
    X509_CRL_set1_nextUpdate(crl.get(), t);
  }
  for (const X509* cert : revoked) {
    X509_REVOKED* r = X509_REVOKED_new();
    // Only the serial is copied from the certificate, which stays the caller's; its issuer is not
    // compared with this CA.
    X509_REVOKED_set_serialNumber(r, const_cast<ASN1_INTEGER*>(X509_get0_serialNumber(cert)));
    ASN1_TIME_set(t, lastUpdate);
    X509_REVOKED_set_revocationDate(r, t);
    // The list takes ownership of `r`, so it is not freed here.
    X509_CRL_add0_revoked(crl.get(), r);
  }
  ASN1_TIME_free(t);
  // Sorting changes the order of the entries, which the signature covers, so it comes before
  // signing.
  X509_CRL_sort(crl.get());
  MdCtx c;
  if (!initSm2(c, ca_.key.get(), true) || X509_CRL_sign_ctx(crl.get(), c.md) <= 0)
    throw std::runtime_error("SM2 CRL signing failed");
  unsigned char* der = nullptr;
  const int n = i2d_X509_CRL(crl.get(), &der);
  Der out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  return out;
}

Der derOf(const X509* cert) {
  unsigned char* der = nullptr;
  // With `der` null OpenSSL allocates the buffer, which is freed after copying. On failure the
  // result is empty.
  const int n = i2d_X509(cert, &der);
  Der out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  return out;
}

Der rsToDer(const uint8_t* rs64) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // The signature takes ownership of both numbers. DER drops leading zero bytes and adds one where
  // the top bit is set, so the length of the result varies.
  ECDSA_SIG_set0(sig, BN_bin2bn(rs64, 32, nullptr), BN_bin2bn(rs64 + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int n = i2d_ECDSA_SIG(sig, &der);
  Der out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

Der derToRs(const Der& der) {
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (sig == nullptr) return {};
  Der out(64);
  // Pads with zeros on the left: an r of 31 bytes becomes 00 and those 31, so s starts at byte 32
  // whatever the size of r.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data() + 32, 32);
  ECDSA_SIG_free(sig);
  return out;
}

Der sm2Sign(EVP_PKEY* key, const Der& msg) {
  MdCtx c;
  // Room enough: two 33-byte integers with their headers make at most 72 bytes. `len` goes in as
  // the space there is and comes back as the length written.
  Der der(128);
  size_t len = der.size();
  if (!initSm2(c, key, true) || EVP_DigestSign(c.md, der.data(), &len, msg.data(), msg.size()) != 1) return {};
  der.resize(len);
  return derToRs(der);
}

bool sm2Verify(EVP_PKEY* key, const Der& msg, const uint8_t* rs64) {
  MdCtx c;
  Der der = rsToDer(rs64);
  // False covers a failed set-up as well as a signature that does not match.
  return initSm2(c, key, false) && EVP_DigestVerify(c.md, der.data(), der.size(), msg.data(), msg.size()) == 1;
}

bool opensslVerifiesCert(const X509* cert, EVP_PKEY* issuer) {
  // The identifier has to be stored in the certificate object, and `cert` is const, so a copy
  // takes it.
  X509Ptr copy(X509_dup(cert));
  ASN1_OCTET_STRING* id = ASN1_OCTET_STRING_new();
  if (!copy || !id || !ASN1_OCTET_STRING_set(id, reinterpret_cast<const unsigned char*>(kSm2DistId), 16)) {
    ASN1_OCTET_STRING_free(id);
    return false;
  }
  // From here the copy owns `id`; that is why only the failure path above frees it.
  X509_set0_distinguishing_id(copy.get(), id);
  return X509_verify(copy.get(), issuer) == 1;
}

bool opensslVerifiesCrl(const Der& crlDer, EVP_PKEY* issuer) {
  const unsigned char* p = crlDer.data();
  std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)> crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(crlDer.size())),
                                                          X509_CRL_free);
  if (!crl) return false;
  unsigned char* tbs = nullptr;
  // Encodes the signed part of the list, without the signature, as the message to check. The
  // signature read below is already DER, so it needs no rsToDer(), and it still belongs to `crl`.
  const int n = i2d_re_X509_CRL_tbs(crl.get(), &tbs);
  Der msg(tbs, tbs + (n > 0 ? n : 0));
  OPENSSL_free(tbs);
  const ASN1_BIT_STRING* sig = nullptr;
  X509_CRL_get0_signature(crl.get(), &sig, nullptr);
  if (sig == nullptr) return false;
  MdCtx c;
  return initSm2(c, issuer, false) && EVP_DigestVerify(c.md, ASN1_STRING_get0_data(sig),
                                                       static_cast<size_t>(ASN1_STRING_length(sig)), msg.data(),
                                                       msg.size()) == 1;
}

}  // namespace mvs::test
