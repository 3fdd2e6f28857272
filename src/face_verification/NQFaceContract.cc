/*
 * Keeps one process-wide breach handler behind a mutex and passes it each breach after logging it.
 */
#include "face_verification/NQFaceContract.h"

#include <cstdlib>
#include <mutex>

#include "platform/log.h"

namespace mvs {
namespace {
std::mutex gMutex;
NQFaceContractHandler gHandler;
}  // namespace

NQFaceContractHandler NQFaceSetContractHandler(NQFaceContractHandler handler) {
  std::lock_guard lock(gMutex);
  std::swap(gHandler, handler);
  return handler;
}

void NQFaceContractBreach(std::string_view reason) {
  logError("face_verification", "refused a call out of order: " + std::string(reason));
  NQFaceContractHandler handler;
  {
    std::lock_guard lock(gMutex);
    // Copied here and called after the lock is released, so a handler may itself call
    // NQFaceSetContractHandler; the mutex is not recursive.
    handler = gHandler;
  }
  if (handler) {
    handler(std::string(reason));
    return;
  }
#ifndef NDEBUG
  std::abort();
#endif
}

}  // namespace mvs
