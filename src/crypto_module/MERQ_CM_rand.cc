// The random source: per request a fresh Hash_DRBG over SM3, seeded from the default generator
// (with the caller's entropy mixed in), personalised, drawn twice and the draws XORed.

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "crypto_module/merq_cm_rand.h"
#include "crypto_module/module_internal.h"
#include "crypto_module/rand_internal.h"

extern "C" {
unsigned char g_entropy[128] = {};
uint64_t g_entropyLen = 0;
}

namespace merq::cm {
namespace {

// Guards g_entropy, the time-vector counter and buffer, and the hooks: requests never overlap.
std::mutex& randMutex() {
  static std::mutex m;
  return m;
}

std::function<bool(uint8_t*, size_t)>& entropyHook() {
  static std::function<bool(uint8_t*, size_t)> f;
  return f;
}
std::function<void(uint8_t[16])>& timeVectorHook() {
  static std::function<void(uint8_t[16])> f;
  return f;
}

uint32_t g_timeVectorCounter = 0;
uint8_t g_timeVector[16];

constexpr char kPersonalisation[] = "MERQ CS CryptoModule";  // 20 characters
constexpr size_t kPersBuffer = 129;
constexpr size_t kTimeVectorLen = 16;
constexpr size_t kEntropyBlock = 32;
// At instantiation the generator asks for 1.5 times its strength in entropy, rounded up to
// whole blocks, and for a 16-byte nonce, likewise rounded up.
constexpr size_t kEntropyRequest = 48;
constexpr size_t kNonceRequest = 16;

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool freshBytes(uint8_t* out, size_t n) {
  if (entropyHook()) return entropyHook()(out, n);
  return RAND_bytes(out, static_cast<int>(n)) == 1;
}

size_t roundUp(size_t n) { return (n + kEntropyBlock - 1) / kEntropyBlock * kEntropyBlock; }

// Entropy and nonce callback: whole blocks of fresh bytes from the default generator.
size_t drbg_get_entropy(unsigned char** pout, size_t minLen) {
  *pout = nullptr;
  const size_t len = roundUp(minLen);
  auto* buf = static_cast<unsigned char*>(OPENSSL_malloc(len));
  if (buf == nullptr) return 0;
  if (!freshBytes(buf, len)) {
    OPENSSL_free(buf);
    return 0;
  }
  *pout = buf;
  return len;
}

// Entropy callback of a request with caller entropy: fresh bytes with g_entropy XORed into
// their tail. Caller entropy longer than the request fails.
size_t drbg_get_entropy_ex(unsigned char** pout, size_t minLen) {
  *pout = nullptr;
  const size_t len = roundUp(minLen);
  if (g_entropyLen > len) return 0;
  unsigned char* buf = nullptr;
  if (drbg_get_entropy(&buf, minLen) != len) return 0;
  const size_t tail = len - static_cast<size_t>(g_entropyLen);
  for (size_t i = 0; i < g_entropyLen; ++i) buf[tail + i] ^= g_entropy[i];
  *pout = buf;
  return len;
}

void drbg_free_entropy(unsigned char* buf, size_t len) {
  if (buf == nullptr) return;
  OPENSSL_cleanse(buf, len);
  OPENSSL_free(buf);
}

// Additional input: a fresh time vector in the process-wide buffer.
size_t drbg_get_adin(unsigned char** pout) {
  makeTimeVector(g_timeVector);
  *pout = g_timeVector;
  return kTimeVectorLen;
}

struct EntropyBuf {
  unsigned char* p = nullptr;
  size_t len = 0;
  ~EntropyBuf() { drbg_free_entropy(p, len); }
};

// The generate loop: requests of at most the generator's maximum, each with a fresh time vector.
int fips_drbg_bytes(Sm3HashDrbg& drbg, unsigned char* out, int count) {
  while (count > 0) {
    const size_t rcnt = static_cast<size_t>(count) < Sm3HashDrbg::kMaxRequest ? static_cast<size_t>(count)
                                                                                : Sm3HashDrbg::kMaxRequest;
    unsigned char* adin = nullptr;
    const size_t adinLen = drbg_get_adin(&adin);
    if (adinLen > 0 && adin == nullptr) {
      MERQ_LOG("get_adin\n");
      return 0;
    }
    if (!drbg.generate(out, rcnt, adin, adinLen)) return 0;
    out += rcnt;
    count -= static_cast<int>(rcnt);
  }
  return 1;
}

struct FreeDeleter {
  void operator()(unsigned char* p) const { std::free(p); }
};

}  // namespace

void makeTimeVector(uint8_t out[16]) {
  if (timeVectorHook()) {
    timeVectorHook()(out);
    return;
  }
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  put32(out, static_cast<uint32_t>(tv.tv_sec));
  put32(out + 4, static_cast<uint32_t>(tv.tv_usec));
  put32(out + 8, g_timeVectorCounter++);
  put32(out + 12, static_cast<uint32_t>(getpid()));
}

void setRandomSourcesForTest(std::function<bool(uint8_t*, size_t)> entropy,
                             std::function<void(uint8_t[16])> timeVector) {
  std::lock_guard<std::mutex> lock(randMutex());
  entropyHook() = std::move(entropy);
  timeVectorHook() = std::move(timeVector);
}

}  // namespace merq::cm

using namespace merq::cm;

extern "C" uint32_t S_GenRandom(const unsigned char* pers, uint64_t persLen, const unsigned char* entropyC,
                                uint64_t entropyCLen, const unsigned char* entropyS, uint64_t entropySLen,
                                unsigned char* out, uint64_t outLen) {
  const bool hasPers = pers != nullptr && persLen != 0;
  const bool hasC = entropyC != nullptr && entropyCLen != 0;
  const bool hasS = entropyS != nullptr && entropySLen != 0;
  // Inputs beyond the buffers they fill, or a count the generate loop cannot carry.
  if ((hasPers && persLen > MERQ_CM_MAX_PERS_LEN) || (hasC && entropyCLen > MERQ_CM_MAX_ENTROPY_LEN) ||
      (hasS && entropySLen > MERQ_CM_MAX_ENTROPY_LEN) || outLen > MERQ_CM_MAX_RANDOM_LEN ||
      (out == nullptr && outLen != 0)) {
    MERQ_LOG("S_GenRandom, input data error");
    return MERQ_CM_ERR_INPUT;
  }
  if (outLen == 0) return MERQ_CM_OK;

  std::lock_guard<std::mutex> lock(randMutex());
  // Caller entropy seeds this request only; it must not outlive it in a global.
  struct ForgetEntropy {
    ~ForgetEntropy() {
      OPENSSL_cleanse(g_entropy, sizeof g_entropy);
      g_entropyLen = 0;
    }
  } forgetEntropy;

  // 1. Caller entropy: one input as it is, or both XORed over the shorter length.
  if (hasC && hasS) {
    const uint64_t n = entropyCLen < entropySLen ? entropyCLen : entropySLen;
    for (uint64_t i = 0; i < n; ++i) g_entropy[i] = entropyC[i] ^ entropyS[i];
    g_entropyLen = n;
  } else if (hasC) {
    std::memcpy(g_entropy, entropyC, entropyCLen);
    g_entropyLen = entropyCLen;
  } else if (hasS) {
    std::memcpy(g_entropy, entropyS, entropySLen);
    g_entropyLen = entropySLen;
  }

  // 2. Work buffers: the first draw whole, the second one generate request at a time.
  const size_t len = static_cast<size_t>(outLen);
  const size_t chunkLen = len < Sm3HashDrbg::kMaxRequest ? len : Sm3HashDrbg::kMaxRequest;
  std::unique_ptr<unsigned char, FreeDeleter> first(static_cast<unsigned char*>(std::malloc(len)));
  std::unique_ptr<unsigned char, FreeDeleter> second(static_cast<unsigned char*>(std::malloc(chunkLen)));
  if (!first || !second) {
    MERQ_LOG("S_GenRandom, malloc error");
    return MERQ_CM_ERR_MEMORY;
  }
  struct Wipe {
    unsigned char* p;
    size_t n;
    ~Wipe() { OPENSSL_cleanse(p, n); }
  } wipeFirst{first.get(), len}, wipeSecond{second.get(), chunkLen};

  // 3. The generator.
  std::unique_ptr<Sm3HashDrbg> drbg(new (std::nothrow) Sm3HashDrbg);
  if (!drbg) {
    MERQ_LOG_RV("S_GenRandom, FIPS_drbg_new rv = ", MERQ_CM_ERR_MEMORY);
    return MERQ_CM_ERR_MEMORY;
  }

  // 4-6. Entropy (with caller entropy when this request brought some), nonce, and the
  // personalisation followed by one time vector.
  EntropyBuf entropy;
  EntropyBuf nonce;
  entropy.len = (hasC || hasS) ? drbg_get_entropy_ex(&entropy.p, kEntropyRequest)
                               : drbg_get_entropy(&entropy.p, kEntropyRequest);
  nonce.len = drbg_get_entropy(&nonce.p, kNonceRequest);

  unsigned char persBuf[kPersBuffer];
  size_t persBufLen = 0;
  if (hasPers) {
    std::memcpy(persBuf, pers, persLen);
    persBufLen = persLen;
  } else {
    std::memcpy(persBuf, kPersonalisation, sizeof kPersonalisation - 1);
    persBufLen = sizeof kPersonalisation - 1;
  }
  unsigned char* tv = nullptr;
  const size_t tvLen = drbg_get_adin(&tv);
  std::memcpy(persBuf + persBufLen, tv, tvLen);
  persBufLen += tvLen;

  if (entropy.p == nullptr || nonce.p == nullptr ||
      !drbg->instantiate(entropy.p, entropy.len, nonce.p, nonce.len, persBuf, persBufLen)) {
    OPENSSL_cleanse(persBuf, sizeof persBuf);
    MERQ_LOG_RV("S_GenRandom, FIPS_drbg_instantiate: rv = ", MERQ_CM_ERR_RANDOM);
    return MERQ_CM_ERR_RANDOM;
  }
  OPENSSL_cleanse(persBuf, sizeof persBuf);

  // 7-8. Two draws of outLen bytes; out receives their XOR only when both succeed.
  bool ok = fips_drbg_bytes(*drbg, first.get(), static_cast<int>(len)) == 1;
  for (size_t done = 0; ok && done < len; done += chunkLen) {
    const size_t n = len - done < chunkLen ? len - done : chunkLen;
    ok = fips_drbg_bytes(*drbg, second.get(), static_cast<int>(n)) == 1;
    if (ok)
      for (size_t i = 0; i < n; ++i) first.get()[done + i] ^= second.get()[i];
  }
  if (!ok) {
    MERQ_LOG_RV("S_GenRandom, fips_drbg_bytes: rv = ", MERQ_CM_ERR_RANDOM);
    return MERQ_CM_ERR_RANDOM;
  }
  std::memcpy(out, first.get(), len);
  return MERQ_CM_OK;
}

extern "C" uint32_t MERQ_CM_GenRandom(unsigned char* out, uint64_t len) {
  MERQ_REQUIRE_INIT("MERQ_CM_GenRandom");
  if (out == nullptr || len > MERQ_CM_MAX_RANDOM_LEN) {
    MERQ_LOG("MERQ_CM_GenRandom, input data error");
    return MERQ_CM_ERR_INPUT;
  }
  uint32_t rv = S_GenRandom(nullptr, 0, nullptr, 0, nullptr, 0, out, len);
  if (rv != MERQ_CM_OK) MERQ_LOG_RV("MERQ_CM_GenRandom, S_GenRandom rv = ", rv);
  return rv;
}

extern "C" uint32_t MERQ_CM_GenRandom_ex(const unsigned char* pers, uint64_t persLen, const unsigned char* entropyC,
                                         uint64_t entropyCLen, const unsigned char* entropyS, uint64_t entropySLen,
                                         unsigned char* out, uint64_t outLen) {
  MERQ_REQUIRE_INIT("MERQ_CM_GenRandom_ex");
  const bool persTooLong = pers != nullptr && persLen > MERQ_CM_MAX_PERS_LEN;
  const bool entropyTooLong = (entropyC != nullptr && entropyCLen > MERQ_CM_MAX_ENTROPY_LEN) ||
                              (entropyS != nullptr && entropySLen > MERQ_CM_MAX_ENTROPY_LEN);
  if (out == nullptr || persTooLong || entropyTooLong || outLen > MERQ_CM_MAX_RANDOM_LEN) {
    MERQ_LOG("MERQ_CM_GenRandom_ex, input data error");
    return MERQ_CM_ERR_INPUT;
  }
  uint32_t rv = S_GenRandom(pers, persLen, entropyC, entropyCLen, entropyS, entropySLen, out, outLen);
  if (rv != MERQ_CM_OK) MERQ_LOG_RV("MERQ_CM_GenRandom_ex, S_GenRandom rv = ", rv);
  return rv;
}
