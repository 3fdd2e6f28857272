/*
 * Resolves the operations' defaults at call time: records() and uiHost() both go through whichever
 * manager manager() picks, so setting signManager redirects them too.
 */
#include "operations/OperationsEnvironment.h"

#include "platform/log.h"
#include "service/ServiceEnvironment.h"

namespace mvs {

// Nothing is cached, so a manager set later takes effect at the next call.
MERQSignManager& OperationsEnvironment::manager() const {
  if (signManager) return *signManager;
  if (MERQSignManager* m = ServiceEnvironment::shared().signManager) return *m;
  return MERQSignManager::shareInstance();
}

MERQCertRecordStore OperationsEnvironment::records() const {
  return MERQCertRecordStore(manager().environment().resolvedUserDefaults());
}

ui::UiHost* OperationsEnvironment::uiHost() const { return manager().environment().resolvedUiHost(); }

// By the time null comes back, failure has already run, so the caller should only return.
std::shared_ptr<IdentityScreensPort> OperationsEnvironment::identityScreensOr(const MERQFailureBlock& failure) const {
  if (identityScreens) return identityScreens;
  logError("operations", "no identity screens are plugged in");
  if (failure) failure(MERQErrorTable::kFallbackCode, std::string(MERQErrorTable::kDefaultFailureMessage));
  return nullptr;
}

// Built on the first call, then shared by reference.
OperationsEnvironment& OperationsEnvironment::shared() {
  static OperationsEnvironment env;
  return env;
}

}  // namespace mvs
