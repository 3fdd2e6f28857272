#include "operations/sm2_cosign_internal.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>

#include "crypto_module/bridge_codec_internal.h"
#include "platform/base64.h"
#include "platform/log.h"
#include "platform/openssl_ptr.h"

namespace mvs::sm2_internal {

namespace {

constexpr size_t kScalarLen = 32;
constexpr size_t kSignatureLen = 64;

// The SM2 group order n, big-endian.
constexpr std::array<uint8_t, kScalarLen> kOrder = {
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0x72, 0x03, 0xDF, 0x6B, 0x21, 0xC6, 0x05, 0x2B, 0x53, 0xBB, 0xF4, 0x09, 0x39, 0xD5, 0x41, 0x23};

using BnPtr = OpenSslPtr<BIGNUM, BN_free>;
using SigPtr = OpenSslPtr<ECDSA_SIG, ECDSA_SIG_free>;
using X509Ptr = OpenSslPtr<X509, X509_free>;
using PkeyCtxPtr = OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;

}  // namespace

bool scalarInRange(const Bytes& value) {
  if (value.size() != kScalarLen) return false;
  bool zero = true;
  for (uint8_t b : value) zero = zero && b == 0;
  if (zero) return false;
  for (size_t i = 0; i < kScalarLen; ++i)
    if (value[i] != kOrder[i]) return value[i] < kOrder[i];
  return false;  // equal to n
}

bool signatureVerifies(const std::string& signCert, const Bytes& e, const Bytes& rs) {
  if (e.size() != kScalarLen || rs.size() != kSignatureLen) return false;
  Bytes der = bridge::decodeBase64(signCert);
  const unsigned char* p = der.data();
  X509Ptr cert(der.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  EVP_PKEY* key = cert ? X509_get0_pubkey(cert.get()) : nullptr;
  if (key == nullptr || !EVP_PKEY_is_a(key, "SM2")) return false;

  SigPtr sig(ECDSA_SIG_new());
  BnPtr r(BN_bin2bn(rs.data(), kScalarLen, nullptr)), s(BN_bin2bn(rs.data() + kScalarLen, kScalarLen, nullptr));
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return false;
  r.release();
  s.release();
  unsigned char* sigDer = nullptr;
  const int sigLen = i2d_ECDSA_SIG(sig.get(), &sigDer);
  if (sigLen <= 0) return false;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  // Without a digest set, SM2 verification takes the 32 bytes as e: no Z, no hash.
  const bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
                  EVP_PKEY_verify(ctx.get(), sigDer, static_cast<size_t>(sigLen), e.data(), e.size()) == 1;
  OPENSSL_free(sigDer);
  return ok;
}

std::optional<std::string> finishSignature(MV_guomiSDKPort& crypto, const Certfile& cert, const std::string& pinText,
                                           const std::string& appId, const Sign_B1& b1, const std::string& e,
                                           const std::string& S1, const std::string& S2) {
  if (!scalarInRange(bridge::decodeBase64(S1)) || !scalarInRange(bridge::decodeBase64(S2))) {
    logError("operations", "two-party signing: the service's second step answered a scalar out of range");
    return std::nullopt;
  }
  std::optional<std::string> b2 = crypto.SM2Sign_B2(cert.keyId, pinText, appId, appId, b1.strK3, S1, S2, b1.strR);
  if (!b2 || b2->empty()) return std::nullopt;
  const Bytes rs = bridge::decodeBase64(*b2);
  if (!signatureVerifies(cert.signCert, bridge::decodeBase64(e), rs)) {
    logError("operations", "two-party signing: the signature does not verify under the certificate's key");
    return std::nullopt;
  }
  return platform::base64Encode(rs);
}

}  // namespace mvs::sm2_internal
