// Hostile answers to the second step of two-party SM2 signing, and the check that tells whether
// a signature the device let go hands over its key segment.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <string>
#include <vector>

#include "platform/base64.h"
#include "platform/openssl_ptr.h"
#include "platform/types.h"

namespace mvs::test {

// n, the SM2 group order, and small scalars, as 32 bytes.
inline Bytes sm2Order() {
  return {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
          0x72, 0x03, 0xDF, 0x6B, 0x21, 0xC6, 0x05, 0x2B, 0x53, 0xBB, 0xF4, 0x09, 0x39, 0xD5, 0x41, 0x23};
}
inline Bytes scalar32(uint8_t low) {
  Bytes b(32, 0);
  b[31] = low;
  return b;
}

struct HostileA2 {
  const char* name;
  Bytes s1, s2;
};

// S1 = 0, S2 = 1 cancels the joint nonce: s = d1^-1 - r. The others are out of range or simply
// not the service's values.
inline std::vector<HostileA2> hostileA2Answers() {
  Bytes nPlus1 = sm2Order();
  nPlus1[31] += 1;
  return {
      {"S1 = 0, S2 = 1", scalar32(0), scalar32(1)},
      {"S1 = n, S2 = 1", sm2Order(), scalar32(1)},
      {"S1 = 1, S2 = 0", scalar32(1), scalar32(0)},
      {"S1 = 1, S2 = n + 1", scalar32(1), nPlus1},
      {"S1 = S2 = 1", scalar32(1), scalar32(1)},
  };
}

// Whether d1 = (s + r)^-1 mod n, read from the signature r || s (64 bytes), gives d1·G equal to
// the public segment (64 bytes x || y): what a cancelled nonce leaves in s.
inline bool revealsSegment(const Bytes& rs, const Bytes& segment) {
  if (rs.size() != 64 || segment.size() != 64) return false;
  using Bn = OpenSslPtr<BIGNUM, BN_free>;
  OpenSslPtr<EC_GROUP, EC_GROUP_free> group(EC_GROUP_new_by_curve_name(NID_sm2));
  OpenSslPtr<BN_CTX, BN_CTX_free> ctx(BN_CTX_new());
  Bn n(BN_new()), r(BN_bin2bn(rs.data(), 32, nullptr)), s(BN_bin2bn(rs.data() + 32, 32, nullptr)), d1(BN_new());
  if (!group || !ctx || !n || !r || !s || !d1 || EC_GROUP_get_order(group.get(), n.get(), ctx.get()) != 1) return false;
  if (BN_mod_add(d1.get(), s.get(), r.get(), n.get(), ctx.get()) != 1 ||
      BN_mod_inverse(d1.get(), d1.get(), n.get(), ctx.get()) == nullptr)
    return false;
  OpenSslPtr<EC_POINT, EC_POINT_free> q(EC_POINT_new(group.get()));
  Bytes oct(65);
  return q && EC_POINT_mul(group.get(), q.get(), d1.get(), nullptr, nullptr, ctx.get()) == 1 &&
         EC_POINT_point2oct(group.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED, oct.data(), oct.size(),
                            ctx.get()) == 65 &&
         Bytes(oct.begin() + 1, oct.end()) == segment;
}

// The A2 answer of the service as it would come: code "0" and the two scalars in "content".
inline nlohmann::json a2Answer(const HostileA2& a) {
  return {{"code", "0"},
          {"message", "ok"},
          {"content", {{"s1", platform::base64Encode(a.s1)}, {"s2", platform::base64Encode(a.s2)}}}};
}

}  // namespace mvs::test
