// SM2 core: curve, conversions, scalar multiplication, raw-e signatures, encryption, the SM3
// KDF.

#include "crypto_module/sm2_internal.h"

#include <openssl/crypto.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <cstring>
#include <exception>

#include "crypto_module/ct_internal.h"
#include "crypto_module/sm2n_internal.h"

namespace merq::cm::sm2 {
namespace {

namespace p256 = sm2p256;
using Bytes32 = std::array<uint8_t, kScalarLen>;

// Bounded redraws for a random nonce that gives a degenerate r, s or key stream; each of these
// happens with probability about 2^-256, so a second failure means something is broken.
constexpr int kMaxDraws = 8;

struct Curve {
  EC_GROUP* group = nullptr;
  const BIGNUM* n = nullptr;
};

const Curve& curve() {
  // Kept for the life of the process: signing and verification on any thread use it
  // read-only, and freeing it at exit could race OpenSSL's own cleanup. OpenSSL 3.0 keeps no
  // table of multiples of G for this curve (EC_GROUP_precompute_mult does nothing here), so
  // the group is used as created.
  static const Curve c = [] {
    Curve made;
    made.group = EC_GROUP_new_by_curve_name(NID_sm2);
    if (made.group != nullptr) made.n = EC_GROUP_get0_order(made.group);
    return made;
  }();
  return c;
}

struct ThreadCtx {
  BN_CTX* ctx = BN_CTX_new();
  ~ThreadCtx() { BN_CTX_free(ctx); }
};

// Digest of an open context into a 32-byte buffer.
bool finishDigest(EVP_MD_CTX* c, uint8_t* out32) {
  unsigned int len = 0;
  return EVP_DigestFinal_ex(c, out32, &len) == 1 && len == kHashLen;
}

// out[i] = in[i] xor KDF(z)[i] for i < len (plain KDF output when in is null). allZero, when
// given, reports whether the key stream was all zero bytes.
bool kdfXor(const uint8_t* z, size_t zLen, const uint8_t* in, uint8_t* out, size_t len, bool* allZero) {
  // The 32-bit counter bounds the output: klen < (2^32 - 1) blocks.
  if (len / kHashLen >= UINT32_MAX) return false;
  MdCtxPtr base(EVP_MD_CTX_new());
  MdCtxPtr block(EVP_MD_CTX_new());
  if (!base || !block) return false;
  if (EVP_DigestInit_ex2(base.get(), sm3(), nullptr) != 1) return false;
  if (zLen != 0 && EVP_DigestUpdate(base.get(), z, zLen) != 1) return false;
  uint8_t t[kHashLen];
  uint8_t seen = 0;
  bool ok = true;
  uint32_t ct = 1;
  for (size_t done = 0; done < len; ++ct) {
    const uint8_t counter[4] = {static_cast<uint8_t>(ct >> 24), static_cast<uint8_t>(ct >> 16),
                                static_cast<uint8_t>(ct >> 8), static_cast<uint8_t>(ct)};
    if (EVP_MD_CTX_copy_ex(block.get(), base.get()) != 1 || EVP_DigestUpdate(block.get(), counter, 4) != 1 ||
        !finishDigest(block.get(), t)) {
      ok = false;
      break;
    }
    size_t take = len - done < kHashLen ? len - done : kHashLen;
    for (size_t i = 0; i < take; ++i) {
      seen |= t[i];
      out[done + i] = in != nullptr ? static_cast<uint8_t>(in[done + i] ^ t[i]) : t[i];
    }
    done += take;
  }
  OPENSSL_cleanse(t, sizeof t);
  if (allZero != nullptr) *allZero = seen == 0;
  return ok;
}

// v mod n as 32 big-endian bytes, the form the curve arithmetic takes. A value that already
// fits is passed as it is (the arithmetic reduces it); a longer one is reduced in a context of
// its own, which is cleared when freed.
bool scalarBytes(const BIGNUM* v, uint8_t* out32) {
  if (!BN_is_negative(v) && BN_num_bytes(v) <= static_cast<int>(kScalarLen)) return bnToFixed(v, out32, kScalarLen);
  BnPtr t = newBn();
  mvs::OpenSslPtr<BN_CTX, BN_CTX_free> ctx(BN_CTX_secure_new());
  return t && ctx && BN_nnmod(t.get(), v, order(), ctx.get()) == 1 && bnToFixed(t.get(), out32, kScalarLen);
}

// e mod n as 32 bytes for a public digest of any length.
bool digestBytes(const uint8_t* e, size_t eLen, uint8_t* out32) {
  if (eLen <= kScalarLen) {
    std::memset(out32, 0, kScalarLen - eLen);
    std::memcpy(out32 + kScalarLen - eLen, e, eLen);
    return true;
  }
  BnPtr v = bnFromBytes(e, eLen);
  CtxFrame f;
  return v && f.ctx() != nullptr && BN_nnmod(v.get(), v.get(), order(), f.ctx()) == 1 &&
         bnToFixed(v.get(), out32, kScalarLen);
}

// out = g·G + qScalar·Q on the constant-time arithmetic; either term may be absent.
bool fastMul(p256::Point& out, const BIGNUM* g, const EC_POINT* q, const BIGNUM* qScalar) {
  if (group() == nullptr || !p256::ready()) return false;
  Secret<Bytes32> k;
  out = p256::identity();
  if (g != nullptr && (!scalarBytes(g, k.v.data()) || !p256::mulBase(out, k.v.data()))) return false;
  // k·O is O, as OpenSSL has it.
  if (q == nullptr || qScalar == nullptr || EC_POINT_is_at_infinity(group(), q)) return true;
  Secret<p256::Point> base, term;
  if (!toFast(q, base.v) || !scalarBytes(qScalar, k.v.data()) || !p256::mul(term.v, k.v.data(), base.v)) return false;
  p256::add(out, out, term.v);
  return true;
}

// x || y of g·G + qScalar·Q; false on failure and at infinity.
bool mulXY(uint8_t* xy64, const BIGNUM* g, const EC_POINT* q, const BIGNUM* qScalar) {
  Secret<p256::Point> p;
  return fastMul(p.v, g, q, qScalar) && p256::toXY(p.v, xy64);
}

// The nonce of one signing or encryption attempt: exactly fixedK, which must lie in [1, n - 1],
// or a fresh random one.
Result drawNonce(const BIGNUM* fixedK, BnPtr& k) {
  if (fixedK != nullptr) {
    if (BN_is_zero(fixedK) || BN_is_negative(fixedK) || BN_cmp(fixedK, order()) >= 0) return Result::kFailed;
    k.reset(BN_dup(fixedK));
  } else {
    k = randomScalar();
  }
  return k ? Result::kOk : Result::kNoMemory;
}

}  // namespace

const EC_GROUP* group() { return curve().group; }
const BIGNUM* order() { return curve().n; }

const EVP_MD* sm3() {
  // An explicit fetch holds its provider, so digests keep working whatever the module does
  // with its provider handles later.
  static const EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SM3", nullptr);
    return fetched != nullptr ? static_cast<const EVP_MD*>(fetched) : EVP_sm3();
  }();
  return md;
}

BN_CTX* threadCtx() {
  thread_local ThreadCtx holder;
  return holder.ctx;
}

CtxFrame::CtxFrame() : ctx_(threadCtx()) {
  if (ctx_ != nullptr) BN_CTX_start(ctx_);
}

CtxFrame::~CtxFrame() {
  if (ctx_ != nullptr) BN_CTX_end(ctx_);
}

BnPtr newBn() { return BnPtr(BN_new()); }

PointPtr newPoint() {
  const EC_GROUP* g = group();
  return PointPtr(g != nullptr ? EC_POINT_new(g) : nullptr);
}

BnPtr bnFromBytes(const uint8_t* bytes, size_t len) {
  if (len > static_cast<size_t>(INT32_MAX)) return nullptr;
  return BnPtr(BN_bin2bn(bytes, static_cast<int>(len), nullptr));
}

bool bnToFixed(const BIGNUM* v, uint8_t* out, size_t width) {
  return BN_bn2binpad(v, out, static_cast<int>(width)) == static_cast<int>(width);
}

PointPtr pointFromOctets(const uint8_t* oct, size_t len) {
  PointPtr p = newPoint();
  if (!p || oct == nullptr || len == 0) return nullptr;
  CtxFrame f;
  // oct2point checks that each coordinate is below p and that the point is on the curve.
  if (EC_POINT_oct2point(group(), p.get(), oct, len, f.ctx()) != 1) return nullptr;
  if (EC_POINT_is_at_infinity(group(), p.get())) return nullptr;
  return p;
}

PointPtr pointFromUncompressed(const uint8_t* p65) {
  if (p65 == nullptr || p65[0] != POINT_CONVERSION_UNCOMPRESSED) return nullptr;
  return pointFromOctets(p65, kPointLen);
}

PointPtr pointFromXY(const uint8_t* xy) {
  if (xy == nullptr) return nullptr;
  uint8_t buf[kPointLen];
  buf[0] = POINT_CONVERSION_UNCOMPRESSED;
  std::memcpy(buf + 1, xy, kBlobLen);
  return pointFromOctets(buf, sizeof buf);
}

bool pointToUncompressed(const EC_POINT* p, uint8_t* p65) {
  const EC_GROUP* g = group();
  if (g == nullptr || p == nullptr || EC_POINT_is_at_infinity(g, p)) return false;
  CtxFrame f;
  return EC_POINT_point2oct(g, p, POINT_CONVERSION_UNCOMPRESSED, p65, kPointLen, f.ctx()) == kPointLen;
}

bool pointToXY(const EC_POINT* p, uint8_t* xy64) {
  uint8_t buf[kPointLen];
  if (!pointToUncompressed(p, buf)) return false;
  std::memcpy(xy64, buf + 1, kBlobLen);
  OPENSSL_cleanse(buf, sizeof buf);
  return true;
}

bool toFast(const EC_POINT* p, p256::Point& out) {
  Secret<std::array<uint8_t, kBlobLen>> xy;
  return pointToXY(p, xy.v.data()) && p256::fromXY(xy.v.data(), out);
}

bool mul(EC_POINT* r, const BIGNUM* g, const EC_POINT* q, const BIGNUM* qScalar) {
  const EC_GROUP* grp = group();
  if (grp == nullptr || r == nullptr) return false;
  Secret<p256::Point> p;
  if (!fastMul(p.v, g, q, qScalar)) return false;
  if (p256::isIdentity(p.v)) return EC_POINT_set_to_infinity(grp, r) == 1;
  Secret<std::array<uint8_t, kPointLen>> oct;
  oct.v[0] = POINT_CONVERSION_UNCOMPRESSED;
  CtxFrame f;
  return p256::toXY(p.v, oct.v.data() + 1) && EC_POINT_oct2point(grp, r, oct.v.data(), kPointLen, f.ctx()) == 1;
}

bool publicBlob(const BIGNUM* d, uint8_t* blob64) {
  return d != nullptr && blob64 != nullptr && mulXY(blob64, d, nullptr, nullptr);
}

bool invertSecret(BIGNUM* inv, const BIGNUM* a) {
  if (inv == nullptr || a == nullptr || order() == nullptr || !sm2n::ready()) return false;
  Secret<Bytes32> bytes;
  Secret<sm2n::Scalar> v;
  if (!scalarBytes(a, bytes.v.data())) return false;
  sm2n::fromBytes(v.v, bytes.v.data());
  if (!sm2n::invert(v.v, v.v)) return false;
  sm2n::toBytes(bytes.v.data(), v.v);
  return BN_bin2bn(bytes.v.data(), kScalarLen, inv) != nullptr;
}

BnPtr randomScalar() {
  const BIGNUM* n = order();
  BnPtr k = newBn();
  if (n == nullptr || !k) return nullptr;
  CtxFrame f;
  for (int i = 0; i < kMaxDraws; ++i) {
    if (BN_priv_rand_range_ex(k.get(), n, 0, f.ctx()) != 1) return nullptr;
    if (!BN_is_zero(k.get())) return k;
  }
  return nullptr;
}

Result generateKey(BnPtr& d, PointPtr& pub) {
  const BIGNUM* n = order();
  BnPtr nMinus2 = newBn();
  BnPtr key = newBn();
  PointPtr q = newPoint();
  if (n == nullptr || !nMinus2 || !key || !q) return Result::kNoMemory;
  CtxFrame f;
  // [1, n - 2]: 1 + d must stay invertible.
  if (!BN_sub(nMinus2.get(), n, BN_value_one()) || !BN_sub_word(nMinus2.get(), 1) ||
      BN_priv_rand_range_ex(key.get(), nMinus2.get(), 0, f.ctx()) != 1 || !BN_add_word(key.get(), 1)) {
    return Result::kFailed;
  }
  if (!mul(q.get(), key.get(), nullptr, nullptr)) return Result::kFailed;
  d = std::move(key);
  pub = std::move(q);
  return Result::kOk;
}

bool sm3Digest(const uint8_t* a, size_t aLen, const uint8_t* b, size_t bLen, const uint8_t* c, size_t cLen,
               uint8_t* out32) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), sm3(), nullptr) != 1) return false;
  if (a != nullptr && aLen != 0 && EVP_DigestUpdate(ctx.get(), a, aLen) != 1) return false;
  if (b != nullptr && bLen != 0 && EVP_DigestUpdate(ctx.get(), b, bLen) != 1) return false;
  if (c != nullptr && cLen != 0 && EVP_DigestUpdate(ctx.get(), c, cLen) != 1) return false;
  return finishDigest(ctx.get(), out32);
}

bool kdf(const uint8_t* z, size_t zLen, uint8_t* out, size_t outLen) {
  if (out == nullptr && outLen != 0) return false;
  return kdfXor(z, zLen, nullptr, out, outLen, nullptr);
}

Result signScalar(const uint8_t* d32, const uint8_t* e, size_t eLen, uint8_t* sig64, const uint8_t* fixedK32) {
  if (order() == nullptr || !p256::ready() || !sm2n::ready()) return Result::kNoMemory;
  if (d32 == nullptr || e == nullptr || eLen == 0 || sig64 == nullptr) return Result::kFailed;
  Bytes32 eb;
  if (!digestBytes(e, eLen, eb.data())) return Result::kNoMemory;
  Secret<sm2n::Scalar> d, inv, k, t;
  sm2n::Scalar ee, r, s;
  sm2n::fromBytes(d.v, d32);
  sm2n::add(inv.v, d.v, sm2n::one());
  // d = n - 1 leaves 1 + d without an inverse.
  if (ct::revealed(sm2n::zeroMask(d.v) | sm2n::zeroMask(inv.v)) != 0) return Result::kBadKey;
  if (!sm2n::invert(inv.v, inv.v)) return Result::kFailed;
  sm2n::fromBytes(ee, eb.data());

  Secret<Bytes32> kb;
  Secret<std::array<uint8_t, kBlobLen>> kg;
  Secret<p256::Point> kG;
  for (int attempt = 0; attempt < kMaxDraws; ++attempt) {
    if (fixedK32 != nullptr) {
      if (ct::revealed(sm2n::inRangeMask(fixedK32)) == 0) return Result::kFailed;
      std::memcpy(kb.v.data(), fixedK32, kScalarLen);
    } else if (!sm2n::randomNonce(kb.v.data())) {
      return Result::kNoMemory;
    }
    // r = (e + x1) mod n with (x1, y1) = k·G; k lies in [1, n - 1], so k·G is never the identity.
    if (!p256::mulBase(kG.v, kb.v.data()) || !p256::toXY(kG.v, kg.v.data())) return Result::kFailed;
    sm2n::fromBytes(t.v, kg.v.data());
    sm2n::add(r, ee, t.v);
    sm2n::fromBytes(k.v, kb.v.data());
    sm2n::add(t.v, r, k.v);
    bool degenerate = ct::revealed(sm2n::zeroMask(r) | sm2n::zeroMask(t.v)) != 0;
    if (!degenerate) {
      // s = (1 + d)⁻¹ · (k − r·d) mod n
      sm2n::mul(t.v, r, d.v);
      sm2n::sub(t.v, k.v, t.v);
      sm2n::mul(s, inv.v, t.v);
      degenerate = ct::revealed(sm2n::zeroMask(s)) != 0;
    }
    if (!degenerate) {
      sm2n::toBytes(sig64, r);
      sm2n::toBytes(sig64 + kScalarLen, s);
      ct::reveal(sig64, kSigLen);
      return Result::kOk;
    }
    if (fixedK32 != nullptr) return Result::kFailed;
  }
  return Result::kFailed;
}

Result signDigest(const BIGNUM* d, const uint8_t* e, size_t eLen, uint8_t* sig64, const BIGNUM* fixedK) {
  if (order() == nullptr) return Result::kNoMemory;
  if (d == nullptr || sig64 == nullptr) return Result::kFailed;
  Secret<Bytes32> db, kb;
  if (!scalarBytes(d, db.v.data())) return Result::kNoMemory;
  if (fixedK != nullptr) {
    if (BN_is_zero(fixedK) || BN_is_negative(fixedK) || BN_cmp(fixedK, order()) >= 0) return Result::kFailed;
    if (!bnToFixed(fixedK, kb.v.data(), kScalarLen)) return Result::kFailed;
  }
  return signScalar(db.v.data(), e, eLen, sig64, fixedK != nullptr ? kb.v.data() : nullptr);
}

Result signDigest(const BIGNUM* d, const uint8_t* e, size_t eLen, BIGNUM* r, BIGNUM* s, const BIGNUM* fixedK) {
  if (r == nullptr || s == nullptr) return Result::kFailed;
  uint8_t sig[kSigLen];
  Result res = signDigest(d, e, eLen, sig, fixedK);
  if (res != Result::kOk) return res;
  if (BN_bin2bn(sig, kScalarLen, r) == nullptr || BN_bin2bn(sig + kScalarLen, kScalarLen, s) == nullptr) {
    return Result::kNoMemory;
  }
  return Result::kOk;
}

Result verifyDigest(const EC_POINT* pub, const uint8_t* e, size_t eLen, const BIGNUM* r, const BIGNUM* s) {
  const BIGNUM* n = order();
  if (n == nullptr) return Result::kNoMemory;
  if (pub == nullptr || e == nullptr || eLen == 0 || r == nullptr || s == nullptr) return Result::kFailed;
  auto inRange = [n](const BIGNUM* v) { return !BN_is_zero(v) && !BN_is_negative(v) && BN_cmp(v, n) < 0; };
  if (!inRange(r) || !inRange(s)) return Result::kFailed;
  BnPtr t = newBn(), x1 = newBn(), ebn = bnFromBytes(e, eLen);
  if (!t || !x1 || !ebn) return Result::kNoMemory;
  CtxFrame f;
  BN_CTX* ctx = f.ctx();
  if (ctx == nullptr) return Result::kNoMemory;
  if (!BN_mod_add(t.get(), r, s, n, ctx)) return Result::kFailed;
  if (BN_is_zero(t.get())) return Result::kFailed;
  // (x1, y1) = s·G + t·P, refused at infinity. The constant-time path also beats OpenSSL's
  // generic wNAF on this curve, so public scalars take it as well.
  std::array<uint8_t, kBlobLen> xy;
  if (!mulXY(xy.data(), s, pub, t.get())) return Result::kFailed;
  if (BN_bin2bn(xy.data(), kScalarLen, x1.get()) == nullptr) return Result::kNoMemory;
  if (!BN_mod_add(t.get(), ebn.get(), x1.get(), n, ctx)) return Result::kFailed;
  return BN_cmp(t.get(), r) == 0 ? Result::kOk : Result::kFailed;
}

Result verifyDigest(const EC_POINT* pub, const uint8_t* e, size_t eLen, const uint8_t* sig64) {
  if (sig64 == nullptr) return Result::kFailed;
  BnPtr r = bnFromBytes(sig64, kScalarLen), s = bnFromBytes(sig64 + kScalarLen, kScalarLen);
  if (!r || !s) return Result::kNoMemory;
  return verifyDigest(pub, e, eLen, r.get(), s.get());
}

Result encrypt(const EC_POINT* pub, const uint8_t* m, size_t mLen, CiphertextValue& out, const BIGNUM* fixedK) {
  const EC_GROUP* g = group();
  const BIGNUM* n = order();
  if (g == nullptr || n == nullptr) return Result::kNoMemory;
  if (pub == nullptr || m == nullptr || mLen == 0) return Result::kFailed;
  // The cofactor of this curve is 1, so h·P at infinity means P itself is.
  if (EC_POINT_is_at_infinity(g, pub)) return Result::kBadKey;
  PointPtr c1 = newPoint();
  if (!c1) return Result::kNoMemory;
  std::vector<uint8_t> c2;
  try {
    c2.resize(mLen);
  } catch (const std::exception&) {  // bad_alloc, or length_error for an impossible length
    return Result::kNoMemory;
  }
  Secret<std::array<uint8_t, kBlobLen>> shared;
  uint8_t* xy = shared.v.data();
  for (int attempt = 0; attempt < kMaxDraws; ++attempt) {
    BnPtr k;
    if (Result drawn = drawNonce(fixedK, k); drawn != Result::kOk) return drawn;
    // C1 = k·G; (x2, y2) = k·P.
    if (!mul(c1.get(), k.get(), nullptr, nullptr) || !mulXY(xy, nullptr, pub, k.get())) return Result::kFailed;
    bool allZero = false;
    if (!kdfXor(xy, kBlobLen, m, c2.data(), mLen, &allZero)) return Result::kFailed;
    if (allZero) {
      if (fixedK != nullptr) break;
      continue;
    }
    if (!sm3Digest(xy, kScalarLen, m, mLen, xy + kScalarLen, kScalarLen, out.c3.data())) return Result::kFailed;
    out.c1 = std::move(c1);
    out.c2 = std::move(c2);
    return Result::kOk;
  }
  return Result::kFailed;
}

Result finishDecrypt(const uint8_t* x2y2, const CiphertextValue& c, uint8_t* out) {
  const size_t len = c.c2.size();
  if (x2y2 == nullptr || len == 0 || out == nullptr) return Result::kFailed;
  bool allZero = false;
  uint8_t u[kHashLen];
  bool ok = kdfXor(x2y2, kBlobLen, c.c2.data(), out, len, &allZero) && !allZero &&
            sm3Digest(x2y2, kScalarLen, out, len, x2y2 + kScalarLen, kScalarLen, u) &&
            CRYPTO_memcmp(u, c.c3.data(), kHashLen) == 0;
  if (!ok) OPENSSL_cleanse(out, len);
  return ok ? Result::kOk : Result::kFailed;
}

Result decrypt(const BIGNUM* d, const CiphertextValue& c, uint8_t* out) {
  const EC_GROUP* g = group();
  if (g == nullptr) return Result::kNoMemory;
  if (d == nullptr || !c.c1 || out == nullptr) return Result::kFailed;
  if (EC_POINT_is_at_infinity(g, c.c1.get())) return Result::kFailed;
  Secret<std::array<uint8_t, kBlobLen>> xy;
  if (!mulXY(xy.v.data(), nullptr, c.c1.get(), d)) {
    OPENSSL_cleanse(out, c.c2.size());
    return Result::kFailed;
  }
  return finishDecrypt(xy.v.data(), c, out);
}

}  // namespace merq::cm::sm2
