// No secret outlives the call: a test allocator under OpenSSL keeps every block it hands out on
// a list, scans each block for the secrets of the call when it is freed, and scans every block
// still alive afterwards. The secrets (private key, nonces, PIN-derived segment, the SRP
// ephemeral and password value, and the products made from them) live only on this test's
// stack, so any copy found on the heap was left by the module or by OpenSSL on its behalf.

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto_module/merq_cm.h"
#include "crypto_module/merq_cm_sm2.h"
#include "crypto_module/merq_cm_srp.h"
#include "crypto_module/merq_cm_twoparty.h"
#include "crypto_module/sm2_internal.h"
#include "crypto_module/sm2n_internal.h"
#include "crypto_module/sm2p256_internal.h"
#include "crypto_module/srp_internal.h"
#include "testsupport/tracked_heap.h"

namespace {

using B32 = std::array<uint8_t, 32>;
namespace sm2 = merq::cm::sm2;
namespace sm2n = merq::cm::sm2n;

// ---- The scan ----

namespace heap = mvs::test::tracked_heap;

constexpr int kMaxPatterns = 24;
uint8_t patterns[kMaxPatterns][32];
const char* patternNames[kMaxPatterns];
int patternCount = 0;
int hits[kMaxPatterns];

void scanBlock(const uint8_t* p, size_t n) {
  for (int i = 0; i < patternCount; ++i) {
    if (n >= 32 && memmem(p, n, patterns[i], 32) != nullptr) ++hits[i];
  }
}

// Installed before any other static initialiser of the program can call OpenSSL.
bool installed = false;
__attribute__((constructor(101))) void install() { installed = heap::installForOpenSsl(); }

void addPattern(const char* name, const uint8_t* be32) {
  ASSERT_LT(patternCount + 2, kMaxPatterns);
  std::memcpy(patterns[patternCount], be32, 32);
  patternNames[patternCount++] = name;
  // The same value as BIGNUM words on a little-endian machine.
  for (int i = 0; i < 32; ++i) patterns[patternCount][i] = be32[31 - i];
  patternNames[patternCount++] = name;
}

void startScan() {
  std::fill(std::begin(hits), std::end(hits), 0);
  heap::startScan(scanBlock);
}

// Scans what is still alive, stops, and lists each secret found anywhere.
std::string stopScan() {
  heap::stopScan(scanBlock);
  std::string found;
  for (int i = 0; i < patternCount; ++i) {
    if (hits[i] != 0) found += std::string(patternNames[i]) + (i % 2 == 0 ? " (big-endian) " : " (words) ");
  }
  patternCount = 0;
  return found;
}

// ---- Values the test computes on its own stack ----

B32 toB(const sm2n::Scalar& s) {
  B32 b;
  sm2n::toBytes(b.data(), s);
  return b;
}

sm2n::Scalar fromB(const B32& b) {
  sm2n::Scalar s;
  sm2n::fromBytes(s, b.data());
  return s;
}

B32 nonce() {
  B32 k;
  EXPECT_TRUE(sm2n::randomNonce(k.data()));
  return k;
}

// The unreduced 512-bit product a·b of two residues, its low and high halves.
std::pair<B32, B32> wideProduct(const B32& a, const B32& b) {
  BIGNUM *x = BN_bin2bn(a.data(), 32, nullptr), *y = BN_bin2bn(b.data(), 32, nullptr), *p = BN_new();
  BN_CTX* ctx = BN_CTX_new();
  BN_mul(p, x, y, ctx);
  uint8_t wide[64];
  BN_bn2binpad(p, wide, 64);
  BN_clear_free(x);
  BN_clear_free(y);
  BN_clear_free(p);
  BN_CTX_free(ctx);
  std::pair<B32, B32> out;
  std::memcpy(out.second.data(), wide, 32);
  std::memcpy(out.first.data(), wide + 32, 32);
  OPENSSL_cleanse(wide, sizeof wide);
  return out;
}

class SecretResidue : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer build loads libssl, whose constructor allocates through OpenSSL before any
    // code of this program runs; the normal build makes the check.
    if (!installed) GTEST_SKIP() << "OpenSSL allocated before the test allocator could be installed";
#endif
    ASSERT_TRUE(installed);
    ASSERT_EQ(MERQ_CM_Initialize(), 0u);
  }
};

TEST_F(SecretResidue, OneSidedSignerLeavesNoKeyNonceOrProduct) {
  B32 d = nonce(), k = nonce(), e = nonce();
  uint8_t sig[64];
  // Warm up what is built once (tables, fetched digests).
  ASSERT_EQ(sm2::signScalar(d.data(), e.data(), 32, sig), sm2::Result::kOk);

  // r, k − r·d and (1 + d)⁻¹ · (k − r·d) as the signer meets them.
  merq::cm::sm2p256::Point kG;
  uint8_t xy[64];
  ASSERT_TRUE(merq::cm::sm2p256::mulBase(kG, k.data()) && merq::cm::sm2p256::toXY(kG, xy));
  B32 x1;
  std::memcpy(x1.data(), xy, 32);
  sm2n::Scalar r, t, inv, dd = fromB(d);
  sm2n::add(r, fromB(e), fromB(x1));
  sm2n::mul(t, r, dd);
  sm2n::sub(t, fromB(k), t);
  sm2n::add(inv, dd, sm2n::one());
  ASSERT_TRUE(sm2n::invert(inv, inv));
  const B32 tb = toB(t), invb = toB(inv);
  const auto [lo, hi] = wideProduct(invb, tb);
  addPattern("d", d.data());
  addPattern("k", k.data());
  addPattern("k - r*d", tb.data());
  addPattern("(1+d)^-1", invb.data());
  addPattern("product, low half", lo.data());
  addPattern("product, high half", hi.data());

  startScan();
  // The call with the known nonce comes last, so that no later call can overwrite what it left.
  uint64_t len = 0;
  ASSERT_EQ(MERQ_CM_SM2SignData(d.data(), 32, e.data(), 32, sig, &len), 0u);
  ASSERT_EQ(sm2::signScalar(d.data(), e.data(), 32, sig, k.data()), sm2::Result::kOk);
  EXPECT_EQ(stopScan(), "");
}

TEST_F(SecretResidue, TwoPartyStepsLeaveNoSegmentOrNonce) {
  const std::string keyID = "residue-key", appID = "residue-app", mobileID = "residue-mobile", pin = "0087654321";
  auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  B32 d1;
  ASSERT_TRUE(merq::cm::segmentBytes(u(keyID), keyID.size(), u(pin), pin.size(), u(appID), appID.size(), u(mobileID),
                                     mobileID.size(), d1.data()));
  // Service points: any valid points serve the client's side.
  B32 unused;
  uint8_t R1[64], R2[64];
  uint64_t n1 = 0, n2 = 0;
  ASSERT_EQ(MERQ_CM_GenSM2KeyPair(unused.data(), &n1, R1, &n2), 0u);
  ASSERT_EQ(MERQ_CM_GenSM2KeyPair(unused.data(), &n1, R2, &n2), 0u);
  const B32 e = nonce(), S1 = nonce(), S2 = nonce();
  B32 k3, k4, r, rAlpha;
  uint8_t ds1[64], sig[64];
  uint64_t l1 = 0, l2 = 0, l3 = 0, l4 = 0, l5 = 0, l6 = 0;
  auto b1 = [&] {
    return MERQ_CM_SM2Sign_B1(u(keyID), keyID.size(), u(pin), pin.size(), u(appID), appID.size(), u(mobileID),
                              mobileID.size(), e.data(), 32, R1, 64, R2, 64, k3.data(), &l1, k4.data(), &l2, r.data(),
                              &l3, rAlpha.data(), &l4, ds1, &l5);
  };
  auto b2 = [&] {
    return MERQ_CM_SM2Sign_B2(u(keyID), keyID.size(), u(pin), pin.size(), u(appID), appID.size(), u(mobileID),
                              mobileID.size(), k3.data(), 32, S1.data(), 32, S2.data(), 32, r.data(), 32, sig, &l6);
  };
  ASSERT_EQ(b1(), 0u);  // warm-up

  sm2n::Scalar inv = fromB(d1);
  ASSERT_TRUE(sm2n::invert(inv, inv));
  const B32 invb = toB(inv);
  addPattern("d1", d1.data());
  addPattern("d1^-1", invb.data());
  startScan();
  ASSERT_EQ(b1(), 0u);
  // The nonces of this B1 are known only now; B2 must not leave k3 or k3·S1 behind either.
  sm2n::Scalar t;
  sm2n::mul(t, fromB(k3), fromB(S1));
  const B32 k3s1 = toB(t);
  sm2n::mul(t, inv, fromB(S2));
  const B32 s2inv = toB(t);
  std::string found = stopScan();
  addPattern("d1", d1.data());
  addPattern("d1^-1", invb.data());
  addPattern("k3", k3.data());
  addPattern("k3*S1", k3s1.data());
  addPattern("d1^-1*S2", s2inv.data());
  startScan();
  ASSERT_EQ(b2(), 0u);
  found += stopScan();
  EXPECT_EQ(found, "");
}

TEST_F(SecretResidue, SrpPremasterLeavesNoEphemeralOrPasswordValue) {
  const char* user = "residue-user";
  const char* password = "residue-password";
  uint8_t salt[32], V[64], a[32], A[64], b[32], B[64], S1[64];
  uint64_t l[7] = {};
  ASSERT_EQ(MERQ_CM_SRP_CalculateVerifier(user, password, salt, &l[0], V, &l[1]), 0u);
  ASSERT_EQ(MERQ_CM_SRP_CalculateA(a, &l[2], A, &l[3]), 0u);
  ASSERT_EQ(MERQ_CM_SRP_CalculateB(V, 64, b, &l[4], B, &l[5]), 0u);
  ASSERT_EQ(MERQ_CM_SRP_CalculateS1(user, password, salt, 32, a, 32, A, 64, B, 64, S1, &l[6]), 0u);  // warm-up

  B32 x;
  {
    BIGNUM* s = BN_bin2bn(salt, 32, nullptr);
    uint8_t xb[EVP_MAX_MD_SIZE];
    size_t xLen = 0;
    ASSERT_TRUE(merq::cm::srp::calcXBytes(sm2::sm3(), s, user, password, xb, &xLen));
    ASSERT_EQ(xLen, 32u);
    std::memcpy(x.data(), xb, 32);
    BN_free(s);
  }
  addPattern("a", a);
  addPattern("x", x.data());
  startScan();
  ASSERT_EQ(MERQ_CM_SRP_CalculateS1(user, password, salt, 32, a, 32, A, 64, B, 64, S1, &l[6]), 0u);
  EXPECT_EQ(stopScan(), "");
}

}  // namespace
