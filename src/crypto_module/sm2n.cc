// Constant-time arithmetic modulo the SM2 group order.

#include "crypto_module/sm2n_internal.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

#include "crypto_module/ct_internal.h"
#include "crypto_module/limbs_internal.h"
#include "crypto_module/sm2_internal.h"

namespace merq::cm::sm2n {
namespace {

using limbs::addc;
using limbs::mac;
using limbs::u64;

// Redraws of a nonce that fell outside [1, n - 1]: each happens with probability about 2^-32.
constexpr int kMaxDraws = 8;

struct Consts {
  u64 n[4]{};    // the order, plain
  u64 n0 = 0;    // -n^-1 mod 2^64
  u64 r2[4]{};   // 2^512 mod n, for the conversion into Montgomery form
  Scalar one{};  // 1 in Montgomery form
  bool ok = false;
};

const Consts& K();

// r = a·b·2^-256 mod n for a < 2^256 and b < n (CIOS), fully reduced.
void montMul(u64 r[4], const u64 a[4], const u64 b[4], const Consts& k) {
  u64 t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0;
  for (int i = 0; i < 4; ++i) {
    u64 c, low;
    mac(a[0], b[i], t0, 0, t0, c);
    mac(a[1], b[i], t1, c, t1, c);
    mac(a[2], b[i], t2, c, t2, c);
    mac(a[3], b[i], t3, c, t3, c);
    const u64 t5 = addc(t4, c, 0, t4);
    // Add m·n, which clears the low limb, and shift down by one limb.
    const u64 m = t0 * k.n0;
    mac(m, k.n[0], t0, 0, low, c);
    mac(m, k.n[1], t1, c, t0, c);
    mac(m, k.n[2], t2, c, t1, c);
    mac(m, k.n[3], t3, c, t2, c);
    t4 = t5 + addc(t4, c, 0, t3);
  }
  const u64 t[4] = {t0, t1, t2, t3};
  limbs::reduceOnce(r, t, t4, k.n);
}

const Consts& K() {
  static const Consts c = [] {
    Consts k;
    const BIGNUM* n = sm2::order();
    sm2::BnPtr r2 = sm2::newBn();
    BN_CTX* ctx = BN_CTX_new();
    uint8_t buf[32];
    bool ok = n != nullptr && r2 && ctx != nullptr && BN_num_bits(n) == 256 && BN_is_odd(n) &&
              BN_bn2binpad(n, buf, sizeof buf) == static_cast<int>(sizeof buf);
    if (ok) limbs::loadBE(buf, k.n);
    ok = ok && BN_set_bit(r2.get(), 512) == 1 && BN_mod(r2.get(), r2.get(), n, ctx) == 1 &&
         BN_bn2binpad(r2.get(), buf, sizeof buf) == static_cast<int>(sizeof buf);
    BN_CTX_free(ctx);
    if (!ok) return k;
    limbs::loadBE(buf, k.r2);
    // Newton's iteration doubles the correct low bits of n^-1 mod 2^64 each round.
    u64 inv = 1;
    for (int i = 0; i < 6; ++i) inv *= 2 - k.n[0] * inv;
    k.n0 = 0 - inv;
    const u64 plainOne[4] = {1, 0, 0, 0};
    montMul(k.one.v, plainOne, k.r2, k);
    k.ok = true;
    return k;
  }();
  return c;
}

// The variable-time inversion of a blinded value, kept out of line so that the constant-time
// check can tell it apart: t (32 bytes) becomes t⁻¹ mod n. Its own context is cleared when
// freed.
__attribute__((noinline)) bool inverseOfBlinded(uint8_t* t32) {
  mvs::OpenSslPtr<BN_CTX, BN_CTX_free> ctx(BN_CTX_secure_new());
  sm2::BnPtr t(BN_bin2bn(t32, 32, nullptr));
  const bool ok = ctx && t && BN_mod_inverse(t.get(), t.get(), sm2::order(), ctx.get()) != nullptr &&
                  BN_bn2binpad(t.get(), t32, 32) == 32;
  if (!ok) OPENSSL_cleanse(t32, 32);
  return ok;
}

}  // namespace

bool ready() { return K().ok; }

void fromBytes(Scalar& r, const uint8_t* be32) {
  const Consts& k = K();
  u64 a[4];
  limbs::loadBE(be32, a);
  montMul(r.v, a, k.r2, k);
  OPENSSL_cleanse(a, sizeof a);
}

void toBytes(uint8_t* be32, const Scalar& a) {
  const u64 plainOne[4] = {1, 0, 0, 0};
  u64 t[4];
  montMul(t, a.v, plainOne, K());
  limbs::storeBE(t, be32);
  OPENSSL_cleanse(t, sizeof t);
}

Scalar one() { return K().one; }

void add(Scalar& r, const Scalar& a, const Scalar& b) { limbs::addMod(r.v, a.v, b.v, K().n); }

void sub(Scalar& r, const Scalar& a, const Scalar& b) { limbs::subMod(r.v, a.v, b.v, K().n); }

void mul(Scalar& r, const Scalar& a, const Scalar& b) { montMul(r.v, a.v, b.v, K()); }

void neg(Scalar& r, const Scalar& a) { sub(r, Scalar{}, a); }

uint64_t zeroMask(const Scalar& a) { return limbs::zeroMask(a.v); }

uint64_t inRangeMask(const uint8_t* be32) {
  u64 a[4];
  limbs::loadBE(be32, a);
  const u64 mask = (0 - limbs::lessThan(a, K().n)) & ~limbs::zeroMask(a);
  OPENSSL_cleanse(a, sizeof a);
  return mask;
}

bool invert(Scalar& r, const Scalar& a) {
  Secret<uint8_t[32]> bBytes, tBytes;
  Secret<Scalar> b, t;
  // r may alias a: a is read once, into t, before r is touched.
  const bool usable = ready() && ct::revealed(zeroMask(a)) == 0 && randomNonce(bBytes.v);
  if (usable) {
    fromBytes(b.v, bBytes.v);
    mul(t.v, a, b.v);
  }
  r = Scalar{};
  if (!usable) return false;
  toBytes(tBytes.v, t.v);
  if (!inverseOfBlinded(tBytes.v)) return false;
  fromBytes(t.v, tBytes.v);
  mul(r, t.v, b.v);
  return true;
}

bool randomNonce(uint8_t* be32) {
  if (!ready()) return false;
  for (int i = 0; i < kMaxDraws; ++i) {
    // A rejected draw says nothing about the accepted one.
    if (RAND_priv_bytes(be32, 32) != 1) break;
    if (inRangeMask(be32) != 0) {
      ct::secret(be32, 32);
      return true;
    }
  }
  OPENSSL_cleanse(be32, 32);
  return false;
}

void wipe(Scalar& a) { OPENSSL_cleanse(&a, sizeof a); }

}  // namespace merq::cm::sm2n
