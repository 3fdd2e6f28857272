// EC-SRP values shared by the login steps and the primitives. The digest is a parameter so that
// the modular-group formulas can be checked with SHA-1 against RFC 5054's vectors; the module
// itself always passes SM3. Not installed.
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>

#include <memory>

#include "crypto_module/sm2_internal.h"
#include "platform/openssl_ptr.h"

namespace merq::cm::srp {

using CtxPtr = mvs::OpenSslPtr<BN_CTX, BN_CTX_free>;

// A context of the call's own: its temporaries hold password-derived values and ephemerals, and
// freeing it clears them (the thread's shared context would keep them until the thread ends).
inline CtxPtr newCtx() { return CtxPtr(BN_CTX_secure_new()); }

// x = H(s || H(user || ":" || pass)) with s in its minimal big-endian form, as the digest's
// bytes (outLen receives the digest size; out holds EVP_MAX_MD_SIZE) or as a number.
bool calcXBytes(const EVP_MD* md, const BIGNUM* salt, const char* user, const char* pass, uint8_t* out,
                size_t* outLen);
sm2::BnPtr calcX(const EVP_MD* md, const BIGNUM* salt, const char* user, const char* pass);

// u = H(PAD(A) || PAD(B)), padded to N's byte length; null unless 0 <= A, B < N, and for u = 0.
sm2::BnPtr calcU(const EVP_MD* md, const BIGNUM* A, const BIGNUM* B, const BIGNUM* N);

// The modular-group multiplier k = H(N || PAD(g)).
sm2::BnPtr calcKModular(const EVP_MD* md, const BIGNUM* N, const BIGNUM* g);

// (B − k·g^x)^(a + u·x) mod N with k = calcKModular(md, N, g).
sm2::BnPtr clientKey(const EVP_MD* md, const BIGNUM* N, const BIGNUM* B, const BIGNUM* g, const BIGNUM* x,
                     const BIGNUM* a, const BIGNUM* u);

// The curve multiplier k = SM3(p || a || b || n || Gx || Gy), each padded to the curve's width.
sm2::BnPtr calcKCurve(const EC_GROUP* group);

}  // namespace merq::cm::srp
