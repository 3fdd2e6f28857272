// A test heap that keeps every block it hands out on a list, so a test can search what is freed
// while a scan runs and what is still alive when it stops, for secrets a flow should have wiped.
// Header-only: each test program that plugs it in (into OpenSSL, operator new) has its own heap.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace mvs::test::tracked_heap {

// Called under the heap's lock: it must not allocate.
using BlockScan = void (*)(const uint8_t* block, size_t size);

namespace detail {

struct alignas(16) Header {
  Header* prev;
  Header* next;
  size_t size;
};

// Built in malloc'd memory and never destroyed: blocks are freed until the process ends.
inline std::mutex& lock() {
  static std::mutex* mu = new (std::malloc(sizeof(std::mutex))) std::mutex;
  return *mu;
}
inline Header live{&live, &live, 0};
inline BlockScan onFree = nullptr;

}  // namespace detail

inline void* allocate(size_t n) {
  using detail::Header;
  auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + (n ? n : 1)));
  if (h == nullptr) return nullptr;
  std::lock_guard<std::mutex> guard(detail::lock());
  h->size = n;
  h->prev = &detail::live;
  h->next = detail::live.next;
  detail::live.next->prev = h;
  detail::live.next = h;
  return h + 1;
}

inline void release(void* p) {
  if (p == nullptr) return;
  auto* h = static_cast<detail::Header*>(p) - 1;
  {
    std::lock_guard<std::mutex> guard(detail::lock());
    if (detail::onFree) detail::onFree(static_cast<const uint8_t*>(p), h->size);
    h->prev->next = h->next;
    h->next->prev = h->prev;
  }
  std::free(h);
}

inline void* resize(void* p, size_t n) {
  if (p == nullptr) return allocate(n);
  if (n == 0) {
    release(p);
    return nullptr;
  }
  void* q = allocate(n);
  if (q == nullptr) return nullptr;
  const size_t old = (static_cast<detail::Header*>(p) - 1)->size;
  std::memcpy(q, p, old < n ? old : n);
  release(p);
  return q;
}

// Routes OpenSSL's allocations here; false when OpenSSL has already allocated (too late).
inline bool installForOpenSsl() {
  return CRYPTO_set_mem_functions([](size_t n, const char*, int) { return allocate(n); },
                                  [](void* p, size_t n, const char*, int) { return resize(p, n); },
                                  [](void* p, const char*, int) { release(p); }) == 1;
}

// From now on each freed block is shown to `freed` before it goes.
inline void startScan(BlockScan freed) {
  std::lock_guard<std::mutex> guard(detail::lock());
  detail::onFree = freed;
}

// Shows every block still alive to `alive` and ends the scan of freed blocks, in one step.
inline void stopScan(BlockScan alive) {
  std::lock_guard<std::mutex> guard(detail::lock());
  for (detail::Header* h = detail::live.next; h != &detail::live; h = h->next)
    alive(reinterpret_cast<const uint8_t*>(h + 1), h->size);
  detail::onFree = nullptr;
}

}  // namespace mvs::test::tracked_heap
