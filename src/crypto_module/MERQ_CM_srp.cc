// EC-SRP login and password-change steps on the SM2 curve.

#include "crypto_module/merq_cm_srp.h"

#include <openssl/crypto.h>

#include <array>
#include <cstring>
#include <utility>

#include "crypto_module/module_internal.h"
#include "crypto_module/sm2_internal.h"
#include "crypto_module/sm2n_internal.h"
#include "crypto_module/srp_internal.h"

namespace {

namespace sm2 = merq::cm::sm2;
namespace srp = merq::cm::srp;
namespace p256 = merq::cm::sm2p256;
namespace sm2n = merq::cm::sm2n;
using merq::cm::Secret;
using sm2::BnPtr;
using sm2::PointPtr;
using Bytes32 = std::array<uint8_t, sm2::kScalarLen>;

constexpr size_t kScalar = MERQ_CM_SRP_SCALAR_LEN;
constexpr size_t kPoint = MERQ_CM_SRP_POINT_LEN;
constexpr size_t kProof = MERQ_CM_SRP_PROOF_LEN;

#define SRP_FAIL(msg, rv) \
  do {                    \
    MERQ_LOG(msg);        \
    return (rv);          \
  } while (0)

// r = s·P, or s·G when P is null, on the core's constant-time multiplication.
bool mul(EC_POINT* r, const EC_POINT* P, const BIGNUM* s) {
  return P == nullptr ? sm2::mul(r, s, nullptr, nullptr) : sm2::mul(r, nullptr, P, s);
}

// u = SM3(A || B) over the two blobs as given, as 32 bytes; false for u = 0.
bool hashU(const unsigned char* A, const unsigned char* B, uint8_t* u32) {
  if (!sm2::sm3Digest(A, kPoint, B, kPoint, nullptr, 0, u32)) return false;
  uint8_t any = 0;
  for (size_t i = 0; i < sm2::kHashLen; ++i) any |= u32[i];
  return any != 0;
}

// u as a number; null for u = 0.
BnPtr hashU(const unsigned char* A, const unsigned char* B) {
  uint8_t h[sm2::kHashLen];
  return hashU(A, B, h) ? sm2::bnFromBytes(h, sizeof h) : nullptr;
}

// A salt is the server's value: every honest one is drawn from [1, n - 1], so one outside it
// was chosen, and the client computes nothing from it.
bool saltInRange(const BIGNUM* s) {
  const BIGNUM* n = sm2::order();
  return s != nullptr && n != nullptr && !BN_is_zero(s) && BN_cmp(s, n) < 0;
}

}  // namespace

extern "C" uint32_t MERQ_CM_SRP_CalculateVerifier(const char* user, const char* password, unsigned char* salt,
                                                  uint64_t* saltLen, unsigned char* verifier, uint64_t* verifierLen) {
  if (user == nullptr || password == nullptr || salt == nullptr || saltLen == nullptr || verifier == nullptr ||
      verifierLen == nullptr) {
    SRP_FAIL("MERQ_CM_SRP_CalculateVerifier, input data error", MERQ_CM_ERR_INPUT);
  }
  MERQ_REQUIRE_INIT("MERQ_CM_SRP_CalculateVerifier");
  if (sm2::group() == nullptr) {
    SRP_FAIL("MERQ_CM_SRP_CalculateVerifier, EC_GROUP_new_by_curve_name error", MERQ_CM_SRP_ERR_GROUP);
  }
  srp::CtxPtr ctx = srp::newCtx();
  PointPtr V = sm2::newPoint();
  if (!ctx) SRP_FAIL("MERQ_CM_SRP_CreateVerifier, BN_CTX_new error", MERQ_CM_ERR_MEMORY);
  if (!V) SRP_FAIL("MERQ_CM_SRP_CreateVerifier, BN_new error", MERQ_CM_ERR_MEMORY);
  if (sm2::order() == nullptr) SRP_FAIL("MERQ_CM_SRP_CreateVerifier, EC_GROUP_get_order error", MERQ_CM_ERR_KEY);
  BnPtr s = sm2::randomScalar();
  if (!s) SRP_FAIL("MERQ_CM_SRP_CreateVerifier, BN_rand_range error", MERQ_CM_ERR_RANDOM);
  if (!sm2::bnToFixed(s.get(), salt, kScalar))
    SRP_FAIL("MERQ_CM_SRP_CreateVerifier, BN_bn2bin error", MERQ_CM_ERR_RANDOM);
  *saltLen = kScalar;
  BnPtr x = srp::calcX(sm2::sm3(), s.get(), user, password);
  if (!x) SRP_FAIL("MERQ_CM_SRP_CreateVerifier, MERQ_CM_SRP_Calc_x error", MERQ_CM_ERR_SRP_VERIFIER);
  if (!mul(V.get(), nullptr, x.get())) {
    SRP_FAIL("MERQ_CM_SRP_CreateVerifier, EC_POINT_mul error", MERQ_CM_ERR_SRP_VERIFIER);
  }
  uint32_t rv = merq::cm::ECPOINT2ECCPOINTBlob(V.get(), verifier, verifierLen);
  if (rv != MERQ_CM_OK) MERQ_LOG_RV("MERQ_CM_SRP_CreateVerifier, ECPOINT2ECCPOINTBlob rv = ", rv);
  return rv;
}

extern "C" uint32_t MERQ_CM_SRP_CalculateA(unsigned char* a, uint64_t* aLen, unsigned char* A, uint64_t* ALen) {
  if (a == nullptr || aLen == nullptr || A == nullptr || ALen == nullptr) {
    SRP_FAIL("MERQ_CM_SRP_CalculateA, input data error", MERQ_CM_ERR_INPUT);
  }
  MERQ_REQUIRE_INIT("MERQ_CM_SRP_CalculateA");
  if (sm2::group() == nullptr) {
    SRP_FAIL("MERQ_CM_SRP_CalculateA, EC_GROUP_new_by_curve_name error", MERQ_CM_SRP_ERR_GROUP);
  }
  srp::CtxPtr ctx = srp::newCtx();
  PointPtr P = sm2::newPoint();
  if (!ctx) SRP_FAIL("MERQ_CM_SRP_CalculateA, BN_CTX_new error", MERQ_CM_ERR_MEMORY);
  if (!P) SRP_FAIL("MERQ_CM_SRP_CalculateA, BN_new error", MERQ_CM_ERR_MEMORY);
  if (sm2::order() == nullptr) SRP_FAIL("MERQ_CM_SRP_CalculateA, EC_GROUP_get_order error", MERQ_CM_ERR_KEY);
  BnPtr av = sm2::randomScalar();
  if (!av) SRP_FAIL("MERQ_CM_SRP_CalculateA, BN_rand_range error", MERQ_CM_ERR_RANDOM);
  if (!sm2::bnToFixed(av.get(), a, kScalar)) SRP_FAIL("MERQ_CM_SRP_CalculateA, BN_bn2bin error", MERQ_CM_ERR_RANDOM);
  *aLen = kScalar;
  if (!mul(P.get(), nullptr, av.get()))
    SRP_FAIL("MERQ_CM_SRP_CalculateA, MERQ_CM_SRP_Calc_A error", MERQ_CM_ERR_SRP);
  uint32_t rv = merq::cm::ECPOINT2ECCPOINTBlob(P.get(), A, ALen);
  if (rv != MERQ_CM_OK) MERQ_LOG_RV("MERQ_CM_SRP_CalculateA, ECPOINT2ECCPOINTBlob rv = ", rv);
  return rv;
}

extern "C" uint32_t MERQ_CM_SRP_CalculateB(const unsigned char* V, uint64_t VLen, unsigned char* b, uint64_t* bLen,
                                           unsigned char* B, uint64_t* BLen) {
  if (V == nullptr || VLen != kPoint || b == nullptr || bLen == nullptr || B == nullptr || BLen == nullptr) {
    SRP_FAIL("MERQ_CM_SRP_CalculateB, input data error", MERQ_CM_ERR_INPUT);
  }
  MERQ_REQUIRE_INIT("MERQ_CM_SRP_CalculateB");
  if (sm2::group() == nullptr) {
    SRP_FAIL("MERQ_CM_SRP_CalculateB, EC_GROUP_new_by_curve_name error", MERQ_CM_SRP_ERR_GROUP);
  }
  srp::CtxPtr ctx = srp::newCtx();
  PointPtr P = sm2::newPoint();
  if (!ctx) SRP_FAIL("MERQ_CM_SRP_CalculateB, BN_CTX_new error", MERQ_CM_ERR_MEMORY);
  if (!P) SRP_FAIL("MERQ_CM_SRP_CalculateB, BN_new error", MERQ_CM_ERR_MEMORY);
  PointPtr Vp = merq::cm::ECCPOINTBlob2ECPOINT(V, VLen);
  if (!Vp) SRP_FAIL("MERQ_CM_SRP_CalculateB, ECCPOINTBlob2ECPOINT error", MERQ_CM_ERR_INPUT);
  if (sm2::order() == nullptr) SRP_FAIL("MERQ_CM_SRP_CalculateB, EC_GROUP_get_order error", MERQ_CM_ERR_KEY);
  BnPtr bv = sm2::randomScalar();
  if (!bv) SRP_FAIL("MERQ_CM_SRP_CalculateB, BN_rand_range error", MERQ_CM_ERR_RANDOM);
  if (!sm2::bnToFixed(bv.get(), b, kScalar)) SRP_FAIL("MERQ_CM_SRP_CalculateB, BN_bn2bin error", MERQ_CM_ERR_RANDOM);
  *bLen = kScalar;
  BnPtr k = srp::calcKCurve(sm2::group());
  if (!k) SRP_FAIL("MERQ_CM_SRP_CalculateB, MERQ_CM_srp_Calc_k error", MERQ_CM_ERR_SRP);
  // B = b·G + k·V
  if (!sm2::mul(P.get(), bv.get(), Vp.get(), k.get())) {
    SRP_FAIL("MERQ_CM_SRP_CalculateB, EC_POINT_mul error", MERQ_CM_ERR_SRP);
  }
  uint32_t rv = merq::cm::ECPOINT2ECCPOINTBlob(P.get(), B, BLen);
  if (rv != MERQ_CM_OK) MERQ_LOG_RV("MERQ_CM_SRP_CalculateB, ECPOINT2ECCPOINTBlob rv = ", rv);
  return rv;
}

extern "C" uint32_t MERQ_CM_SRP_CalculateS1(const char* user, const char* password, const unsigned char* salt,
                                            uint64_t saltLen, const unsigned char* a, uint64_t aLen,
                                            const unsigned char* A, uint64_t ALen, const unsigned char* B,
                                            uint64_t BLen, unsigned char* S1, uint64_t* S1Len) {
  if (user == nullptr || password == nullptr || salt == nullptr || saltLen != kScalar || a == nullptr ||
      aLen != kScalar || A == nullptr || ALen != kPoint || B == nullptr || BLen != kPoint || S1 == nullptr ||
      S1Len == nullptr) {
    SRP_FAIL("MERQ_CM_SRP_CalculateS1, input data error", MERQ_CM_ERR_INPUT);
  }
  MERQ_REQUIRE_INIT("MERQ_CM_SRP_CalculateS1");
  const EC_GROUP* group = sm2::group();
  if (group == nullptr || !p256::ready() || !sm2n::ready()) {
    SRP_FAIL("MERQ_CM_SRP_CalculateS1, EC_GROUP_new_by_curve_name error", MERQ_CM_SRP_ERR_GROUP);
  }
  BnPtr s = sm2::bnFromBytes(salt, kScalar);
  if (!s) SRP_FAIL("MERQ_CM_SRP_CalculateS1, BN_bin2bn error", MERQ_CM_ERR_INPUT);
  if (!saltInRange(s.get())) SRP_FAIL("MERQ_CM_SRP_CalculateS1, input data error", MERQ_CM_ERR_INPUT);
  p256::Point Bp;
  if (!merq::cm::ECCPOINTBlob2ECPOINT(B, BLen) || !p256::fromXY(B, Bp)) {
    SRP_FAIL("MERQ_CM_SRP_CalculateS1, ECCPOINTBlob2ECPOINT error", MERQ_CM_ERR_INPUT);
  }
  Bytes32 ub;
  if (!hashU(A, B, ub.data())) SRP_FAIL("MERQ_CM_SRP_CalculateS1, MERQ_CM_SRP_Calc_u error", MERQ_CM_ERR_SRP);
  Secret<std::array<uint8_t, EVP_MAX_MD_SIZE>> xb;
  size_t xLen = 0;
  if (!srp::calcXBytes(sm2::sm3(), s.get(), user, password, xb.v.data(), &xLen) || xLen != kScalar) {
    SRP_FAIL("MERQ_CM_SRP_CalculateS1, MERQ_CM_SRP_Calc_x error", MERQ_CM_ERR_SRP);
  }
  BnPtr k = srp::calcKCurve(group);
  Bytes32 kb;
  if (!k || !sm2::bnToFixed(k.get(), kb.data(), kScalar)) {
    SRP_FAIL("MERQ_CM_SRP_CalculateS1, MERQ_CM_srp_Calc_k error", MERQ_CM_ERR_SRP);
  }
  // T = B − ((k·x) mod n)·G and S = ((u·x + a) mod n)·T, all on the constant-time arithmetic:
  // x and a are secret, and so is every point but B.
  Secret<sm2n::Scalar> x, t;
  sm2n::Scalar kv, uv;
  Secret<Bytes32> tb;
  Secret<p256::Point> T, S;
  sm2n::fromBytes(x.v, xb.v.data());
  sm2n::fromBytes(kv, kb.data());
  sm2n::mul(t.v, kv, x.v);
  sm2n::toBytes(tb.v.data(), t.v);
  if (!p256::mulBase(T.v, tb.v.data())) SRP_FAIL("MERQ_CM_SRP_CalculateS1, EC_POINT_mul error", MERQ_CM_ERR_SRP);
  p256::negate(T.v, T.v);
  p256::add(T.v, T.v, Bp);
  sm2n::fromBytes(uv, ub.data());
  sm2n::mul(t.v, uv, x.v);
  Secret<sm2n::Scalar> av;
  sm2n::fromBytes(av.v, a);
  sm2n::add(t.v, t.v, av.v);
  sm2n::toBytes(tb.v.data(), t.v);
  if (!p256::mul(S.v, tb.v.data(), T.v)) SRP_FAIL("MERQ_CM_SRP_CalculateS1, EC_POINT_mul error", MERQ_CM_ERR_SRP);
  // A B that cancels k·x·G leaves S at infinity, which the writer refuses.
  uint32_t rv = merq::cm::ECPOINT2ECCPOINTBlob(S.v, S1, S1Len);
  if (rv != MERQ_CM_OK) MERQ_LOG_RV("MERQ_CM_SRP_CalculateS1, ECPOINT2ECCPOINTBlob rv = ", rv);
  return rv;
}

extern "C" uint32_t MERQ_CM_SRP_CalculateS2(const unsigned char* V, uint64_t VLen, const unsigned char* b,
                                            uint64_t bLen, const unsigned char* A, uint64_t ALen,
                                            const unsigned char* B, uint64_t BLen, unsigned char* S2, uint64_t* S2Len) {
  if (V == nullptr || VLen != kPoint || b == nullptr || bLen != kScalar || A == nullptr || ALen != kPoint ||
      B == nullptr || BLen != kPoint || S2 == nullptr || S2Len == nullptr) {
    SRP_FAIL("MERQ_CM_SRP_CalculateS2, input data error", MERQ_CM_ERR_INPUT);
  }
  MERQ_REQUIRE_INIT("MERQ_CM_SRP_CalculateS2");
  const EC_GROUP* group = sm2::group();
  if (group == nullptr) SRP_FAIL("MERQ_CM_SRP_CalculateS2, EC_GROUP_new_by_curve_name error", MERQ_CM_SRP_ERR_GROUP);
  srp::CtxPtr ctx = srp::newCtx();
  PointPtr T = sm2::newPoint();
  if (!ctx) SRP_FAIL("MERQ_CM_SRP_CalculateS2, BN_CTX_new error", MERQ_CM_ERR_MEMORY);
  if (!T) SRP_FAIL("MERQ_CM_SRP_CalculateS2, BN_new error", MERQ_CM_ERR_MEMORY);
  PointPtr Vp = merq::cm::ECCPOINTBlob2ECPOINT(V, VLen);
  if (!Vp) SRP_FAIL("MERQ_CM_SRP_CalculateS2, ECCPOINTBlob2ECPOINT error", MERQ_CM_ERR_INPUT);
  PointPtr Ap = merq::cm::ECCPOINTBlob2ECPOINT(A, ALen);
  if (!Ap) SRP_FAIL("MERQ_CM_SRP_CalculateS2, ECCPOINTBlob2ECPOINT error", MERQ_CM_ERR_INPUT);
  BnPtr u = hashU(A, B);
  if (!u) SRP_FAIL("MERQ_CM_SRP_CalculateS2, MERQ_CM_SRP_Calc_u error", MERQ_CM_ERR_SRP);
  if (!mul(T.get(), Vp.get(), u.get()))
    SRP_FAIL("MERQ_CM_SRP_CalculateS2, EC_POINT_mul error", MERQ_CM_ERR_SRP);
  if (EC_POINT_add(group, T.get(), T.get(), Ap.get(), ctx.get()) != 1) {
    SRP_FAIL("MERQ_CM_SRP_CalculateS2, EC_POINT_add error", MERQ_CM_ERR_SRP);
  }
  // S = b·T depends on the secret b: it stays on the constant-time arithmetic until written.
  p256::Point Tf;
  Secret<p256::Point> Sf;
  if (EC_POINT_is_at_infinity(group, T.get())) {
    Sf.v = p256::identity();
  } else if (!sm2::toFast(T.get(), Tf) || !p256::mul(Sf.v, b, Tf)) {
    SRP_FAIL("MERQ_CM_SRP_CalculateS2, EC_POINT_mul error", MERQ_CM_ERR_SRP);
  }
  uint32_t rv = merq::cm::ECPOINT2ECCPOINTBlob(Sf.v, S2, S2Len);
  if (rv != MERQ_CM_OK) MERQ_LOG_RV("MERQ_CM_SRP_CalculateS2, ECPOINT2ECCPOINTBlob rv = ", rv);
  return rv;
}

extern "C" uint32_t MERQ_CM_SRP_CalculateM1(const unsigned char* A, uint64_t ALen, const unsigned char* B,
                                            uint64_t BLen, const unsigned char* S, uint64_t SLen, unsigned char* M1,
                                            uint64_t* M1Len) {
  if (A == nullptr || ALen != kPoint || B == nullptr || BLen != kPoint || S == nullptr || SLen != kPoint ||
      M1 == nullptr || M1Len == nullptr) {
    SRP_FAIL("MERQ_CM_SRP_CalculateM1, input data error", MERQ_CM_ERR_INPUT);
  }
  MERQ_REQUIRE_INIT("MERQ_CM_SRP_CalculateM1");
  if (!sm2::sm3Digest(A, kPoint, B, kPoint, S, kPoint, M1))
    SRP_FAIL("MERQ_CM_SRP_CalculateM1, SM3 error", MERQ_CM_ERR_SRP);
  *M1Len = kProof;
  return MERQ_CM_OK;
}

extern "C" uint32_t MERQ_CM_SRP_CheckM1(const unsigned char* A, uint64_t ALen, const unsigned char* B, uint64_t BLen,
                                        const unsigned char* S, uint64_t SLen, const unsigned char* M1,
                                        uint64_t M1Len) {
  if (A == nullptr || ALen != kPoint || B == nullptr || BLen != kPoint || S == nullptr || SLen != kPoint ||
      M1 == nullptr || M1Len != kProof) {
    SRP_FAIL("MERQ_CM_SRP_CheckM1, input data error", MERQ_CM_ERR_INPUT);
  }
  MERQ_REQUIRE_INIT("MERQ_CM_SRP_CheckM1");
  uint8_t expected[kProof];
  if (!sm2::sm3Digest(A, kPoint, B, kPoint, S, kPoint, expected))
    SRP_FAIL("MERQ_CM_SRP_CheckM1, SM3 error", MERQ_CM_ERR_SRP);
  const bool match = CRYPTO_memcmp(expected, M1, kProof) == 0;
  OPENSSL_cleanse(expected, sizeof expected);
  if (!match) SRP_FAIL("MERQ_CM_SRP_CheckM1, M1 error", MERQ_CM_ERR_SRP);
  return MERQ_CM_OK;
}

extern "C" uint32_t MERQ_CM_SRP_CalculateM2(const unsigned char* A, uint64_t ALen, const unsigned char* M1,
                                            uint64_t M1Len, const unsigned char* S, uint64_t SLen, unsigned char* M2,
                                            uint64_t* M2Len) {
  if (A == nullptr || ALen != kPoint || M1 == nullptr || M1Len != kProof || S == nullptr || SLen != kPoint ||
      M2 == nullptr || M2Len == nullptr) {
    SRP_FAIL("MERQ_CM_SRP_CalculateM2, input data error", MERQ_CM_ERR_INPUT);
  }
  MERQ_REQUIRE_INIT("MERQ_CM_SRP_CalculateM2");
  if (!sm2::sm3Digest(A, kPoint, M1, kProof, S, kPoint, M2))
    SRP_FAIL("MERQ_CM_SRP_CalculateM2, SM3 error", MERQ_CM_ERR_SRP);
  *M2Len = kProof;
  return MERQ_CM_OK;
}

extern "C" uint32_t MERQ_CM_SRP_CheckM2(const unsigned char* A, uint64_t ALen, const unsigned char* M1, uint64_t M1Len,
                                        const unsigned char* S, uint64_t SLen, const unsigned char* M2,
                                        uint64_t M2Len) {
  if (A == nullptr || ALen != kPoint || M1 == nullptr || M1Len != kProof || S == nullptr || SLen != kPoint ||
      M2 == nullptr || M2Len != kProof) {
    SRP_FAIL("MERQ_CM_SRP_CheckM2, input data error", MERQ_CM_ERR_INPUT);
  }
  MERQ_REQUIRE_INIT("MERQ_CM_SRP_CheckM2");
  uint8_t expected[kProof];
  if (!sm2::sm3Digest(A, kPoint, M1, kProof, S, kPoint, expected))
    SRP_FAIL("MERQ_CM_SRP_CheckM2, SM3 error", MERQ_CM_ERR_SRP);
  const bool match = CRYPTO_memcmp(expected, M2, kProof) == 0;
  OPENSSL_cleanse(expected, sizeof expected);
  if (!match) SRP_FAIL("MERQ_CM_SRP_CheckM2, M1 error", MERQ_CM_ERR_SRP);
  merq::cm::setState(MERQ_CM_STATE_SRP_CONFIRMED);
  return MERQ_CM_OK;
}

extern "C" uint32_t MERQ_CM_SRP_ChangePasswordB(const char* user, const char* oldPassword, const unsigned char* oldSalt,
                                                uint64_t oldSaltLen, const unsigned char* macKey, uint64_t macKeyLen,
                                                const char* newPassword, unsigned char* newSalt, uint64_t* newSaltLen,
                                                unsigned char* D, uint64_t* DLen, unsigned char* mac,
                                                uint64_t* macLen) {
  if (user == nullptr || oldPassword == nullptr || oldSalt == nullptr || oldSaltLen != kScalar ||
      (macKey == nullptr && macKeyLen != 0) || newPassword == nullptr || newSalt == nullptr || newSaltLen == nullptr ||
      D == nullptr || DLen == nullptr || mac == nullptr || macLen == nullptr) {
    SRP_FAIL("MERQ_CM_SRP_ChangePasswordB, input data error", MERQ_CM_ERR_INPUT);
  }
  MERQ_REQUIRE_INIT("MERQ_CM_SRP_ChangePasswordB");
  BnPtr s1 = sm2::bnFromBytes(oldSalt, kScalar);
  if (!s1 || !saltInRange(s1.get())) SRP_FAIL("MERQ_CM_SRP_ChangePasswordB, input data error", MERQ_CM_ERR_INPUT);
  if (sm2::group() == nullptr) {
    SRP_FAIL("MERQ_CM_SRP_ChangePasswordB, EC_GROUP_new_by_curve_name error", MERQ_CM_SRP_ERR_GROUP);
  }
  srp::CtxPtr ctx = srp::newCtx();
  PointPtr V2 = sm2::newPoint();
  PointPtr Dp = sm2::newPoint();
  BnPtr d = sm2::newBn();
  if (!ctx) SRP_FAIL("MERQ_CM_SRP_ChangePasswordB, BN_CTX_new error", MERQ_CM_ERR_MEMORY);
  if (!V2 || !Dp || !d) SRP_FAIL("MERQ_CM_SRP_ChangePasswordB, BN_new error", MERQ_CM_ERR_MEMORY);
  const BIGNUM* n = sm2::order();
  if (n == nullptr) SRP_FAIL("MERQ_CM_SRP_ChangePasswordB, EC_GROUP_get_order error", MERQ_CM_ERR_KEY);
  BnPtr s2 = sm2::randomScalar();
  if (!s2) SRP_FAIL("MERQ_CM_SRP_ChangePasswordB, BN_rand_range error", MERQ_CM_ERR_RANDOM);
  // Always the full 32 bytes: login and the server side read exactly 32, and the MAC covers the
  // bytes as sent. x2 drops the leading zero bytes again, exactly as login does.
  if (!sm2::bnToFixed(s2.get(), newSalt, kScalar)) {
    SRP_FAIL("MERQ_CM_SRP_ChangePasswordB, BN_bn2bin error", MERQ_CM_ERR_RANDOM);
  }
  *newSaltLen = kScalar;
  BnPtr x1 = srp::calcX(sm2::sm3(), s1.get(), user, oldPassword);
  BnPtr x2 = srp::calcX(sm2::sm3(), s2.get(), user, newPassword);
  if (!x1 || !x2) SRP_FAIL("MERQ_CM_SRP_ChangePasswordB, MERQ_CM_SRP_Calc_x error", MERQ_CM_ERR_SRP_CHANGE);
  if (!mul(V2.get(), nullptr, x2.get())) {
    SRP_FAIL("MERQ_CM_SRP_ChangePasswordB, EC_POINT_mul error", MERQ_CM_ERR_SRP_CHANGE);
  }
  uint8_t msg[kScalar + kPoint];
  uint64_t v2Len = 0;
  std::memcpy(msg, newSalt, kScalar);
  uint32_t rv = merq::cm::ECPOINT2ECCPOINTBlob(V2.get(), msg + kScalar, &v2Len);
  if (rv != MERQ_CM_OK) {
    // Going on would MAC a verifier that was never written.
    MERQ_LOG_RV("MERQ_CM_SRP_ChangePasswordB, ECPOINT2ECCPOINTBlob rv = ", rv);
    return MERQ_CM_ERR_SRP_CHANGE;
  }
  // d = x2 − x1 (signed), taken mod n for the multiplication: the same point.
  if (BN_sub(d.get(), x2.get(), x1.get()) != 1 || BN_nnmod(d.get(), d.get(), n, ctx.get()) != 1) {
    OPENSSL_cleanse(msg, sizeof msg);
    SRP_FAIL("MERQ_CM_SRP_ChangePasswordB, BN_sub error", MERQ_CM_ERR_SRP_CHANGE);
  }
  if (!mul(Dp.get(), nullptr, d.get())) {
    OPENSSL_cleanse(msg, sizeof msg);
    SRP_FAIL("MERQ_CM_SRP_ChangePasswordB, EC_POINT_mul error", MERQ_CM_ERR_SRP_CHANGE);
  }
  rv = merq::cm::ECPOINT2ECCPOINTBlob(Dp.get(), D, DLen);
  if (rv != MERQ_CM_OK) {
    // D at infinity cannot be sent; reporting success would hand the server garbage.
    OPENSSL_cleanse(msg, sizeof msg);
    MERQ_LOG_RV("MERQ_CM_SRP_ChangePasswordB, ECPOINT2ECCPOINTBlob rv = ", rv);
    return MERQ_CM_ERR_SRP_CHANGE;
  }
  const int macOk = MERQ_HMAC_SM3(macKey, macKeyLen, msg, sizeof msg, mac, macLen);
  OPENSSL_cleanse(msg, sizeof msg);
  if (macOk != 1) SRP_FAIL("MERQ_CM_SRP_ChangePasswordB, mac error", MERQ_CM_ERR_SRP_CHANGE);
  return MERQ_CM_OK;
}

extern "C" uint32_t MERQ_CM_SRP_ChangePasswordA(const unsigned char* V, uint64_t VLen, const unsigned char* macKey,
                                                uint64_t macKeyLen, const unsigned char* newSalt, uint64_t newSaltLen,
                                                const unsigned char* D, uint64_t DLen, const unsigned char* mac,
                                                uint64_t macLen, unsigned char* newV, uint64_t* newVLen) {
  if (V == nullptr || VLen != kPoint || macKey == nullptr || macKeyLen != MERQ_CM_SRP_MAC_KEY_LEN ||
      newSalt == nullptr || newSaltLen != kScalar || D == nullptr || DLen != kPoint || newV == nullptr ||
      newVLen == nullptr) {
    SRP_FAIL("MERQ_CM_SRP_ChangePasswordA, input data error", MERQ_CM_ERR_INPUT);
  }
  const EC_GROUP* group = sm2::group();
  if (group == nullptr) {
    SRP_FAIL("MERQ_CM_SRP_ChangePasswordA, EC_GROUP_new_by_curve_name error", MERQ_CM_SRP_ERR_GROUP);
  }
  PointPtr Vp = merq::cm::ECCPOINTBlob2ECPOINT(V, VLen);
  PointPtr Dp = merq::cm::ECCPOINTBlob2ECPOINT(D, DLen);
  if (!Vp || !Dp) SRP_FAIL("MERQ_CM_SRP_ChangePasswordA, input data error", MERQ_CM_ERR_INPUT);
  srp::CtxPtr ctx = srp::newCtx();
  PointPtr V2 = sm2::newPoint();
  if (!ctx) SRP_FAIL("MERQ_CM_SRP_ChangePasswordA, BN_CTX_new error", MERQ_CM_ERR_MEMORY);
  if (!V2) SRP_FAIL("MERQ_CM_SRP_ChangePasswordA, BN_new error", MERQ_CM_ERR_MEMORY);
  if (EC_POINT_add(group, V2.get(), Vp.get(), Dp.get(), ctx.get()) != 1) {
    SRP_FAIL("MERQ_CM_SRP_ChangePasswordA, EC_POINT_add error", MERQ_CM_ERR_SRP_CHANGE);
  }
  uint32_t rv = merq::cm::ECPOINT2ECCPOINTBlob(V2.get(), newV, newVLen);
  if (rv != MERQ_CM_OK) {
    // D = −V would leave the user with no verifier at all.
    MERQ_LOG_RV("MERQ_CM_SRP_ChangePasswordA, ECPOINT2ECCPOINTBlob rv = ", rv);
    std::memset(newV, 0, kPoint);
    *newVLen = kPoint;
    return MERQ_CM_ERR_SRP_CHANGE;
  }
  uint8_t msg[kScalar + kPoint];
  std::memcpy(msg, newSalt, kScalar);
  std::memcpy(msg + kScalar, newV, kPoint);
  uint8_t expected[sm2::kHashLen];
  uint64_t expectedLen = 0;
  const bool match = MERQ_HMAC_SM3(macKey, macKeyLen, msg, sizeof msg, expected, &expectedLen) == 1 && mac != nullptr &&
                     macLen == sizeof expected && CRYPTO_memcmp(expected, mac, sizeof expected) == 0;
  OPENSSL_cleanse(msg, sizeof msg);
  OPENSSL_cleanse(expected, sizeof expected);
  if (!match) {
    std::memset(newV, 0, kPoint);
    SRP_FAIL("MERQ_CM_SRP_ChangePasswordA, mac error", MERQ_CM_ERR_SRP_CHANGE);
  }
  return MERQ_CM_OK;
}
