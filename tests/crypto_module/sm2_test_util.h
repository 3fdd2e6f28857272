// Shared by the crypto module's suites: hex, random bytes, the module log, a fixture that starts
// from a freshly initialised module; for the SM2 suites the GM/T 0003.5 Annex A/C values, and OpenSSL as the
// independent side (keys from blobs, raw and ID-based verification, a hand-made Z value,
// throwaway certificates).
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <gtest/gtest.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "crypto_module/merq_cm.h"
#include "platform/paths.h"
#include "testsupport/temp_dir.h"
#include "platform/openssl_ptr.h"

namespace sm2test {

using Bytes = std::vector<uint8_t>;

inline Bytes fromHex(std::string_view h) {
  Bytes out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(nib(h[i]) << 4 | nib(h[i + 1])));
  return out;
}

inline std::string toHex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
inline std::string toHex(const Bytes& b) { return toHex(b.data(), b.size()); }

inline Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
inline Bytes textBytes(std::string_view t) { return Bytes(t.begin(), t.end()); }
inline Bytes randomBytes(size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// GM/T 0003.5 Annex A (signature) and Annex C (encryption): one key, one nonce.
namespace annex {
inline const Bytes d = fromHex("3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8");
inline const Bytes pub = fromHex(
    "09F9DF311E5421A150DD7D161E4BC5C672179FAD1833FC076BB08FF356F35020"
    "CCEA490CE26775A52DC6EA718CC1AA600AED05FBF35E084A6632F6072DA9AD13");
inline const Bytes k = fromHex("59276E27D506861A16680F3AD9C02DCCEF3CC1FA3CDBE4CE6D54B80DEAC1BC21");
inline const Bytes z = fromHex("B2E14C5C79C6DF5B85F4FE7ED8DB7A262B9DA7E07CCB0EA9F4747B8CCDA8A4F3");
inline const Bytes e = fromHex("F0B43E94BA45ACCAACE692ED534382EB17E6AB5A19CE7B31F4486FDFC0D28640");
inline const Bytes r = fromHex("F5A03B0648D2C4630EEAC513E1BB81A15944DA3827D5B74143AC7EACEEE720B3");
inline const Bytes s = fromHex("B1B6AA29DF212FD8763182BC0D421CA1BB9038FD1F7F42D4840B69C485BBC1AA");
inline const Bytes c1 = fromHex(
    "04"
    "04EBFC718E8D1798620432268E77FEB6415E2EDE0E073C0F4F640ECD2E149A73"
    "E858F9D81E5430A57B36DAAB8F950A3C64E6EE6A63094D99283AFF767E124DF0");
inline const Bytes c3 = fromHex("59983C18F809E262923C53AEC295D30383B54E39D609D160AFCB1908D0BD8766");
inline const Bytes c2 = fromHex("21886CA989CA9C7D58087307CA93092D651EFA");
inline const char* kSignMessage = "message digest";
inline const char* kEncMessage = "encryption standard";
}  // namespace annex

inline const char* kDistId = "1234567812345678";

using PkeyPtr = mvs::OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using X509Ptr = mvs::OpenSslPtr<X509, X509_free>;

inline Bytes sm3(const Bytes& data) {
  Bytes out(32);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sm3(), nullptr);
  return out;
}

// An OpenSSL SM2 key from the module's blobs (the private key may be left out).
inline PkeyPtr keyFromBlobs(const Bytes* priv, const Bytes& pub64) {
  Bytes pub65 = cat({0x04}, pub64);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  BIGNUM* d = priv ? BN_bin2bn(priv->data(), static_cast<int>(priv->size()), nullptr) : nullptr;
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub65.data(), pub65.size());
  if (d) OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
  EVP_PKEY* pkey = nullptr;
  if (ctx && EVP_PKEY_fromdata_init(ctx) == 1) {
    EVP_PKEY_fromdata(ctx, &pkey, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_clear_free(d);
  return PkeyPtr(pkey);
}

// A fresh OpenSSL SM2 key and its blobs.
struct OsslKey {
  PkeyPtr pkey;
  Bytes priv;  // 32
  Bytes pub;   // 64
};
inline OsslKey opensslKey() {
  OsslKey k;
  k.pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  BIGNUM* d = nullptr;
  EVP_PKEY_get_bn_param(k.pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d);
  k.priv.resize(32);
  BN_bn2binpad(d, k.priv.data(), 32);
  BN_clear_free(d);
  uint8_t pub65[65];
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(k.pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, pub65, sizeof pub65, &len);
  k.pub.assign(pub65 + 1, pub65 + 65);
  return k;
}

inline Bytes rsToDer(const uint8_t* rs) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(rs, 32, nullptr), BN_bin2bn(rs + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int n = i2d_ECDSA_SIG(sig, &der);
  Bytes out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

inline Bytes derToRs(const Bytes& der) {
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  Bytes out(64);
  if (sig) {
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data() + 32, 32);
  }
  ECDSA_SIG_free(sig);
  return out;
}

// OpenSSL's verification over a raw e (no Z, no hash).
inline bool opensslVerifyRaw(EVP_PKEY* pkey, const Bytes& e, const uint8_t* rs) {
  Bytes der = rsToDer(rs);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  bool ok =
      ctx && EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_verify(ctx, der.data(), der.size(), e.data(), e.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// OpenSSL's message verification with SM3 and the distinguishing ID.
inline bool opensslVerifyMessage(EVP_PKEY* pkey, const Bytes& msg, const uint8_t* rs) {
  Bytes der = rsToDer(rs);
  EVP_MD_CTX* mctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(pkey, nullptr);
  bool ok = mctx && pctx && EVP_PKEY_CTX_set1_id(pctx, kDistId, 16) == 1;
  if (ok) EVP_MD_CTX_set_pkey_ctx(mctx, pctx);
  ok = ok && EVP_DigestVerifyInit(mctx, nullptr, EVP_sm3(), nullptr, pkey) == 1 &&
       EVP_DigestVerify(mctx, der.data(), der.size(), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(mctx);
  EVP_PKEY_CTX_free(pctx);
  return ok;
}

// OpenSSL's message signature with SM3 and the distinguishing ID, as r || s.
inline Bytes opensslSignMessage(EVP_PKEY* pkey, const Bytes& msg) {
  EVP_MD_CTX* mctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(pkey, nullptr);
  Bytes der(128);
  size_t len = der.size();
  bool ok = mctx && pctx && EVP_PKEY_CTX_set1_id(pctx, kDistId, 16) == 1;
  if (ok) EVP_MD_CTX_set_pkey_ctx(mctx, pctx);
  ok = ok && EVP_DigestSignInit(mctx, nullptr, EVP_sm3(), nullptr, pkey) == 1 &&
       EVP_DigestSign(mctx, der.data(), &len, msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(mctx);
  EVP_PKEY_CTX_free(pctx);
  if (!ok) return {};
  der.resize(len);
  return derToRs(der);
}

// The SM2 curve through OpenSSL, independent of the module's own arithmetic.
struct OpenSslCurve {
  EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
  BN_CTX* ctx = BN_CTX_new();
  OpenSslCurve() = default;
  OpenSslCurve(const OpenSslCurve&) = delete;
  OpenSslCurve& operator=(const OpenSslCurve&) = delete;
  ~OpenSslCurve() {
    BN_CTX_free(ctx);
    EC_GROUP_free(g);
  }
  const BIGNUM* n() const { return EC_GROUP_get0_order(g); }
  // The point x || y, or null when it is not on the curve; the caller frees it.
  EC_POINT* point(const Bytes& xy) const {
    if (xy.size() != 64) return nullptr;
    uint8_t oct[65] = {0x04};
    std::memcpy(oct + 1, xy.data(), 64);
    EC_POINT* p = EC_POINT_new(g);
    if (EC_POINT_oct2point(g, p, oct, sizeof oct, ctx) != 1) {
      EC_POINT_free(p);
      return nullptr;
    }
    return p;
  }
  // x || y of a point; empty at infinity.
  Bytes blob(const EC_POINT* p) const {
    uint8_t buf[65] = {};
    if (EC_POINT_point2oct(g, p, POINT_CONVERSION_UNCOMPRESSED, buf, sizeof buf, ctx) != 65) return {};
    return Bytes(buf + 1, buf + 65);
  }
  // v as 32 big-endian bytes.
  static Bytes fixed(const BIGNUM* v) {
    Bytes out(32);
    BN_bn2binpad(v, out.data(), 32);
    return out;
  }
  // n + delta (delta may be negative), as 32 bytes.
  Bytes nPlus(long delta) const {
    BIGNUM* v = BN_dup(n());
    if (delta >= 0)
      BN_add_word(v, static_cast<BN_ULONG>(delta));
    else
      BN_sub_word(v, static_cast<BN_ULONG>(-delta));
    Bytes out = fixed(v);
    BN_free(v);
    return out;
  }
  // k·G as x || y.
  Bytes mulG(const Bytes& k) const {
    BIGNUM* kb = BN_bin2bn(k.data(), static_cast<int>(k.size()), nullptr);
    EC_POINT* p = EC_POINT_new(g);
    EC_POINT_mul(g, p, kb, nullptr, nullptr, ctx);
    Bytes out = blob(p);
    BN_clear_free(kb);
    EC_POINT_free(p);
    return out;
  }
};

// k·G computed with OpenSSL's EC API, as a 64-byte blob.
inline Bytes opensslMulG(const Bytes& k) { return OpenSslCurve().mulG(k); }

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA), written out here independently of the
// module.
inline Bytes zValue(const Bytes& pub64, std::string_view id = kDistId) {
  EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
  BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *gx = BN_new(), *gy = BN_new();
  EC_GROUP_get_curve(g, p, a, b, nullptr);
  EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), gx, gy, nullptr);
  Bytes data = {static_cast<uint8_t>(id.size() * 8 >> 8), static_cast<uint8_t>(id.size() * 8)};
  data.insert(data.end(), id.begin(), id.end());
  for (BIGNUM* v : {a, b, gx, gy}) {
    uint8_t buf[32];
    BN_bn2binpad(v, buf, 32);
    data.insert(data.end(), buf, buf + 32);
  }
  data.insert(data.end(), pub64.begin(), pub64.end());
  for (BIGNUM* v : {p, a, b, gx, gy}) BN_free(v);
  EC_GROUP_free(g);
  return sm3(data);
}

// A throwaway certificate for subject, signed by a P-256 key (its signature is never checked).
inline Bytes certificateDer(EVP_PKEY* subject) {
  PkeyPtr issuer(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  X509Ptr x(X509_new());
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Test"), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
  X509_set_pubkey(x.get(), subject);
  X509_sign(x.get(), issuer.get(), EVP_sha256());
  unsigned char* der = nullptr;
  int n = i2d_X509(x.get(), &der);
  Bytes out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  return out;
}

inline std::string logPath() { return mvs::platform::dataRoot() + "/MERQ_CM_err.log"; }
inline std::string moduleLog() { return mvs::test::readFile(logPath()); }
inline bool logHas(const std::string& text) { return moduleLog().find(text) != std::string::npos; }
inline void clearModuleLog() { std::remove(logPath().c_str()); }

// The messages of the module log, without time stamp and source.
inline std::vector<std::string> logMessages() {
  std::vector<std::string> out;
  std::string log = moduleLog();
  size_t pos = 0;
  while (pos < log.size()) {
    size_t end = log.find('\n', pos);
    std::string line = log.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    size_t hash = line.find(" # ");
    out.push_back(hash == std::string::npos ? line : line.substr(hash + 3));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return out;
}

// Each test starts from a freshly initialised module and an empty log, and leaves it finalised.
class FreshModule : public ::testing::Test {
 protected:
  void SetUp() override {
    MERQ_CM_Finalize();
    ASSERT_EQ(MERQ_CM_Initialize(), 0u);
    clearModuleLog();
  }
  void TearDown() override { MERQ_CM_Finalize(); }
};

}  // namespace sm2test
