// The constant-time arithmetic mod n against OpenSSL's BIGNUM: random values and the edges
// (0, 1, n - 1, n - 2, values >= n, products that need the final subtraction), and the
// inversion.

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <string>
#include <vector>

#include "crypto_module/sm2n_internal.h"
#include "sm2_test_util.h"

namespace {

using namespace sm2test;
namespace sm2n = merq::cm::sm2n;

// Reference half of the comparisons: takes and returns the same 32-byte big-endian blobs as the
// module, with n and the BN_CTX from OpenSslCurve. bn returns a new BIGNUM that the caller has to
// free.
struct Ref : OpenSslCurve {
  BIGNUM* bn(const Bytes& v) const { return BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr); }
  // a op b mod n with BIGNUM; op is one of + - * and 'r' for a reduced.
  Bytes op(char o, const Bytes& a, const Bytes& b) const {
    BIGNUM *x = bn(a), *y = bn(b), *r = BN_new();
    switch (o) {
      case '+': BN_mod_add(r, x, y, n(), ctx); break;
      case '-': BN_mod_sub(r, x, y, n(), ctx); break;
      case '*': BN_mod_mul(r, x, y, n(), ctx); break;
      // BN_nnmod gives the remainder in [0, n - 1]; b plays no part here. For example a = n + 5
      // gives 5.
      default: BN_nnmod(r, x, n(), ctx); break;
    }
    Bytes out = fixed(r);
    BN_free(x);
    BN_free(y);
    BN_free(r);
    return out;
  }
};

// Takes the same operator letters as Ref::op, so one loop can drive both. For 'r' nothing is
// computed between fromBytes and toBytes, which means the round trip itself has to reduce: n + 1
// must come back as 1.
Bytes ours(char o, const Bytes& a, const Bytes& b) {
  sm2n::Scalar x, y, r;
  sm2n::fromBytes(x, a.data());
  sm2n::fromBytes(y, b.data());
  switch (o) {
    case '+': sm2n::add(r, x, y); break;
    case '-': sm2n::sub(r, x, y); break;
    case '*': sm2n::mul(r, x, y); break;
    default: r = x; break;
  }
  Bytes out(32);
  sm2n::toBytes(out.data(), r);
  return out;
}

TEST(ScalarModN, MatchesBignumOnEdgesAndRandomValues) {
  ASSERT_TRUE(sm2n::ready());
  Ref ref;
  const Bytes zero(32, 0), ff(32, 0xFF);
  Bytes one(32, 0);
  one[31] = 1;
  std::vector<Bytes> values = {zero,          one,           ref.nPlus(-1), ref.nPlus(-2), ref.nPlus(0),
                               ref.nPlus(1),  ref.nPlus(5),  ff,            ref.nPlus(-0x7FFFFFFF)};
  // Values just above n/2 and near 2^255 make sums and products that need the final subtraction.
  BIGNUM* half = BN_dup(ref.n());
  // n is odd, so the shift gives (n - 1) / 2 and adding 1 gives (n + 1) / 2. Added to itself this
  // is n + 1, which must come out as 1 after one subtraction of n.
  BN_rshift1(half, half);
  BN_add_word(half, 1);
  values.push_back(ref.fixed(half));
  BN_free(half);
  for (int i = 0; i < 40; ++i) values.push_back(randomBytes(32));
  for (const Bytes& a : values) {
    for (const Bytes& b : values) {
      for (char o : std::string("+-*r")) {
        ASSERT_EQ(toHex(ours(o, a, b)), toHex(ref.op(o, a, b))) << o << " " << toHex(a) << " " << toHex(b);
      }
    }
  }
}

TEST(ScalarModN, NegationZeroMaskAndRange) {
  Ref ref;
  const Bytes zero(32, 0);
  sm2n::Scalar a, r;
  const Bytes v = randomBytes(32);
  sm2n::fromBytes(a, v.data());
  sm2n::neg(r, a);
  Bytes out(32);
  sm2n::toBytes(out.data(), r);
  EXPECT_EQ(toHex(out), toHex(ref.op('-', zero, v)));

  struct Case {
    Bytes value;
    bool isZero;   // ≡ 0 mod n
    bool inRange;  // in [1, n - 1]
  };
  Bytes one(32, 0);
  one[31] = 1;
  // The two masks look at different things. zeroMask sees the scalar after fromBytes, so n counts
  // as zero; inRangeMask sees the raw bytes, so n + 1 is out of range although it is congruent to
  // 1.
  const Case cases[] = {{zero, true, false},          {one, false, true},
                        {ref.nPlus(-1), false, true}, {ref.nPlus(0), true, false},
                        {ref.nPlus(1), false, false}, {Bytes(32, 0xFF), false, false}};
  for (const Case& c : cases) {
    sm2n::fromBytes(a, c.value.data());
    // The masks are compared as whole words: all 64 bits set or none. A plain 1 for true would
    // fail, and would also break code that ANDs the mask with data.
    EXPECT_EQ(sm2n::zeroMask(a), c.isZero ? ~uint64_t{0} : 0u) << toHex(c.value);
    EXPECT_EQ(sm2n::inRangeMask(c.value.data()), c.inRange ? ~uint64_t{0} : 0u) << toHex(c.value);
  }
  sm2n::Scalar o = sm2n::one();
  sm2n::toBytes(out.data(), o);
  EXPECT_EQ(out, one);
}

TEST(ScalarModN, InversionMatchesBignumAndRefusesZero) {
  Ref ref;
  // n - 1 is its own inverse, and n + 1 has to be inverted as 1.
  std::vector<Bytes> values = {ref.nPlus(-1), ref.nPlus(-2), ref.nPlus(1)};
  for (int i = 0; i < 20; ++i) values.push_back(randomBytes(32));
  for (const Bytes& v : values) {
    sm2n::Scalar a, inv;
    sm2n::fromBytes(a, v.data());
    ASSERT_TRUE(sm2n::invert(inv, a));
    Bytes out(32);
    sm2n::toBytes(out.data(), inv);
    BIGNUM* x = ref.bn(v);
    BN_mod_inverse(x, x, ref.n(), ref.ctx);
    EXPECT_EQ(toHex(out), toHex(ref.fixed(x)));
    // In place, as the signer calls it.
    ASSERT_TRUE(sm2n::invert(a, a));
    sm2n::toBytes(out.data(), a);
    EXPECT_EQ(toHex(out), toHex(ref.fixed(x)));
    BN_free(x);
  }
  for (const Bytes& z : {Bytes(32, 0), ref.nPlus(0)}) {
    sm2n::Scalar a, inv;
    sm2n::fromBytes(a, z.data());
    EXPECT_FALSE(sm2n::invert(inv, a));
    // A refused inversion also has to leave zero in the output. Passing n as well as 0 shows that
    // the reduced value decides, not the bytes.
    EXPECT_EQ(sm2n::zeroMask(inv), ~uint64_t{0});
  }
}

TEST(ScalarModN, RandomNoncesLieInRangeAndDiffer) {
  Bytes a(32), b(32);
  ASSERT_TRUE(sm2n::randomNonce(a.data()));
  ASSERT_TRUE(sm2n::randomNonce(b.data()));
  EXPECT_NE(a, b);
  EXPECT_NE(sm2n::inRangeMask(a.data()), 0u);
  EXPECT_NE(sm2n::inRangeMask(b.data()), 0u);
}

}  // namespace
