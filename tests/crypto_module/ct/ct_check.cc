// The constant-time check: runs the one-party signer, B1 (with DS1), B2 and the SRP premaster
// under valgrind memcheck with every secret marked undefined (the private key, the nonces, the
// PIN and the segment derived from it, the SRP ephemeral and password value). Any branch or
// memory address that depends on one of them is then reported as a use of an undefined value.
// Values that become public (the signature, r, rAlpha, a failure decision) are marked defined
// where the module releases them. The only allowed report, the variable-time inversion of a
// randomly blinded value, is suppressed by ct_check.supp.
//
// "ct_check leak" adds a branch on the private key, so that the check can show it still sees
// one: its ctest expects that run to fail.

#include <valgrind/memcheck.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "crypto_module/ct_internal.h"
#include "crypto_module/merq_cm.h"
#include "crypto_module/merq_cm_rand.h"
#include "crypto_module/merq_cm_sm2.h"
#include "crypto_module/merq_cm_srp.h"
#include "crypto_module/merq_cm_twoparty.h"

namespace {

using B32 = std::array<unsigned char, 32>;
using B64 = std::array<unsigned char, 64>;

void markSecret(const void* p, size_t n) { VALGRIND_MAKE_MEM_UNDEFINED(p, n); }
void markPublic(const void* p, size_t n) { VALGRIND_MAKE_MEM_DEFINED(p, n); }

int failures = 0;

void expectOk(const char* what, uint32_t rv) {
  if (rv != 0) {
    std::fprintf(stderr, "ct_check: %s returned 0x%08X\n", what, rv);
    ++failures;
  }
}

B32 randomPublic() {
  B32 b{};
  if (MERQ_CM_GenRandom(b.data(), b.size()) != 0) ++failures;
  return b;
}

void oneParty(bool leak) {
  B32 d{};
  B64 pub{};
  uint64_t dLen = 0, pubLen = 0;
  expectOk("MERQ_CM_GenSM2KeyPair", MERQ_CM_GenSM2KeyPair(d.data(), &dLen, pub.data(), &pubLen));
  markSecret(d.data(), d.size());
  if (leak) {
    // A deliberate secret-dependent branch; volatile keeps the compiler from folding it.
    volatile unsigned char sink = 0;
    if (d[0] & 1) sink = 1;
    (void)sink;
  }
  const B32 e = randomPublic();
  for (int i = 0; i < 3; ++i) {
    B64 sig{};
    uint64_t sigLen = 0;
    expectOk("MERQ_CM_SM2SignData", MERQ_CM_SM2SignData(d.data(), d.size(), e.data(), e.size(), sig.data(), &sigLen));
    expectOk("MERQ_CM_SM2Verify", MERQ_CM_SM2Verify(pub.data(), pub.size(), e.data(), e.size(), sig.data(), sigLen));
  }
}

void twoParty() {
  const std::string keyID = "ct-key", appID = "ct-app", mobileID = "ct-mobile";
  std::string pin = "0012345678";
  markSecret(pin.data(), pin.size());
  auto bytes = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  // The service's points: any valid points serve for the client's side.
  B32 unused{};
  B64 R1{}, R2{};
  uint64_t len = 0, len2 = 0;
  expectOk("MERQ_CM_GenSM2KeyPair", MERQ_CM_GenSM2KeyPair(unused.data(), &len, R1.data(), &len2));
  expectOk("MERQ_CM_GenSM2KeyPair", MERQ_CM_GenSM2KeyPair(unused.data(), &len, R2.data(), &len2));
  for (int i = 0; i < 2; ++i) {
    const B32 hash = randomPublic();
    B32 k3{}, k4{}, r{}, rAlpha{};
    B64 ds1{};
    uint64_t k3Len = 0, k4Len = 0, rLen = 0, rAlphaLen = 0, ds1Len = 0;
    expectOk("MERQ_CM_SM2Sign_B1",
             MERQ_CM_SM2Sign_B1(bytes(keyID), keyID.size(), bytes(pin), pin.size(), bytes(appID), appID.size(),
                                bytes(mobileID), mobileID.size(), hash.data(), hash.size(), R1.data(), R1.size(),
                                R2.data(), R2.size(), k3.data(), &k3Len, k4.data(), &k4Len, r.data(), &rLen,
                                rAlpha.data(), &rAlphaLen, ds1.data(), &ds1Len));
    // The caller keeps k3 secret until B2.
    markSecret(k3.data(), k3.size());
    const B32 s1 = randomPublic(), s2 = randomPublic();
    B64 sig{};
    uint64_t sigLen = 0;
    expectOk("MERQ_CM_SM2Sign_B2",
             MERQ_CM_SM2Sign_B2(bytes(keyID), keyID.size(), bytes(pin), pin.size(), bytes(appID), appID.size(),
                                bytes(mobileID), mobileID.size(), k3.data(), k3.size(), s1.data(), s1.size(),
                                s2.data(), s2.size(), r.data(), r.size(), sig.data(), &sigLen));
  }
}

void srpPremaster() {
  const char* user = "ct-user";
  const char* password = "ct-password";
  unsigned char salt[32], V[64], a[32], A[64], b[32], B[64], S1[64];
  uint64_t saltLen = 0, VLen = 0, aLen = 0, ALen = 0, bLen = 0, BLen = 0, S1Len = 0;
  // Registration and the service's side are not under test: no marks while they run.
  merq::cm::ct::setHooks(nullptr, nullptr);
  expectOk("MERQ_CM_SRP_CalculateVerifier", MERQ_CM_SRP_CalculateVerifier(user, password, salt, &saltLen, V, &VLen));
  expectOk("MERQ_CM_SRP_CalculateA", MERQ_CM_SRP_CalculateA(a, &aLen, A, &ALen));
  expectOk("MERQ_CM_SRP_CalculateB", MERQ_CM_SRP_CalculateB(V, VLen, b, &bLen, B, &BLen));
  merq::cm::ct::setHooks(markSecret, markPublic);
  markSecret(a, sizeof a);
  expectOk("MERQ_CM_SRP_CalculateS1",
           MERQ_CM_SRP_CalculateS1(user, password, salt, saltLen, a, aLen, A, ALen, B, BLen, S1, &S1Len));
  unsigned char S2[64];
  uint64_t S2Len = 0;
  merq::cm::ct::setHooks(nullptr, nullptr);
  expectOk("MERQ_CM_SRP_CalculateS2", MERQ_CM_SRP_CalculateS2(V, VLen, b, bLen, A, ALen, B, BLen, S2, &S2Len));
  // Both sides reach the same premaster; compared only after both are released as public.
  markPublic(S1, sizeof S1);
  markPublic(S2, sizeof S2);
  if (std::memcmp(S1, S2, sizeof S1) != 0) {
    std::fprintf(stderr, "ct_check: the two SRP premasters differ\n");
    ++failures;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool leak = argc > 1 && std::strcmp(argv[1], "leak") == 0;
  if (RUNNING_ON_VALGRIND == 0) std::fprintf(stderr, "ct_check: not under valgrind, nothing is checked\n");
  expectOk("MERQ_CM_Initialize", MERQ_CM_Initialize());
  merq::cm::ct::setHooks(markSecret, markPublic);
  oneParty(leak);
  twoParty();
  srpPremaster();
  merq::cm::ct::setHooks(nullptr, nullptr);
  std::fprintf(stderr, "ct_check: %s\n", failures == 0 ? "done" : "FAILED");
  return failures == 0 ? 0 : 2;
}
