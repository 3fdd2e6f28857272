// The random source: the SM3 Hash_DRBG byte for byte against OpenSSL's HASH-DRBG, whole requests
// against a reconstruction on OpenSSL's DRBG with the same inputs, the input rules and limits,
// and many threads at once.

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crypto_module/merq_cm.h"
#include "crypto_module/rand_internal.h"
#include "platform/paths.h"
#include "testsupport/temp_dir.h"

#include "sm2_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sm2test::cat;
using sm2test::fromHex;
using sm2test::logHas;
using sm2test::logPath;
using merq::cm::Sm3HashDrbg;

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed * 29 + 11 * i + (i >> 5));
  return b;
}
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }


// OpenSSL's HASH-DRBG over SM3, fed a fixed entropy input and nonce through a TEST-RAND parent.
class OpenSslDrbg {
 public:
  OpenSslDrbg(const Bytes& entropy, const Bytes& nonce, const Bytes& pers) {
    EVP_RAND* test = EVP_RAND_fetch(nullptr, "TEST-RAND", nullptr);
    parent_ = EVP_RAND_CTX_new(test, nullptr);
    EVP_RAND_free(test);
    unsigned int strength = 256;
    OSSL_PARAM pp[] = {
        OSSL_PARAM_construct_uint(OSSL_RAND_PARAM_STRENGTH, &strength),
        OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_ENTROPY, const_cast<uint8_t*>(entropy.data()),
                                          entropy.size()),
        OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_NONCE, const_cast<uint8_t*>(nonce.data()), nonce.size()),
        OSSL_PARAM_construct_end()};
    EXPECT_EQ(EVP_RAND_CTX_set_params(parent_, pp), 1);
    EXPECT_EQ(EVP_RAND_instantiate(parent_, 256, 0, nullptr, 0, nullptr), 1);
    EVP_RAND* hash = EVP_RAND_fetch(nullptr, "HASH-DRBG", nullptr);
    child_ = EVP_RAND_CTX_new(hash, parent_);
    EVP_RAND_free(hash);
    char digest[] = "SM3";
    OSSL_PARAM cp[] = {OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    EXPECT_EQ(EVP_RAND_CTX_set_params(child_, cp), 1);
    // A null personalisation would make OpenSSL use its own default text.
    static const unsigned char kNone = 0;
    EXPECT_EQ(EVP_RAND_instantiate(child_, 256, 0, pers.empty() ? &kNone : pers.data(), pers.size(), nullptr), 1);
  }
  ~OpenSslDrbg() {
    EVP_RAND_CTX_free(child_);
    EVP_RAND_CTX_free(parent_);
  }
  Bytes generate(size_t n, const Bytes& adin) {
    Bytes out(n);
    EXPECT_EQ(EVP_RAND_generate(child_, out.data(), n, 256, 0, adin.empty() ? nullptr : adin.data(), adin.size()), 1);
    return out;
  }

 private:
  EVP_RAND_CTX* parent_ = nullptr;
  EVP_RAND_CTX* child_ = nullptr;
};

Bytes ours(Sm3HashDrbg& d, size_t n, const Bytes& adin) {
  Bytes out(n);
  EXPECT_TRUE(d.generate(out.data(), n, adin.empty() ? nullptr : adin.data(), adin.size()));
  return out;
}

TEST(Sm3HashDrbg, ByteEqualToOpenSslHashDrbg) {
  const struct {
    size_t entropyLen, nonceLen, persLen;
  } shapes[] = {{32, 16, 0}, {64, 32, 36}, {64, 32, 129}, {128, 16, 1}};
  for (const auto& s : shapes) {
    SCOPED_TRACE(std::to_string(s.entropyLen) + "/" + std::to_string(s.nonceLen) + "/" + std::to_string(s.persLen));
    const Bytes e = pattern(s.entropyLen, 1), n = pattern(s.nonceLen, 2), p = pattern(s.persLen, 3);
    OpenSslDrbg ref(e, n, p);
    Sm3HashDrbg mine;
    ASSERT_TRUE(mine.instantiate(e.data(), e.size(), n.data(), n.size(), p.data(), p.size()));
    // Short, odd, block-sized and maximal requests, with and without additional input.
    const std::pair<size_t, Bytes> requests[] = {
        {16, {}}, {33, pattern(16, 4)}, {65536, pattern(16, 5)}, {1000, {}}, {32, pattern(100, 6)}};
    for (const auto& [len, adin] : requests) EXPECT_EQ(ours(mine, len, adin), ref.generate(len, adin)) << len;
  }
}

TEST(Sm3HashDrbg, RegressionValuesAndLimits) {
  const Bytes nonce(16, 0x22), pers = text("pers");
  for (const auto& [entropyLen, want] : {std::pair<size_t, const char*>{32, "e33ca8dca84a7a9710c89d017090c434"},
                                         {64, "d4bd643781207cb8d20fa89f503a7e74"}}) {
    const Bytes e(entropyLen, 0x11);
    Sm3HashDrbg d;
    ASSERT_TRUE(d.instantiate(e.data(), e.size(), nonce.data(), nonce.size(), pers.data(), pers.size()));
    EXPECT_EQ(ours(d, 16, {}), fromHex(want));
  }
  Sm3HashDrbg d;
  const Bytes e(31, 1);
  EXPECT_FALSE(d.instantiate(e.data(), 31, nonce.data(), 16, nullptr, 0));
  EXPECT_FALSE(d.instantiate(pattern(32, 1).data(), 32, nonce.data(), 15, nullptr, 0));
  unsigned char out[1];
  EXPECT_FALSE(d.generate(out, 1, nullptr, 0));  // never instantiated
  ASSERT_TRUE(d.instantiate(pattern(32, 1).data(), 32, nonce.data(), 16, nullptr, 0));
  Bytes big(65537);
  EXPECT_FALSE(d.generate(big.data(), big.size(), nullptr, 0));
}

class RandomSource : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(MERQ_CM_Initialize(), 0u);
    ::unlink(logPath().c_str());
  }
  void TearDown() override {
    merq::cm::setRandomSourcesForTest(nullptr, nullptr);
    if (!sInitialize) MERQ_CM_Initialize();
  }

  // Replaces fresh entropy with a known stream and time vectors with numbered ones, recording
  // what the generator took.
  void fixSources() {
    stream_ = pattern(4096, 9);
    streamPos_ = 0;
    vectors_.clear();
    merq::cm::setRandomSourcesForTest(
        [this](uint8_t* out, size_t n) {
          if (streamPos_ + n > stream_.size()) return false;
          std::memcpy(out, stream_.data() + streamPos_, n);
          streamPos_ += n;
          return true;
        },
        [this](uint8_t tv[16]) {
          Bytes v = pattern(16, static_cast<uint8_t>(100 + vectors_.size()));
          std::memcpy(tv, v.data(), 16);
          vectors_.push_back(v);
        });
  }

  // What one request must return: 64 bytes of entropy (caller entropy XORed into its tail) and a
  // 32-byte nonce from the stream, the personalisation followed by one time vector, then two
  // draws in requests of at most 65536 bytes, each with the next time vector; their XOR.
  Bytes expected(size_t streamStart, size_t vectorStart, const Bytes& pers, const Bytes& callerEntropy, size_t n) {
    Bytes entropy(stream_.begin() + streamStart, stream_.begin() + streamStart + 64);
    const Bytes nonce(stream_.begin() + streamStart + 64, stream_.begin() + streamStart + 96);
    for (size_t i = 0; i < callerEntropy.size(); ++i) entropy[64 - callerEntropy.size() + i] ^= callerEntropy[i];
    size_t v = vectorStart;
    OpenSslDrbg ref(entropy, nonce, cat(pers, vectors_.at(v++)));
    Bytes out(n, 0);
    for (int draw = 0; draw < 2; ++draw)
      for (size_t done = 0; done < n; done += 65536) {
        const size_t len = std::min<size_t>(65536, n - done);
        const Bytes part = ref.generate(len, vectors_.at(v++));
        for (size_t i = 0; i < len; ++i) out[done + i] ^= part[i];
      }
    EXPECT_EQ(v, vectors_.size());
    return out;
  }

  Bytes stream_;
  size_t streamPos_ = 0;
  std::vector<Bytes> vectors_;
};

TEST_F(RandomSource, RequestsMatchAReconstructionOnOpenSslDrbg) {
  fixSources();
  const Bytes fixedPers = text("MERQ CS CryptoModule");

  // A plain request with the fixed personalisation.
  Bytes out(100);
  ASSERT_EQ(MERQ_CM_GenRandom(out.data(), out.size()), 0u);
  EXPECT_EQ(out, expected(0, 0, fixedPers, {}, 100));

  // Both entropy inputs: their XOR over the shorter one; a caller personalisation; each draw
  // spans two generate requests.
  const Bytes c = pattern(40, 20), s = pattern(20, 21), pers = pattern(113, 22);
  Bytes xored(20);
  for (size_t i = 0; i < 20; ++i) xored[i] = c[i] ^ s[i];
  size_t streamAt = streamPos_, vectorAt = vectors_.size();
  out.assign(70000, 0);
  ASSERT_EQ(MERQ_CM_GenRandom_ex(pers.data(), pers.size(), c.data(), c.size(), s.data(), s.size(), out.data(),
                                 out.size()),
            0u);
  EXPECT_EQ(out, expected(streamAt, vectorAt, pers, xored, 70000));
  // The caller's entropy is forgotten when the request ends.
  EXPECT_EQ(g_entropyLen, 0u);
  EXPECT_EQ(Bytes(g_entropy, g_entropy + sizeof g_entropy), Bytes(sizeof g_entropy, 0));

  // A later request without caller entropy does not use it either.
  streamAt = streamPos_, vectorAt = vectors_.size();
  out.assign(48, 0);
  ASSERT_EQ(MERQ_CM_GenRandom(out.data(), out.size()), 0u);
  EXPECT_EQ(out, expected(streamAt, vectorAt, fixedPers, {}, 48));

  // Only the second input (the first null, or of length 0), 64 bytes of it; a personalisation
  // pointer with length 0 counts as none.
  const Bytes s64 = pattern(64, 23);
  for (const unsigned char* first : {static_cast<const unsigned char*>(nullptr), c.data()}) {
    streamAt = streamPos_, vectorAt = vectors_.size();
    out.assign(33, 0);
    ASSERT_EQ(MERQ_CM_GenRandom_ex(pers.data(), 0, first, 0, s64.data(), 64, out.data(), out.size()), 0u);
    EXPECT_EQ(out, expected(streamAt, vectorAt, fixedPers, s64, 33));
    EXPECT_EQ(g_entropyLen, 0u);
  }
}

TEST_F(RandomSource, CallerEntropyBeyondTheRequestFails) {
  const Bytes e65 = pattern(65, 1), e128 = pattern(128, 2), e129 = pattern(129, 3);
  Bytes out(32, 0xAB);
  const Bytes untouched = out;
  EXPECT_EQ(MERQ_CM_GenRandom_ex(nullptr, 0, e65.data(), 65, nullptr, 0, out.data(), 32), MERQ_CM_ERR_RANDOM);
  EXPECT_TRUE(logHas("File MERQ_CM_rand; Line "));
  EXPECT_TRUE(logHas("# S_GenRandom, FIPS_drbg_instantiate: rv = 16777222:0x1000006\n"));
  EXPECT_TRUE(logHas("# MERQ_CM_GenRandom_ex, S_GenRandom rv = 16777222:0x1000006\n"));
  EXPECT_EQ(MERQ_CM_GenRandom_ex(nullptr, 0, e128.data(), 128, nullptr, 0, out.data(), 32), MERQ_CM_ERR_RANDOM);
  EXPECT_EQ(out, untouched);  // nothing written on failure
  // Combined, 128 and 64 bytes give 64: that fits.
  EXPECT_EQ(MERQ_CM_GenRandom_ex(nullptr, 0, e128.data(), 128, e65.data(), 64, out.data(), 32), 0u);

  // Beyond the 128-byte entropy buffer and the 113-byte personalisation: refused at the entries
  // and in the generator itself, before anything is stored.
  g_entropyLen = 7;
  ::unlink(logPath().c_str());
  EXPECT_EQ(MERQ_CM_GenRandom_ex(nullptr, 0, e129.data(), 129, nullptr, 0, out.data(), 32), MERQ_CM_ERR_INPUT);
  EXPECT_EQ(MERQ_CM_GenRandom_ex(nullptr, 0, nullptr, 0, e129.data(), 129, out.data(), 32), MERQ_CM_ERR_INPUT);
  EXPECT_TRUE(logHas("# MERQ_CM_GenRandom_ex, input data error\n"));
  EXPECT_EQ(S_GenRandom(nullptr, 0, e129.data(), 129, nullptr, 0, out.data(), 32), MERQ_CM_ERR_INPUT);
  EXPECT_TRUE(logHas("# S_GenRandom, input data error\n"));
  EXPECT_EQ(g_entropyLen, 7u);
  const Bytes p114 = pattern(114, 4);
  EXPECT_EQ(MERQ_CM_GenRandom_ex(p114.data(), 114, nullptr, 0, nullptr, 0, out.data(), 32), MERQ_CM_ERR_INPUT);
  EXPECT_EQ(S_GenRandom(p114.data(), 114, nullptr, 0, nullptr, 0, out.data(), 32), MERQ_CM_ERR_INPUT);
  EXPECT_EQ(MERQ_CM_GenRandom_ex(p114.data(), 113, nullptr, 0, nullptr, 0, out.data(), 32), 0u);
}

TEST_F(RandomSource, LengthsAndNullOutput) {
  Bytes out(16, 0x5A);
  const Bytes untouched = out;
  // A 0-byte request succeeds and writes nothing.
  EXPECT_EQ(MERQ_CM_GenRandom(out.data(), 0), 0u);
  EXPECT_EQ(MERQ_CM_GenRandom_ex(nullptr, 0, nullptr, 0, nullptr, 0, out.data(), 0), 0u);
  EXPECT_EQ(S_GenRandom(nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0), 0u);
  EXPECT_EQ(out, untouched);
  // The generate loop counts in int: longer requests are refused, not truncated.
  EXPECT_EQ(MERQ_CM_GenRandom(out.data(), uint64_t{INT_MAX} + 1), MERQ_CM_ERR_INPUT);
  EXPECT_EQ(MERQ_CM_GenRandom(out.data(), uint64_t{1} << 32 | 16), MERQ_CM_ERR_INPUT);
  EXPECT_EQ(MERQ_CM_GenRandom_ex(nullptr, 0, nullptr, 0, nullptr, 0, out.data(), uint64_t{1} << 32), MERQ_CM_ERR_INPUT);
  EXPECT_EQ(S_GenRandom(nullptr, 0, nullptr, 0, nullptr, 0, out.data(), uint64_t{1} << 31), MERQ_CM_ERR_INPUT);
  EXPECT_EQ(out, untouched);

  EXPECT_EQ(MERQ_CM_GenRandom(nullptr, 16), MERQ_CM_ERR_INPUT);
  EXPECT_EQ(MERQ_CM_GenRandom(nullptr, 0), MERQ_CM_ERR_INPUT);
  EXPECT_TRUE(logHas("# MERQ_CM_GenRandom, input data error\n"));
  EXPECT_EQ(MERQ_CM_GenRandom_ex(nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 16), MERQ_CM_ERR_INPUT);
  EXPECT_EQ(S_GenRandom(nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 16), MERQ_CM_ERR_INPUT);
}

TEST_F(RandomSource, FreshBytesPerRequestAndLargeRequests) {
  Bytes a(32), b(32);
  ASSERT_EQ(MERQ_CM_GenRandom(a.data(), 32), 0u);
  ASSERT_EQ(MERQ_CM_GenRandom(b.data(), 32), 0u);
  EXPECT_NE(a, b);
  Bytes big(131072, 0);
  ASSERT_EQ(MERQ_CM_GenRandom(big.data(), big.size()), 0u);
  // Both halves (each a separate generate request per draw) are filled.
  EXPECT_NE(Bytes(big.begin(), big.begin() + 64), Bytes(64, 0));
  EXPECT_NE(Bytes(big.end() - 64, big.end()), Bytes(64, 0));
  EXPECT_NE(Bytes(big.begin(), big.begin() + 65536), Bytes(big.begin() + 65536, big.end()));
  // S_GenRandom runs without an initialised module.
  MERQ_CM_Finalize();
  EXPECT_EQ(S_GenRandom(nullptr, 0, nullptr, 0, nullptr, 0, a.data(), 32), 0u);
}

TEST_F(RandomSource, FailingDefaultGeneratorFailsTheRequest) {
  merq::cm::setRandomSourcesForTest([](uint8_t*, size_t) { return false; }, nullptr);
  Bytes out(16, 0x33);
  EXPECT_EQ(MERQ_CM_GenRandom(out.data(), 16), MERQ_CM_ERR_RANDOM);
  EXPECT_EQ(out, Bytes(16, 0x33));
  EXPECT_TRUE(logHas("# MERQ_CM_GenRandom, S_GenRandom rv = 16777222:0x1000006\n"));
}

TEST_F(RandomSource, BeforeInitialisation) {
  MERQ_CM_Finalize();
  ::unlink(logPath().c_str());
  EXPECT_EQ(MERQ_CM_GenRandom(nullptr, 16), MERQ_CM_ERR_NOT_INITIALIZED);
  EXPECT_EQ(MERQ_CM_GenRandom_ex(nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 16), MERQ_CM_ERR_NOT_INITIALIZED);
  EXPECT_TRUE(logHas("# MERQ_CM_GenRandom, hasn't initalized crypto module yet\n"));
  EXPECT_TRUE(logHas("# MERQ_CM_GenRandom_ex, hasn't initalized crypto module yet\n"));
}

TEST_F(RandomSource, ManyThreadsAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kRequests = 40;
  std::vector<std::vector<Bytes>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &results] {
      for (int i = 0; i < kRequests; ++i) {
        const size_t n = 32 + static_cast<size_t>((t * 131 + i * 977) % 3000);
        Bytes out(n);
        uint32_t rv;
        if (i % 3 == 0) {
          const Bytes c = pattern(48, static_cast<uint8_t>(t)), s = pattern(32, static_cast<uint8_t>(i));
          rv = MERQ_CM_GenRandom_ex(s.data(), 16, c.data(), c.size(), s.data(), s.size(), out.data(), n);
        } else {
          rv = MERQ_CM_GenRandom(out.data(), n);
        }
        if (rv != 0) out.clear();
        results[t].push_back(std::move(out));
      }
    });
  for (auto& th : threads) th.join();
  std::set<Bytes> prefixes;
  for (const auto& per : results)
    for (const Bytes& r : per) {
      ASSERT_FALSE(r.empty());
      prefixes.insert(Bytes(r.begin(), r.begin() + 32));
    }
  EXPECT_EQ(prefixes.size(), size_t{kThreads * kRequests});
}

}  // namespace
