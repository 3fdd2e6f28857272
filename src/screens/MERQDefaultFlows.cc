#include "screens/MERQDefaultFlows.h"

#include <memory>

#include "operations/MERQOperations.h"
#include "operations/OperationsEnvironment.h"
#include "screens/MERQIdentityScreens.h"
#include "screens/MERQScreens.h"
#include "screens/enrolment/MERQEnrolmentScreens.h"
#include "service/MERQServiceClient.h"
#include "service/ServiceEnvironment.h"

namespace mvs {

void MERQInstallDefaultFlows(MERQSignManager& manager) {
  ServiceEnvironment& service = ServiceEnvironment::shared();
  if (!service.signManager) service.signManager = &manager;
  OperationsEnvironment& ops = OperationsEnvironment::shared();
  if (!ops.signManager) ops.signManager = &manager;

  auto screens = std::make_shared<MERQScreens>(manager.environment().uiHost);
  if (!ops.screens) ops.screens = screens;
  if (!ops.enrolmentScreens) ops.enrolmentScreens = std::make_shared<MERQEnrolmentScreens>(manager.environment().uiHost);
  if (!ops.identityScreens) ops.identityScreens = std::make_shared<MERQIdentityScreens>(manager.environment().uiHost);
  if (!manager.screens()) manager.setScreens(screens);
  if (!manager.operations()) manager.setOperations(std::make_shared<MERQOperations>());
  if (!manager.service()) manager.setService(std::make_shared<MERQServiceClient>());
}

}  // namespace mvs
