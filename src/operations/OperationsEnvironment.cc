#include "operations/OperationsEnvironment.h"

#include "service/ServiceEnvironment.h"

namespace mvs {

MERQSignManager& OperationsEnvironment::manager() const {
  if (signManager) return *signManager;
  if (MERQSignManager* m = ServiceEnvironment::shared().signManager) return *m;
  return MERQSignManager::shareInstance();
}

ui::UiHost& OperationsEnvironment::uiHost() const { return manager().environment().resolvedUiHost(); }

OperationsEnvironment& OperationsEnvironment::shared() {
  static OperationsEnvironment env;
  return env;
}

}  // namespace mvs
