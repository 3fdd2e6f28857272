// RSA key store against bare OpenSSL in the same process: a signature through MERQSdk (which
// opens and decrypts the key file on every call) versus EVP_DigestSign with a key already in
// memory, the key-file open alone, and RSA-2048 key generation.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <string>

#include "platform/log.h"
#include "platform/paths.h"
#include "rsa_keystore/MERQSdk.h"
#include "rsa_keystore/MyRSA.h"
#include "testsupport/bench_recorder.h"
#include "testsupport/bench_smoke.h"
#include "testsupport/temp_dir.h"

namespace {

constexpr const char* kId = "1585699200000";
constexpr const char* kPin = "123456";
const mvs::Bytes kHash(32, 0xab);

EVP_PKEY* g_key = nullptr;  // the stored key, loaded once for the OpenSSL peer

void BM_MERQSdk_Sign(benchmark::State& state) {
  for (auto _ : state) {
    auto sig = mvs::MERQSdk::encryptWithPrivateKeyWithCertID(kId, kHash, kPin);
    if (!sig) state.SkipWithError("signing failed");
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_MERQSdk_Sign)->Unit(benchmark::kMicrosecond);

void BM_OpenSSL_DigestSign(benchmark::State& state) {
  unsigned char sig[512];
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = sizeof sig;
    if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, g_key) != 1 ||
        EVP_DigestSign(ctx, sig, &len, kHash.data(), kHash.size()) != 1)
      state.SkipWithError("EVP_DigestSign failed");
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_OpenSSL_DigestSign)->Unit(benchmark::kMicrosecond);

// The key-file open alone (PBKDF2 x2048 + 3DES + PKCS#8 parse): what checkPin costs.
void BM_MERQSdk_CheckPin(benchmark::State& state) {
  for (auto _ : state) {
    if (!mvs::MERQSdk::checkPin(kPin, kId)) state.SkipWithError("checkPin failed");
  }
}
BENCHMARK(BM_MERQSdk_CheckPin)->Unit(benchmark::kMicrosecond);

void BM_MyRSA_GenerateNewKey(benchmark::State& state) {
  for (auto _ : state) {
    mvs::MyRSA rsa;
    if (!rsa.GenerateNewKey(2048)) state.SkipWithError("generation failed");
  }
}
BENCHMARK(BM_MyRSA_GenerateNewKey)->Unit(benchmark::kMillisecond)->Iterations(mvs::test::benchCount(30));

void BM_OpenSSL_RSA_gen(benchmark::State& state) {
  for (auto _ : state) {
    EVP_PKEY* k = EVP_RSA_gen(2048);
    if (!k) state.SkipWithError("EVP_RSA_gen failed");
    EVP_PKEY_free(k);
  }
}
BENCHMARK(BM_OpenSSL_RSA_gen)->Unit(benchmark::kMillisecond)->Iterations(mvs::test::benchCount(30));


}  // namespace

int main(int argc, char** argv) {
  mvs::test::TempDir root("mvs-rsa-bench");
  mvs::platform::setDataRoot(root.path());
  mvs::setLogLevel(mvs::LogLevel::Warn);  // the per-call load line would flood the output
  mvs::MERQSdk::createRSAKeyWithPassword(kPin, kId, true);
  std::string path = mvs::platform::documentsDir() + "/MERQ_MC_Data/" + kId + ".rsa";
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return 1;
  g_key = PEM_read_PrivateKey(f, nullptr, nullptr, const_cast<char*>(kPin));
  std::fclose(f);
  if (!g_key) return 1;

  benchmark::Initialize(&argc, argv);
  mvs::test::BenchRecorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();

  // Nanoseconds per operation, 0 when the benchmark did not run.
  auto get = [&](const char* n) {
    const auto* f = recorder.find(n);
    return f ? f->secondsPerOp * 1e9 : 0.0;
  };
  double sdk = get("BM_MERQSdk_Sign"), peer = get("BM_OpenSSL_DigestSign"), open = get("BM_MERQSdk_CheckPin");
  double gen = get("BM_MyRSA_GenerateNewKey"), genPeer = get("BM_OpenSSL_RSA_gen");
  if (sdk > 0 && peer > 0) {
    std::printf("\nSigning: MERQSdk %.0f/s, OpenSSL EVP_DigestSign %.0f/s; OpenSSL is %.2fx faster\n", 1e9 / sdk,
                1e9 / peer, sdk / peer);
    if (open > 0)
      std::printf(
          "Key-file open (checkPin) %.0f us = %.0f%% of a MERQSdk signature; the RSA signature itself %.0f us\n",
          open / 1e3, 100.0 * open / sdk, peer / 1e3);
  }
  if (gen > 0 && genPeer > 0)
    std::printf("Key generation RSA-2048: MyRSA %.0f ms, OpenSSL EVP_RSA_gen %.0f ms (ratio %.2f, high variance)\n",
                gen / 1e6, genPeer / 1e6, gen / genPeer);
  EVP_PKEY_free(g_key);
  return 0;
}
