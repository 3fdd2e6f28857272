// Two-party SM2, client steps: signing (B1 with DS1, B2) and decryption.

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <array>
#include <cstring>
#include <memory>

#include "crypto_module/ct_internal.h"
#include "crypto_module/module_internal.h"
#include "crypto_module/sm2_internal.h"
#include "crypto_module/sm2n_internal.h"
#include "crypto_module/sm2p256_internal.h"
#include "crypto_module/twoparty_internal.h"

namespace merq::cm {
namespace {

namespace p256 = sm2p256;
using Bytes32 = std::array<uint8_t, sm2::kScalarLen>;
using Blob = std::array<uint8_t, sm2::kBlobLen>;

bool pinLenOk(uint64_t pinLen) { return pinLen >= MERQ_CM_SM2_PIN_MIN_LEN && pinLen <= MERQ_CM_SM2_PIN_MAX_LEN; }

}  // namespace

uint32_t MERQ_CM_GenerateDS1(const unsigned char* keyID, uint64_t keyIDLen, const unsigned char* pin, uint64_t pinLen,
                             const unsigned char* appID, uint64_t appIDLen, const unsigned char* mobileID,
                             uint64_t mobileIDLen, const unsigned char* rAlpha, uint64_t rAlphaLen,
                             unsigned char* DS1, uint64_t* DS1Len) {
  Secret<Bytes32> d1;
  if (!segmentBytes(keyID, keyIDLen, pin, pinLen, appID, appIDLen, mobileID, mobileIDLen, d1.v.data()) ||
      rAlpha == nullptr || rAlphaLen == 0 || DS1 == nullptr || DS1Len == nullptr) {
    MERQ_LOG("MERQ_CM_GenerateDS1, input data error");
    return MERQ_CM_ERR_INPUT;
  }
  switch (sm2::signScalar(d1.v.data(), rAlpha, rAlphaLen, DS1)) {
    case sm2::Result::kOk:
      *DS1Len = sm2::kSigLen;
      return MERQ_CM_OK;
    case sm2::Result::kNoMemory:
      MERQ_LOG("MERQ_CM_GenerateDS1, EC_KEY_new error");
      return MERQ_CM_ERR_MEMORY;
    default:
      MERQ_LOG("MERQ_CM_GenerateDS1, SM2_do_sign_ex error");
      return MERQ_CM_ERR_SM2_SIGN;
  }
}

uint32_t sm2DecryptB1(const unsigned char* keyID, uint64_t keyIDLen, const unsigned char* pin, uint64_t pinLen,
                      const unsigned char* appID, uint64_t appIDLen, const unsigned char* mobileID,
                      uint64_t mobileIDLen, const unsigned char* u1, uint64_t u1Len, const unsigned char* inData,
                      uint64_t inDataLen, unsigned char* outData, uint64_t outCap, uint64_t* outDataLen) {
  if (keyID == nullptr || keyIDLen == 0 || !pinLenOk(pinLen) || u1 == nullptr || u1Len == 0 || inData == nullptr ||
      inDataLen == 0 || outData == nullptr || outDataLen == nullptr) {
    MERQ_LOG("MERQ_CM_SM2Decrypt_B1, input data error");
    return MERQ_CM_ERR_INPUT;
  }
  MERQ_REQUIRE_INIT("MERQ_CM_SM2Decrypt_B1");
  sm2::BnPtr d1 = MERQ_CM_GetSM2PrivateKeySegment(keyID, keyIDLen, pin, pinLen, appID, appIDLen, mobileID, mobileIDLen);
  if (!d1) {
    MERQ_LOG("MERQ_CM_SM2Decrypt_B1, input data error");
    return MERQ_CM_ERR_INPUT;
  }
  if (sm2::group() == nullptr || !p256::ready()) {
    MERQ_LOG("MERQ_CM_SM2Decrypt_B1, EC_GROUP_new_by_curve_name error");
    return MERQ_CM_ERR_MEMORY;
  }
  sm2::PointPtr u1Point = sm2::pointFromOctets(u1, u1Len);
  if (!u1Point) {
    MERQ_LOG("MERQ_CM_SM2Decrypt_B1, EC_POINT_oct2point error");
    return MERQ_CM_ERR_MEMORY;
  }
  std::unique_ptr<sm2::CiphertextValue> value = MERQ_SM2_CIPHERTEXT_VALUE_decode(sm2::group(), inData, inDataLen);
  if (!value) {
    MERQ_LOG("MERQ_CM_SM2Decrypt_B1, SM2_CIPHERTEXT_VALUE_decode error");
    return MERQ_CM_ERR_SM2_DECRYPT;
  }
  if (value->c2.size() > outCap) {
    MERQ_LOG("MERQ_CM_SM2Decrypt_B1, input data error");
    return MERQ_CM_ERR_INPUT;
  }
  p256::Point u1Fast, c1;
  if (!sm2::toFast(u1Point.get(), u1Fast)) {
    MERQ_LOG("MERQ_CM_SM2Decrypt_B1, EC_POINT_oct2point error");
    return MERQ_CM_ERR_MEMORY;
  }
  if (!sm2::toFast(value->c1.get(), c1)) {
    MERQ_LOG("MERQ_CM_SM2Decrypt_B1, EC_POINT_copy error");
    return MERQ_CM_ERR_KEY;
  }
  // (x2, y2) = d1·u1 - C1: with u1 = D^-1·C1 from the service this is d·C1 for the whole key.
  Secret<Bytes32> d1Bytes;
  Secret<p256::Point> shared;
  Secret<Blob> x2y2;
  p256::negate(c1, c1);
  if (!sm2::bnToFixed(d1.get(), d1Bytes.v.data(), sm2::kScalarLen) || !p256::mul(shared.v, d1Bytes.v.data(), u1Fast)) {
    MERQ_LOG("MERQ_CM_SM2Decrypt_B1, EC_POINT_mul error");
    return MERQ_CM_ERR_SM2_DECRYPT;
  }
  p256::add(shared.v, shared.v, c1);
  if (!p256::toXY(shared.v, x2y2.v.data())) {
    MERQ_LOG("MERQ_CM_SM2Decrypt_B1, EC_POINT_point2oct error");
    return MERQ_CM_ERR_SM2_DECRYPT;
  }
  *outDataLen = value->c2.size();
  // finishDecrypt zeroes outData when the check value differs.
  if (sm2::finishDecrypt(x2y2.v.data(), *value, outData) != sm2::Result::kOk) {
    MERQ_LOG("MERQ_CM_SM2Decrypt_B1, mac error");
    return MERQ_CM_ERR_SM2_DECRYPT;
  }
  setState(MERQ_CM_STATE_DECRYPTED);
  return MERQ_CM_OK;
}

}  // namespace merq::cm

using namespace merq::cm;

extern "C" uint32_t MERQ_CM_SM2Sign_B1(const unsigned char* keyID, uint64_t keyIDLen, const unsigned char* pin,
                                       uint64_t pinLen, const unsigned char* appID, uint64_t appIDLen,
                                       const unsigned char* mobileID, uint64_t mobileIDLen, const unsigned char* hash,
                                       uint64_t hashLen, const unsigned char* R1, uint64_t R1Len,
                                       const unsigned char* R2, uint64_t R2Len, unsigned char* k3, uint64_t* k3Len,
                                       unsigned char* k4, uint64_t* k4Len, unsigned char* r, uint64_t* rLen,
                                       unsigned char* rAlpha, uint64_t* rAlphaLen, unsigned char* DS1,
                                       uint64_t* DS1Len) {
  if (keyID == nullptr || keyIDLen == 0 || !pinLenOk(pinLen) || hash == nullptr || hashLen != sm2::kHashLen ||
      R1 == nullptr || R1Len != sm2::kBlobLen || R2 == nullptr || R2Len != sm2::kBlobLen || k3 == nullptr ||
      k3Len == nullptr || k4 == nullptr || k4Len == nullptr || r == nullptr || rLen == nullptr || rAlpha == nullptr ||
      rAlphaLen == nullptr || DS1 == nullptr || DS1Len == nullptr) {
    MERQ_LOG("MERQ_CM_SM2Sign_B1, input data error");
    return MERQ_CM_ERR_INPUT;
  }
  MERQ_REQUIRE_INIT("MERQ_CM_SM2Sign_B1");
  namespace p256 = sm2p256;
  p256::Point pR1, pR2;
  if (!p256::fromXY(R1, pR1) || !p256::fromXY(R2, pR2)) {
    MERQ_LOG("MERQ_CM_SM2Sign_B1, input data error");
    return MERQ_CM_ERR_INPUT;
  }
  if (sm2::order() == nullptr || !sm2n::ready()) {
    MERQ_LOG("MERQ_CM_SM2Sign_B1, EC_GROUP_get_order error");
    return MERQ_CM_ERR_KEY;
  }
  Secret<Bytes32> k3b, k4b;
  if (!sm2n::randomNonce(k3b.v.data()) || !sm2n::randomNonce(k4b.v.data())) {
    MERQ_LOG("MERQ_CM_SM2Sign_B1, BN_rand_range error");
    return MERQ_CM_ERR_RANDOM;
  }

  // Q = k4·G + k3·R1 + R2 and r = (e + x(Q)) mod n.
  Secret<p256::Point> q, t;
  Secret<Blob> qxy;
  if (!p256::mulBase(q.v, k4b.v.data()) || !p256::mul(t.v, k3b.v.data(), pR1)) {
    MERQ_LOG("MERQ_CM_SM2Sign_B1, EC_POINT_mul error");
    return MERQ_CM_ERR_SM2_SIGN;
  }
  p256::add(q.v, q.v, t.v);
  p256::add(q.v, q.v, pR2);
  if (!p256::toXY(q.v, qxy.v.data())) {
    MERQ_LOG("MERQ_CM_SM2Sign_B1, EC_POINT_get_affine_coordinates_GFp error");
    return MERQ_CM_ERR_SM2_SIGN;
  }
  Secret<sm2n::Scalar> x1, k4v;
  sm2n::Scalar e, rv, ra;
  sm2n::fromBytes(e, hash);
  sm2n::fromBytes(x1.v, qxy.v.data());
  sm2n::add(rv, e, x1.v);
  Bytes32 rb, rab;
  sm2n::toBytes(rb.data(), rv);
  ct::reveal(rb.data(), rb.size());  // r goes out
  // r·G + Q = (r + k)·G for the joint nonce k: at infinity the signature would not verify.
  if (!p256::mulBase(t.v, rb.data())) {
    MERQ_LOG("MERQ_CM_SM2Sign_B1, EC_POINT_mul error");
    return MERQ_CM_ERR_SM2_SIGN;
  }
  p256::add(t.v, t.v, q.v);
  if (ct::revealed(sm2n::zeroMask(rv)) != 0 || p256::isIdentity(t.v)) {
    MERQ_LOG("MERQ_CM_SM2Sign_B1, EC_POINT_is_at_infinity error");
    return MERQ_CM_ERR_SM2_SIGN;
  }
  sm2n::fromBytes(k4v.v, k4b.v.data());
  sm2n::add(ra, rv, k4v.v);
  sm2n::toBytes(rab.data(), ra);
  ct::reveal(rab.data(), rab.size());  // rAlpha goes out

  // k3, k4, r and rAlpha, in that order; a zero value has no significant byte. The nonces are
  // drawn from [1, n - 1] and r was checked, so only rAlpha can be zero.
  const uint8_t* values[] = {k3b.v.data(), k4b.v.data(), rb.data(), rab.data()};
  const bool zero[] = {false, false, false, ct::revealed(sm2n::zeroMask(ra)) != 0};
  unsigned char* outs[] = {k3, k4, r, rAlpha};
  uint64_t* lens[] = {k3Len, k4Len, rLen, rAlphaLen};
  for (int i = 0; i < 4; ++i) {
    if (zero[i]) {
      MERQ_LOG("MERQ_CM_SM2Sign_B1, BN_bn2bin error");
      return MERQ_CM_ERR_SM2_SIGN;
    }
    std::memcpy(outs[i], values[i], sm2::kScalarLen);
    *lens[i] = sm2::kScalarLen;
  }
  return MERQ_CM_GenerateDS1(keyID, keyIDLen, pin, pinLen, appID, appIDLen, mobileID, mobileIDLen, rAlpha,
                             sm2::kScalarLen, DS1, DS1Len);
}

extern "C" uint32_t MERQ_CM_SM2Sign_B2(const unsigned char* keyID, uint64_t keyIDLen, const unsigned char* pin,
                                       uint64_t pinLen, const unsigned char* appID, uint64_t appIDLen,
                                       const unsigned char* mobileID, uint64_t mobileIDLen, const unsigned char* k3,
                                       uint64_t k3Len, const unsigned char* S1, uint64_t S1Len,
                                       const unsigned char* S2, uint64_t S2Len, const unsigned char* r, uint64_t rLen,
                                       unsigned char* signBlob, uint64_t* signBlobLen) {
  if (keyID == nullptr || keyIDLen == 0 || appID == nullptr || appIDLen == 0 || mobileID == nullptr ||
      mobileIDLen == 0 || !pinLenOk(pinLen) || k3 == nullptr || k3Len != sm2::kScalarLen || S1 == nullptr ||
      S1Len != sm2::kScalarLen || S2 == nullptr || S2Len != sm2::kScalarLen || r == nullptr ||
      rLen != sm2::kScalarLen || signBlob == nullptr || signBlobLen == nullptr) {
    MERQ_LOG("MERQ_CM_SM2Sign_B2, input data error");
    return MERQ_CM_ERR_INPUT;
  }
  MERQ_REQUIRE_INIT("MERQ_CM_SM2Sign_B2");
  Secret<Bytes32> d1b;
  if (!segmentBytes(keyID, keyIDLen, pin, pinLen, appID, appIDLen, mobileID, mobileIDLen, d1b.v.data())) {
    MERQ_LOG("MERQ_CM_SM2Sign_B2, input data error");
    return MERQ_CM_ERR_INPUT;
  }
  if (sm2::order() == nullptr || !sm2n::ready()) {
    MERQ_LOG("MERQ_CM_SM2Sign_B2, EC_GROUP_get_order error");
    return MERQ_CM_ERR_KEY;
  }
  // s = (k3·S1 + d1^-1·S2 - r) mod n; every input is taken mod n.
  Secret<sm2n::Scalar> t, u;
  sm2n::Scalar s1, s2, rv, sv;
  sm2n::fromBytes(t.v, k3);
  sm2n::fromBytes(s1, S1);
  sm2n::mul(t.v, t.v, s1);
  sm2n::fromBytes(u.v, d1b.v.data());
  if (!sm2n::invert(u.v, u.v)) {
    MERQ_LOG("MERQ_CM_SM2Sign_B2, BN_mod_inverse error");
    return MERQ_CM_ERR_SM2_SIGN;
  }
  sm2n::fromBytes(s2, S2);
  sm2n::mul(u.v, u.v, s2);
  sm2n::add(t.v, t.v, u.v);
  sm2n::fromBytes(rv, r);
  sm2n::sub(sv, t.v, rv);
  if (ct::revealed(sm2n::zeroMask(sv)) != 0) {
    MERQ_LOG("MERQ_CM_SM2Sign_B2, BN_is_zero error");
    return MERQ_CM_ERR_SM2_SIGN;
  }
  sm2n::toBytes(signBlob + sm2::kScalarLen, sv);
  ct::reveal(signBlob + sm2::kScalarLen, sm2::kScalarLen);
  // r goes into the signature exactly as it was passed, even when it is not below n.
  std::memcpy(signBlob, r, sm2::kScalarLen);
  *signBlobLen = sm2::kSigLen;
  return MERQ_CM_OK;
}

extern "C" uint32_t MERQ_CM_SM2Decrypt_B1(const unsigned char* keyID, uint64_t keyIDLen, const unsigned char* pin,
                                          uint64_t pinLen, const unsigned char* appID, uint64_t appIDLen,
                                          const unsigned char* mobileID, uint64_t mobileIDLen,
                                          const unsigned char* u1, uint64_t u1Len, const unsigned char* inData,
                                          uint64_t inDataLen, unsigned char* outData, uint64_t* outDataLen) {
  // The caller sizes outData from inDataLen; no capacity comes with it.
  return sm2DecryptB1(keyID, keyIDLen, pin, pinLen, appID, appIDLen, mobileID, mobileIDLen, u1, u1Len, inData,
                      inDataLen, outData, UINT64_MAX, outDataLen);
}
