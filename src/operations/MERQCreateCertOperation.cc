#include "operations/MERQCreateCertOperation.h"

#include <cstdio>

#include "core/Certfile.h"
#include "core/MERQCertModel.h"
#include "core/MERQCertRecordStore.h"
#include "core/MERQCommonFunction.h"
#include "core/MERQSignManager.h"
#include "operations/MERQEnrolmentActions.h"
#include "operations/MERQEnrolmentScreensPort.h"
#include "platform/base64.h"
#include "platform/log.h"
#include "platform/ui/view_controller.h"
#include "rsa_keystore/MERQSdk.h"
#include "service/MERQNetworkManager.h"

namespace mvs {

std::shared_ptr<MERQEnrolmentScreensPort>& MERQEnrolmentScreensPort::shared() {
  static std::shared_ptr<MERQEnrolmentScreensPort> port;
  return port;
}

void MERQCreateCertOperation::applyCertOperation(const std::string& voucherId, const std::string& /*checkPinProtocol*/,
                                                 bool isProgressbar, TextBlock success, MERQFailureBlock failure,
                                                 MERQFailureBlock notice) {
  if (voucherId.empty()) return MERQErrorTable::kVoucherIdEmpty.report(failure);
  std::weak_ptr<ui::View> hudView;
  if (ui::ViewController* top = MERQCommonFunction::getCurrentViewController()) {
    hudView = top->viewPointer();
    if (isProgressbar) MERQCommonFunction::showLoadingInView(top->view());
  }
  auto hideHud = [hudView] {
    if (auto v = hudView.lock()) MERQCommonFunction::HideLoadingHudInView(*v);
  };
  auto toScreen = [hideHud, success, failure, notice](bool isNeedProtocol) {
    hideHud();
    pushToCodeVC(isNeedProtocol, success, failure, notice);
  };
  MERQSignManager& settings = MERQSignManager::shareInstance();
  MERQNetworkManager::certDetailWithVoucherId(
      voucherId, settings.protocolType(), 1,
      [hideHud, success, toScreen](const nlohmann::json& reply) {
        MERQCertModel held = MERQCertModel::fromJSON(reply.is_object() ? reply.value("content", nlohmann::json())
                                                                       : nlohmann::json());
        auto record = MERQCertRecordStore().loadCertModel(MERQCertKind::RSA, held.uuid);
        if (record && MERQSdk::isCheckFileExistWithCertID(record->certID)) {
          hideHud();
          if (success) success(kAlreadyHeld);
          return;
        }
        // A certificate the device has lost is applied for anew: RSA keys have no recovery.
        toScreen(false);
      },
      [toScreen](const nlohmann::json&) { toScreen(false); }, [toScreen](const nlohmann::json&) { toScreen(true); },
      [hideHud, failure](const nlohmann::json& reply) {
        hideHud();
        Error e = MERQErrorTable::failureFromReply(reply);
        if (failure) failure(e.code, e.message);
      });
}

void MERQCreateCertOperation::pushToCodeVC(bool isNeedProtocol, TextBlock success, MERQFailureBlock failure,
                                           MERQFailureBlock notice) {
  auto port = MERQEnrolmentScreensPort::shared();
  if (!port) {
    log(LogLevel::Error, "operations", "no enrolment screens installed");
    if (failure) failure(MERQErrorTable::kFallbackCode, std::string(MERQErrorTable::kDefaultFailureMessage));
    return;
  }
  port->presentCodeViewController(
      MERQPinActionRSANew, isNeedProtocol, std::make_shared<MERQEnrolmentActions>(),
      [success](long, const std::string&) {
        if (success) success(kApplied);
      },
      std::move(failure), std::move(notice));
}

std::string MERQCreateCertOperation::freshCertID() {
  double millis = static_cast<double>(CoreEnvironment::shared().resolvedClock().nowMillis());
  char text[32];
  for (;;) {
    std::snprintf(text, sizeof text, "%.0lf", millis);
    if (!MERQSdk::isCheckFileExistWithCertID(text)) return text;
    millis += 1;
  }
}

void MERQCreateCertOperation::createCertWithPutPin(const std::string& pin, const std::string& smsCodeValidUuid,
                                                   ReplyBlock success, MERQFailureBlock failure) {
  const std::string certID = freshCertID();
  // Never over an existing key: it may belong to a recorded certificate.
  MERQSdk::createRSAKeyWithPassword(pin, certID, false);
  if (!MERQSdk::checkPin(pin, certID)) {
    MERQSdk::removeFileWithCertID(certID);
    return MERQErrorTable::kCertCreateFailed.report(failure);
  }
  auto publicKey = MERQSdk::publicKeyOfRSAKeyWithPassword(pin, certID);
  if (!publicKey) {
    MERQSdk::removeFileWithCertID(certID);
    return MERQErrorTable::kCertCreateFailed.report(failure);
  }
  MERQNetworkManager::issueCertPartnerWithPublicKey(
      platform::base64Encode(*publicKey), MERQSignManager::shareInstance().voucherId(), smsCodeValidUuid,
      [certID, success, failure](const nlohmann::json& reply) {
        Certfile cert = Certfile::fromJSON(reply.is_object() ? reply.value("content", nlohmann::json())
                                                             : nlohmann::json());
        if (cert.certStatus != 1) {
          MERQSdk::removeFileWithCertID(certID);
          return MERQErrorTable::kCertCreateFailed.report(failure);
        }
        MERQCertRecordStore().save(MERQCertKind::RSA, cert.uuid, certID, cert.Id);
        if (success) success(reply);
      },
      [certID, failure](long code, const std::string& message) {
        MERQSdk::removeFileWithCertID(certID);
        if (failure) failure(code, message);
      });
}

}  // namespace mvs
