// MV_guomiSDK: argument forms in, one module call, result forms out. Every buffer that held a
// key, a nonce, a segment's inputs or a plaintext is wiped before it is released.

#include "crypto_module/MV_guomiSDK.h"

#include <openssl/crypto.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "crypto_module/bridge_codec_internal.h"
#include "crypto_module/merq_cm.h"
#include "platform/base64.h"
#include "platform/log.h"

namespace mvs {
namespace bridge {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

void wipeString(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace

Bytes decodeBase64(std::string_view text) {
  // The text may carry a key, so the working copy is wiped on every path.
  std::string kept;
  kept.reserve(text.size());
  for (char c : text) {
    if (isSpace(c)) continue;
    if (platform::base64DigitValue(c) < 0 && c != '=') {
      wipeString(kept);
      return {};
    }
    kept.push_back(c);
  }
  // Padding ends the text: a second message glued behind it would otherwise be dropped unseen.
  const size_t pad = kept.find('=');
  const bool padOnlyAtEnd =
      pad == std::string::npos || kept.find_first_not_of('=', pad) == std::string::npos;
  if (kept.empty() || kept.size() % 4 != 0 || !padOnlyAtEnd) {
    wipeString(kept);
    return {};
  }
  Bytes out(kept.size() / 4 * 3);
  uint64_t n = 0;
  // The module's group decoder: "=" only at a group's end, at most two.
  const bool ok = base64_decode(kept.c_str(), out.data(), out.size(), &n) == 0 && n <= out.size();
  wipeString(kept);
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return {};
  }
  out.resize(static_cast<size_t>(n));
  return out;
}

bool isUtf8(const uint8_t* p, size_t len) {
  size_t i = 0;
  while (i < len) {
    const uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t extra = 0;
    uint32_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) lo = 0xA0;  // no overlong three-byte forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) lo = 0x90;  // no overlong four-byte forms
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    if (len - i <= extra) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t k = 2; k <= extra; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace bridge

namespace {

using bridge::decodeBase64;

// A byte buffer that is wiped when it goes: decoded arguments and the module's outputs.
class Wiped {
 public:
  Wiped() = default;
  explicit Wiped(Bytes b) : b_(std::move(b)) {}
  explicit Wiped(size_t n) : b_(n) {}
  ~Wiped() {
    if (!b_.empty()) OPENSSL_cleanse(b_.data(), b_.size());
  }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;

  unsigned char* data() { return b_.data(); }
  const unsigned char* data() const { return b_.data(); }
  uint64_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }

 private:
  Bytes b_;
};

// Base64 argument: bytes, or none when the text is not valid Base64.
Wiped arg64(const std::string& text) { return Wiped(decodeBase64(text)); }

// Text argument: its UTF-8 bytes as they stand, no copy.
const unsigned char* u8(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Base64 result: zero output bytes count as failure.
std::optional<std::string> b64(const unsigned char* p, uint64_t n) {
  if (p == nullptr || n == 0) return std::nullopt;
  return platform::base64Encode(p, static_cast<size_t>(n));
}

// UTF-8 result. A plaintext that is not UTF-8 cannot be a text, so it is refused like a
// failure; the caller still holds the ciphertext.
std::optional<std::string> utf8(const unsigned char* p, uint64_t n) {
  if (n == 0) return std::string();
  if (p == nullptr) return std::nullopt;
  if (!bridge::isUtf8(p, static_cast<size_t>(n))) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

// Releases an output the module allocated with malloc, wiped first.
void freeModuleOutput(unsigned char* p, uint64_t n) {
  if (p == nullptr) return;
  if (n != 0) OPENSSL_cleanse(p, static_cast<size_t>(n));
  std::free(p);
}

constexpr char kAppId[] = "tarnquill";
constexpr char kGuomiLogTag[] = "MV_guomiSDK";

}  // namespace

// ---- Sign_B1 ----

Sign_B1::~Sign_B1() { wipe(); }

Sign_B1& Sign_B1::operator=(Sign_B1&& other) noexcept {
  if (this != &other) {
    wipe();
    strK3 = std::move(other.strK3);
    strK4 = std::move(other.strK4);
    strR = std::move(other.strR);
    strRAlpha = std::move(other.strRAlpha);
    strDS1 = std::move(other.strDS1);
    other.wipe();
  }
  return *this;
}

void Sign_B1::wipe() {
  for (std::string* s : {&strK3, &strK4, &strR, &strRAlpha, &strDS1}) {
    if (!s->empty()) OPENSSL_cleanse(s->data(), s->size());
    s->clear();
  }
}

// ---- Called by the library's flows ----

void MV_guomiSDK::initGuomiSDK() { (void)MERQ_CM_Initialize(); }

std::optional<std::string> MV_guomiSDK::GenSM2PrivateKeySegment(const std::string& pin, const std::string& keyID,
                                                                const std::string& appID,
                                                                const std::string& mobileID) {
  unsigned char seg[MERQ_CM_SM2_PUBKEY_LEN] = {};
  uint64_t segLen = 0;
  const uint32_t rv = MERQ_CM_GenSM2PrivateKeySegment(u8(keyID), keyID.size(), u8(pin), pin.size(), u8(appID),
                                                      appID.size(), u8(mobileID), mobileID.size(), seg, &segLen);
  std::optional<std::string> out;
  if (rv == MERQ_CM_OK && segLen <= sizeof seg) out = b64(seg, segLen);
  OPENSSL_cleanse(seg, sizeof seg);
  return out;
}

std::optional<Sign_B1> MV_guomiSDK::SM2Sign_B1(const std::string& pin, const std::string& keyID,
                                               const std::string& appID, const std::string& mobileID,
                                               const std::string& hash, const std::string& R1,
                                               const std::string& R2) {
  const Wiped e = arg64(hash), r1 = arg64(R1), r2 = arg64(R2);
  Wiped k3(32), k4(32), r(32), rAlpha(32), ds1(64);
  uint64_t k3Len = 0, k4Len = 0, rLen = 0, rAlphaLen = 0, ds1Len = 0;
  const uint32_t rv = MERQ_CM_SM2Sign_B1(u8(keyID), keyID.size(), u8(pin), pin.size(), u8(appID), appID.size(),
                                         u8(mobileID), mobileID.size(), e.data(), e.size(), r1.data(), r1.size(),
                                         r2.data(), r2.size(), k3.data(), &k3Len, k4.data(), &k4Len, r.data(), &rLen,
                                         rAlpha.data(), &rAlphaLen, ds1.data(), &ds1Len);
  if (rv != MERQ_CM_OK) return std::nullopt;
  const std::pair<const Wiped*, uint64_t> outputs[] = {{&k3, k3Len}, {&k4, k4Len}, {&r, rLen},
                                                       {&rAlpha, rAlphaLen}, {&ds1, ds1Len}};
  for (const auto& [buf, len] : outputs) {
    if (len == 0 || len > buf->size()) return std::nullopt;
  }
  Sign_B1 rec;
  rec.strK3 = platform::base64Encode(k3.data(), static_cast<size_t>(k3Len));
  rec.strK4 = platform::base64Encode(k4.data(), static_cast<size_t>(k4Len));
  rec.strR = platform::base64Encode(r.data(), static_cast<size_t>(rLen));
  rec.strRAlpha = platform::base64Encode(rAlpha.data(), static_cast<size_t>(rAlphaLen));
  rec.strDS1 = platform::base64Encode(ds1.data(), static_cast<size_t>(ds1Len));
  return rec;
}

std::optional<std::string> MV_guomiSDK::SM2Sign_B2(const std::string& keyID, const std::string& pin,
                                                   const std::string& appID, const std::string& mobileID,
                                                   const std::string& k3, const std::string& S1,
                                                   const std::string& S2, const std::string& r) {
  const Wiped k3b = arg64(k3), s1 = arg64(S1), s2 = arg64(S2), rb = arg64(r);
  unsigned char sig[MERQ_CM_SM2_SIGNATURE_LEN] = {};
  uint64_t sigLen = 0;
  const uint32_t rv = MERQ_CM_SM2Sign_B2(u8(keyID), keyID.size(), u8(pin), pin.size(), u8(appID), appID.size(),
                                         u8(mobileID), mobileID.size(), k3b.data(), k3b.size(), s1.data(),
                                         s1.size(), s2.data(), s2.size(), rb.data(), rb.size(), sig, &sigLen);
  if (rv != MERQ_CM_OK || sigLen > sizeof sig) return std::nullopt;
  return b64(sig, sigLen);
}

std::optional<std::string> MV_guomiSDK::SM2EncryptWithCert(const std::string& cert, const std::string& inDataStr) {
  const Wiped der = arg64(cert);
  unsigned char* cipher = nullptr;
  uint64_t cipherLen = 0;
  const uint32_t rv =
      MERQ_CM_SM2EncryptWithCert(der.data(), der.size(), u8(inDataStr), inDataStr.size(), &cipher, &cipherLen);
  std::optional<std::string> out;
  if (rv == MERQ_CM_OK) out = b64(cipher, cipherLen);
  freeModuleOutput(cipher, cipherLen);
  return out;
}

std::optional<std::string> MV_guomiSDK::MERQ_CM_SM2Decrypt_B1WithKeyID(const std::string& keyID,
                                                                       const std::string& pin,
                                                                       const std::string& appID,
                                                                       const std::string& mobileID,
                                                                       const std::string& u1,
                                                                       const std::string& inDataStr) {
  const Wiped u = arg64(u1), cipher = arg64(inDataStr);
  // The plaintext is the ciphertext less C1 and C3; a ciphertext too short for any is left
  // for the module to refuse.
  const uint64_t cap =
      cipher.size() > MERQ_CM_SM2_CIPHER_OVERHEAD ? cipher.size() - MERQ_CM_SM2_CIPHER_OVERHEAD : 1;
  Wiped plain(static_cast<size_t>(cap));
  uint64_t plainLen = 0;
  const uint32_t rv = MERQ_CM_SM2Decrypt_B1(u8(keyID), keyID.size(), u8(pin), pin.size(), u8(appID), appID.size(),
                                            u8(mobileID), mobileID.size(), u.data(), u.size(), cipher.data(),
                                            cipher.size(), plain.data(), &plainLen);
  if (rv != MERQ_CM_OK || plainLen > plain.size()) return std::nullopt;
  return utf8(plain.data(), plainLen);
}

std::optional<std::string> MV_guomiSDK::MERQ_CM_SM2Decrypt_PrivateKeyFromCADataWithEncryptData(
    const std::string& encryptData, const std::string& keyID, const std::string& pinCode, const std::string& appID,
    const std::string& mobileID, const std::string& u1, const std::string& caData) {
  logInfo(kGuomiLogTag, "开始解密数据");
  const Wiped enc = arg64(encryptData), u = arg64(u1);
  // The module takes a handle it does not use; -1 marks "none".
  void* const handle = reinterpret_cast<void*>(static_cast<intptr_t>(-1));
  unsigned char* plain = nullptr;
  uint64_t plainLen = 0;
  const uint32_t rv = MERQ_CM_SM2Decrypt_PrivateKeyFromCAData(
      handle, u8(keyID), keyID.size(), u8(pinCode), pinCode.size(), u8(appID), appID.size(), u8(mobileID),
      mobileID.size(), u.data(), u.size(), u8(caData), caData.size(), enc.data(), enc.size(), &plain, &plainLen);
  std::optional<std::string> out;
  if (rv == MERQ_CM_OK) out = utf8(plain, plainLen);
  freeModuleOutput(plain, plainLen);
  return out;
}

std::optional<std::string> MV_guomiSDK::getSessKeyWithCAData(const std::string& caData) {
  if (caData.size() > static_cast<size_t>(INT32_MAX)) return std::nullopt;
  Wiped sm2Part(MERQ_CM_ENVELOPE_SM2_BUF_LEN), sm4Part(MERQ_CM_ENVELOPE_SM4_BUF_LEN);
  int32_t sm2Len = 0, sm4Len = 0;
  if (ParseEnvelopData(u8(caData), static_cast<int32_t>(caData.size()), sm2Part.data(), &sm2Len, sm4Part.data(),
                       &sm4Len) != 0) {
    return std::nullopt;
  }
  // The reordering assumes C1 (64) || C2 (16) || C3 (32); any other SM2 part is refused.
  if (sm2Len != static_cast<int32_t>(MERQ_CM_ENVELOPE_SM2_PART_LEN)) return std::nullopt;
  unsigned char req[113];
  const unsigned char* p = sm2Part.data();
  req[0] = 0x04;
  std::memcpy(req + 1, p, 64);         // C1
  std::memcpy(req + 65, p + 80, 32);   // C3
  std::memcpy(req + 97, p + 64, 16);   // C2
  auto out = b64(req, sizeof req);
  OPENSSL_cleanse(req, sizeof req);
  return out;
}

std::string MV_guomiSDK::sm2CertAppId() { return kAppId; }

// ---- Offered to the host ----

void MV_guomiSDK::unInitGuomiSDK() { (void)MERQ_CM_Finalize(); }

std::optional<std::map<std::string, std::string>> MV_guomiSDK::calculateA() {
  Wiped a(MERQ_CM_SRP_SCALAR_LEN), A(MERQ_CM_SRP_POINT_LEN);
  uint64_t aLen = 0, ALen = 0;
  if (MERQ_CM_SRP_CalculateA(a.data(), &aLen, A.data(), &ALen) != MERQ_CM_OK) return std::nullopt;
  if (aLen > a.size() || ALen > A.size()) return std::nullopt;
  auto aText = b64(a.data(), aLen), AText = b64(A.data(), ALen);
  if (!aText || !AText) return std::nullopt;
  std::map<std::string, std::string> out;
  out.emplace("a", std::move(*aText));
  out.emplace("A", std::move(*AText));
  return out;
}

std::optional<std::string> MV_guomiSDK::calculateS1(const std::string& name, const std::string& password,
                                                    const std::string& salt, const std::string& a,
                                                    const std::string& bigA, const std::string& B) {
  Bytes saltBytes = decodeBase64(salt);
  // Login reads every salt as 32 bytes; a salt kept in its shortest form (leading zero bytes
  // dropped) is the same number and is widened here rather than refused.
  if (!saltBytes.empty() && saltBytes.size() < MERQ_CM_SRP_SCALAR_LEN) {
    saltBytes.insert(saltBytes.begin(), MERQ_CM_SRP_SCALAR_LEN - saltBytes.size(), 0);
  }
  const Wiped s(std::move(saltBytes)), ab = arg64(a), Ab = arg64(bigA), Bb = arg64(B);
  Wiped S1(MERQ_CM_SRP_POINT_LEN);
  uint64_t S1Len = 0;
  const uint32_t rv = MERQ_CM_SRP_CalculateS1(name.c_str(), password.c_str(), s.data(), s.size(), ab.data(),
                                              ab.size(), Ab.data(), Ab.size(), Bb.data(), Bb.size(), S1.data(),
                                              &S1Len);
  if (rv != MERQ_CM_OK || S1Len > S1.size()) return std::nullopt;
  return b64(S1.data(), S1Len);
}

std::optional<std::string> MV_guomiSDK::calculateM1(const std::string& A, const std::string& B,
                                                    const std::string& S1) {
  const Wiped Ab = arg64(A), Bb = arg64(B), S = arg64(S1);
  unsigned char M1[MERQ_CM_SRP_PROOF_LEN] = {};
  uint64_t M1Len = 0;
  const uint32_t rv =
      MERQ_CM_SRP_CalculateM1(Ab.data(), Ab.size(), Bb.data(), Bb.size(), S.data(), S.size(), M1, &M1Len);
  if (rv != MERQ_CM_OK || M1Len > sizeof M1) return std::nullopt;
  return b64(M1, M1Len);
}

bool MV_guomiSDK::checkM2(const std::string& A, const std::string& M1, const std::string& S1,
                          const std::string& M2) {
  const Wiped Ab = arg64(A), m1 = arg64(M1), S = arg64(S1), m2 = arg64(M2);
  return MERQ_CM_SRP_CheckM2(Ab.data(), Ab.size(), m1.data(), m1.size(), S.data(), S.size(), m2.data(),
                             m2.size()) == MERQ_CM_OK;
}

std::optional<std::string> MV_guomiSDK::randomNum(int32_t n) {
  if (n <= 0) return std::nullopt;
  try {
    Wiped buf(static_cast<size_t>(n));
    if (MERQ_CM_GenRandom(buf.data(), buf.size()) != MERQ_CM_OK) return std::nullopt;
    return b64(buf.data(), buf.size());
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::optional<std::string> MV_guomiSDK::moduleInfo() {
  char info[128] = {};
  uint64_t infoLen = 0;
  if (MERQ_CM_GetModuleInfo(info, &infoLen) != MERQ_CM_OK || infoLen >= sizeof info) return std::nullopt;
  return std::string(info, static_cast<size_t>(infoLen));
}

std::optional<std::string> MV_guomiSDK::getCertificate(const std::string& path) {
  Wiped buf(MERQ_CM_CERT_FILE_MAX);
  uint64_t len = 0;
  if (MERQ_CM_GetCertificate(path.c_str(), path.size(), buf.data(), &len) != MERQ_CM_OK || len > buf.size()) {
    return std::nullopt;
  }
  return b64(buf.data(), len);
}

void MV_guomiSDK::ImportCertificate(const std::string& path, const std::string& cert) {
  const Wiped der = arg64(cert);
  (void)MERQ_CM_ImportCertificate(path.c_str(), path.size(), der.data(), der.size());
}

std::optional<std::string> MV_guomiSDK::SM2EncodeSignedData(int32_t type, const std::string& usrCert,
                                                            const std::string& certChainList,
                                                            const std::string& inData,
                                                            const std::string& signBlob) {
  if (type <= 0) return std::nullopt;
  const Wiped cert = arg64(usrCert), chain = arg64(certChainList), data = arg64(inData), sig = arg64(signBlob);
  // The encoding holds the certificates, the data and a signer information of a few hundred
  // bytes whose issuer name comes from the signer's certificate; twice the inputs and a margin
  // is always enough, and the module checks the capacity besides.
  const uint64_t cap = 2 * (cert.size() + chain.size() + data.size()) + 4096;
  try {
    Wiped out(static_cast<size_t>(cap));
    uint64_t outLen = 0;
    const uint32_t rv = MERQ_CM_SM2EncodeSignedData(
        static_cast<uint64_t>(type), cert.data(), cert.size(), chain.empty() ? nullptr : chain.data(), chain.size(),
        data.empty() ? nullptr : data.data(), data.size(), sig.data(), sig.size(), out.data(), out.size(), &outLen);
    if (rv != MERQ_CM_OK || outLen > out.size()) return std::nullopt;
    return b64(out.data(), outLen);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

bool MV_guomiSDK::SM2VerifySignedData(const Bytes& signedData, const std::optional<Bytes>& inData) {
  // Given but empty content is still content to compare against, so it needs a pointer.
  static const unsigned char kEmpty = 0;
  const unsigned char* content = nullptr;
  if (inData) content = inData->empty() ? &kEmpty : inData->data();
  return MERQ_CM_SM2VerifySignedData(signedData.data(), signedData.size(), content,
                                     inData ? inData->size() : 0) == MERQ_CM_OK;
}

bool MV_guomiSDK::MERQ_CM_ImportSM2KeyPairWithKeyID(const std::string& keyID, const std::string& pinCode,
                                                    const std::string& appID, const std::string& mobileID,
                                                    const std::string& u1, const std::string& inData,
                                                    const std::string& savePath) {
  const Wiped u = arg64(u1);
  return MERQ_CM_ImportSM2KeyPair(u8(keyID), keyID.size(), u8(pinCode), pinCode.size(), u8(appID), appID.size(),
                                  u8(mobileID), mobileID.size(), u.data(), u.size(), u8(inData), inData.size(),
                                  savePath.c_str()) == MERQ_CM_OK;
}

std::optional<std::string> MV_guomiSDK::SM2DecryptWithPriKey(const std::string& priKey, const std::string& inData) {
  const Wiped d = arg64(priKey), cipher = arg64(inData);
  unsigned char* plain = nullptr;
  uint64_t plainLen = 0;
  const uint32_t rv = MERQ_CM_SM2Decrypt(d.data(), d.size(), cipher.data(), cipher.size(), &plain, &plainLen);
  std::optional<std::string> out;
  if (rv == MERQ_CM_OK) out = utf8(plain, plainLen);
  freeModuleOutput(plain, plainLen);
  return out;
}

std::optional<std::string> MV_guomiSDK::decryptSM2DoubleCertKey(const std::string& der) {
  const Wiped keyDer = arg64(der);
  MERQ_ECCrefPublicKey pub{};
  MERQ_ECCrefPrivateKey pri{};
  std::optional<std::string> out;
  if (Do_DTDer2SM2KeyStruct(keyDer.data(), keyDer.size(), &pub, &pri) == MERQ_CM_OK) out = b64(pri.K, sizeof pri.K);
  OPENSSL_cleanse(&pri, sizeof pri);
  return out;
}

}  // namespace mvs
