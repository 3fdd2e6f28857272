#include "screens/MERQDefaultFlows.h"

#include <map>
#include <memory>
#include <mutex>

#include "operations/MERQOperations.h"
#include "platform/ui/ui_host.h"
#include "operations/OperationsEnvironment.h"
#include "screens/MERQIdentityScreens.h"
#include "screens/MERQNetworkAlertPresenter.h"
#include "screens/MERQScreens.h"
#include "screens/enrolment/MERQEnrolmentScreens.h"
#include "service/MERQServiceClient.h"
#include "service/ServiceEnvironment.h"

namespace mvs {

namespace {

// One presenter per screen host, for the life of the process: the service environment only
// points at it. Hosts are told apart by their weak handles, so a host made where one that went
// had been gets a presenter of its own.
MERQAlertPresenter& networkAlertPresenter(ui::UiHost* host) {
  static std::mutex mutex;
  static std::map<ui::WeakHost, std::unique_ptr<MERQNetworkAlertPresenter>,
                  ui::WeakHost::OwnerLess>
      presenters;
  std::lock_guard<std::mutex> lock(mutex);
  auto& slot = presenters[host ? host->weak() : ui::WeakHost()];
  if (!slot) slot = std::make_unique<MERQNetworkAlertPresenter>(host);
  return *slot;
}

}  // namespace

void MERQInstallDefaultFlows(MERQSignManager& manager) {
  ServiceEnvironment& service = ServiceEnvironment::shared();
  if (!service.signManager) service.signManager = &manager;
  if (!service.alertPresenter) {
    service.alertPresenter = &networkAlertPresenter(manager.environment().uiHost);
  }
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
