// Markers for the constant-time check.

#include "crypto_module/ct_internal.h"

namespace merq::cm::ct {
namespace {

Hook secretHook = nullptr;
Hook revealHook = nullptr;

}  // namespace

void setHooks(Hook secretFn, Hook revealFn) {
  secretHook = secretFn;
  revealHook = revealFn;
}

void secret(const void* p, size_t len) {
  if (secretHook != nullptr) secretHook(p, len);
}

void reveal(const void* p, size_t len) {
  if (revealHook != nullptr) revealHook(p, len);
}

}  // namespace merq::cm::ct
