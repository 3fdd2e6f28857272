// SM2 key blobs, key pairs and the client key segment.

#include <openssl/crypto.h>

#include "crypto_module/ct_internal.h"
#include "crypto_module/module_internal.h"
#include "crypto_module/sm2_internal.h"
#include "crypto_module/sm2n_internal.h"

namespace merq::cm {
namespace {

using sm2::BnPtr;
using sm2::PointPtr;

// Shared by the EC_POINT exporters, which differ only in the log texts they pass. blob must have
// room for kBlobLen bytes, and blobLen is an output set only on success.
uint32_t pointToBlob(const char* allocFail, const char* infinityFail, const EC_POINT* point, unsigned char* blob,
                     uint64_t* blobLen) {
  if (sm2::group() == nullptr) {
    MERQ_LOG(allocFail);
    return MERQ_CM_ERR_MEMORY;
  }
  // The point at infinity has no affine coordinates, so it cannot be written as x || y and ends
  // here as MERQ_CM_ERR_KEYGEN.
  if (point == nullptr || blob == nullptr || blobLen == nullptr || !sm2::pointToXY(point, blob)) {
    MERQ_LOG(infinityFail);
    return MERQ_CM_ERR_KEYGEN;
  }
  *blobLen = sm2::kBlobLen;
  return MERQ_CM_OK;
}

// Both PIN limits are inclusive, while the other inputs only have to be non-empty. It does not
// log, because its two callers report the failure under their own names.
bool segmentInputsOk(const unsigned char* keyID, uint64_t keyIDLen, const unsigned char* pin, uint64_t pinLen,
                     const unsigned char* appID, uint64_t appIDLen, const unsigned char* mobileID,
                     uint64_t mobileIDLen) {
  return keyID != nullptr && keyIDLen != 0 && pin != nullptr && pinLen >= MERQ_CM_SM2_PIN_MIN_LEN &&
         pinLen <= MERQ_CM_SM2_PIN_MAX_LEN && appID != nullptr && appIDLen != 0 && mobileID != nullptr &&
         mobileIDLen != 0;
}

}  // namespace

// Gives the same bytes as ECPOINT2ECCPOINTBlob for the same point; only the logged name differs.
uint32_t ECPOINT2ECCPubKeyBlob(const EC_POINT* point, unsigned char* blob, uint64_t* blobLen) {
  return pointToBlob("ECPOINT2ECCPubKeyBlob, BN_new error",
                     "ECPOINT2ECCPubKeyBlob, EC_POINT_get_affine_coordinates_GFp error", point, blob, blobLen);
}

uint32_t ECPOINT2ECCPOINTBlob(const EC_POINT* point, unsigned char* blob, uint64_t* blobLen) {
  return pointToBlob("ECPOINT2ECCPOINTBlob, BN_new error",
                     "ECPOINT2ECCPOINTBlob, EC_POINT_get_affine_coordinates_GFp error", point, blob, blobLen);
}

// Overload for points in the sm2p256 representation, with the same error codes as the EC_POINT
// version. Here sm2p256::ready() must hold as well, and it is tested before toXY is called.
uint32_t ECPOINT2ECCPOINTBlob(const sm2p256::Point& point, unsigned char* blob, uint64_t* blobLen) {
  if (sm2::group() == nullptr || !sm2p256::ready()) {
    MERQ_LOG("ECPOINT2ECCPOINTBlob, BN_new error");
    return MERQ_CM_ERR_MEMORY;
  }
  if (blob == nullptr || blobLen == nullptr || !sm2p256::toXY(point, blob)) {
    MERQ_LOG("ECPOINT2ECCPOINTBlob, EC_POINT_get_affine_coordinates_GFp error");
    return MERQ_CM_ERR_KEYGEN;
  }
  *blobLen = sm2::kBlobLen;
  return MERQ_CM_OK;
}

// The caller owns the returned point. Null means a wrong length or coordinates that pointFromXY
// did not accept, and the log tells the two apart.
PointPtr ECCPOINTBlob2ECPOINT(const unsigned char* blob, uint64_t blobLen) {
  if (blob == nullptr || blobLen != sm2::kBlobLen) {
    MERQ_LOG("ECCPOINTBlob2ECPOINT, input data error");
    return nullptr;
  }
  PointPtr p = sm2::pointFromXY(blob);
  if (!p) MERQ_LOG("ECCPOINTBlob2ECPOINT, EC_POINT_set_affine_coordinates_GFp error");
  return p;
}

// Does the same work as ECCPOINTBlob2ECPOINT under another log name. The result is a bare point,
// not an EC_KEY.
PointPtr ECCPubKeyBlob2ECKEY(const unsigned char* blob, uint64_t blobLen) {
  if (blob == nullptr || blobLen != sm2::kBlobLen) {
    MERQ_LOG("ECCPubKeyBlob2ECKEY, input data error");
    return nullptr;
  }
  PointPtr p = sm2::pointFromXY(blob);
  if (!p) MERQ_LOG("ECCPubKeyBlob2ECKEY, EC_KEY_set_public_key_affine_coordinates error");
  return p;
}

// Accepts a big-endian key of any non-zero length and returns it reduced to the range 1 to n - 1.
// For example, n + 5 becomes 5, while 0 and n are both refused.
BnPtr ECCPriKeyBlob2ECKEY(const unsigned char* blob, uint64_t blobLen) {
  if (blob == nullptr || blobLen == 0) {
    MERQ_LOG("ECCPriKeyBlob2ECKEY, input data error");
    return nullptr;
  }
  BnPtr d = sm2::bnFromBytes(blob, blobLen);
  const BIGNUM* n = sm2::order();
  if (!d || n == nullptr) {
    MERQ_LOG("ECCPriKeyBlob2ECKEY, BN_bin2bn error");
    return nullptr;
  }
  // A context of its own: the reduction's temporaries hold the key and are cleared when freed.
  mvs::OpenSslPtr<BN_CTX, BN_CTX_free> ctx(BN_CTX_secure_new());
  // The zero test must follow the reduction, since a multiple of n becomes zero only then.
  // BN_nnmod may write its result over its own input, so no second copy of the key is needed.
  if (!ctx || !BN_nnmod(d.get(), d.get(), n, ctx.get()) || BN_is_zero(d.get())) {
    MERQ_LOG("ECCPriKeyBlob2ECKEY, EC_KEY_set_private_key error");
    return nullptr;
  }
  return d;
}

// Fixed-size counterpart of ECCPriKeyBlob2ECKEY: exactly 32 bytes in and out, with no BIGNUM. d32
// is left untouched when it returns false, and sm2n::ready() must hold before the scalar calls.
bool ECCPriKeyBlob2Scalar(const unsigned char* blob, uint64_t blobLen, unsigned char* d32) {
  if (blob == nullptr || blobLen != sm2::kScalarLen || d32 == nullptr || !sm2n::ready()) {
    MERQ_LOG("ECCPriKeyBlob2ECKEY, input data error");
    return false;
  }
  Secret<sm2n::Scalar> d;
  sm2n::fromBytes(d.v, blob);
  // The branch depends on the zero mask alone, so all it shows about the key is whether it is
  // zero.
  if (ct::revealed(sm2n::zeroMask(d.v)) != 0) {
    MERQ_LOG("ECCPriKeyBlob2ECKEY, EC_KEY_set_private_key error");
    return false;
  }
  // Written from the scalar rather than copied from blob, so d32 carries the very value that
  // passed the zero test.
  sm2n::toBytes(d32, d.v);
  return true;
}

// outLen is read, not updated: it states how many bytes to write to out. The result is out itself
// on success and null on failure.
unsigned char* sm3_kdf(const EVP_MD* md, const unsigned char* Z, size_t ZLen, unsigned char* out,
                       const size_t* outLen) {
  // Only SM3 is ever passed; anything else would silently give another key stream.
  if (md == nullptr || EVP_MD_get_type(md) != EVP_MD_get_type(sm2::sm3()) || outLen == nullptr) return nullptr;
  // An empty Z may be null; a null Z with a length may not.
  if (Z == nullptr && ZLen != 0) return nullptr;
  return sm2::kdf(Z, ZLen, out, *outLen) ? out : nullptr;
}

// The result depends only on the four inputs, so the same values give the same d1 each time and it
// need not be stored. d1 must have room for 32 bytes. It is untouched if the inputs are refused
// and wiped if hashing fails.
bool segmentBytes(const unsigned char* keyID, uint64_t keyIDLen, const unsigned char* pin, uint64_t pinLen,
                  const unsigned char* appID, uint64_t appIDLen, const unsigned char* mobileID, uint64_t mobileIDLen,
                  unsigned char* d1) {
  if (!segmentInputsOk(keyID, keyIDLen, pin, pinLen, appID, appIDLen, mobileID, mobileIDLen)) {
    MERQ_LOG("MERQ_CM_GetSM2PrivateKeySegment, input data error");
    return false;
  }
  // seed = SM3(appID || mobileID || keyID || pin); d1 = KDF(seed, 32).
  unsigned char seed[sm2::kHashLen];
  sm2::MdCtxPtr ctx(EVP_MD_CTX_new());
  unsigned int seedLen = 0;
  // The update order is part of the key: swapping two inputs would give existing users another d1.
  // The chain stops at the first failure, so kdf never runs on an incomplete seed.
  bool ok = ctx && EVP_DigestInit_ex2(ctx.get(), sm2::sm3(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx.get(), appID, appIDLen) == 1 &&
            EVP_DigestUpdate(ctx.get(), mobileID, mobileIDLen) == 1 &&
            EVP_DigestUpdate(ctx.get(), keyID, keyIDLen) == 1 && EVP_DigestUpdate(ctx.get(), pin, pinLen) == 1 &&
            EVP_DigestFinal_ex(ctx.get(), seed, &seedLen) == 1 && seedLen == sizeof seed &&
            sm2::kdf(seed, sizeof seed, d1, sm2::kScalarLen);
  ctx.reset();  // the context held the PIN
  // Wiped on success and failure alike, because the seed alone is enough to recompute d1.
  OPENSSL_cleanse(seed, sizeof seed);
  if (!ok) {
    // kdf may have written part of its output before failing.
    OPENSSL_cleanse(d1, sm2::kScalarLen);
    MERQ_LOG("MERQ_CM_GetSM2PrivateKeySegment, sm3 error");
    return false;
  }
  ct::secret(d1, sm2::kScalarLen);
  return true;
}

// BIGNUM form of segmentBytes. The value is not reduced, so it can be n or larger, and callers
// must allow for that.
BnPtr MERQ_CM_GetSM2PrivateKeySegment(const unsigned char* keyID, uint64_t keyIDLen, const unsigned char* pin,
                                      uint64_t pinLen, const unsigned char* appID, uint64_t appIDLen,
                                      const unsigned char* mobileID, uint64_t mobileIDLen) {
  Secret<unsigned char[sm2::kScalarLen]> k;
  if (!segmentBytes(keyID, keyIDLen, pin, pinLen, appID, appIDLen, mobileID, mobileIDLen, k.v)) return nullptr;
  BnPtr d1 = sm2::bnFromBytes(k.v, sizeof k.v);
  if (!d1) MERQ_LOG("MERQ_CM_GetSM2PrivateKeySegment, BN_bin2bn error");
  return d1;
}

// Computes the public point for d1 and writes it as x || y. Since multiplication works modulo n,
// d1 = n + 1 gives the same blob as d1 = 1.
uint32_t publicSegmentBlob(const BIGNUM* d1, unsigned char* blob, uint64_t* blobLen) {
  if (sm2::group() == nullptr) {
    MERQ_LOG("MERQ_CM_GenSM2PrivateKeySegment, EC_GROUP_new_by_curve_name error");
    return MERQ_CM_ERR_MEMORY;
  }
  PointPtr q = sm2::newPoint();
  if (!q) {
    MERQ_LOG("MERQ_CM_GenSM2PrivateKeySegment, BN_CTX_new error");
    return MERQ_CM_ERR_MEMORY;
  }
  // d1 is not reduced when derived; a d1 >= n acts as d1 mod n, and d1 ≡ 0 gives infinity.
  if (d1 == nullptr || !sm2::mul(q.get(), d1, nullptr, nullptr)) {
    MERQ_LOG("MERQ_CM_GenSM2PrivateKeySegment, EC_POINT_mul error");
    return MERQ_CM_ERR_KEYGEN;
  }
  // A d1 that is a multiple of n passes the multiplication and is caught here, because infinity
  // has no blob. The caller then gets MERQ_CM_ERR_KEYGEN.
  uint32_t rv = ECPOINT2ECCPubKeyBlob(q.get(), blob, blobLen);
  if (rv != MERQ_CM_OK) MERQ_LOG("MERQ_CM_GenSM2PrivateKeySegment_Ex, ECPOINT2ECCPubKeyBlob error");
  return rv;
}

}  // namespace merq::cm

using namespace merq::cm;

// priKey must have room for 32 bytes and pubKey for 64; both lengths are outputs only. The public
// half is written first, so after an error pubKey may already be filled and must not be used.
extern "C" uint32_t MERQ_CM_GenSM2KeyPair(unsigned char* priKey, uint64_t* priKeyLen, unsigned char* pubKey,
                                          uint64_t* pubKeyLen) {
  if (priKey == nullptr || priKeyLen == nullptr || pubKey == nullptr || pubKeyLen == nullptr) {
    MERQ_LOG("MERQ_CM_GenSM2KeyPair, input data error");
    return MERQ_CM_ERR_INPUT;
  }
  if (sm2::group() == nullptr) {
    MERQ_LOG("MERQ_CM_GenSM2KeyPair, EC_GROUP_new_by_curve_name error");
    return MERQ_CM_ERR_MEMORY;
  }
  sm2::BnPtr d;
  sm2::PointPtr q;
  switch (sm2::generateKey(d, q)) {
    case sm2::Result::kOk:
      break;
    case sm2::Result::kNoMemory:
      MERQ_LOG("MERQ_CM_GenSM2KeyPair, EC_KEY_new error");
      return MERQ_CM_ERR_MEMORY;
    default:
      MERQ_LOG("MERQ_CM_GenSM2KeyPair, EC_KEY_generate_key error");
      return MERQ_CM_ERR_KEYGEN;
  }
  uint32_t rv = ECPOINT2ECCPubKeyBlob(q.get(), pubKey, pubKeyLen);
  if (rv != MERQ_CM_OK) {
    MERQ_LOG("MERQ_CM_GenSM2KeyPair, ECPOINT2ECCPubKeyBlob error");
    return rv;
  }
  // The length reported is 32 whatever the size of d, so a fixed-width write is needed: a d with
  // 31 significant bytes has to keep its leading zero byte.
  if (!sm2::bnToFixed(d.get(), priKey, sm2::kScalarLen)) {
    MERQ_LOG("MERQ_CM_GenSM2KeyPair, BN_bn2bin error");
    return MERQ_CM_ERR_KEYGEN;
  }
  *priKeyLen = sm2::kScalarLen;
  return MERQ_CM_OK;
}

// Derives the private segment, hands out only the matching public point and drops d1 on return.
// The private segment can be derived again from the same four inputs.
extern "C" uint32_t MERQ_CM_GenSM2PrivateKeySegment(const unsigned char* keyID, uint64_t keyIDLen,
                                                    const unsigned char* pin, uint64_t pinLen,
                                                    const unsigned char* appID, uint64_t appIDLen,
                                                    const unsigned char* mobileID, uint64_t mobileIDLen,
                                                    unsigned char* publicKeySeg, uint64_t* publicKeySegLen) {
  // segmentBytes repeats the input check, but its failure arrives here as a null d1 and would
  // become MERQ_CM_ERR_KEY. Testing first gives the caller MERQ_CM_ERR_INPUT for bad arguments.
  if (!segmentInputsOk(keyID, keyIDLen, pin, pinLen, appID, appIDLen, mobileID, mobileIDLen) ||
      publicKeySeg == nullptr || publicKeySegLen == nullptr) {
    MERQ_LOG("MERQ_CM_GenSM2PrivateKeySegment, input data error");
    return MERQ_CM_ERR_INPUT;
  }
  MERQ_REQUIRE_INIT("MERQ_CM_GenSM2PrivateKeySegment");
  sm2::BnPtr d1 = MERQ_CM_GetSM2PrivateKeySegment(keyID, keyIDLen, pin, pinLen, appID, appIDLen, mobileID, mobileIDLen);
  if (!d1) {
    MERQ_LOG("MERQ_CM_GenSM2PrivateKeySegment, MERQ_CM_GetSM2PrivateKeySegment error");
    return MERQ_CM_ERR_KEY;
  }
  return publicSegmentBlob(d1.get(), publicKeySeg, publicKeySegLen);
}
