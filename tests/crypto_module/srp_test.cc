// EC-SRP against independent truth: RFC 5054 Appendix B and OpenSSL's own SRP functions for the
// modular-group primitives (SHA-1 through the digest parameter, as the RFC uses it), OpenSSL's
// SRP group table, and OpenSSL's EC arithmetic, SM3 and HMAC-SM3 for every value a peer on the
// curve has to reproduce (x, k, u, B, S, M1, M2, the password-change MAC).

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/srp.h>

#include <array>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "crypto_module/merq_cm.h"
#include "crypto_module/srp_internal.h"
#include "sm2_test_util.h"

namespace {

using namespace sm2test;
namespace srp = merq::cm::srp;
using merq::cm::sm2::BnPtr;

// ---- OpenSSL's SRP functions: deprecated in 3.0, used here only as the oracle ----
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
namespace ossl {
// SRP_Calc_* return newly allocated numbers, so each wrapper hands the result to a BnPtr at once.
// A test can then compare a value and drop it within one expression.
BnPtr u(const BIGNUM* A, const BIGNUM* B, const BIGNUM* N) { return BnPtr(SRP_Calc_u(A, B, N)); }
BnPtr x(const BIGNUM* s, const char* user, const char* pass) { return BnPtr(SRP_Calc_x(s, user, pass)); }
BnPtr serverKey(const BIGNUM* A, const BIGNUM* v, const BIGNUM* u, const BIGNUM* b, const BIGNUM* N) {
  return BnPtr(SRP_Calc_server_key(A, v, u, b, N));
}
BnPtr clientKey(const BIGNUM* N, const BIGNUM* B, const BIGNUM* g, const BIGNUM* x, const BIGNUM* a, const BIGNUM* u) {
  return BnPtr(SRP_Calc_client_key(N, B, g, x, a, u));
}
// Returned as a plain pointer because the entry belongs to OpenSSL's built-in table and must not
// be freed.
const SRP_gN* gN(const char* id) { return SRP_get_default_gN(id); }
}  // namespace ossl
#pragma GCC diagnostic pop

// ---- Small helpers ----

BnPtr bnHex(const char* hex) {
  // BN_hex2bn allocates a number only when the pointer it is given holds null; otherwise it would
  // write into whatever v pointed at.
  BIGNUM* v = nullptr;
  BN_hex2bn(&v, hex);
  return BnPtr(v);
}
BnPtr bnBytes(const Bytes& b) { return BnPtr(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); }
// BN_bn2hex writes upper-case digits, two to a byte, without leading zero bytes, so expected
// strings have to be in that form. A null number becomes "(null)", which turns an unexpected
// refusal into a readable mismatch.
std::string hexOf(const BIGNUM* v) {
  if (v == nullptr) return "(null)";
  char* h = BN_bn2hex(v);
  std::string s(h);
  OPENSSL_free(h);
  return s;
}
BnPtr modExp(const BIGNUM* g, const BIGNUM* e, const BIGNUM* N) {
  BnPtr r(BN_new());
  BN_CTX* ctx = BN_CTX_new();
  BN_mod_exp(r.get(), g, e, N, ctx);
  BN_CTX_free(ctx);
  return r;
}
// B = (k·v + g^b) mod N.
BnPtr modularB(const BIGNUM* k, const BIGNUM* v, const BIGNUM* g, const BIGNUM* b, const BIGNUM* N) {
  BnPtr r(BN_new());
  BN_CTX* ctx = BN_CTX_new();
  BnPtr gb = modExp(g, b, N);
  BN_mod_mul(r.get(), k, v, N, ctx);
  BN_mod_add(r.get(), r.get(), gb.get(), N, ctx);
  BN_CTX_free(ctx);
  return r;
}
// Brings a salt into the form it has after passing through a BIGNUM. Only the leading zeros go: 00
// 00 05 00 becomes 05 00, and an all-zero input becomes empty.
Bytes stripZeros(const Bytes& b) {
  size_t i = 0;
  while (i < b.size() && b[i] == 0) ++i;
  return Bytes(b.begin() + static_cast<long>(i), b.end());
}
// Puts back the leading zeros that a BIGNUM does not keep, as fixed-width hash inputs and
// comparisons need them: 5 with len 4 gives 00 00 00 05. len must be at least the byte length of
// v.
Bytes padTo(const BIGNUM* v, size_t len) {
  Bytes out(len);
  BN_bn2binpad(v, out.data(), static_cast<int>(len));
  return out;
}

// x = SM3(minimal salt || SM3(I ":" P)), written out here on its own.
Bytes xOf(const Bytes& salt, const std::string& user, const std::string& pass) {
  // The salt is stripped but the inner hash always enters with its full 32 bytes. A salt of two
  // zero bytes and 30 more, the first of them not zero, thus gives an outer input of 30 + 32 = 62
  // bytes.
  return sm3(cat(stripZeros(salt), sm3(textBytes(user + ":" + pass))));
}

// The SM2 curve through OpenSSL, with the combinations the login's formulas need.
struct Curve : OpenSslCurve {
  // s1·G + s2·P (either term may be absent).
  Bytes mul(const Bytes& s1, const Bytes& P = {}, const Bytes& s2 = {}) const {
    BnPtr a = s1.empty() ? nullptr : bnBytes(s1);
    BnPtr b = s2.empty() ? nullptr : bnBytes(s2);
    EC_POINT* q = P.empty() ? nullptr : point(P);
    EC_POINT* r = EC_POINT_new(g);
    EC_POINT_mul(g, r, a.get(), q, b.get(), ctx);
    Bytes out = blob(r);
    EC_POINT_free(r);
    EC_POINT_free(q);
    return out;
  }
  Bytes add(const Bytes& P, const Bytes& Q) const {
    EC_POINT *p = point(P), *q = point(Q), *r = EC_POINT_new(g);
    EC_POINT_add(g, r, p, q, ctx);
    Bytes out = blob(r);
    for (EC_POINT* e : {p, q, r}) EC_POINT_free(e);
    return out;
  }
  // k = SM3(p || a || b || n || Gx || Gy), each 32 bytes.
  Bytes k() const {
    BnPtr p(BN_new()), a(BN_new()), b(BN_new()), gx(BN_new()), gy(BN_new());
    EC_GROUP_get_curve(g, p.get(), a.get(), b.get(), ctx);
    EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), gx.get(), gy.get(), ctx);
    Bytes data;
    // The list type is spelled out because EC_GROUP_get0_order returns a const pointer and the
    // others do not, so no common type could be deduced. The order of the entries is the hash
    // order, and the six values make 6 · 32 = 192 bytes.
    for (const BIGNUM* v :
         std::initializer_list<const BIGNUM*>{p.get(), a.get(), b.get(), EC_GROUP_get0_order(g), gx.get(), gy.get()}) {
      data = cat(data, padTo(v, 32));
    }
    return sm3(data);
  }
};

Bytes hmacSm3(const Bytes& key, const Bytes& data) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // The const_cast is there because the constructor takes a non-const char*; the name is only
  // read. A size of 0 makes OpenSSL take the length from the terminating null.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SM3"), 0),
                         OSSL_PARAM_construct_end()};
  Bytes out(32);
  size_t len = 0;
  EVP_MAC_init(ctx, key.data(), key.size(), params);
  EVP_MAC_update(ctx, data.data(), data.size());
  EVP_MAC_final(ctx, out.data(), &len, out.size());
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return out;
}

uint64_t moduleState() {
  uint64_t s = 0;
  MERQ_CM_GetModuleState(&s);
  return s;
}
// Gives the text of the newest entry without time stamp and source. Trailing blank lines are
// dropped first, so a log ending in an empty line still yields its last real message; with no
// message at all the result is empty.
std::string lastLog() {
  std::vector<std::string> m = logMessages();
  while (!m.empty() && m.back().empty()) m.pop_back();
  return m.empty() ? "" : m.back();
}

// ---- A login through the module's steps ----

struct Registration {
  // What the server keeps for a user: the 32-byte salt and the 64-byte point V = x·G. The password
  // itself is not part of it.
  Bytes salt, V;
};

// The lengths go in as 0 and must come back as 32 and 64, so they are pure outputs and not buffer
// capacities. The caller's buffers have to be large enough beforehand.
Registration registerUser(const char* user, const char* pass) {
  Registration r{Bytes(32), Bytes(64)};
  uint64_t sl = 0, vl = 0;
  EXPECT_EQ(MERQ_CM_SRP_CalculateVerifier(user, pass, r.salt.data(), &sl, r.V.data(), &vl), 0u);
  EXPECT_EQ(sl, 32u);
  EXPECT_EQ(vl, 64u);
  return r;
}

struct Login {
  Bytes a = Bytes(32), A = Bytes(64), b = Bytes(32), B = Bytes(64), S1 = Bytes(64), S2 = Bytes(64);
  Bytes M1 = Bytes(32), M2 = Bytes(32);
  // The results start at 1, not 0, so a step that login() never reached cannot be mistaken for one
  // that succeeded.
  uint32_t s1rv = 1, checkM1 = 1, checkM2 = 1;
};

// Client (user, pass) against a server that stored (salt, V).
Login login(const char* user, const char* pass, const Bytes& salt, const Bytes& V) {
  // Plays both sides in the order of the exchange. The client derives S1 from the password and a,
  // the server S2 from V and b. M1 is made from S1 and checked with S2, M2 is made from S2 and
  // checked with S1, so both checks pass only if the two sides hold the same point.
  Login l;
  uint64_t n1 = 0, n2 = 0;
  EXPECT_EQ(MERQ_CM_SRP_CalculateA(l.a.data(), &n1, l.A.data(), &n2), 0u);
  EXPECT_EQ(MERQ_CM_SRP_CalculateB(V.data(), 64, l.b.data(), &n1, l.B.data(), &n2), 0u);
  l.s1rv = MERQ_CM_SRP_CalculateS1(user, pass, salt.data(), salt.size(), l.a.data(), 32, l.A.data(), 64, l.B.data(), 64,
                                   l.S1.data(), &n1);
  // A refused S1 is left to the caller to judge through s1rv; both check results then keep their
  // initial 1.
  if (l.s1rv != 0) return l;
  EXPECT_EQ(MERQ_CM_SRP_CalculateM1(l.A.data(), 64, l.B.data(), 64, l.S1.data(), 64, l.M1.data(), &n1), 0u);
  EXPECT_EQ(n1, 32u);
  EXPECT_EQ(MERQ_CM_SRP_CalculateS2(V.data(), 64, l.b.data(), 32, l.A.data(), 64, l.B.data(), 64, l.S2.data(), &n2),
            0u);
  EXPECT_EQ(n2, 64u);
  l.checkM1 = MERQ_CM_SRP_CheckM1(l.A.data(), 64, l.B.data(), 64, l.S2.data(), 64, l.M1.data(), 32);
  // Stops as a server would after a bad M1. It also keeps the module state and the last log line
  // as CheckM1 left them, which the wrong-password test reads afterwards.
  if (l.checkM1 != 0) return l;
  EXPECT_EQ(MERQ_CM_SRP_CalculateM2(l.A.data(), 64, l.M1.data(), 32, l.S2.data(), 64, l.M2.data(), &n2), 0u);
  l.checkM2 = MERQ_CM_SRP_CheckM2(l.A.data(), 64, l.M1.data(), 32, l.S1.data(), 64, l.M2.data(), 32);
  return l;
}

class Srp : public FreshModule {
 protected:
  // Serves as the oracle for expected points and also lends its EC_GROUP to the module's functions
  // that take a group argument.
  Curve curve;
};

// ---- Primitives: RFC 5054 and OpenSSL ----

// RFC 5054, Appendix B (1024-bit group, SHA-1).
namespace rfc {
// These strings are compared as text with what hexOf returns, so they must stay in upper case and
// without separators. s, a and b are the inputs; the rest are expected results.
const char* s = "BEB25379D1A8581EB5A727673A2441EE";
const char* k = "7556AA045AEF2CDD07ABAF0F665C3E818913186F";
const char* x = "94B7555AABE9127CC58CCF4993DB6CF84D16C124";
const char* v =
    "7E273DE8696FFC4F4E337D05B4B375BEB0DDE1569E8FA00A9886D8129BADA1F1822223CA1A605B530E379BA4729FDC59F105B4787E5186F5"
    "C671085A1447B52A48CF1970B4FB6F8400BBF4CEBFBB168152E08AB5EA53D15C1AFF87B2B9DA6E04E058AD51CC72BFC9033B564E26480D78"
    "E955A5E29E7AB245DB2BE315E2099AFB";
const char* a = "60975527035CF2AD1989806F0407210BC81EDC04E2762A56AFD529DDDA2D4393";
const char* b = "E487CB59D31AC550471E81F00F6928E01DDA08E974A004F49E61F5D105284D20";
const char* A =
    "61D5E490F6F1B79547B0704C436F523DD0E560F0C64115BB72557EC44352E8903211C04692272D8B2D1A5358A2CF1B6E0BFCF99F921530EC"
    "8E39356179EAE45E42BA92AEACED825171E1E8B9AF6D9C03E1327F44BE087EF06530E69F66615261EEF54073CA11CF5858F0EDFDFE15EFEA"
    "B349EF5D76988A3672FAC47B0769447B";
const char* B =
    "BD0C61512C692C0CB6D041FA01BB152D4916A1E77AF46AE105393011BAF38964DC46A0670DD125B95A981652236F99D9B681CBF87837EC99"
    "6C6DA04453728610D0C6DDB58B318885D7D82C7F8DEB75CE7BD4FBAA37089E6F9C6059F388838E7A00030B331EB76840910440B1B27AAEAE"
    "EB4012B7D7665238A8E3FB004B117B58";
const char* u = "CE38B9593487DA98554ED47D70A7AE5F462EF019";
const char* S =
    "B0DC82BABCF30674AE450C0287745E7990A3381F63B387AAF271A10D233861E359B48220F7C4693C9AE12B0A6F67809F0876E2D013800D6C"
    "41BB59B6D5979B5C00A172B4A2A5903A0BDCAF8A709585EB2AFAFA8F3499B200210DCC1F10EB33943CD67FC88A2F39A4BE5BEC4EC0A3212D"
    "C346D7E474B29EDE8A469FFECA686E5A";
}  // namespace rfc

TEST(SrpPrimitives, Rfc5054AppendixBVector) {
  const MERQ_CM_SRP_gN* grp = MERQ_CM_SRP_get_default_gN("1024");
  ASSERT_NE(grp, nullptr);
  const BIGNUM *N = grp->N, *g = grp->g;
  const EVP_MD* sha1 = EVP_sha1();
  BnPtr s = bnHex(rfc::s), a = bnHex(rfc::a), b = bnHex(rfc::b);

  // Each value feeds the next: x gives v, then A and B, then u, then the shared key. Every stage
  // is checked on its own, so the first mismatch reported points to the step that went wrong and
  // not just to a wrong S.
  BnPtr x = srp::calcX(sha1, s.get(), "alice", "password123");
  EXPECT_EQ(hexOf(x.get()), rfc::x);
  EXPECT_EQ(hexOf(ossl::x(s.get(), "alice", "password123").get()), rfc::x);
  BnPtr k = srp::calcKModular(sha1, N, g);
  EXPECT_EQ(hexOf(k.get()), rfc::k);

  BnPtr v = modExp(g, x.get(), N);
  EXPECT_EQ(hexOf(v.get()), rfc::v);
  BnPtr A = modExp(g, a.get(), N);
  EXPECT_EQ(hexOf(A.get()), rfc::A);
  // B comes from the test's own modularB, so this comparison also confirms the helper that the
  // random exchanges below depend on.
  BnPtr B = modularB(k.get(), v.get(), g, b.get(), N);
  EXPECT_EQ(hexOf(B.get()), rfc::B);

  BnPtr u = srp::calcU(sha1, A.get(), B.get(), N);
  EXPECT_EQ(hexOf(u.get()), rfc::u);
  EXPECT_EQ(hexOf(ossl::u(A.get(), B.get(), N).get()), rfc::u);

  // The server's (A·v^u)^b needs no hash once u is given, so the public function can be used with
  // SHA-1 values. The client's formula contains k, which is not among its arguments, so clientKey
  // is told the digest.
  BnPtr server(MERQ_CM_SRP_Calc_server_key(A.get(), v.get(), u.get(), b.get(), N));
  EXPECT_EQ(hexOf(server.get()), rfc::S);
  BnPtr client = srp::clientKey(sha1, N, B.get(), g, x.get(), a.get(), u.get());
  EXPECT_EQ(hexOf(client.get()), rfc::S);
  EXPECT_EQ(hexOf(ossl::clientKey(N, B.get(), g, x.get(), a.get(), u.get()).get()), rfc::S);
}

// Random exchanges over three groups, salts with and without leading zero bytes: the module's
// values with SHA-1 equal OpenSSL's; with SM3 (the module's public functions) they follow the
// same definitions and the client key meets OpenSSL's server key.
TEST(SrpPrimitives, ModularValuesAgreeWithOpenSSL) {
  const EVP_MD* sha1 = EVP_sha1();
  for (const char* id : {"1024", "1536", "2048"}) {
    const MERQ_CM_SRP_gN* grp = MERQ_CM_SRP_get_default_gN(id);
    ASSERT_NE(grp, nullptr);
    const BIGNUM *N = grp->N, *g = grp->g;
    const size_t nLen = static_cast<size_t>(BN_num_bytes(N));
    for (int i = 0; i < 8; ++i) {
      SCOPED_TRACE(std::string(id) + " case " + std::to_string(i));
      Bytes saltBytes = randomBytes(32);
      // i % 4 clears 0 to 3 leading bytes, so over the eight rounds each count is set twice. Salts
      // with leading zeros are where a hash over the minimal form differs from one over all 32
      // bytes.
      for (int z = 0; z < i % 4; ++z) saltBytes[static_cast<size_t>(z)] = 0;
      BnPtr s = bnBytes(saltBytes), a = bnBytes(randomBytes(32)), b = bnBytes(randomBytes(32));
      const std::string user = "user" + std::to_string(i), pass = "pass word " + std::to_string(i);

      BnPtr x = srp::calcX(sha1, s.get(), user.c_str(), pass.c_str());
      EXPECT_EQ(hexOf(x.get()), hexOf(ossl::x(s.get(), user.c_str(), pass.c_str()).get()));
      BnPtr v = modExp(g, x.get(), N), A = modExp(g, a.get(), N);
      BnPtr B = modularB(srp::calcKModular(sha1, N, g).get(), v.get(), g, b.get(), N);
      BnPtr u = srp::calcU(sha1, A.get(), B.get(), N);
      EXPECT_EQ(hexOf(u.get()), hexOf(ossl::u(A.get(), B.get(), N).get()));
      // OpenSSL's server key is the reference for both module functions: the server key has to
      // equal it, and so does the client key, which reaches the same number from x and a instead
      // of v and b.
      BnPtr premaster = ossl::serverKey(A.get(), v.get(), u.get(), b.get(), N);
      EXPECT_EQ(hexOf(BnPtr(MERQ_CM_SRP_Calc_server_key(A.get(), v.get(), u.get(), b.get(), N)).get()),
                hexOf(premaster.get()));
      EXPECT_EQ(hexOf(srp::clientKey(sha1, N, B.get(), g, x.get(), a.get(), u.get()).get()), hexOf(premaster.get()));

      // The same exchange with SM3, the hash the public functions use.
      BnPtr xs(MERQ_CM_SRP_Calc_x(s.get(), user.c_str(), pass.c_str()));
      // Both sides are compared at full width, because a hash that starts with a zero byte would
      // otherwise be shorter as a BIGNUM than as bytes.
      EXPECT_EQ(toHex(padTo(xs.get(), 32)), toHex(xOf(saltBytes, user, pass)));
      BnPtr vs = modExp(g, xs.get(), N);
      // k is built here from its definition, with N and g each padded to the length of N; for the
      // 1024-bit group that is 128 + 128 = 256 bytes. The client function has to arrive at the
      // same k by itself, or the k·g^x it subtracts would not cancel the k·v in Bs.
      BnPtr ks = bnBytes(sm3(cat(padTo(N, nLen), padTo(g, nLen))));
      BnPtr Bs = modularB(ks.get(), vs.get(), g, b.get(), N);
      BnPtr us(MERQ_CM_SRP_Calc_u(A.get(), Bs.get(), N));
      EXPECT_EQ(toHex(padTo(us.get(), 32)), toHex(sm3(cat(padTo(A.get(), nLen), padTo(Bs.get(), nLen)))));
      BnPtr clientSm3(MERQ_CM_SRP_Calc_client_key(N, Bs.get(), g, xs.get(), a.get(), us.get()));
      // OpenSSL's server key takes u as an argument and hashes nothing itself, so it stays usable
      // as the reference for an SM3 exchange.
      EXPECT_EQ(hexOf(clientSm3.get()), hexOf(ossl::serverKey(A.get(), vs.get(), us.get(), b.get(), N).get()));
    }
  }
}

TEST(SrpPrimitives, RefusalsGiveNull) {
  const MERQ_CM_SRP_gN* grp = MERQ_CM_SRP_get_default_gN("1024");
  ASSERT_NE(grp, nullptr);
  const BIGNUM* N = grp->N;
  BnPtr one = bnHex("1");
  BnPtr nPlus1(BN_dup(N));
  BN_add_word(nPlus1.get(), 1);
  EXPECT_EQ(BnPtr(MERQ_CM_SRP_Calc_u(N, one.get(), N)), nullptr);  // A = N
  // N + 1 is congruent to 1, and the next line shows that 1 itself is accepted. The refusal
  // therefore rests on the argument not being below N, not on its residue.
  EXPECT_EQ(BnPtr(MERQ_CM_SRP_Calc_u(one.get(), nPlus1.get(), N)), nullptr);
  EXPECT_NE(BnPtr(MERQ_CM_SRP_Calc_u(one.get(), one.get(), N)), nullptr);
  EXPECT_EQ(BnPtr(MERQ_CM_SRP_Calc_u(nullptr, one.get(), N)), nullptr);
  EXPECT_EQ(BnPtr(MERQ_CM_SRP_Calc_x(one.get(), nullptr, "p")), nullptr);
  EXPECT_EQ(BnPtr(MERQ_CM_SRP_Calc_x(nullptr, "u", "p")), nullptr);
  EXPECT_EQ(BnPtr(MERQ_CM_SRP_Calc_server_key(one.get(), one.get(), one.get(), nullptr, N)), nullptr);
  EXPECT_EQ(BnPtr(MERQ_CM_SRP_Calc_client_key(N, one.get(), grp->g, one.get(), one.get(), nullptr)), nullptr);
  // These two return curve points instead of numbers, so there is no BnPtr around them. A null
  // group must give null.
  EXPECT_EQ(MERQ_CM_SRP_Calc_A(one.get(), nullptr), nullptr);
  EXPECT_EQ(MERQ_CM_SRP_Calc_B(one.get(), nullptr, nullptr), nullptr);
}

TEST(SrpPrimitives, GroupTableMatchesOpenSSL) {
  const char* ids[] = {"8192", "6144", "4096", "3072", "2048", "1536", "1024"};
  const unsigned gens[] = {19, 5, 5, 5, 2, 2, 2};
  for (size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(ids[i]);
    const MERQ_CM_SRP_gN* e = MERQ_CM_SRP_get_default_gN(ids[i]);
    const SRP_gN* o = ossl::gN(ids[i]);
    ASSERT_NE(e, nullptr);
    ASSERT_NE(o, nullptr);
    EXPECT_STREQ(e->id, ids[i]);
    EXPECT_EQ(BN_cmp(e->N, o->N), 0);
    EXPECT_EQ(BN_cmp(e->g, o->g), 0);
    EXPECT_EQ(BN_get_word(e->g), gens[i]);
    // The id doubles as the size of the modulus in bits, so "2048" must belong to an N of exactly
    // 2048 bits.
    EXPECT_EQ(std::to_string(BN_num_bits(e->N)), ids[i]);
  }
  // A null id selects the 8192-bit entry, whereas an id that names no group, such as "512", gives
  // null and not a default.
  const MERQ_CM_SRP_gN* first = MERQ_CM_SRP_get_default_gN(nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->id, "8192");
  EXPECT_EQ(BN_get_word(first->g), 19u);
  EXPECT_EQ(MERQ_CM_SRP_get_default_gN("512"), nullptr);
  EXPECT_EQ(MERQ_CM_SRP_get_default_gN(""), nullptr);
}

// The curve primitives against OpenSSL's EC arithmetic and a k written out from the curve.
TEST_F(Srp, CurvePrimitivesFollowTheirDefinitions) {
  Bytes salt = cat({0x00, 0x00}, randomBytes(30));
  BnPtr s = bnBytes(salt);
  // The function takes the address of the salt pointer, because it can also create a salt. Here it
  // gets a copy of the pointer while s stays the owner; the check below that sIn is unchanged
  // shows the given salt was neither replaced nor taken over.
  BIGNUM* sIn = s.get();
  EC_POINT* V = nullptr;
  ASSERT_EQ(MERQ_CM_SRP_create_verifier_BN("alice", "secret", &sIn, &V, curve.g), 1);
  EXPECT_EQ(sIn, s.get());
  Bytes Vb = curve.blob(V);
  EXPECT_EQ(toHex(Vb), toHex(curve.mul(xOf(salt, "alice", "secret"))));

  Bytes b = randomBytes(32);
  BnPtr bn = bnBytes(b);
  EC_POINT* A = MERQ_CM_SRP_Calc_A(bn.get(), curve.g);
  EC_POINT* B = MERQ_CM_SRP_Calc_B(bn.get(), curve.g, V);
  EXPECT_EQ(toHex(curve.blob(A)), toHex(curve.mul(b)));
  // The same scalar serves A and B, so the two results differ by exactly the k·V term: A = b·G and
  // B = b·G + k·V.
  EXPECT_EQ(toHex(curve.blob(B)), toHex(curve.mul(b, Vb, curve.k())));
  for (EC_POINT* p : {V, A, B}) EC_POINT_free(p);

  // A null salt is made here and handed over; a failure hands nothing over.
  BIGNUM* made = nullptr;
  EC_POINT* V2 = nullptr;
  ASSERT_EQ(MERQ_CM_SRP_create_verifier_BN("alice", "secret", &made, &V2, curve.g), 1);
  ASSERT_NE(made, nullptr);
  // The new salt comes back as a number, so it is widened to 32 bytes for xOf, which strips any
  // leading zeros again. Either form leads to the same x.
  EXPECT_EQ(toHex(curve.blob(V2)), toHex(curve.mul(xOf(padTo(made, 32), "alice", "secret"))));
  BN_free(made);
  EC_POINT_free(V2);
  BIGNUM* none = nullptr;
  // V3 starts out pointing at a live point to show that a failure sets the output to null instead
  // of leaving the old value. The old point is not freed by the call, which is why stale keeps a
  // second pointer to it for the EC_POINT_free at the end.
  EC_POINT* stale = EC_POINT_new(curve.g);
  EC_POINT* V3 = stale;
  EXPECT_EQ(MERQ_CM_SRP_create_verifier_BN(nullptr, "secret", &none, &V3, curve.g), 0);
  EXPECT_EQ(V3, nullptr);
  EXPECT_EQ(none, nullptr);
  // This time the names are valid and the group is missing. The salt pointer still has to be null
  // afterwards, so the caller has nothing to free.
  EXPECT_EQ(MERQ_CM_SRP_create_verifier_BN("alice", "secret", &none, &V3, nullptr), 0);
  EXPECT_EQ(none, nullptr);
  EC_POINT_free(stale);
}

// ---- Login ----

TEST_F(Srp, LoginWithTheRightPasswordSucceedsAndMatchesTheDefinitions) {
  Registration r = registerUser("alice", "right");
  EXPECT_EQ(toHex(r.V), toHex(curve.mul(xOf(r.salt, "alice", "right"))));

  Login l = login("alice", "right", r.salt, r.V);
  ASSERT_EQ(l.s1rv, 0u);
  EXPECT_EQ(toHex(l.S1), toHex(l.S2));
  EXPECT_EQ(l.checkM1, 0u);
  EXPECT_EQ(l.checkM2, 0u);
  // Client and server share one module here, so this is the state after both checks have passed.
  // The empty log next to it shows that a successful login writes nothing.
  EXPECT_EQ(moduleState(), static_cast<uint64_t>(MERQ_CM_STATE_SRP_CONFIRMED));
  EXPECT_EQ(moduleLog(), "");

  // What a server elsewhere computes from the same wire values.
  EXPECT_EQ(toHex(l.A), toHex(curve.mul(l.a)));
  EXPECT_EQ(toHex(l.B), toHex(curve.mul(l.b, r.V, curve.k())));
  Bytes u = sm3(cat(l.A, l.B));
  // Rebuilds the server's S = b·(A + u·V) from the inside out: first u·V, then A added, then the
  // multiplication by b. Since S1 equals S2 above, this covers the client's result too.
  EXPECT_EQ(toHex(l.S2), toHex(curve.mul({}, curve.add(l.A, curve.mul({}, r.V, u)), l.b)));
  // M1 hashes A, B and S, 3 · 64 = 192 bytes. M2 on the next line hashes A, M1 and S, 64 + 32 + 64
  // = 160 bytes, so it is tied to the M1 that was received. A peer that changes the order gets
  // other values.
  EXPECT_EQ(toHex(l.M1), toHex(sm3(cat(cat(l.A, l.B), l.S1))));
  EXPECT_EQ(toHex(l.M2), toHex(sm3(cat(cat(l.A, l.M1), l.S1))));
}

TEST_F(Srp, AnyOtherCredentialFailsAtCheckM1) {
  Registration r = registerUser("alice", "right");
  struct Case {
    const char* user;
    // The user name is hashed into x together with the password, so "bob" with the right password
    // fails like a wrong password does. "right " shows that a trailing space counts.
    const char* pass;
  } cases[] = {{"alice", "wrong"}, {"bob", "right"}, {"alice", "right "}, {"alice", ""}, {"", "right"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + "/" + c.pass);
    clearModuleLog();
    Login l = login(c.user, c.pass, r.salt, r.V);
    // Wrong credentials are not noticed while S1 is computed: the result is a valid point, only a
    // different one from S2. The mismatch first shows in CheckM1.
    ASSERT_EQ(l.s1rv, 0u);
    EXPECT_NE(toHex(l.S1), toHex(l.S2));
    EXPECT_EQ(l.checkM1, MERQ_CM_ERR_SRP);
    EXPECT_EQ(lastLog(), "MERQ_CM_SRP_CheckM1, M1 error");
    EXPECT_EQ(moduleState(), static_cast<uint64_t>(MERQ_CM_STATE_READY));
  }
}

TEST_F(Srp, TamperedM2FailsAtCheckM2AndLeavesTheState) {
  Registration r = registerUser("alice", "right");
  Login l = login("alice", "right", r.salt, r.V);
  ASSERT_EQ(l.checkM2, 0u);
  // The successful login has already moved the module to its confirmed state. Restarting it brings
  // it back to ready, so that an unwanted change by the failing check would be visible. The saved
  // login values remain usable, since CheckM2 gets everything it needs as arguments.
  MERQ_CM_Finalize();
  ASSERT_EQ(MERQ_CM_Initialize(), 0u);
  Bytes M2 = l.M2;
  M2[31] ^= 1;
  EXPECT_EQ(MERQ_CM_SRP_CheckM2(l.A.data(), 64, l.M1.data(), 32, l.S1.data(), 64, M2.data(), 32), MERQ_CM_ERR_SRP);
  EXPECT_EQ(lastLog(), "MERQ_CM_SRP_CheckM2, M1 error");
  EXPECT_EQ(moduleState(), static_cast<uint64_t>(MERQ_CM_STATE_READY));
}

// A 32-byte salt with leading zero bytes enters x without them, as the verifier primitive has it.
TEST_F(Srp, SaltWithLeadingZeroBytesLogsIn) {
  Bytes salt = cat({0x00, 0x00, 0x00}, randomBytes(29));
  BnPtr s = bnBytes(salt);
  BIGNUM* sIn = s.get();
  EC_POINT* V = nullptr;
  // The primitive receives the salt as a number, which no longer has the three zero bytes, while
  // the login below passes all 32 bytes. Both have to hash the same shortened salt, or V would not
  // fit the client's x.
  ASSERT_EQ(MERQ_CM_SRP_create_verifier_BN("alice", "pw", &sIn, &V, curve.g), 1);
  Bytes Vb = curve.blob(V);
  EC_POINT_free(V);
  Login l = login("alice", "pw", salt, Vb);
  EXPECT_EQ(l.checkM1, 0u);
  EXPECT_EQ(l.checkM2, 0u);
}

// A server that answers B = k·V (b = 0) would fix S1 at infinity: the client refuses it.
TEST_F(Srp, ClientRefusesABThatCancelsItsPassword) {
  Registration r = registerUser("alice", "pw");
  Bytes a(32), A(64), S1(64);
  uint64_t n1 = 0, n2 = 0;
  ASSERT_EQ(MERQ_CM_SRP_CalculateA(a.data(), &n1, A.data(), &n2), 0u);
  // The client subtracts k·x·G from B before multiplying. As V = x·G, this B leaves nothing, and
  // S1 would be the point at infinity whatever a is, so a peer would know it without any secret of
  // its own.
  Bytes B = curve.mul({}, r.V, curve.k());
  EXPECT_EQ(MERQ_CM_SRP_CalculateS1("alice", "pw", r.salt.data(), 32, a.data(), 32, A.data(), 64, B.data(), 64,
                                    S1.data(), &n1),
            MERQ_CM_ERR_KEYGEN);
  // The line carries one code in two notations: 16777228 is 0x100000C. The comparison covers the
  // whole text, so both have to stay in step.
  EXPECT_EQ(lastLog(), "MERQ_CM_SRP_CalculateS1, ECPOINT2ECCPOINTBlob rv = 16777228:0x100000C");
}

// ---- Password change ----

struct Change {
  // The buffers start as zeros, which lets the refusal test below compare them with zeros to show
  // that no salted point or MAC was handed out.
  Bytes salt = Bytes(32), D = Bytes(64), mac = Bytes(32);
  uint64_t saltLen = 0, DLen = 0, macLen = 0;
  uint32_t rv = 1;
};

// The user is fixed to "alice", so the old salt and verifier have to come from a registration
// under that name. key.size() is passed on as it is, which allows keys of other lengths than 32.
Change changeB(const Bytes& oldSalt, const Bytes& key, const char* oldPass, const char* newPass) {
  Change c;
  c.rv = MERQ_CM_SRP_ChangePasswordB("alice", oldPass, oldSalt.data(), 32, key.data(), key.size(), newPass,
                                     c.salt.data(), &c.saltLen, c.D.data(), &c.DLen, c.mac.data(), &c.macLen);
  return c;
}

// Every value of the server's that the client's steps compute with, chosen: a B off the curve,
// out of the field, or cancelling k·x·G, and salts no honest server draws (0, n and above). The
// client's S1 and the password change's D and MAC are then not made, so nothing goes back.
TEST_F(Srp, ClientStepsRefuseChosenServerValues) {
  Registration r = registerUser("alice", "pw");
  Bytes a(32), A(64);
  uint64_t n1 = 0, n2 = 0;
  ASSERT_EQ(MERQ_CM_SRP_CalculateA(a.data(), &n1, A.data(), &n2), 0u);
  Bytes b(32), B(64);
  ASSERT_EQ(MERQ_CM_SRP_CalculateB(r.V.data(), 64, b.data(), &n1, B.data(), &n2), 0u);
  Bytes offCurve = B;
  // For a given x only y and p - y lie on the curve, so flipping the lowest bit of y takes the
  // point off it, apart from a negligible chance.
  offCurve.back() ^= 1;
  Bytes outOfField = B;
  // Sets x to 2^256 - 1, which is above the field prime. This row is about the range of a
  // coordinate, the one before it about the curve equation.
  std::fill(outOfField.begin(), outOfField.begin() + 32, 0xFF);
  const Bytes n = padTo(curve.n(), 32);
  Bytes nPlus1 = n;
  // Adding to the last byte alone is enough because n ends in 0x23, so the result ends in 0x24 and
  // there is no carry.
  nPlus1.back() += 1;
  struct Row {
    const char* name;
    Bytes salt, B;
  };
  const Row rows[] = {
      {"B off the curve", r.salt, offCurve},
      {"B with x not below p", r.salt, outOfField},
      {"B = (0, 0), no curve point", r.salt, Bytes(64, 0)},
      {"B = k·V, S1 at infinity", r.salt, curve.mul({}, r.V, curve.k())},
      {"salt 0", Bytes(32, 0), B},
      {"salt n", n, B},
      {"salt n + 1", nPlus1, B},
      {"salt 2^256 - 1", Bytes(32, 0xFF), B},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes S1(64, 0);
    uint64_t S1Len = 0;
    // Only a nonzero result is asked for, because the rows fail at different points: a B off the
    // curve is an input error, while B = k·V is refused later with MERQ_CM_ERR_KEYGEN.
    EXPECT_NE(MERQ_CM_SRP_CalculateS1("alice", "pw", row.salt.data(), 32, a.data(), 32, A.data(), 64, row.B.data(), 64,
                                      S1.data(), &S1Len),
              0u);
    EXPECT_EQ(S1, Bytes(64, 0));
    // The password change takes no B, so the rows that alter only B end here. The four salt rows
    // carry the honest B and go on.
    if (row.B != B) continue;
    const Change c = changeB(row.salt, Bytes(32, 7), "pw", "new");
    EXPECT_EQ(c.rv, MERQ_CM_ERR_INPUT);
    EXPECT_EQ(lastLog(), "MERQ_CM_SRP_ChangePasswordB, input data error");
    EXPECT_EQ(c.D, Bytes(64, 0));
    EXPECT_EQ(c.mac, Bytes(32, 0));
  }
  // The honest values still log in and change the password.
  EXPECT_EQ(login("alice", "pw", r.salt, r.V).checkM2, 0u);
  // Same key and passwords as in the refused rows, only with the registered salt, so those
  // refusals were due to the salt alone.
  EXPECT_EQ(changeB(r.salt, Bytes(32, 7), "pw", "new").rv, 0u);
}

// Every new salt is 32 bytes, also when it starts with zero bytes, and logs in: the salt a login
// reads is the salt the change wrote and MACed.
TEST_F(Srp, PasswordChangeThenLoginOverManySalts) {
  Registration r = registerUser("alice", "old");
  const Bytes key = randomBytes(32);
  int changes = 0, leadingZero = 0;
  Bytes lastSalt, lastV;
  // Runs until 300 changes are done and three of them had a salt starting with a zero byte. Such a
  // salt turns up about once in 256 draws, so 300 changes hold only one or so, and about 770 draws
  // are expected.
  for (int draws = 0; changes < 300 || leadingZero < 3; ++draws) {
    // Ends the loop if such salts stop appearing, for instance because they are being redrawn.
    // Among 20000 draws about 78 are expected, so fewer than three by chance is practically ruled
    // out.
    ASSERT_LT(draws, 20000) << "too few salts with a leading zero byte";
    Change c = changeB(r.salt, key, "old", "new");
    ASSERT_EQ(c.rv, 0u);
    ASSERT_EQ(c.saltLen, 32u);
    ASSERT_EQ(c.DLen, 64u);
    ASSERT_EQ(c.macLen, 32u);
    const bool lz = c.salt[0] == 0;
    if (changes >= 300 && !lz) continue;  // past the first 300, only the leading-zero salts go on
    SCOPED_TRACE("salt " + toHex(c.salt));

    Bytes V2(64);
    uint64_t v2Len = 0;
    // The server's half: from its stored V, the shared key and the three values sent, it gets the
    // new verifier without ever seeing either password.
    ASSERT_EQ(MERQ_CM_SRP_ChangePasswordA(r.V.data(), 64, key.data(), 32, c.salt.data(), 32, c.D.data(), 64,
                                          c.mac.data(), 32, V2.data(), &v2Len),
              0u);
    ASSERT_EQ(v2Len, 64u);
    EXPECT_EQ(toHex(V2), toHex(curve.mul(xOf(c.salt, "alice", "new"))));
    // The MAC covers the salt and the new verifier, 32 + 64 = 96 bytes, and not D as sent. A
    // changed D is still caught, because it leads to another V2.
    EXPECT_EQ(toHex(c.mac), toHex(hmacSm3(key, cat(c.salt, V2))));
    Login l = login("alice", "new", c.salt, V2);
    ASSERT_EQ(l.checkM1, 0u);
    ASSERT_EQ(l.checkM2, 0u);
    ++changes;
    leadingZero += lz;
    lastSalt = c.salt;
    lastV = V2;
  }
  // The old password no longer opens the new verifier.
  EXPECT_EQ(login("alice", "old", lastSalt, lastV).checkM1, MERQ_CM_ERR_SRP);
}

TEST_F(Srp, ChangePasswordARefusesAnythingTheMacDoesNotCover) {
  Registration r = registerUser("alice", "old");
  const Bytes key = randomBytes(32);
  Change c = changeB(r.salt, key, "old", "new");
  ASSERT_EQ(c.rv, 0u);
  // A valid point, so the replaced D passes the curve check and gets as far as the MAC. A D off
  // the curve would end earlier, as an input error.
  const Bytes otherPoint = curve.mul(randomBytes(32));

  struct Case {
    const char* name;
    // Each entry alters its own copies of the values and touches one of them, so a refusal can be
    // put down to that one. nullMac is a separate flag because a Bytes reference cannot stand for
    // a null pointer.
    std::function<void(Bytes& key, Bytes& salt, Bytes& D, Bytes& mac, uint64_t& macLen)> tamper;
    bool nullMac;
  } cases[] = {
      {"mac byte", [](Bytes&, Bytes&, Bytes&, Bytes& m, uint64_t&) { m[7] ^= 0x40; }, false},
      {"mac length 31", [](Bytes&, Bytes&, Bytes&, Bytes&, uint64_t& n) { n = 31; }, false},
      {"no mac", [](Bytes&, Bytes&, Bytes&, Bytes&, uint64_t&) {}, true},
      {"other key", [](Bytes& k, Bytes&, Bytes&, Bytes&, uint64_t&) { k[0] ^= 1; }, false},
      {"salt byte", [](Bytes&, Bytes& s, Bytes&, Bytes&, uint64_t&) { s[31] ^= 1; }, false},
      {"other D", [&](Bytes&, Bytes&, Bytes& d, Bytes&, uint64_t&) { d = otherPoint; }, false},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    clearModuleLog();
    Bytes k = key, salt = c.salt, D = c.D, mac = c.mac;
    uint64_t macLen = 32;
    t.tamper(k, salt, D, mac, macLen);
    // Filled with 0xAA so that the zeros expected below prove the output was cleared by the call
    // and not merely left untouched.
    Bytes V2(64, 0xAA);
    uint64_t v2Len = 0;
    // A missing MAC or one of 31 bytes is treated as a MAC that does not match: it gives the same
    // code and log line as a flipped byte, not the input error that other wrong lengths give.
    EXPECT_EQ(MERQ_CM_SRP_ChangePasswordA(r.V.data(), 64, k.data(), 32, salt.data(), 32, D.data(), 64,
                                          t.nullMac ? nullptr : mac.data(), macLen, V2.data(), &v2Len),
              MERQ_CM_ERR_SRP_CHANGE);
    EXPECT_EQ(V2, Bytes(64, 0));
    EXPECT_EQ(lastLog(), "MERQ_CM_SRP_ChangePasswordA, mac error");
  }

  // The server side needs no initialised module; the client side does.
  MERQ_CM_Finalize();
  Bytes V2(64);
  uint64_t v2Len = 0;
  EXPECT_EQ(MERQ_CM_SRP_ChangePasswordA(r.V.data(), 64, key.data(), 32, c.salt.data(), 32, c.D.data(), 64, c.mac.data(),
                                        32, V2.data(), &v2Len),
            0u);
  EXPECT_EQ(toHex(V2), toHex(curve.mul(xOf(c.salt, "alice", "new"))));
  // The same inputs succeeded while the module was initialised, so the missing initialisation is
  // the only reason for this result.
  EXPECT_EQ(changeB(r.salt, key, "old", "new").rv, MERQ_CM_ERR_NOT_INITIALIZED);
}

// ---- Argument checks ----

TEST_F(Srp, BadArgumentsGiveInputErrorWithTheirLogLine) {
  Registration r = registerUser("alice", "pw");
  // A complete login and a real password change come first, so every row below can start from
  // valid values and spoil a single argument.
  Login l = login("alice", "pw", r.salt, r.V);
  ASSERT_EQ(l.checkM2, 0u);
  Bytes offCurve = r.V;
  offCurve[63] ^= 1;
  const Bytes key = randomBytes(32);
  Change c = changeB(r.salt, key, "pw", "pw2");
  ASSERT_EQ(c.rv, 0u);
  Bytes o32(32), o64(64);
  uint64_t n1 = 0, n2 = 0, n3 = 0;
  const uint8_t *a = l.a.data(), *A = l.A.data(), *b = l.b.data(), *B = l.B.data(), *S = l.S1.data();
  const uint8_t *M1 = l.M1.data(), *M2 = l.M2.data(), *salt = r.salt.data(), *V = r.V.data();

  struct Case {
    const char* name;
    // The calls are wrapped so that building the table runs none of them; each has to start after
    // the log has been cleared. They capture by reference, so the buffers and pointers above must
    // outlive the loop.
    std::function<uint32_t()> call;
    // The return code is the same in every row, so the log text is what tells a failed argument
    // check from a point that could not be decoded.
    const char* log;
  } cases[] = {
      {"verifier, null user",
       [&] { return MERQ_CM_SRP_CalculateVerifier(nullptr, "pw", o32.data(), &n1, o64.data(), &n2); },
       "MERQ_CM_SRP_CalculateVerifier, input data error"},
      {"verifier, null length",
       [&] { return MERQ_CM_SRP_CalculateVerifier("alice", "pw", o32.data(), &n1, o64.data(), nullptr); },
       "MERQ_CM_SRP_CalculateVerifier, input data error"},
      {"A, null A", [&] { return MERQ_CM_SRP_CalculateA(o32.data(), &n1, nullptr, &n2); },
       "MERQ_CM_SRP_CalculateA, input data error"},
      {"B, VLen 63", [&] { return MERQ_CM_SRP_CalculateB(V, 63, o32.data(), &n1, o64.data(), &n2); },
       "MERQ_CM_SRP_CalculateB, input data error"},
      {"B, V off the curve",
       [&] { return MERQ_CM_SRP_CalculateB(offCurve.data(), 64, o32.data(), &n1, o64.data(), &n2); },
       "MERQ_CM_SRP_CalculateB, ECCPOINTBlob2ECPOINT error"},
      {"S1, saltLen 31",
       [&] { return MERQ_CM_SRP_CalculateS1("alice", "pw", salt, 31, a, 32, A, 64, B, 64, o64.data(), &n1); },
       "MERQ_CM_SRP_CalculateS1, input data error"},
      {"S1, null password",
       [&] { return MERQ_CM_SRP_CalculateS1("alice", nullptr, salt, 32, a, 32, A, 64, B, 64, o64.data(), &n1); },
       "MERQ_CM_SRP_CalculateS1, input data error"},
      {"S1, aLen 33",
       [&] { return MERQ_CM_SRP_CalculateS1("alice", "pw", salt, 32, a, 33, A, 64, B, 64, o64.data(), &n1); },
       "MERQ_CM_SRP_CalculateS1, input data error"},
      {"S1, B off the curve",
       [&] {
         return MERQ_CM_SRP_CalculateS1("alice", "pw", salt, 32, a, 32, A, 64, offCurve.data(), 64, o64.data(), &n1);
       },
       "MERQ_CM_SRP_CalculateS1, ECCPOINTBlob2ECPOINT error"},
      {"S2, bLen 31", [&] { return MERQ_CM_SRP_CalculateS2(V, 64, b, 31, A, 64, B, 64, o64.data(), &n1); },
       "MERQ_CM_SRP_CalculateS2, input data error"},
      {"S2, A off the curve",
       [&] { return MERQ_CM_SRP_CalculateS2(V, 64, b, 32, offCurve.data(), 64, B, 64, o64.data(), &n1); },
       "MERQ_CM_SRP_CalculateS2, ECCPOINTBlob2ECPOINT error"},
      {"M1, null A", [&] { return MERQ_CM_SRP_CalculateM1(nullptr, 64, B, 64, S, 64, o32.data(), &n1); },
       "MERQ_CM_SRP_CalculateM1, input data error"},
      {"M1, SLen 63", [&] { return MERQ_CM_SRP_CalculateM1(A, 64, B, 64, S, 63, o32.data(), &n1); },
       "MERQ_CM_SRP_CalculateM1, input data error"},
      {"check M1, M1Len 31", [&] { return MERQ_CM_SRP_CheckM1(A, 64, B, 64, S, 64, M1, 31); },
       "MERQ_CM_SRP_CheckM1, input data error"},
      {"M2, M1Len 31", [&] { return MERQ_CM_SRP_CalculateM2(A, 64, M1, 31, S, 64, o32.data(), &n1); },
       "MERQ_CM_SRP_CalculateM2, input data error"},
      {"check M2, M2Len 33", [&] { return MERQ_CM_SRP_CheckM2(A, 64, M1, 32, S, 64, M2, 33); },
       "MERQ_CM_SRP_CheckM2, input data error"},
      {"check M2, null M2", [&] { return MERQ_CM_SRP_CheckM2(A, 64, M1, 32, S, 64, nullptr, 32); },
       "MERQ_CM_SRP_CheckM2, input data error"},
      {"change B, old salt 31",
       [&] {
         // Salt and MAC may share o32 here because the call is expected to refuse and the buffer
         // is not read afterwards. A successful call needs separate buffers, as in changeB.
         return MERQ_CM_SRP_ChangePasswordB("alice", "pw", salt, 31, key.data(), 32, "pw2", o32.data(), &n1, o64.data(),
                                            &n2, o32.data(), &n3);
       },
       "MERQ_CM_SRP_ChangePasswordB, input data error"},
      {"change B, null key with a length",
       [&] {
         // A null key is refused because of the length 5 that comes with it; a key of length 0 is
         // accepted at the end of this test.
         return MERQ_CM_SRP_ChangePasswordB("alice", "pw", salt, 32, nullptr, 5, "pw2", o32.data(), &n1, o64.data(),
                                            &n2, o32.data(), &n3);
       },
       "MERQ_CM_SRP_ChangePasswordB, input data error"},
      {"change B, null new password",
       [&] {
         return MERQ_CM_SRP_ChangePasswordB("alice", "pw", salt, 32, key.data(), 32, nullptr, o32.data(), &n1,
                                            o64.data(), &n2, o32.data(), &n3);
       },
       "MERQ_CM_SRP_ChangePasswordB, input data error"},
      {"change A, key of 16",
       [&] {
         // The server's side is stricter about the key than the client's: 16 bytes are refused
         // here, while changeB takes 0 and 100 bytes below.
         return MERQ_CM_SRP_ChangePasswordA(V, 64, key.data(), 16, c.salt.data(), 32, c.D.data(), 64, c.mac.data(), 32,
                                            o64.data(), &n1);
       },
       "MERQ_CM_SRP_ChangePasswordA, input data error"},
      {"change A, salt of 31",
       [&] {
         return MERQ_CM_SRP_ChangePasswordA(V, 64, key.data(), 32, c.salt.data(), 31, c.D.data(), 64, c.mac.data(), 32,
                                            o64.data(), &n1);
       },
       "MERQ_CM_SRP_ChangePasswordA, input data error"},
      {"change A, D off the curve",
       [&] {
         // An undecodable point counts as a plain input error in this function, unlike in
         // CalculateB, CalculateS1 and CalculateS2, which log the failed conversion under its own
         // text.
         return MERQ_CM_SRP_ChangePasswordA(V, 64, key.data(), 32, c.salt.data(), 32, offCurve.data(), 64, c.mac.data(),
                                            32, o64.data(), &n1);
       },
       "MERQ_CM_SRP_ChangePasswordA, input data error"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    clearModuleLog();
    EXPECT_EQ(t.call(), MERQ_CM_ERR_INPUT);
    EXPECT_EQ(lastLog(), t.log);
  }
  // A key of any length is fine on the client side, none included.
  Bytes k0;
  EXPECT_EQ(changeB(r.salt, k0, "pw", "pw2").rv, 0u);
  EXPECT_EQ(changeB(r.salt, randomBytes(100), "pw", "pw2").rv, 0u);
}

TEST_F(Srp, StepsRefuseBeforeInitialisationAfterTheInputTest) {
  Registration r = registerUser("alice", "pw");
  Login l = login("alice", "pw", r.salt, r.V);
  ASSERT_EQ(l.checkM2, 0u);
  const Bytes key = randomBytes(32);
  // All arguments were produced while the module was initialised and remain valid, so from here on
  // the module state is the only thing that can make a step refuse.
  MERQ_CM_Finalize();
  clearModuleLog();
  Bytes o32(32), o64(64);
  uint64_t n1 = 0, n2 = 0, n3 = 0;
  const uint8_t *a = l.a.data(), *A = l.A.data(), *b = l.b.data(), *B = l.B.data(), *S = l.S1.data();
  const uint8_t *M1 = l.M1.data(), *M2 = l.M2.data(), *salt = r.salt.data(), *V = r.V.data();
  struct Case {
    // Also the start of the expected log line, so it has to match the name the module logs.
    // MERQ_CM_SRP_ChangePasswordA is not in the table because it works without initialisation.
    const char* fn;
    std::function<uint32_t()> call;
  } cases[] = {
      {"MERQ_CM_SRP_CalculateVerifier",
       [&] { return MERQ_CM_SRP_CalculateVerifier("alice", "pw", o32.data(), &n1, o64.data(), &n2); }},
      {"MERQ_CM_SRP_CalculateA", [&] { return MERQ_CM_SRP_CalculateA(o32.data(), &n1, o64.data(), &n2); }},
      {"MERQ_CM_SRP_CalculateB", [&] { return MERQ_CM_SRP_CalculateB(V, 64, o32.data(), &n1, o64.data(), &n2); }},
      {"MERQ_CM_SRP_CalculateS1",
       [&] { return MERQ_CM_SRP_CalculateS1("alice", "pw", salt, 32, a, 32, A, 64, B, 64, o64.data(), &n1); }},
      {"MERQ_CM_SRP_CalculateS2", [&] { return MERQ_CM_SRP_CalculateS2(V, 64, b, 32, A, 64, B, 64, o64.data(), &n1); }},
      {"MERQ_CM_SRP_CalculateM1", [&] { return MERQ_CM_SRP_CalculateM1(A, 64, B, 64, S, 64, o32.data(), &n1); }},
      {"MERQ_CM_SRP_CheckM1", [&] { return MERQ_CM_SRP_CheckM1(A, 64, B, 64, S, 64, M1, 32); }},
      {"MERQ_CM_SRP_CalculateM2", [&] { return MERQ_CM_SRP_CalculateM2(A, 64, M1, 32, S, 64, o32.data(), &n1); }},
      {"MERQ_CM_SRP_CheckM2", [&] { return MERQ_CM_SRP_CheckM2(A, 64, M1, 32, S, 64, M2, 32); }},
      {"MERQ_CM_SRP_ChangePasswordB",
       [&] {
         return MERQ_CM_SRP_ChangePasswordB("alice", "pw", salt, 32, key.data(), 32, "pw2", o32.data(), &n1, o64.data(),
                                            &n2, o32.data(), &n3);
       }},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.fn);
    EXPECT_EQ(t.call(), MERQ_CM_ERR_NOT_INITIALIZED);
    EXPECT_EQ(lastLog(), std::string(t.fn) + ", hasn't initalized crypto module yet");
  }
  // Finalising puts the module back to loaded, and none of the refused calls may move it from
  // there.
  EXPECT_EQ(moduleState(), static_cast<uint64_t>(MERQ_CM_STATE_LOADED));
  // The input test comes first.
  EXPECT_EQ(MERQ_CM_SRP_CalculateM1(nullptr, 64, B, 64, S, 64, o32.data(), &n1), MERQ_CM_ERR_INPUT);
}

}  // namespace
