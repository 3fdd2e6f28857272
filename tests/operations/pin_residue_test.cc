// No copy of the PIN outlives the flow that used it. This program's allocator (C++ operator new
// and OpenSSL's allocations alike) keeps every block it hands out on a list; while a scan runs,
// each block is searched for the PIN when it is freed, and every block still alive is searched
// when the scan stops. The test holds the PIN only as a literal and types it digit by digit, so
// a copy found on the heap was left by the library.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "crypto_module/MV_guomiSDK.h"
#include "operations/MERQCreateSM2CertOperation.h"
#include "tests/operations/enrolment_driver.h"
#include "tests/operations/signing_flow_fixture.h"
#include "testsupport/tracked_heap.h"

namespace {

namespace heap = mvs::test::tracked_heap;

// Written only while no scan runs; read under the heap's lock.
const char* pattern = nullptr;
int freedHits = 0;
int aliveHits = 0;

bool holds(const uint8_t* p, size_t n) { return memmem(p, n, pattern, std::strlen(pattern)) != nullptr; }

__attribute__((constructor(101))) void installOpenSsl() { heap::installForOpenSsl(); }

void startScan(const char* secret) {
  pattern = secret;
  freedHits = 0;
  aliveHits = 0;
  heap::startScan([](const uint8_t* p, size_t n) { freedHits += holds(p, n); });
}

struct Residue {
  int freed = 0;
  int alive = 0;
};

Residue stopScan() {
  heap::stopScan([](const uint8_t* p, size_t n) { aliveHits += holds(p, n); });
  pattern = nullptr;
  return Residue{freedHits, aliveHits};
}

}  // namespace

// Over-aligned forms are left to the default allocator: nothing here asks for them with a PIN.
void* operator new(size_t n) {
  if (void* p = heap::allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return heap::allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return heap::allocate(n); }
void operator delete(void* p) noexcept { heap::release(p); }
void operator delete[](void* p) noexcept { heap::release(p); }
void operator delete(void* p, size_t) noexcept { heap::release(p); }
void operator delete[](void* p, size_t) noexcept { heap::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { heap::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { heap::release(p); }

namespace mvs {
namespace {

class PinResidue : public SigningFlow {
 protected:
  static void SetUpTestSuite() { MV_guomiSDK::initGuomiSDK(); }
  void SetUp() override {
    SigningFlow::SetUp();
    useSharedEnvironments();
    screens->setCashePinManager(cache.get());
    voucher = service.createVoucher("biz-residue", "13800000005");
    manager->setVoucherId(voucher);
  }
  bool run(const std::function<bool()>& done) { return test::runScreens(bed, done); }

  // The flow has ended and its screens have gone: the loop runs on past every delay.
  void settle(const Host& h) {
    ASSERT_TRUE(run([&] { return ended(h); })) << bed.driver->visibleTree();
    settleRequests();
    bed.advance(3s);
    bed.loop.drain();
  }

  std::string voucher;
};

// The PIN set on the set-PIN screen (typed twice) for a new certificate, and the PIN typed into
// the pop-ups of a QR login signed with an SM2 pair and of RSA signings with the first row's
// certificate.
TEST_F(PinResidue, NoCopyOfThePinIsLeftOnTheHeap) {
  struct Row {
    const char* name;
    std::function<void(Host&)> flow;
  };
  auto done = [](Host& h) { return [&h](const std::string& t) { h.outcomes.push_back("ok:" + t); }; };
  // In order: the login signs with the pair the second row made, the RSA signings with the
  // certificate of the first.
  const Row rows[] = {
      {"RSA certificate through the set-PIN screen",
       [&](Host& h) {
         manager->createRSACert(voucher, false, done(h), failure(h));
         test::typeSmsCode(bed, service, voucher);
         test::typePinTwice(bed, kPin);
       }},
      {"SM2 pair through the set-PIN screen",
       [&](Host& h) {
         manager->createSM2Cert(voucher, false, done(h), failure(h));
         test::typeSmsCode(bed, service, voucher);
         test::typePinTwice(bed, kPin);
       }},
      {"QR login signed with the SM2 pair",
       [&](Host& h) {
         test::LoginTask task = service.createSm2LoginTask();
         manager->caLoginWithLoginInfo(
             {{"voucherId", voucher}, {"qrcodeResult", task.qrText}, {"popComfirmDialog", false}, {"certType", 2}},
             [&h](const CaloginModel&) { h.outcomes.push_back("ok"); }, failure(h));
         enterPin(kPin);
       }},
      {"original hash signed through the signing-PIN pop-up",
       [&](Host& h) {
         manager->signHash(voucher, b64("digest of a contract"), true, false, done(h), failure(h));
         enterPin(kPin);
       }},
      {"list of original hashes signed through the signing-PIN pop-up",
       [&](Host& h) {
         manager->signHashs(
             voucher, {b64("first digest"), b64("second digest")}, true, false,
             [&h](const std::vector<std::map<std::string, std::string>>&) { h.outcomes.push_back("ok"); },
             failure(h));
         enterPin(kPin);
       }},
      {"signing task through the remember-PIN pop-up, nothing remembered",
       [&](Host& h) {
         const std::string serial = service.createSigningTask(voucher, {{1, bytesOf("contract")}});
         manager->signFileCashePin(voucher, serial, true, [&h] { h.outcomes.push_back("ok"); }, failure(h));
         enterPin(kPin);
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Host h;
    startScan(kPin);
    r.flow(h);
    settle(h);
    const Residue residue = stopScan();
    ASSERT_EQ(h.outcomes.size(), 1u);
    EXPECT_EQ(h.outcomes[0].substr(0, 2), "ok") << h.outcomes[0];
    EXPECT_EQ(residue.freed, 0) << "blocks freed with the PIN still in them";
    EXPECT_EQ(residue.alive, 0) << "blocks still alive holding the PIN";
  }
}

}  // namespace
}  // namespace mvs
