// Timing leak check of the signer (not run in CI): Welch's t-test between signatures whose
// nonce k lies below r·d mod n and those where it does not, the bit that a branch on the sign
// of k − r·d would give away. Random key, digest and nonce for every sample, both classes
// interleaved; the slowest 5 % (a threshold taken from a warm-up) are dropped as noise.
// |t| well below 5 means no difference is visible at this sample count.
//
//   sm2_ttest_bench [samples=1000000] [module|bignum] [tail]
//
// "module" times the module's signer; "bignum" times the same signer with the mod-n steps done
// by ordinary BIGNUM calls (BN_mod_mul, BN_mod_sub, ...), the form the signer had before it
// moved to the constant-time arithmetic, so the two figures can be set side by side. "tail"
// times only s = (1 + d)⁻¹·(k − r·d) for a random r, without the point multiplication whose
// own variance hides a small difference on a busy machine. Pin the program to one core
// (taskset -c N) for a quiet measurement.

#include <openssl/bn.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto_module/merq_cm.h"
#include "crypto_module/sm2_internal.h"
#include "crypto_module/sm2n_internal.h"
#include "crypto_module/sm2p256_internal.h"

namespace {

namespace sm2 = merq::cm::sm2;
namespace sm2n = merq::cm::sm2n;
using B32 = std::array<uint8_t, 32>;

struct Welch {
  double n[2] = {0, 0}, mean[2] = {0, 0}, m2[2] = {0, 0};
  void add(int cls, double x) {
    n[cls] += 1;
    const double d = x - mean[cls];
    mean[cls] += d / n[cls];
    m2[cls] += d * (x - mean[cls]);
  }
  double t() const {
    const double v0 = m2[0] / (n[0] - 1), v1 = m2[1] / (n[1] - 1);
    return (mean[0] - mean[1]) / std::sqrt(v0 / n[0] + v1 / n[1]);
  }
};

B32 randomScalar() {
  B32 b;
  while (!sm2n::randomNonce(b.data())) {
  }
  return b;
}

// The former mod-n steps on BIGNUM, around the same constant-time k·G.
bool signBignum(const B32& d, const B32& e, const B32& k, uint8_t* sig, BN_CTX* ctx) {
  const BIGNUM* n = sm2::order();
  BN_CTX_start(ctx);
  BIGNUM *dd = BN_CTX_get(ctx), *inv = BN_CTX_get(ctx), *eb = BN_CTX_get(ctx), *x1 = BN_CTX_get(ctx),
         *t = BN_CTX_get(ctx), *r = BN_CTX_get(ctx), *s = BN_CTX_get(ctx), *kb = BN_CTX_get(ctx);
  bool ok = s != nullptr && BN_bin2bn(d.data(), 32, dd) && BN_bin2bn(e.data(), 32, eb) &&
            BN_bin2bn(k.data(), 32, kb) && BN_mod_add(inv, dd, BN_value_one(), n, ctx) &&
            sm2::invertSecret(inv, inv);
  merq::cm::sm2p256::Point p;
  uint8_t xy[64];
  ok = ok && merq::cm::sm2p256::mulBase(p, k.data()) && merq::cm::sm2p256::toXY(p, xy) &&
       BN_bin2bn(xy, 32, x1) && BN_mod_add(r, eb, x1, n, ctx) && BN_add(t, r, kb) && BN_cmp(t, n) != 0 &&
       BN_mod_mul(t, r, dd, n, ctx) && BN_mod_sub(t, kb, t, n, ctx) && BN_mod_mul(s, inv, t, n, ctx) &&
       BN_bn2binpad(r, sig, 32) == 32 && BN_bn2binpad(s, sig + 32, 32) == 32;
  BN_CTX_end(ctx);
  return ok;
}

// Only the mod-n tail, on the constant-time arithmetic or on BIGNUM; inv is (1 + d)⁻¹.
bool tailModule(const B32& d, const B32& inv, const B32& k, const uint8_t* r, uint8_t* s) {
  sm2n::Scalar dd, ii, kk, rr, t;
  sm2n::fromBytes(dd, d.data());
  sm2n::fromBytes(ii, inv.data());
  sm2n::fromBytes(kk, k.data());
  sm2n::fromBytes(rr, r);
  sm2n::mul(t, rr, dd);
  sm2n::sub(t, kk, t);
  sm2n::mul(t, ii, t);
  sm2n::toBytes(s, t);
  return true;
}

bool tailBignum(const B32& d, const B32& inv, const B32& k, const uint8_t* r, uint8_t* s, BN_CTX* ctx) {
  const BIGNUM* n = sm2::order();
  BN_CTX_start(ctx);
  BIGNUM *dd = BN_CTX_get(ctx), *ii = BN_CTX_get(ctx), *kk = BN_CTX_get(ctx), *rr = BN_CTX_get(ctx),
         *t = BN_CTX_get(ctx);
  const bool ok = t != nullptr && BN_bin2bn(d.data(), 32, dd) && BN_bin2bn(inv.data(), 32, ii) &&
                  BN_bin2bn(k.data(), 32, kk) && BN_bin2bn(r, 32, rr) && BN_mod_mul(t, rr, dd, n, ctx) &&
                  BN_mod_sub(t, kk, t, n, ctx) && BN_mod_mul(t, ii, t, n, ctx) && BN_bn2binpad(t, s, 32) == 32;
  BN_CTX_end(ctx);
  return ok;
}

// [k < r·d mod n], from the signature's r.
int classOf(const B32& d, const B32& k, const uint8_t* sig) {
  sm2n::Scalar r, dd, rd;
  sm2n::fromBytes(r, sig);
  sm2n::fromBytes(dd, d.data());
  sm2n::mul(rd, r, dd);
  B32 rdb;
  sm2n::toBytes(rdb.data(), rd);
  return std::memcmp(k.data(), rdb.data(), 32) < 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const long samples = argc > 1 ? std::atol(argv[1]) : 1000000;
  const bool bignum = argc > 2 && std::string(argv[2]) == "bignum";
  const bool tail = argc > 3 && std::string(argv[3]) == "tail";
  if (samples < 1000 || MERQ_CM_Initialize() != 0) {
    std::fprintf(stderr, "usage: sm2_ttest_bench [samples >= 1000] [module|bignum] [tail]\n");
    return 2;
  }
  BN_CTX* ctx = BN_CTX_new();
  uint8_t sig[64];
  // In tail mode e stands in for r and the inverse is not what matters for the timing.
  auto once = [&](const B32& d, const B32& e, const B32& k) {
    if (tail) std::memcpy(sig, e.data(), 32);
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = tail ? (bignum ? tailBignum(d, e, k, sig, sig + 32, ctx) : tailModule(d, e, k, sig, sig + 32))
                    : bignum ? signBignum(d, e, k, sig, ctx)
                             : sm2::signScalar(d.data(), e.data(), 32, sig, k.data()) == sm2::Result::kOk;
    const auto t1 = std::chrono::steady_clock::now();
    return ok ? std::chrono::duration<double, std::nano>(t1 - t0).count() : -1.0;
  };

  // Warm-up, and the crop threshold from it.
  std::vector<double> warm;
  for (int i = 0; i < 10000; ++i) {
    const double ns = once(randomScalar(), randomScalar(), randomScalar());
    if (ns >= 0) warm.push_back(ns);
  }
  std::sort(warm.begin(), warm.end());
  const double crop = warm[warm.size() * 95 / 100];

  Welch all, cropped;
  for (long i = 0; i < samples; ++i) {
    const B32 d = randomScalar(), e = randomScalar(), k = randomScalar();
    const double ns = once(d, e, k);
    if (ns < 0) continue;
    const int cls = classOf(d, k, sig);
    all.add(cls, ns);
    if (ns <= crop) cropped.add(cls, ns);
  }
  std::printf("%s %s, %ld signatures: [k < r*d mod n] %0.f / %0.f, mean %.0f / %.0f ns\n",
              bignum ? "bignum" : "module", tail ? "tail" : "signer", samples, all.n[1], all.n[0], all.mean[1], all.mean[0]);
  std::printf("|t| = %.2f (all samples), %.2f (slowest 5 %% dropped)\n", std::fabs(all.t()), std::fabs(cropped.t()));
  BN_CTX_free(ctx);
  return 0;
}
