// Constant-time SM2 curve arithmetic: Montgomery field, complete projective formulas, fixed-base
// table for G and windowed multiplication for other points.

#include "crypto_module/sm2p256_internal.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>

#include <cstring>
#include <memory>

#include "crypto_module/ct_internal.h"
#include "crypto_module/limbs_internal.h"
#include "crypto_module/sm2_internal.h"

namespace merq::cm::sm2p256 {
namespace {

using limbs::addc;
using limbs::lessThan;
using limbs::loadBE;
using limbs::mac;
using limbs::storeBE;
using limbs::subb;
using limbs::u64;

// Signed windows: a digit of a w-bit window lies in [-2^(w-1), 2^(w-1)], so a table needs only
// the positive multiples and a negation. G uses 6-bit windows over a table of 43 × 32 affine
// points (88 KB, built once); other points 5-bit windows over 16 multiples built per call.
constexpr int kBaseWidth = 6;
constexpr int kBaseWindows = (256 + kBaseWidth) / kBaseWidth;  // 43: the top digit is never negative
constexpr int kBaseEntries = 1 << (kBaseWidth - 1);              // 1..32 times the window's base
constexpr int kPointWidth = 5;
constexpr int kPointWindows = (256 + kPointWidth) / kPointWidth;  // 52
constexpr int kPointEntries = 1 << (kPointWidth - 1);              // 1..16 times the point

struct Affine {
  Fe x, y;
};

// The field prime, least significant limb first, checked against OpenSSL's group at set-up.
// Its low limb is all ones, so -p^-1 mod 2^64 is 1: each Montgomery step takes the running
// value's low limb as its multiple of p.
constexpr u64 kP[4] = {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFF00000000ull, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFEFFFFFFFFull};

struct Consts {
  Fe r2{};            // 2^512 mod p, for the conversion into Montgomery form
  Fe one{};           // 1 in Montgomery form
  Fe b{};             // the curve's b in Montgomery form
  Point g{};          // the base point
  bool ok = false;
};

bool bnToLimbs(const BIGNUM* b, u64 out[4]) {
  uint8_t buf[32];
  if (BN_bn2binpad(b, buf, sizeof buf) != static_cast<int>(sizeof buf)) return false;
  loadBE(buf, out);
  return true;
}

const Consts& K();

// r = t mod p for t = (t[0..3], hi) < 2p, without branches.
inline void reduceOnce(u64 r[4], const u64 t[4], u64 hi) { limbs::reduceOnce(r, t, hi, kP); }

// One Montgomery step, with m the lowest limb: (T + m·p) / 2^64 = (T >> 64) + Q, where
// Q = (m·p + m) / 2^64 = (2^32 - 1)·m·(2^160 - 1) thanks to the form of p. Q is formed with
// shifts and subtractions; it is added to the limbs a..d, and the carry of the previous step
// joins at d. top receives the carry into the limb above d.
inline void reduceStep(u64 m, u64& a, u64& b, u64& c, u64& d, u64& top) {
  // w = (2^32 - 1)·m, below 2^96.
  u64 wlo, q0, q1, q2, q3;
  u64 borrow = subb(m << 32, m, 0, wlo);
  const u64 whi = (m >> 32) - borrow;
  // Q = w·2^160 - w
  borrow = subb(0, wlo, 0, q0);
  borrow = subb(0, whi, borrow, q1);
  borrow = subb(wlo << 32, 0, borrow, q2);
  subb((wlo >> 32) | (whi << 32), 0, borrow, q3);
  u64 carry = addc(a, q0, 0, a);
  carry = addc(b, q1, carry, b);
  carry = addc(c, q2, carry, c);
  carry = addc(d, q3, carry, d);
  top = carry + addc(d, top, 0, d);
}

// r = t·2^-256 mod p for a 512-bit t below p·2^256: four reduction steps (m = t_i, since
// -p^-1 mod 2^64 is 1) and a final subtraction.
inline void montReduce(Fe& r, u64 t0, u64 t1, u64 t2, u64 t3, u64 t4, u64 t5, u64 t6, u64 t7) {
  u64 top = 0;
  reduceStep(t0, t1, t2, t3, t4, top);
  reduceStep(t1, t2, t3, t4, t5, top);
  reduceStep(t2, t3, t4, t5, t6, top);
  reduceStep(t3, t4, t5, t6, t7, top);
  const u64 res[4] = {t4, t5, t6, t7};
  reduceOnce(r.v, res, top);
}

// Montgomery product a·b·2^-256 mod p: the full 512-bit product, then the reduction.
inline void feMul(Fe& r, const Fe& a, const Fe& b) {
  const u64 a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3];
  u64 t0, t1, t2, t3, t4, t5, t6, t7, c;
  mac(a0, b.v[0], 0, 0, t0, c);
  mac(a1, b.v[0], 0, c, t1, c);
  mac(a2, b.v[0], 0, c, t2, c);
  mac(a3, b.v[0], 0, c, t3, t4);
  mac(a0, b.v[1], t1, 0, t1, c);
  mac(a1, b.v[1], t2, c, t2, c);
  mac(a2, b.v[1], t3, c, t3, c);
  mac(a3, b.v[1], t4, c, t4, t5);
  mac(a0, b.v[2], t2, 0, t2, c);
  mac(a1, b.v[2], t3, c, t3, c);
  mac(a2, b.v[2], t4, c, t4, c);
  mac(a3, b.v[2], t5, c, t5, t6);
  mac(a0, b.v[3], t3, 0, t3, c);
  mac(a1, b.v[3], t4, c, t4, c);
  mac(a2, b.v[3], t5, c, t5, c);
  mac(a3, b.v[3], t6, c, t6, t7);
  montReduce(r, t0, t1, t2, t3, t4, t5, t6, t7);
}

// Montgomery square: each cross product once, doubled, plus the squares of the limbs.
inline void feSqr(Fe& r, const Fe& a) {
  const u64 a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3];
  u64 t0, t1, t2, t3, t4, t5, t6, t7, c;
  mac(a0, a1, 0, 0, t1, c);
  mac(a0, a2, 0, c, t2, c);
  mac(a0, a3, 0, c, t3, t4);
  mac(a1, a2, t3, 0, t3, c);
  mac(a1, a3, t4, c, t4, t5);
  mac(a2, a3, t5, 0, t5, t6);
  t7 = t6 >> 63;
  t6 = (t6 << 1) | (t5 >> 63);
  t5 = (t5 << 1) | (t4 >> 63);
  t4 = (t4 << 1) | (t3 >> 63);
  t3 = (t3 << 1) | (t2 >> 63);
  t2 = (t2 << 1) | (t1 >> 63);
  t1 <<= 1;
  u64 d0h, d1l, d1h, d2l, d2h, d3l, d3h;
  mac(a0, a0, 0, 0, t0, d0h);
  mac(a1, a1, 0, 0, d1l, d1h);
  mac(a2, a2, 0, 0, d2l, d2h);
  mac(a3, a3, 0, 0, d3l, d3h);
  c = addc(t1, d0h, 0, t1);
  c = addc(t2, d1l, c, t2);
  c = addc(t3, d1h, c, t3);
  c = addc(t4, d2l, c, t4);
  c = addc(t5, d2h, c, t5);
  c = addc(t6, d3l, c, t6);
  addc(t7, d3h, c, t7);
  montReduce(r, t0, t1, t2, t3, t4, t5, t6, t7);
}

inline void feAdd(Fe& r, const Fe& a, const Fe& b) { limbs::addMod(r.v, a.v, b.v, kP); }
inline void feSub(Fe& r, const Fe& a, const Fe& b) { limbs::subMod(r.v, a.v, b.v, kP); }

// All ones when a is zero, else zero, without branches.
u64 feZeroMask(const Fe& a) { return limbs::zeroMask(a.v); }

bool feEqual(const Fe& a, const Fe& b) {
  return ((a.v[0] ^ b.v[0]) | (a.v[1] ^ b.v[1]) | (a.v[2] ^ b.v[2]) | (a.v[3] ^ b.v[3])) == 0;
}

void sqrN(Fe& r, const Fe& a, int n) {
  r = a;
  for (int i = 0; i < n; ++i) feSqr(r, r);
}

// a^-1 = a^(p-2) (0 for 0). Read from the top, p - 2 is 31 ones, a zero, 128 ones, 32 zeros,
// 62 ones, a zero and a one; with a_k = a^(2^k - 1) the chain needs 256 squarings and 15
// multiplications.
void feInv(Fe& r, const Fe& a) {
  Fe a2, a3, a6, a12, a15, a30, a31, a32, t;
  feSqr(a2, a);
  feMul(a2, a2, a);  // 2 ones
  feSqr(a3, a2);
  feMul(a3, a3, a);  // 3
  sqrN(t, a3, 3);
  feMul(a6, t, a3);  // 6
  sqrN(t, a6, 6);
  feMul(a12, t, a6);  // 12
  sqrN(t, a12, 3);
  feMul(a15, t, a3);  // 15
  sqrN(t, a15, 15);
  feMul(a30, t, a15);  // 30
  feSqr(t, a30);
  feMul(a31, t, a);  // 31
  feSqr(t, a31);
  feMul(a32, t, a);  // 32

  feSqr(t, a31);  // 31 ones, then a zero
  for (int i = 0; i < 4; ++i) {  // 128 ones
    sqrN(t, t, 32);
    feMul(t, t, a32);
  }
  sqrN(t, t, 32);  // 32 zeros
  for (int i = 0; i < 2; ++i) {  // 62 ones
    sqrN(t, t, 31);
    feMul(t, t, a31);
  }
  sqrN(t, t, 2);  // a zero and a one
  feMul(r, t, a);
}

void toMont(Fe& r, const u64 plain[4]) {
  Fe a;
  std::memcpy(a.v, plain, sizeof a.v);
  feMul(r, a, K().r2);
}

void fromMont(u64 plain[4], const Fe& a) {
  Fe one{{1, 0, 0, 0}};
  Fe r;
  feMul(r, a, one);
  std::memcpy(plain, r.v, sizeof r.v);
}

// Constant-time selection: mask is all ones or all zeros.
void feSelect(Fe& r, u64 mask, const Fe& a) {
  for (int j = 0; j < 4; ++j) r.v[j] = (r.v[j] & ~mask) | (a.v[j] & mask);
}

u64 eqMask(u64 a, u64 b) { return 0 - (((a ^ b) - 1) >> 63); }

// Complete doubling for a = -3 (Renes-Costello-Batina, algorithm 6).
void dbl(Point& r, const Point& p) {
  const Fe& b = K().b;
  Fe t0, t1, t2, t3, x3, y3, z3;
  feSqr(t0, p.x);
  feSqr(t1, p.y);
  feSqr(t2, p.z);
  feMul(t3, p.x, p.y);
  feAdd(t3, t3, t3);
  feMul(z3, p.x, p.z);
  feAdd(z3, z3, z3);
  feMul(y3, b, t2);
  feSub(y3, y3, z3);
  feAdd(x3, y3, y3);
  feAdd(y3, x3, y3);
  feSub(x3, t1, y3);
  feAdd(y3, t1, y3);
  feMul(y3, x3, y3);
  feMul(x3, x3, t3);
  feAdd(t3, t2, t2);
  feAdd(t2, t2, t3);
  feMul(z3, b, z3);
  feSub(z3, z3, t2);
  feSub(z3, z3, t0);
  feAdd(t3, z3, z3);
  feAdd(z3, z3, t3);
  feAdd(t3, t0, t0);
  feAdd(t0, t3, t0);
  feSub(t0, t0, t2);
  feMul(t0, t0, z3);
  feAdd(y3, y3, t0);
  feMul(t0, p.y, p.z);
  feAdd(t0, t0, t0);
  feMul(z3, t0, z3);
  feSub(x3, x3, z3);
  feMul(z3, t0, t1);
  feAdd(z3, z3, z3);
  feAdd(z3, z3, z3);
  r.x = x3;
  r.y = y3;
  r.z = z3;
}

// n doublings in Jacobian coordinates (x = X/Z^2, y = Y/Z^3), which cost about two thirds
// of the complete formula: dbl-2001-b for a = -3 (3M + 5S). With a prime group order there is
// no point of order two, and the identity (Z = 0) stays the identity, so the formula has no
// exceptions. p enters and leaves in projective form.
void dblN(Point& p, int n) {
  Fe zz, x, y, z;
  // Projective to Jacobian: (X·Z, Y·Z^2, Z). The identity would become (0, 0, 0), which
  // doubling cannot leave, so it takes Y = 1 instead.
  feSqr(zz, p.z);
  feMul(x, p.x, p.z);
  feMul(y, p.y, zz);
  feSelect(y, feZeroMask(p.z), K().one);
  z = p.z;
  Fe delta, gamma, beta, alpha, t;
  for (int i = 0; i < n; ++i) {
    feSqr(delta, z);
    feSqr(gamma, y);
    feMul(beta, x, gamma);
    feSub(t, x, delta);
    feAdd(alpha, x, delta);
    feMul(alpha, alpha, t);
    feAdd(t, alpha, alpha);
    feAdd(alpha, alpha, t);  // 3·(X - delta)·(X + delta)
    feAdd(z, y, z);
    feSqr(z, z);
    feSub(z, z, gamma);
    feSub(z, z, delta);  // (Y + Z)^2 - gamma - delta
    feAdd(beta, beta, beta);
    feAdd(beta, beta, beta);  // 4·beta
    feSqr(x, alpha);
    feSub(x, x, beta);
    feSub(x, x, beta);  // alpha^2 - 8·beta
    feSub(t, beta, x);
    feMul(y, alpha, t);
    feSqr(gamma, gamma);
    feAdd(gamma, gamma, gamma);
    feAdd(gamma, gamma, gamma);
    feAdd(gamma, gamma, gamma);
    feSub(y, y, gamma);  // alpha·(4·beta - X3) - 8·gamma^2
  }
  // Jacobian to projective: (X·Z, Y, Z^3).
  feSqr(zz, z);
  feMul(p.z, zz, z);
  feMul(p.x, x, z);
  p.y = y;
  OPENSSL_cleanse(&zz, sizeof zz);
  OPENSSL_cleanse(&x, sizeof x);
  OPENSSL_cleanse(&y, sizeof y);
  OPENSSL_cleanse(&z, sizeof z);
  OPENSSL_cleanse(&beta, sizeof beta);
  OPENSSL_cleanse(&alpha, sizeof alpha);
}

// The steps both complete additions share once t0 .. t4 and Y3 hold their products.
inline void addFinish(Point& r, Fe& t0, Fe& t1, Fe& t2, const Fe& t3, const Fe& t4, Fe& y3) {
  const Fe& b = K().b;
  Fe x3, z3;
  feMul(z3, b, t2);
  feSub(x3, y3, z3);
  feAdd(z3, x3, x3);
  feAdd(x3, x3, z3);
  feSub(z3, t1, x3);
  feAdd(x3, t1, x3);
  feMul(y3, b, y3);
  feAdd(t1, t2, t2);
  feAdd(t2, t1, t2);
  feSub(y3, y3, t2);
  feSub(y3, y3, t0);
  feAdd(t1, y3, y3);
  feAdd(y3, t1, y3);
  feAdd(t1, t0, t0);
  feAdd(t0, t1, t0);
  feSub(t0, t0, t2);
  feMul(t1, t4, y3);
  feMul(t2, t0, y3);
  feMul(y3, x3, z3);
  feAdd(y3, y3, t2);
  feMul(x3, x3, t3);
  feSub(x3, x3, t1);
  feMul(z3, z3, t4);
  feMul(t1, t3, t0);
  feAdd(z3, z3, t1);
  r.x = x3;
  r.y = y3;
  r.z = z3;
}

// Complete addition for a = -3 (Renes-Costello-Batina, algorithm 4).
void addPoints(Point& r, const Point& p, const Point& q) {
  Fe t0, t1, t2, t3, t4, x3, y3;
  feMul(t0, p.x, q.x);
  feMul(t1, p.y, q.y);
  feMul(t2, p.z, q.z);
  feAdd(t3, p.x, p.y);
  feAdd(t4, q.x, q.y);
  feMul(t3, t3, t4);
  feAdd(t4, t0, t1);
  feSub(t3, t3, t4);
  feAdd(t4, p.y, p.z);
  feAdd(x3, q.y, q.z);
  feMul(t4, t4, x3);
  feAdd(x3, t1, t2);
  feSub(t4, t4, x3);
  feAdd(x3, p.x, p.z);
  feAdd(y3, q.x, q.z);
  feMul(x3, x3, y3);
  feAdd(y3, t0, t2);
  feSub(y3, x3, y3);
  addFinish(r, t0, t1, t2, t3, t4, y3);
}

// The complete addition with q in affine form (Z2 = 1), which saves a multiplication and a
// few additions. q cannot be the identity.
void addMixed(Point& r, const Point& p, const Affine& q) {
  Fe t0, t1, t2, t3, t4, y3;
  feMul(t0, p.x, q.x);
  feMul(t1, p.y, q.y);
  t2 = p.z;
  feAdd(t3, p.x, p.y);
  feAdd(t4, q.x, q.y);
  feMul(t3, t3, t4);
  feAdd(t4, t0, t1);
  feSub(t3, t3, t4);
  feMul(t4, q.y, p.z);
  feAdd(t4, t4, p.y);
  feMul(y3, q.x, p.z);
  feAdd(y3, y3, p.x);
  addFinish(r, t0, t1, t2, t3, t4, y3);
}

const Consts& K() {
  static const Consts c = [] {
    Consts k;
    const EC_GROUP* g = sm2::group();
    sm2::BnPtr p = sm2::newBn(), a = sm2::newBn(), b = sm2::newBn(), gx = sm2::newBn(), gy = sm2::newBn(),
               r2 = sm2::newBn();
    BN_CTX* ctx = BN_CTX_new();
    bool ok = g != nullptr && ctx != nullptr && p && a && b && gx && gy && r2 &&
              EC_GROUP_get_curve(g, p.get(), a.get(), b.get(), ctx) == 1 &&
              EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), gx.get(), gy.get(), ctx) == 1 &&
              BN_num_bits(p.get()) == 256 && BN_is_odd(p.get());
    // The formulas are those for a = -3.
    ok = ok && BN_add_word(a.get(), 3) == 1 && BN_cmp(a.get(), p.get()) == 0;
    ok = ok && BN_set_bit(r2.get(), 512) == 1 && BN_mod(r2.get(), r2.get(), p.get(), ctx) == 1;
    u64 pl[4], bl[4], gxl[4], gyl[4], r2l[4];
    ok = ok && bnToLimbs(p.get(), pl) && std::memcmp(pl, kP, sizeof pl) == 0 && bnToLimbs(b.get(), bl) &&
         bnToLimbs(gx.get(), gxl) && bnToLimbs(gy.get(), gyl) && bnToLimbs(r2.get(), r2l);
    BN_CTX_free(ctx);
    if (!ok) return k;
    std::memcpy(k.r2.v, r2l, sizeof r2l);
    feMul(k.one, Fe{{1, 0, 0, 0}}, k.r2);
    feMul(k.b, Fe{{bl[0], bl[1], bl[2], bl[3]}}, k.r2);
    feMul(k.g.x, Fe{{gxl[0], gxl[1], gxl[2], gxl[3]}}, k.r2);
    feMul(k.g.y, Fe{{gyl[0], gyl[1], gyl[2], gyl[3]}}, k.r2);
    k.g.z = k.one;
    k.ok = true;
    return k;
  }();
  return c;
}

// entry[w][j] = (j + 1)·64^w·G in affine form.
struct BaseTable {
  Affine entry[kBaseWindows][kBaseEntries];
};

const BaseTable* baseTable() {
  static const std::unique_ptr<BaseTable> table = []() -> std::unique_ptr<BaseTable> {
    const Consts& k = K();
    if (!k.ok) return nullptr;
    constexpr int kCount = kBaseWindows * kBaseEntries;
    auto proj = std::make_unique<Point[]>(kCount);
    auto prefix = std::make_unique<Fe[]>(kCount);
    Point base = k.g;
    for (int w = 0; w < kBaseWindows; ++w) {
      Point acc = base;
      for (int j = 0; j < kBaseEntries; ++j) {
        proj[w * kBaseEntries + j] = acc;
        addPoints(acc, acc, base);
      }
      dblN(base, kBaseWidth);  // 64·base
    }
    // One inversion for all of them (Montgomery's trick). No entry is the identity: each is
    // j·2^(6w)·G with j at most 32, and the prime n divides no such multiple.
    prefix[0] = proj[0].z;
    for (int i = 1; i < kCount; ++i) feMul(prefix[i], prefix[i - 1], proj[i].z);
    Fe inv;
    feInv(inv, prefix[kCount - 1]);
    auto t = std::make_unique<BaseTable>();
    for (int i = kCount - 1; i >= 0; --i) {
      Fe zInv;
      if (i > 0) {
        feMul(zInv, inv, prefix[i - 1]);
        feMul(inv, inv, proj[i].z);
      } else {
        zInv = inv;
      }
      Affine& e = t->entry[i / kBaseEntries][i % kBaseEntries];
      feMul(e.x, proj[i].x, zInv);
      feMul(e.y, proj[i].y, zInv);
    }
    return t;
  }();
  return table.get();
}

// Digit i of k in signed windows of width w: the w + 1 bits from bit w·i - 1 give
// d = ceil(bits / 2) - 2^w·(top bit), with k = sum of d_i·2^(w·i). Returns |d| and sets
// negative to an all-ones mask for d < 0, without branches on k.
u64 boothDigit(const u64 k[4], int i, int w, u64& negative) {
  const int low = w * i - 1;
  u64 bits;
  if (low < 0) {
    bits = (k[0] << 1) & ((u64{1} << (w + 1)) - 1);
  } else {
    const int limb = low / 64, shift = low % 64;
    bits = k[limb] >> shift;
    if (shift + w + 1 > 64 && limb < 3) bits |= k[limb + 1] << (64 - shift);
    bits &= (u64{1} << (w + 1)) - 1;
  }
  const u64 top = bits >> w;
  negative = 0 - top;
  // d = (bits + 1) / 2 - top·2^w; for a negative d its magnitude is 2^w - (bits + 1) / 2.
  const u64 half = (bits + 1) >> 1;
  const u64 magnitude = ((((u64{1} << w) - half) & negative) | (half & ~negative));
  return magnitude;
}

}  // namespace

bool ready() { return K().ok; }

Point identity() {
  Point p{};
  p.y = K().one;
  return p;
}

// Whether a point is the identity ends or shapes the call, so the answer is public.
bool isIdentity(const Point& p) { return ct::revealed(feZeroMask(p.z)) != 0; }

bool fromXY(const uint8_t* xy, Point& out) {
  const Consts& k = K();
  if (!k.ok || xy == nullptr) return false;
  u64 xl[4], yl[4];
  loadBE(xy, xl);
  loadBE(xy + 32, yl);
  if (!lessThan(xl, kP) || !lessThan(yl, kP)) return false;
  Point p;
  toMont(p.x, xl);
  toMont(p.y, yl);
  p.z = k.one;
  // y^2 = x^3 - 3x + b
  Fe lhs, rhs, t;
  feSqr(lhs, p.y);
  feSqr(rhs, p.x);
  feMul(rhs, rhs, p.x);
  feAdd(t, p.x, p.x);
  feAdd(t, t, p.x);
  feSub(rhs, rhs, t);
  feAdd(rhs, rhs, k.b);
  if (!feEqual(lhs, rhs)) return false;
  out = p;
  return true;
}

bool toXY(const Point& p, uint8_t* xy) {
  if (!K().ok || xy == nullptr || isIdentity(p)) return false;
  Fe zInv, x, y;
  feInv(zInv, p.z);
  feMul(x, p.x, zInv);
  feMul(y, p.y, zInv);
  u64 xl[4], yl[4];
  fromMont(xl, x);
  fromMont(yl, y);
  storeBE(xl, xy);
  storeBE(yl, xy + 32);
  OPENSSL_cleanse(xl, sizeof xl);
  OPENSSL_cleanse(yl, sizeof yl);
  return true;
}

void add(Point& r, const Point& a, const Point& b) { addPoints(r, a, b); }

void negate(Point& r, const Point& a) {
  Fe zero{};
  r.x = a.x;
  feSub(r.y, zero, a.y);
  r.z = a.z;
}

void wipe(Point& p) { OPENSSL_cleanse(&p, sizeof p); }

bool mulBase(Point& r, const uint8_t* k32) {
  const BaseTable* table = baseTable();
  if (table == nullptr || k32 == nullptr) return false;
  u64 k[4];
  loadBE(k32, k);
  Point acc = identity();
  Point sum;
  Affine term;
  for (int w = 0; w < kBaseWindows; ++w) {
    u64 negative;
    const u64 d = boothDigit(k, w, kBaseWidth, negative);
    // Read every entry of the window so that the access pattern does not depend on d.
    term.x = Fe{};
    term.y = Fe{};
    for (int j = 0; j < kBaseEntries; ++j) {
      const u64 m = eqMask(d, static_cast<u64>(j + 1));
      feSelect(term.x, m, table->entry[w][j].x);
      feSelect(term.y, m, table->entry[w][j].y);
    }
    Fe negY, zero{};
    feSub(negY, zero, term.y);
    feSelect(term.y, negative, negY);
    addMixed(sum, acc, term);
    // A zero digit adds nothing: keep acc (the sum with the all-zero entry is discarded).
    const u64 keepSum = ~eqMask(d, 0);
    feSelect(acc.x, keepSum, sum.x);
    feSelect(acc.y, keepSum, sum.y);
    feSelect(acc.z, keepSum, sum.z);
  }
  r = acc;
  OPENSSL_cleanse(k, sizeof k);
  OPENSSL_cleanse(&term, sizeof term);
  wipe(acc);
  wipe(sum);
  return true;
}

bool mul(Point& r, const uint8_t* k32, const Point& p) {
  if (!K().ok || k32 == nullptr) return false;
  // tab[j] = j·p for j = 0..16
  Point tab[kPointEntries + 1];
  tab[0] = identity();
  tab[1] = p;
  for (int j = 2; j <= kPointEntries; ++j) {
    if (j % 2 == 0)
      dbl(tab[j], tab[j / 2]);
    else
      addPoints(tab[j], tab[j - 1], p);
  }
  u64 k[4];
  loadBE(k32, k);
  Point acc = identity();
  Point sel;
  for (int w = kPointWindows - 1; w >= 0; --w) {
    if (w != kPointWindows - 1) dblN(acc, kPointWidth);
    u64 negative;
    const u64 d = boothDigit(k, w, kPointWidth, negative);
    sel = tab[0];
    for (int j = 1; j <= kPointEntries; ++j) {
      const u64 m = eqMask(d, static_cast<u64>(j));
      feSelect(sel.x, m, tab[j].x);
      feSelect(sel.y, m, tab[j].y);
      feSelect(sel.z, m, tab[j].z);
    }
    Fe negY, zero{};
    feSub(negY, zero, sel.y);
    feSelect(sel.y, negative, negY);
    addPoints(acc, acc, sel);
  }
  r = acc;
  OPENSSL_cleanse(k, sizeof k);
  OPENSSL_cleanse(tab, sizeof tab);
  wipe(acc);
  wipe(sel);
  return true;
}

}  // namespace merq::cm::sm2p256
