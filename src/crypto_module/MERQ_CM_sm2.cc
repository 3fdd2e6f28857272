// One-party SM2: signing, verification, encryption, decryption, the C1 || C3 || C2 form and
// the certificate public key.

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "crypto_module/module_internal.h"
#include "crypto_module/sm2_internal.h"

namespace merq::cm {

// On success the caller owns *out, which comes from malloc and must be released with free. Nothing
// is written to out or outLen when 0 is returned. The bytes are the 65-byte uncompressed point,
// the 32-byte hash, then C2, so a 5-byte C2 gives 65 + 32 + 5 = 102 bytes.
int MERQ_SM2_CIPHERTEXT_VALUE_encode(const sm2::CiphertextValue& value, const EC_GROUP* group, unsigned char** out,
                                     uint64_t* outLen) {
  if (!value.c1 || group == nullptr || out == nullptr || outLen == nullptr) return 0;
  const size_t total = sm2::kPointLen + value.c3.size() + value.c2.size();
  auto* buf = static_cast<unsigned char*>(std::malloc(total));
  if (buf == nullptr) return 0;
  // This is the only step that can fail after the allocation. buf has not been handed to the
  // caller yet, so it has to be freed here.
  if (!sm2::pointToUncompressed(value.c1.get(), buf)) {
    std::free(buf);
    return 0;
  }
  std::memcpy(buf + sm2::kPointLen, value.c3.data(), value.c3.size());
  std::memcpy(buf + sm2::kPointLen + value.c3.size(), value.c2.data(), value.c2.size());
  *out = buf;
  *outLen = total;
  return 1;
}

// Splits a blob laid out by MERQ_SM2_CIPHERTEXT_VALUE_encode into copies, so the result does not
// depend on in afterwards. C2 must hold at least one byte: 97 bytes are refused, 98 give a C2 of
// one byte. A null result covers bad arguments, a rejected point and lack of memory alike.
std::unique_ptr<sm2::CiphertextValue> MERQ_SM2_CIPHERTEXT_VALUE_decode(const EC_GROUP* group, const unsigned char* in,
                                                                       uint64_t inLen) {
  if (group == nullptr || in == nullptr || inLen <= sm2::kCipherOverhead) return nullptr;
  // Both make_unique and the assign to c2 can throw. The catch turns that into null, which keeps
  // the exception from crossing the extern "C" boundary of MERQ_CM_SM2Decrypt.
  try {
    auto value = std::make_unique<sm2::CiphertextValue>();
    value->c1 = sm2::pointFromUncompressed(in);
    if (!value->c1) return nullptr;
    std::memcpy(value->c3.data(), in + sm2::kPointLen, sm2::kHashLen);
    value->c2.assign(in + sm2::kCipherOverhead, in + inLen);
    return value;
  } catch (const std::exception&) {  // out of memory
    return nullptr;
  }
}

namespace {

// Parses a DER certificate and writes its 64-byte x || y key to pubKey, which the caller must
// size. fn is the log prefix of the calling entry, so failures in this shared step appear under
// that entry's name.
uint32_t readCertificate(const char* fn, const unsigned char* cert, uint64_t certLen, unsigned char* pubKey) {
  // d2i_X509 takes its length as a long, so a larger value could turn negative in the cast below.
  if (certLen > static_cast<uint64_t>(LONG_MAX)) {
    MERQ_LOG2(fn, "d2i_X509 error");
    return MERQ_CM_ERR_INPUT;
  }
  // d2i_X509 advances the pointer it is given, so it works on a copy and cert keeps pointing at
  // the start.
  const unsigned char* p = cert;
  std::unique_ptr<X509, decltype(&X509_free)> x509(d2i_X509(nullptr, &p, static_cast<long>(certLen)), X509_free);
  if (!x509) {
    MERQ_LOG2(fn, "d2i_X509 error");
    return MERQ_CM_ERR_INPUT;
  }
  uint64_t len = 0;
  // len is passed because the callee refuses a null length pointer. Its value is not needed, since
  // a successful call sets it to kBlobLen.
  uint32_t rv = MERQ_CM_GetSM2CertPublicKey(x509.get(), pubKey, &len);
  if (rv != MERQ_CM_OK) MERQ_LOG2(fn, "MERQ_CM_GetCertPublicKey error");
  return rv;
}

// Encryption shared by the key-blob and certificate entries, after their input checks.
uint32_t encryptToBlob(const unsigned char* pubKey, const unsigned char* plain, uint64_t plainLen,
                       unsigned char** cipher, uint64_t* cipherLen) {
  // The length is a constant because pubKey is a full kBlobLen blob on both paths here:
  // MERQ_CM_SM2Encrypt has checked its length, and readCertificate has filled the other.
  sm2::PointPtr pub = ECCPubKeyBlob2ECKEY(pubKey, sm2::kBlobLen);
  if (!pub) {
    MERQ_LOG("MERQ_CM_SM2Encrypt, ECCPubKeyBlob2ECKEY error");
    return MERQ_CM_ERR_KEY;
  }
  sm2::CiphertextValue value;
  sm2::Result res = sm2::encrypt(pub.get(), plain, plainLen, value);
  if (res == sm2::Result::kNoMemory) {
    MERQ_LOG("MERQ_CM_SM2Encrypt, memory error");
    return MERQ_CM_ERR_MEMORY;
  }
  // The short circuit matters: value is encoded only after encrypt has reported kOk and filled it.
  if (res != sm2::Result::kOk || !MERQ_SM2_CIPHERTEXT_VALUE_encode(value, sm2::group(), cipher, cipherLen)) {
    MERQ_LOG("MERQ_CM_SM2Encrypt, SM2_encrypt_with_recommended error");
    return MERQ_CM_ERR_SM2_ENCRYPT;
  }
  return MERQ_CM_OK;
}

}  // namespace

}  // namespace merq::cm

using namespace merq::cm;

// Writes x || y without the leading 0x04, the same form that MERQ_CM_SM2Verify and
// MERQ_CM_SM2Encrypt take. pubKey must have room for kBlobLen bytes; pubKeyLen is set on success
// and not read as a capacity.
extern "C" uint32_t MERQ_CM_GetSM2CertPublicKey(const struct x509_st* cert, unsigned char* pubKey,
                                                uint64_t* pubKeyLen) {
  if (cert == nullptr || pubKey == nullptr || pubKeyLen == nullptr) {
    MERQ_LOG("MERQ_CM_GetCertPublicKey, input data error");
    return MERQ_CM_ERR_INPUT;
  }
  MERQ_REQUIRE_INIT("MERQ_CM_GetCertPublicKey");
  // The BIT STRING content must be 66 bytes: no unused bits, 0x04, x, y. DER: 03 42 00 04 ...
  constexpr int kDerLen = 2 + 1 + static_cast<int>(sm2::kPointLen);
  // The bit string still belongs to cert, so it must not be freed here.
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert);
  unsigned char der[kDerLen];
  unsigned char* p = der;
  // The first i2d call only measures, so the second cannot write past der. The second advances p,
  // which is why the checks read der itself. With a 65-byte point kDerLen is 2 + 1 + 65 = 68 and
  // the length byte must be 66, or 0x42.
  if (bits == nullptr || i2d_ASN1_BIT_STRING(bits, nullptr) != kDerLen || i2d_ASN1_BIT_STRING(bits, &p) != kDerLen ||
      der[1] != kDerLen - 2 || der[2] != 0x00 || der[3] != POINT_CONVERSION_UNCOMPRESSED) {
    MERQ_LOG("MERQ_CM_GetCertPublicKey, i2d_ASN1_BIT_STRING error");
    return MERQ_CM_ERR_INPUT;
  }
  // Skips four bytes: the tag, the length, the unused-bits count and the 0x04 point marker.
  std::memcpy(pubKey, der + 4, sm2::kBlobLen);
  *pubKeyLen = sm2::kBlobLen;
  return MERQ_CM_OK;
}

// signBlob must have room for kSigLen bytes. signBlobLen is an output, set only when signing
// succeeds, and is not read as a capacity.
extern "C" uint32_t MERQ_CM_SM2SignData(const unsigned char* priKey, uint64_t priKeyLen, const unsigned char* digest,
                                        uint64_t digestLen, unsigned char* signBlob, uint64_t* signBlobLen) {
  if (priKey == nullptr || priKeyLen != sm2::kScalarLen || digest == nullptr || digestLen == 0 || signBlob == nullptr ||
      signBlobLen == nullptr) {
    MERQ_LOG("MERQ_CM_SM2SignData, input data error");
    return MERQ_CM_ERR_INPUT;
  }
  // Signing takes the key as 32 fixed bytes rather than as a BIGNUM, unlike decryption. A key
  // whose scalar is zero is refused by the conversion and ends as MERQ_CM_ERR_KEY.
  Secret<unsigned char[sm2::kScalarLen]> d;
  if (!ECCPriKeyBlob2Scalar(priKey, priKeyLen, d.v)) {
    MERQ_LOG("MERQ_CM_SM2SignData, ECCPriKeyBlob2ECKEY error");
    return MERQ_CM_ERR_KEY;
  }
  sm2::Result res = sm2::signScalar(d.v, digest, digestLen, signBlob);
  if (res == sm2::Result::kNoMemory) {
    MERQ_LOG("MERQ_CM_SM2SignData, memory error");
    return MERQ_CM_ERR_MEMORY;
  }
  if (res != sm2::Result::kOk) {
    MERQ_LOG("MERQ_CM_SM2SignData, SM2_do_sign error");
    return MERQ_CM_ERR_SM2_SIGN;
  }
  *signBlobLen = sm2::kSigLen;
  return MERQ_CM_OK;
}

// Takes a finished 32-byte digest, not the message, and every length must match exactly.
// MERQ_CM_OK is returned only if verifyDigest reports kOk.
extern "C" uint32_t MERQ_CM_SM2Verify(const unsigned char* pubKey, uint64_t pubKeyLen, const unsigned char* digest,
                                      uint64_t digestLen, const unsigned char* signBlob, uint64_t signBlobLen) {
  if (pubKey == nullptr || pubKeyLen != sm2::kBlobLen || digest == nullptr || digestLen != sm2::kHashLen ||
      signBlob == nullptr || signBlobLen != sm2::kSigLen) {
    MERQ_LOG("MERQ_CM_SM2Verify, input data error");
    return MERQ_CM_ERR_INPUT;
  }
  MERQ_REQUIRE_INIT("MERQ_CM_SM2Verify");
  sm2::PointPtr pub = ECCPubKeyBlob2ECKEY(pubKey, pubKeyLen);
  if (!pub) {
    MERQ_LOG("MERQ_CM_SM2Verify, ECCPubKeyBlob2ECKEY error");
    return MERQ_CM_ERR_KEY;
  }
  sm2::Result res = sm2::verifyDigest(pub.get(), digest, digestLen, signBlob);
  // Kept apart from the failure below so that a caller does not mistake a lack of memory for a bad
  // signature.
  if (res == sm2::Result::kNoMemory) {
    MERQ_LOG("MERQ_CM_SM2Verify, memory error");
    return MERQ_CM_ERR_MEMORY;
  }
  if (res != sm2::Result::kOk) {
    MERQ_LOG("MERQ_CM_SM2Verify, SM2_do_verify error");
    return MERQ_CM_ERR_SM2_VERIFY;
  }
  return MERQ_CM_OK;
}

// Only the public key is taken from the certificate; its issuer and dates are not consulted. Error
// codes from reading the certificate and from MERQ_CM_SM2Verify are returned unchanged.
extern "C" uint32_t MERQ_CM_SM2VerifyByCert(const unsigned char* cert, uint64_t certLen, const unsigned char* digest,
                                            uint64_t digestLen, const unsigned char* signBlob, uint64_t signBlobLen) {
  if (cert == nullptr || certLen == 0 || digest == nullptr || digestLen != sm2::kHashLen || signBlob == nullptr ||
      signBlobLen != sm2::kSigLen) {
    MERQ_LOG("MERQ_CM_SM2VerifyWithCert, input data error");
    return MERQ_CM_ERR_INPUT;
  }
  MERQ_REQUIRE_INIT("MERQ_CM_SM2VerifyWithCert");
  unsigned char pubKey[sm2::kBlobLen];
  uint32_t rv = readCertificate("MERQ_CM_SM2VerifyWithCert,", cert, certLen, pubKey);
  if (rv != MERQ_CM_OK) return rv;
  rv = MERQ_CM_SM2Verify(pubKey, sizeof pubKey, digest, digestLen, signBlob, signBlobLen);
  if (rv != MERQ_CM_OK) MERQ_LOG("MERQ_CM_SM2VerifyWithCert, MERQ_CM_SM2Verify error");
  return rv;
}

// On success *cipher is a malloc buffer that the caller must free. Once past the input and init
// checks, a failure leaves *cipher null and *cipherLen zero.
extern "C" uint32_t MERQ_CM_SM2Encrypt(const unsigned char* pubKey, uint64_t pubKeyLen, const unsigned char* plain,
                                       uint64_t plainLen, unsigned char** cipher, uint64_t* cipherLen) {
  if (pubKey == nullptr || pubKeyLen != sm2::kBlobLen || plain == nullptr || plainLen == 0 || cipher == nullptr ||
      cipherLen == nullptr) {
    MERQ_LOG("MERQ_CM_SM2Encrypt, input data error");
    return MERQ_CM_ERR_INPUT;
  }
  MERQ_REQUIRE_INIT("MERQ_CM_SM2Encrypt");
  *cipher = nullptr;
  *cipherLen = 0;
  return encryptToBlob(pubKey, plain, plainLen, cipher, cipherLen);
}

extern "C" uint32_t MERQ_CM_SM2EncryptWithCert(const unsigned char* cert, uint64_t certLen, const unsigned char* plain,
                                               uint64_t plainLen, unsigned char** cipher, uint64_t* cipherLen) {
  if (cert == nullptr || certLen == 0 || plain == nullptr || plainLen == 0 || cipher == nullptr ||
      cipherLen == nullptr) {
    MERQ_LOG("MERQ_CM_SM2EncryptWithCert, input data error");
    return MERQ_CM_ERR_INPUT;
  }
  MERQ_REQUIRE_INIT("MERQ_CM_SM2EncryptWithCert");
  *cipher = nullptr;
  *cipherLen = 0;
  unsigned char pubKey[sm2::kBlobLen];
  // The outputs are cleared before this call, so a malformed certificate also leaves them null and
  // zero.
  uint32_t rv = readCertificate("MERQ_CM_SM2EncryptWithCert,", cert, certLen, pubKey);
  if (rv != MERQ_CM_OK) return rv;
  return encryptToBlob(pubKey, plain, plainLen, cipher, cipherLen);
}

// Once the buffer is stored in *plain it belongs to the caller, even when a later step returns an
// error. The caller must therefore free *plain whatever the return code, and may use its content
// only after MERQ_CM_OK.
extern "C" uint32_t MERQ_CM_SM2Decrypt(const unsigned char* priKey, uint64_t priKeyLen, const unsigned char* cipher,
                                       uint64_t cipherLen, unsigned char** plain, uint64_t* plainLen) {
  if (priKey == nullptr || priKeyLen != sm2::kScalarLen || cipher == nullptr || cipherLen == 0 || plain == nullptr ||
      plainLen == nullptr) {
    MERQ_LOG("MERQ_CM_SM2Decrypt, input data error");
    return MERQ_CM_ERR_INPUT;
  }
  *plain = nullptr;
  *plainLen = 0;
  // A ciphertext without a single byte of C2 has no plaintext to size a buffer for.
  if (cipherLen <= sm2::kCipherOverhead) {
    MERQ_LOG("MERQ_CM_SM2Decrypt, SM2_CIPHERTEXT_VALUE_decode error");
    return MERQ_CM_ERR_SM2_DECRYPT;
  }
  // The check above keeps this subtraction from wrapping; a 107-byte ciphertext gives 107 - 97 =
  // 10 bytes of plaintext.
  const uint64_t outLen = cipherLen - sm2::kCipherOverhead;
  // Zero-filled because the buffer reaches the caller even if the key or the ciphertext is then
  // refused; old heap content would show otherwise.
  auto* out = static_cast<unsigned char*>(std::calloc(outLen, 1));
  if (out == nullptr) {
    MERQ_LOG("MERQ_CM_SM2Decrypt, malloc error");
    return MERQ_CM_ERR_MEMORY;
  }
  *plain = out;
  *plainLen = outLen;

  sm2::BnPtr d = ECCPriKeyBlob2ECKEY(priKey, priKeyLen);
  if (!d) {
    MERQ_LOG("MERQ_CM_SM2Decrypt, ECCPriKeyBlob2ECKEY error");
    return MERQ_CM_ERR_KEY;
  }
  std::unique_ptr<sm2::CiphertextValue> value = MERQ_SM2_CIPHERTEXT_VALUE_decode(sm2::group(), cipher, cipherLen);
  if (!value) {
    MERQ_LOG("MERQ_CM_SM2Decrypt, SM2_CIPHERTEXT_VALUE_decode error");
    return MERQ_CM_ERR_SM2_DECRYPT;
  }
  // The decoded C2 has cipherLen - kCipherOverhead bytes, the same count as out, so the two sizes
  // must be changed together.
  sm2::Result res = sm2::decrypt(d.get(), *value, out);
  if (res == sm2::Result::kNoMemory) {
    MERQ_LOG("MERQ_CM_SM2Decrypt, memory error");
    return MERQ_CM_ERR_MEMORY;
  }
  if (res != sm2::Result::kOk) {
    MERQ_LOG("MERQ_CM_SM2Decrypt, SM2_decrypt_with_recommended error");
    return MERQ_CM_ERR_SM2_DECRYPT;
  }
  return MERQ_CM_OK;
}
