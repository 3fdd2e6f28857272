// Markers for the constant-time check. The module marks each secret where it is born (a drawn
// nonce, a derived segment) and each value where it becomes public (an output, a yes/no
// answer that ends the call); the check's program installs hooks that tell its memory checker
// the same, so that any branch or address that depends on a secret shows up. Without hooks the
// markers cost one test of a null pointer. Not installed.
#pragma once

#include <cstddef>

namespace merq::cm::ct {

using Hook = void (*)(const void* p, size_t len);

// Installs both hooks (null removes them). Not thread-safe: set once before any work.
void setHooks(Hook secret, Hook reveal);

void secret(const void* p, size_t len);
void reveal(const void* p, size_t len);

// v, marked public: for a decision the caller would learn anyway (a failure status).
template <class T>
T revealed(T v) {
  reveal(&v, sizeof v);
  return v;
}

}  // namespace merq::cm::ct
