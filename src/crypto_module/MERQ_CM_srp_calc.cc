// EC-SRP values (x, u, k, the premaster secrets), the primitives over OpenSSL objects and the
// RFC 5054 group table.

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include "crypto_module/ct_internal.h"
#include "crypto_module/merq_cm_srp.h"
#include "crypto_module/srp_internal.h"

namespace merq::cm::srp {
namespace {

using sm2::BnPtr;
using sm2::MdCtxPtr;
using sm2::PointPtr;

// H over the parts in order; outLen receives the digest size.
bool hashParts(const EVP_MD* md, std::initializer_list<std::pair<const uint8_t*, size_t>> parts, uint8_t* out,
               size_t* outLen) {
  MdCtxPtr c(EVP_MD_CTX_new());
  if (!c || md == nullptr || EVP_DigestInit_ex2(c.get(), md, nullptr) != 1) return false;
  for (const auto& [p, n] : parts) {
    if (n != 0 && EVP_DigestUpdate(c.get(), p, n) != 1) return false;
  }
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(c.get(), out, &len) != 1) return false;
  *outLen = len;
  return true;
}

// A copy whose exponentiations run in constant time: for secret exponents.
BnPtr constTimeCopy(const BIGNUM* v) {
  BnPtr c(BN_dup(v));
  if (c) BN_set_flags(c.get(), BN_FLG_CONSTTIME);
  return c;
}

}  // namespace

bool calcXBytes(const EVP_MD* md, const BIGNUM* salt, const char* user, const char* pass, uint8_t* out,
                size_t* outLen) {
  if (md == nullptr || salt == nullptr || user == nullptr || pass == nullptr || out == nullptr || outLen == nullptr) {
    return false;
  }
  std::vector<uint8_t> s(static_cast<size_t>(BN_num_bytes(salt)));
  // Minimal form: the leading zero bytes of a fixed-width salt drop out.
  if (!s.empty()) BN_bn2bin(salt, s.data());
  uint8_t inner[EVP_MAX_MD_SIZE];
  size_t innerLen = 0;
  const auto* u = reinterpret_cast<const uint8_t*>(user);
  const auto* p = reinterpret_cast<const uint8_t*>(pass);
  bool ok = hashParts(md, {{u, std::strlen(user)}, {reinterpret_cast<const uint8_t*>(":"), 1}, {p, std::strlen(pass)}},
                      inner, &innerLen) &&
            hashParts(md, {{s.data(), s.size()}, {inner, innerLen}}, out, outLen);
  OPENSSL_cleanse(inner, sizeof inner);
  if (ok) ct::secret(out, *outLen);
  return ok;
}

BnPtr calcX(const EVP_MD* md, const BIGNUM* salt, const char* user, const char* pass) {
  uint8_t x[EVP_MAX_MD_SIZE];
  size_t xLen = 0;
  BnPtr v = calcXBytes(md, salt, user, pass, x, &xLen) ? sm2::bnFromBytes(x, xLen) : nullptr;
  OPENSSL_cleanse(x, sizeof x);
  return v;
}

BnPtr calcU(const EVP_MD* md, const BIGNUM* A, const BIGNUM* B, const BIGNUM* N) {
  if (md == nullptr || A == nullptr || B == nullptr || N == nullptr) return nullptr;
  if (BN_is_negative(A) || BN_is_negative(B) || BN_ucmp(A, N) >= 0 || BN_ucmp(B, N) >= 0) return nullptr;
  const size_t len = static_cast<size_t>(BN_num_bytes(N));
  std::vector<uint8_t> ab(2 * len);
  if (!sm2::bnToFixed(A, ab.data(), len) || !sm2::bnToFixed(B, ab.data() + len, len)) return nullptr;
  uint8_t h[EVP_MAX_MD_SIZE];
  size_t hLen = 0;
  if (!hashParts(md, {{ab.data(), ab.size()}}, h, &hLen)) return nullptr;
  BnPtr u = sm2::bnFromBytes(h, hLen);
  if (!u || BN_is_zero(u.get())) return nullptr;
  return u;
}

BnPtr calcKModular(const EVP_MD* md, const BIGNUM* N, const BIGNUM* g) {
  if (md == nullptr || N == nullptr || g == nullptr || BN_is_negative(g)) return nullptr;
  const size_t len = static_cast<size_t>(BN_num_bytes(N));
  std::vector<uint8_t> ng(2 * len);
  if (!sm2::bnToFixed(N, ng.data(), len) || !sm2::bnToFixed(g, ng.data() + len, len)) return nullptr;
  uint8_t h[EVP_MAX_MD_SIZE];
  size_t hLen = 0;
  if (!hashParts(md, {{ng.data(), ng.size()}}, h, &hLen)) return nullptr;
  return sm2::bnFromBytes(h, hLen);
}

BnPtr clientKey(const EVP_MD* md, const BIGNUM* N, const BIGNUM* B, const BIGNUM* g, const BIGNUM* x, const BIGNUM* a,
                const BIGNUM* u) {
  if (N == nullptr || B == nullptr || g == nullptr || x == nullptr || a == nullptr || u == nullptr) return nullptr;
  BnPtr k = calcKModular(md, N, g);
  BnPtr xc = constTimeCopy(x);
  BnPtr t = sm2::newBn();
  BnPtr e = sm2::newBn();
  BnPtr S = sm2::newBn();
  if (!k || !xc || !t || !e || !S) return nullptr;
  CtxPtr c = newCtx();
  BN_CTX* ctx = c.get();
  // t = B − k·g^x, e = a + u·x; both carry the password, so they live in clearing holders.
  if (ctx == nullptr || BN_mod_exp(t.get(), g, xc.get(), N, ctx) != 1 ||
      BN_mod_mul(t.get(), k.get(), t.get(), N, ctx) != 1 || BN_mod_sub(t.get(), B, t.get(), N, ctx) != 1 ||
      BN_mul(e.get(), u, x, ctx) != 1 || BN_add(e.get(), e.get(), a) != 1) {
    return nullptr;
  }
  BN_set_flags(e.get(), BN_FLG_CONSTTIME);
  if (BN_mod_exp(S.get(), t.get(), e.get(), N, ctx) != 1) return nullptr;
  return S;
}

BnPtr calcKCurve(const EC_GROUP* group) {
  if (group == nullptr) return nullptr;
  const EC_POINT* G = EC_GROUP_get0_generator(group);
  const BIGNUM* n = EC_GROUP_get0_order(group);
  BnPtr p = sm2::newBn(), a = sm2::newBn(), b = sm2::newBn(), gx = sm2::newBn(), gy = sm2::newBn();
  if (G == nullptr || n == nullptr || !p || !a || !b || !gx || !gy) return nullptr;
  {
    sm2::CtxFrame f;
    if (f.ctx() == nullptr || EC_GROUP_get_curve(group, p.get(), a.get(), b.get(), f.ctx()) != 1 ||
        EC_POINT_get_affine_coordinates(group, G, gx.get(), gy.get(), f.ctx()) != 1) {
      return nullptr;
    }
  }
  const size_t width =
      std::max(static_cast<size_t>((EC_GROUP_get_degree(group) + 7) / 8), static_cast<size_t>(BN_num_bytes(n)));
  const BIGNUM* values[] = {p.get(), a.get(), b.get(), n, gx.get(), gy.get()};
  std::vector<uint8_t> buf(6 * width);
  for (size_t i = 0; i < 6; ++i) {
    if (!sm2::bnToFixed(values[i], buf.data() + i * width, width)) return nullptr;
  }
  uint8_t h[EVP_MAX_MD_SIZE];
  size_t hLen = 0;
  if (!hashParts(sm2::sm3(), {{buf.data(), buf.size()}}, h, &hLen)) return nullptr;
  return sm2::bnFromBytes(h, hLen);
}

}  // namespace merq::cm::srp

namespace {

namespace sm2 = merq::cm::sm2;
namespace srp = merq::cm::srp;

struct GroupTable {
  MERQ_CM_SRP_gN entries[7];
  bool ok = false;
};

BIGNUM* fromHex(const char* hex) {
  BIGNUM* v = nullptr;
  return BN_hex2bn(&v, hex) != 0 ? v : nullptr;
}

BIGNUM* fromWord(BN_ULONG w) {
  BIGNUM* v = BN_new();
  if (v != nullptr && BN_set_word(v, w) != 1) {
    BN_free(v);
    return nullptr;
  }
  return v;
}

const GroupTable& groupTable() {
  // Built once and kept for the process: callers hold on to the entries.
  static const GroupTable table = [] {
    GroupTable t;
    // RFC 5054 takes its four largest groups from RFC 3526 unchanged.
    t.entries[0] = {"8192", fromWord(19), BN_get_rfc3526_prime_8192(nullptr)};
    t.entries[1] = {"6144", fromWord(5), BN_get_rfc3526_prime_6144(nullptr)};
    t.entries[2] = {"4096", fromWord(5), BN_get_rfc3526_prime_4096(nullptr)};
    t.entries[3] = {"3072", fromWord(5), BN_get_rfc3526_prime_3072(nullptr)};
    t.entries[4] = {"2048", fromWord(2),
                    fromHex("AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050"
                            "A37329CBB4A099ED8193E0757767A13DD52312AB4B03310DCD7F48A9DA04FD50"
                            "E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE82918A9962F0B93B8"
                            "55F97993EC975EEAA80D740ADBF4FF747359D041D5C33EA71D281E446B14773B"
                            "CA97B43A23FB801676BD207A436C6481F1D2B9078717461A5B9D32E688F87748"
                            "544523B524B0D57D5EA77A2775D2ECFA032CFBDBF52FB3786160279004E57AE6"
                            "AF874E7303CE53299CCC041C7BC308D82A5698F3A8D0C38271AE35F8E9DBFBB6"
                            "94B5C803D89F7AE435DE236D525F54759B65E372FCD68EF20FA7111F9E4AFF73")};
    t.entries[5] = {"1536", fromWord(2),
                    fromHex("9DEF3CAFB939277AB1F12A8617A47BBBDBA51DF499AC4C80BEEEA9614B19CC4D"
                            "5F4F5F556E27CBDE51C6A94BE4607A291558903BA0D0F84380B655BB9A22E8DC"
                            "DF028A7CEC67F0D08134B1C8B97989149B609E0BE3BAB63D47548381DBC5B1FC"
                            "764E3F4B53DD9DA1158BFD3E2B9C8CF56EDF019539349627DB2FD53D24B7C486"
                            "65772E437D6C7F8CE442734AF7CCB7AE837C264AE3A9BEB87F8A2FE9B8B5292E"
                            "5A021FFF5E91479E8CE7A28C2442C6F315180F93499A234DCF76E3FED135F9BB")};
    t.entries[6] = {"1024", fromWord(2),
                    fromHex("EEAF0AB9ADB38DD69C33F80AFA8FC5E86072618775FF3C0B9EA2314C9C256576"
                            "D674DF7496EA81D3383B4813D692C6E0E0D5D8E250B98BE48E495C1D6089DAD1"
                            "5DC7D7B46154D6B6CE8EF4AD69B15D4982559B297BCF1885C529F566660E57EC"
                            "68EDBC3C05726CC02FD4CBF4976EAA9AFD5138FE8376435B9FC61D2FC0EB06E3")};
    t.ok = std::all_of(std::begin(t.entries), std::end(t.entries),
                       [](const MERQ_CM_SRP_gN& e) { return e.g != nullptr && e.N != nullptr; });
    return t;
  }();
  return table;
}

}  // namespace

extern "C" const MERQ_CM_SRP_gN* MERQ_CM_SRP_get_default_gN(const char* id) {
  const GroupTable& t = groupTable();
  if (!t.ok) return nullptr;
  if (id == nullptr) return &t.entries[0];
  for (const MERQ_CM_SRP_gN& e : t.entries) {
    if (std::strcmp(e.id, id) == 0) return &e;
  }
  return nullptr;
}

extern "C" BIGNUM* MERQ_CM_SRP_Calc_u(const BIGNUM* A, const BIGNUM* B, const BIGNUM* N) {
  return srp::calcU(sm2::sm3(), A, B, N).release();
}

extern "C" BIGNUM* MERQ_CM_SRP_Calc_x(const BIGNUM* s, const char* user, const char* pass) {
  return srp::calcX(sm2::sm3(), s, user, pass).release();
}

extern "C" EC_POINT* MERQ_CM_SRP_Calc_A(const BIGNUM* a, const EC_GROUP* group) {
  if (a == nullptr || group == nullptr) return nullptr;
  sm2::PointPtr A(EC_POINT_new(group));
  srp::CtxPtr ctx = srp::newCtx();
  if (!A || !ctx || EC_POINT_mul(group, A.get(), a, nullptr, nullptr, ctx.get()) != 1) return nullptr;
  return A.release();
}

extern "C" EC_POINT* MERQ_CM_SRP_Calc_B(const BIGNUM* b, const EC_GROUP* group, const EC_POINT* V) {
  if (b == nullptr || group == nullptr || V == nullptr) return nullptr;
  sm2::BnPtr k = srp::calcKCurve(group);
  sm2::PointPtr B(EC_POINT_new(group));
  sm2::PointPtr kV(EC_POINT_new(group));
  srp::CtxPtr ctx = srp::newCtx();
  // Two separate products so that the secret b goes through the constant-time ladder alone.
  if (!k || !B || !kV || !ctx || EC_POINT_mul(group, B.get(), b, nullptr, nullptr, ctx.get()) != 1 ||
      EC_POINT_mul(group, kV.get(), nullptr, V, k.get(), ctx.get()) != 1 ||
      EC_POINT_add(group, B.get(), B.get(), kV.get(), ctx.get()) != 1) {
    return nullptr;
  }
  return B.release();
}

extern "C" BIGNUM* MERQ_CM_SRP_Calc_server_key(const BIGNUM* A, const BIGNUM* v, const BIGNUM* u, const BIGNUM* b,
                                               const BIGNUM* N) {
  if (A == nullptr || v == nullptr || u == nullptr || b == nullptr || N == nullptr) return nullptr;
  sm2::BnPtr bc(BN_dup(b));
  sm2::BnPtr t = sm2::newBn();
  sm2::BnPtr S = sm2::newBn();
  if (!bc || !t || !S) return nullptr;
  BN_set_flags(bc.get(), BN_FLG_CONSTTIME);
  srp::CtxPtr ctx = srp::newCtx();
  if (!ctx || BN_mod_exp(t.get(), v, u, N, ctx.get()) != 1 || BN_mod_mul(t.get(), A, t.get(), N, ctx.get()) != 1 ||
      BN_mod_exp(S.get(), t.get(), bc.get(), N, ctx.get()) != 1) {
    return nullptr;
  }
  return S.release();
}

extern "C" BIGNUM* MERQ_CM_SRP_Calc_client_key(const BIGNUM* N, const BIGNUM* B, const BIGNUM* g, const BIGNUM* x,
                                               const BIGNUM* a, const BIGNUM* u) {
  return srp::clientKey(sm2::sm3(), N, B, g, x, a, u).release();
}

extern "C" int MERQ_CM_SRP_create_verifier_BN(const char* user, const char* pass, BIGNUM** salt, EC_POINT** verifier,
                                              const EC_GROUP* group) {
  if (verifier != nullptr) *verifier = nullptr;
  if (user == nullptr || pass == nullptr || salt == nullptr || verifier == nullptr || group == nullptr) return 0;
  sm2::BnPtr made;
  if (*salt == nullptr) {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return 0;
    made.reset(BN_bin2bn(bytes, sizeof bytes, nullptr));
    if (!made) return 0;
  }
  const BIGNUM* s = made ? made.get() : *salt;
  sm2::BnPtr x = srp::calcX(sm2::sm3(), s, user, pass);
  sm2::PointPtr V(EC_POINT_new(group));
  srp::CtxPtr ctx = srp::newCtx();
  if (!x || !V || !ctx || EC_POINT_mul(group, V.get(), x.get(), nullptr, nullptr, ctx.get()) != 1) {
    return 0;
  }
  if (made) *salt = made.release();
  *verifier = V.release();
  return 1;
}
