// Constant-time arithmetic modulo the SM2 group order n, for every computation on a private
// key, a segment or a nonce: 64-bit Montgomery multiplication with a branch-free final
// subtraction, the same operations and memory accesses whatever the values. The only
// variable-time step is the inversion, which sees a randomly blinded value. Not installed.
//
// The modulus comes from OpenSSL's sm2p256v1 group at first use.
#pragma once

#include <cstdint>

namespace merq::cm::sm2n {

// A residue mod n in Montgomery form, fully reduced, least significant limb first.
struct Scalar {
  uint64_t v[4];
};

// False when the constants could not be set up (OpenSSL out of memory).
bool ready();

// r = (32-byte big-endian value) mod n; any value, including those >= n.
void fromBytes(Scalar& r, const uint8_t* be32);
// The residue as 32 big-endian bytes, below n.
void toBytes(uint8_t* be32, const Scalar& a);
// 1 mod n.
Scalar one();

// r = a + b, a - b, a·b, -a (mod n); r may alias either operand.
void add(Scalar& r, const Scalar& a, const Scalar& b);
void sub(Scalar& r, const Scalar& a, const Scalar& b);
void mul(Scalar& r, const Scalar& a, const Scalar& b);
void neg(Scalar& r, const Scalar& a);

// All ones when a ≡ 0, else zero, without branches.
uint64_t zeroMask(const Scalar& a);
// All ones when the 32-byte big-endian value lies in [1, n - 1], else zero.
uint64_t inRangeMask(const uint8_t* be32);

// r = a⁻¹ mod n, computed as (a·b)⁻¹·b for a fresh random b so that OpenSSL's variable-time
// inversion sees only a uniformly random value. False when a ≡ 0 or on failure; r is then
// zero.
bool invert(Scalar& r, const Scalar& a);

// 32 random bytes, uniform in [1, n - 1], from OpenSSL's private generator; marked secret.
bool randomNonce(uint8_t* be32);

void wipe(Scalar& a);

}  // namespace merq::cm::sm2n
