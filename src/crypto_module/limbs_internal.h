// 64-bit limb primitives shared by the constant-time field and scalar arithmetic. Not
// installed.
#pragma once

#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace merq::cm::limbs {

using u64 = uint64_t;
using u128 = unsigned __int128;

// Add and subtract with carry: the x86-64 intrinsics compile to adc/sbb chains; elsewhere the
// 128-bit form.
#if defined(__x86_64__)
inline u64 addc(u64 a, u64 b, u64 cin, u64& out) {
  unsigned long long r;
  const u64 cout = _addcarry_u64(static_cast<unsigned char>(cin), a, b, &r);
  out = r;
  return cout;
}
inline u64 subb(u64 a, u64 b, u64 bin, u64& out) {
  unsigned long long r;
  const u64 bout = _subborrow_u64(static_cast<unsigned char>(bin), a, b, &r);
  out = r;
  return bout;
}
#else
inline u64 addc(u64 a, u64 b, u64 cin, u64& out) {
  const u128 t = static_cast<u128>(a) + b + cin;
  out = static_cast<u64>(t);
  return static_cast<u64>(t >> 64);
}
inline u64 subb(u64 a, u64 b, u64 bin, u64& out) {
  const u128 t = static_cast<u128>(a) - b - bin;
  out = static_cast<u64>(t);
  return static_cast<u64>(t >> 64) & 1;
}
#endif

// lo, hi = a·b + c + d; the sum cannot overflow 128 bits.
inline void mac(u64 a, u64 b, u64 c, u64 d, u64& lo, u64& hi) {
  const u128 t = static_cast<u128>(a) * b + c + d;
  lo = static_cast<u64>(t);
  hi = static_cast<u64>(t >> 64);
}

// 32 big-endian bytes to limbs, least significant first, and back.
inline void loadBE(const uint8_t* in, u64 out[4]) {
  for (int i = 0; i < 4; ++i) {
    u64 w = 0;
    for (int j = 0; j < 8; ++j) w = (w << 8) | in[8 * i + j];
    out[3 - i] = w;
  }
}

inline void storeBE(const u64 in[4], uint8_t* out) {
  for (int i = 0; i < 4; ++i) {
    const u64 w = in[3 - i];
    for (int j = 0; j < 8; ++j) out[8 * i + j] = static_cast<uint8_t>(w >> (56 - 8 * j));
  }
}

// r = t mod m for t = (t[0..3], hi) < 2m, without branches.
inline void reduceOnce(u64 r[4], const u64 t[4], u64 hi, const u64 m[4]) {
  u64 d[4];
  u64 borrow = subb(t[0], m[0], 0, d[0]);
  borrow = subb(t[1], m[1], borrow, d[1]);
  borrow = subb(t[2], m[2], borrow, d[2]);
  borrow = subb(t[3], m[3], borrow, d[3]);
  // t < m exactly when the subtraction borrows out of the fifth limb.
  const u64 keep = 0 - (borrow & (hi ^ 1));
  for (int j = 0; j < 4; ++j) r[j] = (t[j] & keep) | (d[j] & ~keep);
}

// r = a + b and r = a - b mod m for a, b < m, without branches; r may alias a or b.
inline void addMod(u64 r[4], const u64 a[4], const u64 b[4], const u64 m[4]) {
  u64 s[4];
  u64 carry = addc(a[0], b[0], 0, s[0]);
  carry = addc(a[1], b[1], carry, s[1]);
  carry = addc(a[2], b[2], carry, s[2]);
  carry = addc(a[3], b[3], carry, s[3]);
  reduceOnce(r, s, carry, m);
}

inline void subMod(u64 r[4], const u64 a[4], const u64 b[4], const u64 m[4]) {
  u64 d[4];
  u64 borrow = subb(a[0], b[0], 0, d[0]);
  borrow = subb(a[1], b[1], borrow, d[1]);
  borrow = subb(a[2], b[2], borrow, d[2]);
  borrow = subb(a[3], b[3], borrow, d[3]);
  // Add m back when the difference went negative.
  const u64 mask = 0 - borrow;
  u64 carry = addc(d[0], m[0] & mask, 0, r[0]);
  carry = addc(d[1], m[1] & mask, carry, r[1]);
  carry = addc(d[2], m[2] & mask, carry, r[2]);
  addc(d[3], m[3] & mask, carry, r[3]);
}

// a < m as a 0/1 value from the borrow of a - m.
inline u64 lessThan(const u64 a[4], const u64 m[4]) {
  u64 borrow = 0, d;
  for (int j = 0; j < 4; ++j) borrow = subb(a[j], m[j], borrow, d);
  return borrow;
}

// All ones when the limbs are all zero, else zero.
inline u64 zeroMask(const u64 a[4]) {
  const u64 o = a[0] | a[1] | a[2] | a[3];
  return ((o | (0 - o)) >> 63) - 1;
}

}  // namespace merq::cm::limbs
