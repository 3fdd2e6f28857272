// SM2 core shared by the module's SM2 services: the curve, RAII holders, fixed-width
// conversions, scalar multiplication on the constant-time curve arithmetic, the one raw-e
// signer and verification, encryption and decryption, the SM3 KDF and the key-blob
// converters. Not installed.
//
// Secret-bearing big numbers are always BnPtr (cleared on free). The core does not log; the
// key-blob converters and the segment derivation below do, as their callers expect.
#pragma once

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "crypto_module/sm2p256_internal.h"
#include "platform/openssl_ptr.h"

namespace merq::cm {

// A value wiped when it goes out of scope: nonces, segments, keys and what derives from them.
template <class T>
struct Secret {
  T v{};
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { OPENSSL_cleanse(&v, sizeof v); }
};

}  // namespace merq::cm

namespace merq::cm::sm2 {

// Fixed widths on the module's interface.
inline constexpr size_t kScalarLen = 32;                         // private keys, r, s, k
inline constexpr size_t kBlobLen = 64;                           // x || y, no form byte
inline constexpr size_t kPointLen = 65;                          // 0x04 || x || y
inline constexpr size_t kSigLen = 64;                            // r || s
inline constexpr size_t kHashLen = 32;                           // SM3
inline constexpr size_t kCipherOverhead = kPointLen + kHashLen;  // C1 and C3: 97

using BnPtr = mvs::OpenSslPtr<BIGNUM, BN_clear_free>;
using PointPtr = mvs::OpenSslPtr<EC_POINT, EC_POINT_clear_free>;
using MdCtxPtr = mvs::OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;

// Outcome of a core operation; each caller maps it to its own status.
enum class Result {
  kOk,
  kNoMemory,  // an object could not be allocated
  kBadKey,    // the key is not usable (zero scalar, no inverse of 1 + d, point at infinity)
  kFailed,    // the operation failed: invalid signature, check value mismatch, degenerate value
};

// The curve sm2p256v1, created once (thread-safe) and shared read-only. Null only when OpenSSL
// cannot allocate.
const EC_GROUP* group();
// The group order n (owned by the group).
const BIGNUM* order();
// SM3, fetched once so that digest calls skip the per-call lookup.
const EVP_MD* sm3();
// A BN_CTX owned by the calling thread; use inside a CtxFrame.
BN_CTX* threadCtx();

// Scoped BN_CTX_start/BN_CTX_end over the thread's context. Do not keep secrets in the
// temporaries it hands out: they are not cleared.
class CtxFrame {
 public:
  CtxFrame();
  ~CtxFrame();
  CtxFrame(const CtxFrame&) = delete;
  CtxFrame& operator=(const CtxFrame&) = delete;
  BN_CTX* ctx() const { return ctx_; }
  BIGNUM* get() { return ctx_ != nullptr ? BN_CTX_get(ctx_) : nullptr; }

 private:
  BN_CTX* ctx_;
};

BnPtr newBn();
PointPtr newPoint();
// A big-endian unsigned integer of any length (null on allocation failure).
BnPtr bnFromBytes(const uint8_t* bytes, size_t len);
// Writes v as exactly width big-endian bytes, zero-padded on the left; false if it needs more.
bool bnToFixed(const BIGNUM* v, uint8_t* out, size_t width);

// Points. Every reader refuses a point off the curve, the point at infinity and a coordinate
// that is not below p (no second encoding of one point).
// x || y, 64 bytes; the first byte is a coordinate byte, never a form byte.
PointPtr pointFromXY(const uint8_t* xy);
// 0x04 || x || y, 65 bytes (the uncompressed form only).
PointPtr pointFromUncompressed(const uint8_t* p65);
// Any SEC 1 form OpenSSL reads (compressed, uncompressed, hybrid).
PointPtr pointFromOctets(const uint8_t* oct, size_t len);
// Fail at infinity.
bool pointToXY(const EC_POINT* p, uint8_t* xy64);
bool pointToUncompressed(const EC_POINT* p, uint8_t* p65);

// An OpenSSL point in the form of the curve arithmetic; false at infinity.
bool toFast(const EC_POINT* p, sm2p256::Point& out);

// r = g·G + qScalar·Q; either term may be left out (null scalar or point). Scalars of any size
// or sign act mod n; a result at infinity is the point at infinity, not a failure. Each term
// runs on the constant-time curve arithmetic, so the scalars may be secret (nonces, private
// keys, segments); verification takes the same path, which is faster than OpenSSL's wNAF here.
bool mul(EC_POINT* r, const BIGNUM* g, const EC_POINT* q, const BIGNUM* qScalar);
// The 64-byte blob x || y of (d mod n)·G, the same way; false when that is the point at
// infinity.
bool publicBlob(const BIGNUM* d, uint8_t* blob64);
// inv = a⁻¹ mod n for a secret a (blinded, so the variable-time inversion never sees a).
// False when a ≡ 0 or on failure.
bool invertSecret(BIGNUM* inv, const BIGNUM* a);

// A uniformly random scalar in [1, n - 1] from OpenSSL's private generator.
BnPtr randomScalar();
// A private key in [1, n - 2] and its public point d·G.
Result generateKey(BnPtr& d, PointPtr& pub);

// SM3 over the concatenation of up to three parts (null/0 parts are skipped).
bool sm3Digest(const uint8_t* a, size_t aLen, const uint8_t* b, size_t bLen, const uint8_t* c, size_t cLen,
               uint8_t* out32);
// X9.63 KDF over SM3 (GM/T 0003.4): SM3(z || ct) for ct = 1, 2, ... as 32-bit big-endian,
// the last block cut to fit.
bool kdf(const uint8_t* z, size_t zLen, uint8_t* out, size_t outLen);

// The module's one SM2 signer (one-party, PKE, DS1, self-tests). Signature over e, the digest
// bytes read as one big-endian integer of any non-zero length (no Z value, no hashing). d is
// reduced mod n; d ≡ 0 or d ≡ n - 1 gives kBadKey. With fixedK the nonce is exactly that
// value and a degenerate r or s fails (kFailed) instead of redrawing.
Result signDigest(const BIGNUM* d, const uint8_t* e, size_t eLen, BIGNUM* r, BIGNUM* s, const BIGNUM* fixedK = nullptr);
// The same, written as r || s, 32 bytes each.
Result signDigest(const BIGNUM* d, const uint8_t* e, size_t eLen, uint8_t* sig64, const BIGNUM* fixedK = nullptr);
// The signer itself, on raw 32-byte scalars (d taken mod n; fixedK32 must lie in [1, n - 1]).
// Every step on d and k runs in constant time and every secret it holds is wiped on return.
Result signScalar(const uint8_t* d32, const uint8_t* e, size_t eLen, uint8_t* sig64,
                  const uint8_t* fixedK32 = nullptr);
// kOk when (r, s) is a valid signature over e under pub; kFailed for every invalid one.
Result verifyDigest(const EC_POINT* pub, const uint8_t* e, size_t eLen, const BIGNUM* r, const BIGNUM* s);
Result verifyDigest(const EC_POINT* pub, const uint8_t* e, size_t eLen, const uint8_t* sig64);

// An SM2 ciphertext split into its parts (recommended parameters: SM3 KDF and check value,
// uncompressed C1).
struct CiphertextValue {
  PointPtr c1;
  std::array<uint8_t, kHashLen> c3{};
  std::vector<uint8_t> c2;
};

// Encrypts m (mLen > 0) to pub. fixedK as for signing: an all-zero key stream then fails.
Result encrypt(const EC_POINT* pub, const uint8_t* m, size_t mLen, CiphertextValue& out,
               const BIGNUM* fixedK = nullptr);
// Decrypts into out (c.c2.size() bytes): (x2, y2) = d·C1, then finishDecrypt.
Result decrypt(const BIGNUM* d, const CiphertextValue& c, uint8_t* out);
// The tail every decryption shares, including the two-party one: t = KDF(x2 || y2, |C2|),
// M = C2 xor t, and the check C3 = SM3(x2 || M || y2). x2y2 is 64 bytes. On kFailed (check
// value mismatch, all-zero key stream) out is zeroed, so no unauthenticated plaintext remains.
Result finishDecrypt(const uint8_t* x2y2, const CiphertextValue& c, uint8_t* out);

}  // namespace merq::cm::sm2

// Internal functions of the key-blob and one-party services. They log their
// failures to the module log.
namespace merq::cm {

// Public point to the 64-byte blob; blobLen receives 64. 0x01000004 when an object cannot be
// created, 0x0100000C at infinity.
uint32_t ECPOINT2ECCPubKeyBlob(const EC_POINT* point, unsigned char* blob, uint64_t* blobLen);
uint32_t ECPOINT2ECCPOINTBlob(const EC_POINT* point, unsigned char* blob, uint64_t* blobLen);
// The same for a point of the constant-time arithmetic, which never leaves it: for points that
// derive from secrets.
uint32_t ECPOINT2ECCPOINTBlob(const sm2p256::Point& point, unsigned char* blob, uint64_t* blobLen);
// 64-byte blob to a point on the curve; null when blobLen is not 64 or the point is invalid.
sm2::PointPtr ECCPOINTBlob2ECPOINT(const unsigned char* blob, uint64_t blobLen);
// A public key is its point: the same checks as ECCPOINTBlob2ECPOINT.
sm2::PointPtr ECCPubKeyBlob2ECKEY(const unsigned char* blob, uint64_t blobLen);
// A private key is its scalar, reduced mod n; null when it is 0 mod n or blobLen is 0.
sm2::BnPtr ECCPriKeyBlob2ECKEY(const unsigned char* blob, uint64_t blobLen);

// A 32-byte private-key blob as the scalar d mod n, 32 bytes, without a big number (the
// signer's path). False, with a log line, for another length or d ≡ 0.
bool ECCPriKeyBlob2Scalar(const unsigned char* blob, uint64_t blobLen, unsigned char* d32);

// X9.63 KDF: writes *outLen bytes derived from Z into out; md must be SM3. Returns out, or
// null on failure.
unsigned char* sm3_kdf(const EVP_MD* md, const unsigned char* Z, size_t ZLen, unsigned char* out, const size_t* outLen);

// The client segment d1 from the PIN and the three identifiers (pin 8 to 12 bytes, the others
// non-empty). Null, with a log line, on bad input. Does not look at the module state.
sm2::BnPtr MERQ_CM_GetSM2PrivateKeySegment(const unsigned char* keyID, uint64_t keyIDLen, const unsigned char* pin,
                                           uint64_t pinLen, const unsigned char* appID, uint64_t appIDLen,
                                           const unsigned char* mobileID, uint64_t mobileIDLen);
// The same segment as 32 bytes, d1 as derived (not reduced). False, with a log line, on bad
// input.
bool segmentBytes(const unsigned char* keyID, uint64_t keyIDLen, const unsigned char* pin, uint64_t pinLen,
                  const unsigned char* appID, uint64_t appIDLen, const unsigned char* mobileID, uint64_t mobileIDLen,
                  unsigned char* d1);
// The public segment blob of d1: (d1 mod n)·G. 0x0100000C when that is the point at infinity.
uint32_t publicSegmentBlob(const BIGNUM* d1, unsigned char* blob, uint64_t* blobLen);

// C1 || C3 || C2 in a newly malloc'ed buffer (the caller frees it). 1 on success, 0 on failure.
int MERQ_SM2_CIPHERTEXT_VALUE_encode(const sm2::CiphertextValue& value, const EC_GROUP* group, unsigned char** out,
                                     uint64_t* outLen);
// Splits C1 || C3 || C2; null unless inLen exceeds 97 and C1 is an uncompressed curve point.
std::unique_ptr<sm2::CiphertextValue> MERQ_SM2_CIPHERTEXT_VALUE_decode(const EC_GROUP* group, const unsigned char* in,
                                                                       uint64_t inLen);

}  // namespace merq::cm
