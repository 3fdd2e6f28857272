// No copy of the PIN outlives the flow that used it. This program's allocator (C++ operator new
// and OpenSSL's allocations alike) keeps every block it hands out on a list; while a scan runs,
// each block is searched for the PIN when it is freed, and every block still alive is searched
// when the scan stops. The test holds the PIN only as a literal and types it digit by digit, so
// a copy found on the heap was left by the library.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "crypto_module/MV_guomiSDK.h"
#include "operations/MERQCreateSM2CertOperation.h"
#include "tests/operations/enrolment_driver.h"
#include "tests/operations/signing_flow_fixture.h"

namespace {

// ---- The allocator ----

struct alignas(16) Header {
  Header* prev;
  Header* next;
  size_t size;
};

std::mutex& lock() {
  static std::mutex* mu = new (std::malloc(sizeof(std::mutex))) std::mutex;
  return *mu;
}
Header live{&live, &live, 0};
bool scanning = false;
const char* pattern = nullptr;
int freedHits = 0;

bool holds(const void* p, size_t n) { return pattern && memmem(p, n, pattern, std::strlen(pattern)) != nullptr; }

void* track(size_t n) {
  auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + (n ? n : 1)));
  if (h == nullptr) return nullptr;
  std::lock_guard<std::mutex> guard(lock());
  h->size = n;
  h->prev = &live;
  h->next = live.next;
  live.next->prev = h;
  live.next = h;
  return h + 1;
}

void untrack(void* p) {
  if (p == nullptr) return;
  Header* h = static_cast<Header*>(p) - 1;
  {
    std::lock_guard<std::mutex> guard(lock());
    if (scanning && holds(p, h->size)) ++freedHits;
    h->prev->next = h->next;
    h->next->prev = h->prev;
  }
  std::free(h);
}

void* trackOpenSsl(size_t n, const char*, int) { return track(n); }
void untrackOpenSsl(void* p, const char*, int) { untrack(p); }
void* resizeOpenSsl(void* p, size_t n, const char*, int) {
  if (p == nullptr) return track(n);
  if (n == 0) {
    untrack(p);
    return nullptr;
  }
  void* q = track(n);
  if (q == nullptr) return nullptr;
  const size_t old = (static_cast<Header*>(p) - 1)->size;
  std::memcpy(q, p, old < n ? old : n);
  untrack(p);
  return q;
}

__attribute__((constructor(101))) void installOpenSsl() {
  CRYPTO_set_mem_functions(trackOpenSsl, resizeOpenSsl, untrackOpenSsl);
}

void startScan(const char* secret) {
  std::lock_guard<std::mutex> guard(lock());
  pattern = secret;
  freedHits = 0;
  scanning = true;
}

struct Residue {
  int freed = 0;
  int alive = 0;
};

Residue stopScan() {
  std::lock_guard<std::mutex> guard(lock());
  Residue r{freedHits, 0};
  for (Header* h = live.next; h != &live; h = h->next) r.alive += holds(h + 1, h->size);
  scanning = false;
  pattern = nullptr;
  return r;
}

}  // namespace

// Over-aligned forms are left to the default allocator: nothing here asks for them with a PIN.
void* operator new(size_t n) {
  if (void* p = track(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return track(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return track(n); }
void operator delete(void* p) noexcept { untrack(p); }
void operator delete[](void* p) noexcept { untrack(p); }
void operator delete(void* p, size_t) noexcept { untrack(p); }
void operator delete[](void* p, size_t) noexcept { untrack(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { untrack(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { untrack(p); }

namespace mvs {
namespace {

class PinResidue : public SigningFlow {
 protected:
  static void SetUpTestSuite() { MV_guomiSDK::initGuomiSDK(); }
  void SetUp() override {
    SigningFlow::SetUp();
    useSharedEnvironments();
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
// the pop-up of a QR login signed with an SM2 pair.
TEST_F(PinResidue, NoCopyOfThePinIsLeftOnTheHeap) {
  struct Row {
    const char* name;
    std::function<void(Host&)> flow;
  };
  auto done = [](Host& h) { return [&h](const std::string& t) { h.outcomes.push_back("ok:" + t); }; };
  // In order: the login signs with the pair the second row made.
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
