/*
 * Signs PDF hashes with an RSA certificate and forwards settings and certificate calls to
 * MERQSignManager. qsSignFile is the full path: it fetches the certificate, requests the PDF hash,
 * finds the local record in onHash, obtains the PIN in confirm, signs in signWithPin and returns
 * the result through sendSignature. One shared SignFileRun carries identity, view and outcome
 * through these callbacks. qsConfirmWithModel and qsSignWithPin enter the same chain at confirm
 * and signWithPin. The client identity lives in MERQQSSettings::shared(), which each qsSignFile
 * call overwrites.
 */
#include "service/MERQQSManager.h"

#include <optional>
#include <utility>

#include "core/MERQCallOutcome.h"
#include "core/MERQCertRecordStore.h"
#include "core/MERQPinPrompt.h"
#include "core/MERQSignManager.h"
#include "platform/base64.h"
#include "platform/keychain_flow.h"
#include "platform/log.h"
#include "platform/ui/view.h"
#include "platform/ui/view_controller.h"
#include "rsa_keystore/MERQSdk.h"
#include "service/MERQQSNetworkManager.h"
#include "service/MERQQSSettings.h"
#include "service/ServiceEnvironment.h"

namespace mvs {

namespace {

constexpr const char* kBrokerageManagerLogTag = "brokerage";

// Looks the manager up on every call: the one plugged into ServiceEnvironment if there is one,
// else the shared instance. A setting goes to whichever manager is found at that moment and is not
// carried over if another is plugged in later.
MERQSignManager& signManager() {
  MERQSignManager* m = ServiceEnvironment::shared().signManager;
  return m != nullptr ? *m : MERQSignManager::shareInstance();
}

// The bytes to sign; none for a hash that is not Base64 or decodes to nothing, which would
// have the device sign the digest of an empty text.
std::optional<Bytes> hashBytes(const std::string& signHash) {
  std::optional<Bytes> bytes = platform::base64Decode(signHash);
  if (!bytes || bytes->empty()) return std::nullopt;
  return bytes;
}

// The view is held weakly, so if the screen has gone in the meantime showing or hiding the HUD
// does nothing.
void showHud(const std::weak_ptr<ui::View>& view) {
  if (auto v = view.lock()) MERQCommonFunction::showLoadingInView(*v);
}
void hideHud(const std::weak_ptr<ui::View>& view) {
  if (auto v = view.lock()) MERQCommonFunction::HideLoadingHudInView(*v);
}

// The signature step for the voucher identifier of the run it belongs to (its error-log record
// names that run).
void signWithPin(MERQSignManager& m, const std::string& voucherId, const std::string& pin, const std::string& certId,
                 const std::string& signHash, const MERQQSManager::TextBlock& success,
                 const MERQFailureBlock& failure) {
  // confirm has already made this check for its callers, but qsSignWithPin arrives here directly,
  // so it has to be repeated.
  const std::optional<Bytes> bytes = hashBytes(signHash);
  if (!bytes) {
    logWarn(kBrokerageManagerLogTag, "qsSignWithPin: the hash to sign is not Base64; nothing signed");
    MERQErrorTable::kReplyContentUnreadable.report(failure);
    return;
  }
  std::optional<Bytes> signature;
  // The key is used only after checkPin accepts the PIN. A rejected PIN, a failed signing and an
  // empty signature all leave this step the same way and are reported as kPinRetry.
  if (MERQSdk::checkPin(pin, certId)) signature = MERQSdk::encryptWithPrivateKeyWithCertID(certId, *bytes, pin);
  if (!signature || signature->empty()) {
    MERQErrorTable::kPinRetry.report(failure);
    // The host has already been told by now, so a missing service client costs only the log
    // record, not the failure report.
    if (MERQServicePort* service = m.service()) {
      service->pushErroLog(voucherId, std::string(MERQErrorTable::kLogTypeCA),
                           MERQErrorTable::errorLogText(MERQErrorTable::kPinRetry.code,
                                                        MERQErrorTable::kLogReasonWrongPin));
    } else {
      logWarn(kBrokerageManagerLogTag, "qsSignWithPin: no service client plugged in; the error-log record is not sent");
    }
    return;
  }
  // The raw signature bytes leave as Base64 text, the form sendSignature passes on.
  if (success) success(platform::base64Encode(*signature));
}

void confirm(MERQSignManager& m, const std::string& voucherId, const MERQCertModel& model, const std::string& signHash,
             bool autoFinish, const std::weak_ptr<ui::View>& inView, bool isProgressbar,
             const MERQQSManager::StatusBlock& status, MERQQSManager::TextBlock success, MERQFailureBlock failure) {
  // Checked before any pop-up, so the user is not asked for a PIN that could sign nothing.
  if (!hashBytes(signHash)) {
    logWarn(kBrokerageManagerLogTag, "qsConfirmWithModel: the hash to sign is not Base64; no PIN is asked");
    MERQErrorTable::kReplyContentUnreadable.report(failure);
    return;
  }
  // Copied because the prompt's callback captures it and may run after this function has returned,
  // when the model reference need not be valid any more.
  const std::string certID = model.certID;
  // With the PIN switched off, the stored key password takes its place: no pop-up is shown and
  // neither status value is sent. If keyPassword returns null, nothing is signed, and failure is
  // not called from here because keyPassword was given it.
  if (!m.isPin()) {
    if (const std::string* password = m.keyPassword(failure)) {
      signWithPin(m, voucherId, *password, certID, signHash, success, failure);
    }
    return;
  }
  if (status) status(MERQQSManager::kStatusPinPopup);
  MERQPinPromptOptions options;
  options.autoFinish = autoFinish;
  options.isProgressbar = isProgressbar;
  // Without a progress bar neither the HUD view nor beforeCheck is set, so the prompt gets no view
  // from here to show one on.
  if (isProgressbar) options.hudView = inView;
  options.countEmptyConfirmations = false;
  // Shown before each check, so it stays under the pop-up while it waits after a wrong PIN.
  if (isProgressbar) options.beforeCheck = [inView] { showHud(inView); };
  options.onAccepted = [status] {
    if (status) status(MERQQSManager::kStatusSigning);
  };
  // The manager is captured by reference and must outlive the prompt; everything else is copied.
  // The same failure fills both of the last two parameters, so a receiver that treats some errors
  // differently has to look at code and message, as failureOf does.
  MERQPinPrompt::run(
      m, certID, std::move(options),
      [&m, voucherId, certID, signHash, success, failure](const std::string& pin) {
        signWithPin(m, voucherId, pin, certID, signHash, success, failure);
      },
      failure, failure);
}

// One PDF signing run: its client identity, its voucher, the view its HUD is on, its one end.
struct SignFileRun {
  // Not owned; the run relies on the manager staying alive until its last callback.
  MERQSignManager* manager = nullptr;
  MERQQSSettings identity;
  std::string voucherId;
  std::string pdfId;
  std::string signPosition;
  std::string stampImg;
  bool isProgressbar = false;
  MERQQSManager::StatusBlock status;
  std::weak_ptr<ui::View> view;
  // Empty until qsSignFile fills it. The methods below and the callbacks dereference it unchecked,
  // so it must be set before the first request starts.
  std::optional<MERQCallOutcome<>> out;

  void hide() const { hideHud(view); }
  // The HUD goes first, so the host's failure callback does not run with the HUD still showing.
  void fail(long code, const std::string& message) const {
    hide();
    out->fail(code, message);
  }
  void fail(const MERQErrorEntry& entry) const { fail(entry.code, std::string(entry.message)); }
};

// Every step of the run uses this wrapper for its errors. The returned callback holds the shared
// pointer, which keeps the run alive while a request or the prompt is pending.
MERQFailureBlock failureOf(const std::shared_ptr<SignFileRun>& run) {
  return [run](long code, const std::string& message) {
    // The pop-up stays open, and so does a HUD a wrong PIN put under it.
    if (code == MERQErrorTable::kPinEmpty.code && message == MERQErrorTable::kPinEmpty.message) {
      // A notice instead of a failure, and hide is not called. Code and message must both match,
      // so an error with the same code but another text still ends the run.
      run->out->notice(code, message);
      return;
    }
    run->fail(code, message);
  };
}

void sendSignature(const std::shared_ptr<SignFileRun>& run, const std::string& sessionId,
                   const std::string& signature) {
  // Uses the identity stored in the run, not the shared settings, which a later call may have
  // changed. The text of the reply is ignored; its arrival alone counts as success.
  MERQQSNetworkManager::signFromHashWithAppId(
      run->identity.qsAppId, sessionId, signature,
      [run](const std::string&) {
        run->hide();
        run->out->succeed();
      },
      failureOf(run), run->identity);
}

void onHash(const std::shared_ptr<SignFileRun>& run, const Certfile& cert, const std::string& sessionId,
            const std::string& signHash) {
  MERQSignManager& m = *run->manager;
  const MERQCertRecordStore records(m.environment().resolvedUserDefaults());
  // The server's certificate is matched to a local RSA record by uuid, and its key file must exist
  // too. If either is missing the run ends, and readable() decides whether the host hears that
  // there is no certificate or that the records could not be read.
  const std::optional<MERQCertModel> model = records.loadCertModel(MERQCertKind::RSA, cert.uuid);
  if (!model || !MERQSdk::isCheckFileExistWithCertID(model->certID)) {
    run->fail(records.readable() ? MERQErrorTable::kNoCertificate : MERQErrorTable::kRecordsUnreadable);
    return;
  }
  // An empty hash is not caught here but by the check at the top of confirm. The voucher
  // identifier comes from the run, so an error-log record names this run even if the manager has
  // moved on to another voucher.
  confirm(m, run->voucherId, *model, isVaildStr(signHash), true, run->view, run->isProgressbar, run->status,
          [run, sessionId](const std::string& signature) { sendSignature(run, sessionId, signature); },
          failureOf(run));
}

}  // namespace

MERQQSManager& MERQQSManager::shared() {
  // Built on the first call and shared from then on; the language makes this initialisation
  // thread-safe.
  static MERQQSManager manager;
  return manager;
}

// ---- Settings ----

void MERQQSManager::setApp_id(const std::string& value) {
  // Like the setters below up to setCurrentViewController, this keeps a copy here and forwards the
  // value to the sign manager in use.
  app_id_ = value;
  signManager().setApp_id(value);
}
void MERQQSManager::setApp_secret(const std::string& value) {
  app_secret_ = value;
  signManager().setApp_secret(value);
}
void MERQQSManager::setIsPublicSite(bool value) {
  isPublicSite_ = value;
  signManager().setIsPublicSite(value);
}
void MERQQSManager::setThemeColor(const Color& value) {
  themeColor_ = value;
  signManager().setThemeColor(value);
}
void MERQQSManager::setNaviTitleColor(const Color& value) {
  naviTitleColor_ = value;
  signManager().setNaviTitleColor(value);
}
void MERQQSManager::setCurrentViewController(std::any value) {
  // Copied before the move on the next line; in the reverse order this member would receive a
  // moved-from value.
  currentViewController_ = value;
  signManager().setCurrentViewController(std::move(value));
}
// A setter despite its name. Like setSelfSite it keeps no copy here, so the value lives only in
// the sign manager.
void MERQQSManager::isPin(bool value) { signManager().setIsPin(value); }
void MERQQSManager::setSelfSite(const std::string& text) { signManager().setSelfSite(text); }

// An unset client identifier reads as an empty text, so callers cannot tell it from one set to
// empty.
std::string MERQQSManager::clientId() const { return MERQQSSettings::shared().clientId.value_or(std::string()); }
void MERQQSManager::setClientId(const std::string& value) { MERQQSSettings::shared().clientId = value; }
std::string MERQQSManager::qsAppId() const { return MERQQSSettings::shared().qsAppId; }
void MERQQSManager::setQsAppId(const std::string& value) { MERQQSSettings::shared().qsAppId = value; }

// ---- Host calls ----
// Each is a flow of its own for the keyring's unlock prompt (platform::KeychainFlow::hostCall).

void MERQQSManager::checkLogin(VoidBlock success, std::function<void(const std::string& message)> failure) {
  // The host's callback takes only a message, so the error code is dropped here.
  signManager().checkLogin(std::move(success), [failure = std::move(failure)](long, const std::string& message) {
    if (failure) failure(message);
  });
}

void MERQQSManager::createCert(const std::string& voucherId, bool isProgressbar, TextBlock success,
                               MERQFailureBlock failure) {
  // Kept in a named local so that it lives until the method returns; an unnamed temporary would be
  // destroyed at the end of this statement.
  const auto keychainFlow = platform::KeychainFlow::hostCall();
  MERQSignManager& m = signManager();
  // Has to come before createRSACert, and is not reset here afterwards.
  m.setKeyType("QS1");
  m.createRSACert(voucherId, isProgressbar, std::move(success), std::move(failure));
}

void MERQQSManager::getCertInfo(const std::string& voucherId, bool isProgressbar,
                                std::function<void(const Certfile&)> success, MERQFailureBlock failure) {
  const auto keychainFlow = platform::KeychainFlow::hostCall();
  signManager().getCertInfo(voucherId, 1, isProgressbar, std::move(success), std::move(failure));
}

void MERQQSManager::getVoucherId(const std::string& bizNo, TextBlock success, MERQFailureBlock failure) {
  const auto keychainFlow = platform::KeychainFlow::hostCall();
  signManager().getVoucherId(bizNo, std::nullopt, std::move(success), std::move(failure));
}

void MERQQSManager::appendPhoneNo(const std::string& mobile, const std::string& voucherId, TextBlock success,
                                  MERQFailureBlock failure) {
  const auto keychainFlow = platform::KeychainFlow::hostCall();
  signManager().appendPhoneNo(mobile, voucherId, std::move(success), std::move(failure));
}

void MERQQSManager::qsSignFile(const std::string& voucherId, const std::string& clientId, const std::string& qsAppId,
                               const std::string& pdfId, const std::string& signPosition, const std::string& stampImg,
                               bool isProgressbar, StatusBlock loadingStatusCallback, VoidBlock success,
                               MERQFailureBlock failure) {
  const auto keychainFlow = platform::KeychainFlow::hostCall();
  // Both values are written to the shared settings before the run takes its copy of them further
  // down; copying first would give the run the previous call's identity.
  setClientId(isVaildStr(clientId));
  setQsAppId(isVaildStr(qsAppId));
  MERQSignManager& m = signManager();

  auto run = std::make_shared<SignFileRun>();
  run->manager = &m;
  // Fixed here: a second call during this run must not send this run's signature under its own
  // identity.
  run->identity = MERQQSSettings::shared();
  run->voucherId = isVaildStr(voucherId);
  run->pdfId = pdfId;
  run->signPosition = signPosition;
  run->stampImg = stampImg;
  run->isProgressbar = isProgressbar;
  run->status = std::move(loadingStatusCallback);
  // Takes over the host's two end callbacks, so from here on the run reports only through out.
  run->out.emplace("qsSignFile", std::move(success), std::move(failure));
  ui::UiHost* host = m.environment().resolvedUiHost();
  // Without a UI host or a current view controller the view stays empty. The run still goes ahead,
  // just without a HUD.
  if (ui::ViewController* top = host ? MERQCommonFunction::getCurrentViewController(host) : nullptr) {
    run->view = top->view().weak_from_this();
  }
  if (isProgressbar) showHud(run->view);

  // The progress flag is false because this run has already put up its own HUD and removes it at
  // its own end. The certificate is copied into the inner callback, since onHash needs it after
  // this callback's reference may be gone.
  m.getCertInfo(
      voucherId, 1, false,
      [run](const Certfile& cert) {
        MERQQSNetworkManager::getPdfHashByIdWithAppId(
            run->identity.qsAppId, run->pdfId, run->signPosition, run->stampImg, cert.signCert,
            [run, cert](const std::string& sessionId, const std::string& signHash) {
              onHash(run, cert, sessionId, signHash);
            },
            failureOf(run), run->identity);
      },
      failureOf(run));
}

void MERQQSManager::qsConfirmWithModel(const MERQCertModel& model, const std::string& signHash, bool autoFinish,
                                       const std::weak_ptr<ui::View>& inView, bool isProgressbar,
                                       StatusBlock loadingStatusCallback, TextBlock success,
                                       MERQFailureBlock failure) {
  const auto keychainFlow = platform::KeychainFlow::hostCall();
  MERQSignManager& m = signManager();
  // No voucher is passed in, so the manager's current one is read now and fixed for the whole
  // confirmation; it ends up in the error-log record.
  confirm(m, m.voucherId(), model, signHash, autoFinish, inView, isProgressbar, loadingStatusCallback,
          std::move(success), std::move(failure));
}

// The third argument is accepted but ignored. No pop-up and no status callback are involved, as
// the caller already has the PIN.
void MERQQSManager::qsSignWithPin(const std::string& pin, const std::string& certId, int64_t /*Id*/,
                                  const std::string& signHash, TextBlock success, MERQFailureBlock failure) {
  const auto keychainFlow = platform::KeychainFlow::hostCall();
  MERQSignManager& m = signManager();
  signWithPin(m, m.voucherId(), pin, certId, signHash, success, failure);
}

}  // namespace mvs

// C linkage keeps the symbol name unmangled for C callers; the value is the one MERQSDKGetVersion
// returns.
extern "C" const char* MERQSDKQSGetVersion(void) { return MERQSDKGetVersion(); }
