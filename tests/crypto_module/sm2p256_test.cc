// The constant-time curve arithmetic against OpenSSL's own EC arithmetic on sm2p256v1: random
// and boundary scalars for k·G and k·P, sums, negation, the identity, and point validation.

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto_module/sm2p256_internal.h"
#include "sm2_test_util.h"

namespace {

using namespace sm2test;
namespace p256 = merq::cm::sm2p256;

struct Ossl : OpenSslCurve {
  // x || y of k·G + m·P (either term may be absent); empty at infinity.
  Bytes mul(const Bytes* k, const Bytes* pXY, const Bytes* m) {
    EC_POINT* r = EC_POINT_new(g);
    BIGNUM* kb = k ? BN_bin2bn(k->data(), static_cast<int>(k->size()), nullptr) : nullptr;
    BIGNUM* mb = m ? BN_bin2bn(m->data(), static_cast<int>(m->size()), nullptr) : nullptr;
    EC_POINT* p = pXY ? point(*pXY) : nullptr;
    EC_POINT_mul(g, r, kb, p, mb, ctx);
    Bytes out = blob(r);
    EC_POINT_free(p);
    EC_POINT_free(r);
    BN_free(kb);
    BN_free(mb);
    return out;
  }
};


Bytes xyOf(const p256::Point& p) {
  Bytes out(64);
  if (!p256::toXY(p, out.data())) return {};
  return out;
}

Bytes fastBase(const Bytes& k) {
  p256::Point r;
  EXPECT_TRUE(p256::mulBase(r, k.data()));
  return xyOf(r);
}

Bytes fastMul(const Bytes& k, const Bytes& pXY) {
  p256::Point p, r;
  EXPECT_TRUE(p256::fromXY(pXY.data(), p));
  EXPECT_TRUE(p256::mul(r, k.data(), p));
  return xyOf(r);
}

TEST(Sm2p256, ScalarMultiplicationMatchesOpenSsl) {
  ASSERT_TRUE(p256::ready());
  Ossl o;
  std::vector<Bytes> scalars = {Bytes(32, 0), fromHex(std::string(62, '0') + "01"), fromHex(std::string(62, '0') + "02"),
                                fromHex(std::string(62, '0') + "10"), Bytes(32, 0xFF), o.nPlus(-1), o.nPlus(0),
                                o.nPlus(1), o.nPlus(-16), annex::d, annex::k};
  for (int i = 0; i < 200; ++i) scalars.push_back(randomBytes(32));
  const Bytes p = o.mul(&annex::k, nullptr, nullptr);  // some point other than G
  for (const Bytes& k : scalars) {
    SCOPED_TRACE(toHex(k));
    EXPECT_EQ(fastBase(k), o.mul(&k, nullptr, nullptr));
    EXPECT_EQ(fastMul(k, p), o.mul(nullptr, &p, &k));
  }
}

TEST(Sm2p256, SumsNegationAndIdentity) {
  Ossl o;
  for (int i = 0; i < 50; ++i) {
    const Bytes a = randomBytes(32), b = randomBytes(32);
    p256::Point pa, pb, sum, neg, zero;
    ASSERT_TRUE(p256::mulBase(pa, a.data()));
    ASSERT_TRUE(p256::mulBase(pb, b.data()));
    p256::add(sum, pa, pb);
    // a·G + b·G = (a + b)·G
    BIGNUM *x = BN_bin2bn(a.data(), 32, nullptr), *y = BN_bin2bn(b.data(), 32, nullptr);
    BN_mod_add(x, x, y, o.n(), o.ctx);
    const Bytes ab = o.fixed(x);
    BN_free(x);
    BN_free(y);
    EXPECT_EQ(xyOf(sum), o.mul(&ab, nullptr, nullptr));
    // Doubling through the addition formula, and P + (-P) = identity.
    p256::add(sum, pa, pa);
    Bytes two = fromHex(std::string(62, '0') + "02");
    EXPECT_EQ(xyOf(sum), fastMul(two, xyOf(pa)));
    p256::negate(neg, pa);
    p256::add(zero, pa, neg);
    EXPECT_TRUE(p256::isIdentity(zero));
    EXPECT_FALSE(p256::toXY(zero, Bytes(64).data()));
    p256::add(sum, zero, pa);
    EXPECT_EQ(xyOf(sum), xyOf(pa));
  }
}

TEST(Sm2p256, PointValidation) {
  Ossl o;
  p256::Point p;
  EXPECT_TRUE(p256::fromXY(annex::pub.data(), p));
  EXPECT_EQ(xyOf(p), annex::pub);
  Bytes bad = annex::pub;
  bad[63] ^= 1;  // off the curve
  EXPECT_FALSE(p256::fromXY(bad.data(), p));
  EXPECT_FALSE(p256::fromXY(Bytes(64, 0).data(), p));
  // A coordinate at or above p is refused even when it is congruent to a valid one.
  BIGNUM *pr = BN_new(), *x = BN_bin2bn(annex::pub.data(), 32, nullptr);
  EC_GROUP_get_curve(o.g, pr, nullptr, nullptr, o.ctx);
  Bytes bigX = annex::pub;
  if (BN_num_bits(x) < 256 && BN_add(x, x, pr) && BN_num_bits(x) <= 256) {
    BN_bn2binpad(x, bigX.data(), 32);
    EXPECT_FALSE(p256::fromXY(bigX.data(), p));
  }
  Bytes atP(64, 0);
  BN_bn2binpad(pr, atP.data(), 32);
  EXPECT_FALSE(p256::fromXY(atP.data(), p));
  BN_free(pr);
  BN_free(x);
}

}  // namespace
