// The entries of MERQSignManager that start the flows: certificates, decryption, identity,
// login, PIN change and reset, the voucher family, ID-card recognition and signing. Each
// records its inputs in the call state, makes its own checks and starts one operation or
// request with the host's blocks, which end exactly once. Each is a flow of its own for the
// keyring's unlock prompt (platform::KeychainFlow::hostCall): it asks the person once at most.
#include <utility>

#include "core/MERQCallOutcome.h"
#include "core/MERQCashePinManager.h"
#include "core/MERQCasheTimeManager.h"
#include "core/MERQPinPrompt.h"
#include "core/MERQRecordMapper.h"
#include "core/MERQSignManager.h"
#include "core/MERQSuccessValues.h"
#include "platform/keychain_flow.h"
#include "platform/log.h"
#include "platform/ui/ui_host.h"
#include "platform/ui/view.h"
#include "platform/ui/view_controller.h"

namespace mvs {

namespace {

constexpr const char* kSignEntriesLogTag = "core";

using TextOutcome = MERQCallOutcome<const std::string&>;

// Logs the entry's name and the kind of collaborator that is absent, then ends the call with the
// table's fallback code and default message. A host that passed no failure block learns of it from
// the log alone.
void reportNotPluggedIn(const char* entry, const char* what, const MERQFailureBlock& failure) {
  logError(kSignEntriesLogTag, std::string(entry) + ": no " + what + " are plugged in");
  if (failure) failure(MERQErrorTable::kFallbackCode, std::string(MERQErrorTable::kDefaultFailureMessage));
}

// The voucher identifier of a success reply: content.voucherId, a text of an identifier's
// shape; a number or any other value is none.
std::optional<std::string> voucherIdOfReply(const nlohmann::json& reply) {
  return MERQSuccessValues::identifierOf(MERQRecordMapper::member(MERQRecordMapper::contentOf(reply), "voucherId"));
}

// Success and failure blocks over raw replies for a call that delivers a voucher identifier.
MERQServicePort::ReplyBlock voucherReplySuccess(const TextOutcome& out) {
  // The block holds its own copy of the outcome, so it can still end the call when the reply
  // arrives after the entry has returned. A reply that came in as a success but names no usable
  // identifier ends the call as a failure, and the host's success block does not run.
  return [out](const nlohmann::json& reply) {
    if (auto id = voucherIdOfReply(reply)) {
      out.succeed(*id);
    } else {
      out.fail(MERQErrorTable::kReplyContentUnreadable);
    }
  };
}
// Turns a refused reply into the code and message that MERQErrorTable reads out of it. The block
// is tested first because the host may pass none, and calling an empty std::function throws.
MERQServicePort::ReplyBlock replyFailure(const MERQFailureBlock& failure) {
  return [failure](const nlohmann::json& reply) {
    const Error e = MERQErrorTable::failureFromReply(reply);
    if (failure) failure(e.code, e.message);
  };
}

}  // namespace

// A manager set on this object takes precedence over the shared one. The result is a borrowed
// reference, and runPinChange keeps its address in a block that runs later, so the manager behind
// it has to outlive a PIN change in progress.
MERQCashePinManager& MERQSignManager::cashePinManager() const {
  return cashePinManager_ != nullptr ? *cashePinManager_ : MERQCashePinManager::shared();
}

// Reports the failure itself when no operations are set. On null a caller only has to return,
// since reporting again would be a second report for the same call. The pointer is borrowed from
// operations_, and the signing entries carry it into blocks that run after the PIN prompt, so the
// port must still exist by then.
MERQOperationsPort* MERQSignManager::operationsFor(const char* entry, const MERQFailureBlock& failure) const {
  if (!operations_) reportNotPluggedIn(entry, "operations", failure);
  return operations_.get();
}

// Works as operationsFor does, for the entries that talk to the service directly: null means the
// failure has already been reported.
MERQServicePort* MERQSignManager::serviceFor(const char* entry, const MERQFailureBlock& failure) const {
  if (!service_) reportNotPluggedIn(entry, "service clients", failure);
  return service_.get();
}

// ---- Certificates ----

void MERQSignManager::createRSACert(const std::string& voucherId, bool isProgressbar, TextBlock success,
                                    MERQFailureBlock failure) {
  // The flow is bound to a named local so that it lasts until the entry returns; an unnamed
  // temporary would be destroyed at the end of this statement. The other host entries do the same
  // on their first line.
  const auto keychainFlow = platform::KeychainFlow::hostCall();
  TextOutcome out("createRSACert", std::move(success), std::move(failure));
  // The call state receives the text as isVaildStr returns it, while the operation below receives
  // the host's text unchanged. The state is updated even when no operations turn out to be plugged
  // in.
  setVoucherId(isVaildStr(voucherId));
  if (auto* ops = operationsFor("createRSACert", out.failureBlock())) {
    ops->applyCertOperationWithNotice(voucherId, protocolType_, isProgressbar, out.successBlock(),
                                      out.operationFailureBlock(), out.noticeBlock());
  }
}

void MERQSignManager::createSM2Cert(const std::string& voucherId, bool isProgressbar, TextBlock success,
                                    MERQFailureBlock failure) {
  const auto keychainFlow = platform::KeychainFlow::hostCall();
  TextOutcome out("createSM2Cert", std::move(success), std::move(failure));
  // The check is handed the failure block, so a false result needs no further report here. It
  // comes before setVoucherId, so a refused call leaves the previous voucher identifier in the
  // call state.
  if (!checkSM2PinEntry(out.failureBlock())) return;
  setVoucherId(isVaildStr(voucherId));
  if (auto* ops = operationsFor("createSM2Cert", out.failureBlock())) {
    ops->applySM2DoubleCertOperationWithNotice(voucherId, isProgressbar, out.successBlock(),
                                               out.operationFailureBlock(), out.noticeBlock());
  }
}

void MERQSignManager::createSM2OrgCert(const std::string& voucherId, bool isProgressbar, TextBlock success,
                                       MERQFailureBlock failure) {
  const auto keychainFlow = platform::KeychainFlow::hostCall();
  TextOutcome out("createSM2OrgCert", std::move(success), std::move(failure));
  setVoucherId(isVaildStr(voucherId));
  if (auto* ops = operationsFor("createSM2OrgCert", out.failureBlock())) {
    ops->applySM2OrgDoubleCertOperationWithNotice(voucherId, isProgressbar, out.successBlock(),
                                                  out.operationFailureBlock(), out.noticeBlock());
  }
}

void MERQSignManager::getCertInfo(const std::string& voucherId, long certType, bool isProgressbar,
                                  std::function<void(const Certfile&)> success, MERQFailureBlock failure) {
  const auto keychainFlow = platform::KeychainFlow::hostCall();
  MERQCallOutcome<const Certfile&> out("getCertInfo", std::move(success), std::move(failure));
  // The view is picked once, at the start, so the loading display is removed from the same view it
  // was shown in, even if another screen is on top when the answer comes. It is held weakly so
  // that a pending request does not keep a closed screen alive. With no host or no current
  // controller the pointer stays empty, and showing and hiding both do nothing.
  std::weak_ptr<ui::View> view;
  ui::UiHost* host = environment().resolvedUiHost();
  if (ui::ViewController* top = host ? MERQCommonFunction::getCurrentViewController(host) : nullptr) {
    view = top->view().weak_from_this();
  }
  auto hide = [view, isProgressbar] {
    if (!isProgressbar) return;
    if (auto v = view.lock()) MERQCommonFunction::HideLoadingHudInView(*v);
  };
  if (isProgressbar) {
    if (auto v = view.lock()) MERQCommonFunction::showLoadingInView(*v);
  }
  setVoucherId(isVaildStr(voucherId));
  // The loading display is already up at this point, so the failure block given to operationsFor
  // has to take it down as well. Passing out.failureBlock() alone would leave it on screen when no
  // operations are plugged in.
  MERQOperationsPort* ops = operationsFor("getCertInfo", [hide, out](long code, const std::string& message) {
    hide();
    out.fail(code, message);
  });
  if (ops == nullptr) return;
  ops->getCertDetailWithCertType(
      certType,
      [hide, out](const Certfile& cert) {
        // Hiding comes before the host's block in each ending, so the loading display is gone by
        // the time the host shows something of its own or starts another call on the same view.
        hide();
        out.succeed(cert);
      },
      [hide, out](long code, const std::string& message) {
        hide();
        out.fail(code, message);
      });
}

// ---- SM2 encryption and decryption ----

void MERQSignManager::SM2EncryptWithCert(const std::optional<Certfile>& cert, const std::string& encryptData,
                                         bool isProgressbar, std::function<void(const std::string& cipher)> success,
                                         MERQFailureBlock failure) {
  const auto keychainFlow = platform::KeychainFlow::hostCall();
  TextOutcome out("SM2EncryptWithCert", std::move(success), std::move(failure));
  // An absent certificate is reported before the operations are looked up. If both are missing,
  // the host gets kNoCertRecord and not the fallback code. The two decrypting entries keep the
  // same order.
  if (!cert) {
    out.fail(MERQErrorTable::kNoCertRecord);
    return;
  }
  if (auto* ops = operationsFor("SM2EncryptWithCert", out.failureBlock())) {
    ops->SM2Encrypt(*cert, encryptData, isProgressbar, out.successBlock(), out.failureBlock());
  }
}

void MERQSignManager::SM2Decrypt(const std::optional<Certfile>& cert, const std::string& decryptData,
                                 bool isProgressbar, bool autoFinish, TextBlock success, MERQFailureBlock failure) {
  const auto keychainFlow = platform::KeychainFlow::hostCall();
  TextOutcome out("SM2Decrypt", std::move(success), std::move(failure));
  if (!cert) {
    out.fail(MERQErrorTable::kNoCertRecord);
    return;
  }
  if (auto* ops = operationsFor("SM2Decrypt", out.failureBlock())) {
    ops->SM2Decrypt(*cert, decryptData, isProgressbar, autoFinish, out.successBlock(), out.operationFailureBlock());
  }
}

void MERQSignManager::SM2DoubleCertDecrypt(const std::optional<Certfile>& cert, const std::string& decryptData,
                                           bool isProgressbar, bool autoFinish, TextBlock success,
                                           MERQFailureBlock failure) {
  const auto keychainFlow = platform::KeychainFlow::hostCall();
  TextOutcome out("SM2DoubleCertDecrypt", std::move(success), std::move(failure));
  if (!cert) {
    out.fail(MERQErrorTable::kNoCertRecord);
    return;
  }
  if (auto* ops = operationsFor("SM2DoubleCertDecrypt", out.failureBlock())) {
    // No PIN: the operation's pop-up always asks for it.
    ops->SM2DoubleCertDecrypt(*cert, decryptData, std::string(), isProgressbar, autoFinish, out.successBlock(),
                              out.operationFailureBlock());
  }
}

// ---- Identity, login, PIN change and reset ----

void MERQSignManager::requestAuth(const std::string& voucherId, TextBlock success, MERQFailureBlock failure) {
  const auto keychainFlow = platform::KeychainFlow::hostCall();
  TextOutcome out("requestAuth", std::move(success), std::move(failure));
  // The operation started below takes no identifier as an argument. The call state is where this
  // entry leaves it, so it must be set before the start.
  setVoucherId(isVaildStr(voucherId));
  if (auto* ops = operationsFor("requestAuth", out.failureBlock())) {
    // Each portrait side the service did not find is reported while the identity screen stays open.
    ops->chechAuthStatusSuccess(out.successBlock(), out.noticeOrFailBlock(MERQErrorTable::kPortraitSideNotFound));
  }
}

void MERQSignManager::caLoginWithLoginInfo(const nlohmann::json& loginInfo,
                                           std::function<void(const CaloginModel&)> success,
                                           MERQFailureBlock failure) {
  const auto keychainFlow = platform::KeychainFlow::hostCall();
  MERQCallOutcome<const CaloginModel&> out("caLoginWithLoginInfo", std::move(success), std::move(failure));
  // Works on a copy, so the host's object keeps its voucherId. Anything but an object becomes an
  // empty one: given the array [1, 2], info is {}, no voucherId is found, and the call ends with
  // kVoucherIdEmpty. Without this, the erase by key below would throw on a value that is not an
  // object.
  nlohmann::json info = loginInfo.is_object() ? loginInfo : nlohmann::json::object();
  const nlohmann::json* voucher = MERQRecordMapper::find(info, "voucherId");
  setVoucherId(voucher != nullptr ? isVaildStr(*voucher) : std::string());
  // Tests the stored value, not the host's, so a voucherId that isVaildStr turned into an empty
  // text is refused in the same way as a missing one.
  if (voucherId_.empty()) {
    out.fail(MERQErrorTable::kVoucherIdEmpty);
    return;
  }
  // The identifier now travels in the call state and the rest as login information. The voucher
  // pointer was looked up in info, so it must not be read after this line.
  info.erase("voucherId");
  if (auto* ops = operationsFor("caLoginWithLoginInfo", out.failureBlock())) {
    ops->caLoginMissionWithLoginInfo(info, out.successBlock(), out.operationFailureBlock());
  }
}

void MERQSignManager::runPinChange(const char* entry, const std::string& voucherId, const MERQErrorEntry& refused,
                                   void (MERQOperationsPort::*start)(TextBlock, MERQFailureBlock), TextBlock success,
                                   MERQFailureBlock failure) {
  // Shared body of changePin and resetPin, which differ in the name, in the error for a manager
  // with isPin_ off, and in the operation that start points to. The voucher is checked first, then
  // isPin_, then the operations: an empty voucher with isPin_ off is reported as kVoucherIdEmpty,
  // not as refused.
  TextOutcome out(entry, std::move(success), std::move(failure));
  setVoucherId(isVaildStr(voucherId));
  if (voucherId_.empty()) {
    out.fail(MERQErrorTable::kVoucherIdEmpty);
    return;
  }
  if (!isPin_) {
    out.fail(refused);
    return;
  }
  auto* ops = operationsFor(entry, out.failureBlock());
  if (ops == nullptr) return;
  // The cache is chosen now and the voucher identifier is copied into the success block. The
  // person may take a while on the change screen, and another entry called meanwhile can overwrite
  // voucherId_.
  MERQCashePinManager* cache = &cashePinManager();
  (ops->*start)(
      [out, cache, voucher = voucherId_](const std::string& text) {
        // The cached PIN goes before the host is told of the success. A call that the host starts
        // from its own success block then does not meet the PIN that has just been replaced.
        cache->removeCashePin();
        out.succeed(text);
        // Uses the captured identifier because the host's block has just run and may have started
        // a call for another voucher, which would have changed voucherId_.
        MERQCasheTimeManager::removeCurrentVoucherIDCashe(*cache, voucher);
      },
      // The change screen stays open after a refused rewrite; a retry may still succeed.
      out.noticeOrFailBlock(MERQErrorTable::kPinChangeFailed));
}

void MERQSignManager::changePin(const std::string& voucherId, TextBlock success, MERQFailureBlock failure) {
  const auto keychainFlow = platform::KeychainFlow::hostCall();
  runPinChange("changePin", voucherId, MERQErrorTable::kPinChangeUnsupported, &MERQOperationsPort::modifyCertPinSuccess,
               std::move(success), std::move(failure));
}

void MERQSignManager::resetPin(const std::string& voucherId, TextBlock success, MERQFailureBlock failure) {
  const auto keychainFlow = platform::KeychainFlow::hostCall();
  runPinChange("resetPin", voucherId, MERQErrorTable::kPinResetUnsupported, &MERQOperationsPort::reSetCertPinSuccess,
               std::move(success), std::move(failure));
}

// ---- Voucher family ----

void MERQSignManager::prepareVoucherId(const std::string& bizNo, const std::optional<std::string>& mobile,
                                       TextBlock success, MERQFailureBlock failure) {
  // The outcome carries the name getVoucherId because that is the entry the host called. This is
  // only its last step, run either at once or from the reply to the phone lookup, so it opens no
  // keychain flow of its own.
  TextOutcome out("getVoucherId", std::move(success), std::move(failure));
  if (auto* service = serviceFor("getVoucherId", out.failureBlock())) {
    service->prepareBizNo(bizNo, mobile, voucherReplySuccess(out), replyFailure(out.failureBlock()));
  }
}

void MERQSignManager::getVoucherId(const std::string& bizNo, const std::optional<std::string>& mobile,
                                   TextBlock success, MERQFailureBlock failure) {
  const auto keychainFlow = platform::KeychainFlow::hostCall();
  // No outcome exists yet, so the error is reported straight to the host's block. The blocks must
  // still be unmoved here, because the branch below hands them on whole to prepareVoucherId.
  if (bizNo.empty()) {
    MERQErrorTable::kBizNoEmpty.report(failure);
    return;
  }
  // An absent number and an empty one are distinct. With std::nullopt the identifier is prepared
  // without a number; with an empty text the empty text is still passed on to the service. Neither
  // triggers a lookup, which is made only for a non-empty number.
  if (!mobile) {
    prepareVoucherId(bizNo, std::nullopt, std::move(success), std::move(failure));
    return;
  }
  // A number that already has a voucher identifier gets no second one. Any answer of code "0"
  // to the lookup says it has, whether or not the answer names the identifier.
  TextOutcome out("getVoucherId", std::move(success), std::move(failure));
  // bizNo and mobile are references to the caller's values, which may be gone when the lookup
  // answers, so the block copies them. It also captures this, so the manager must live until that
  // answer. The new outcome made in prepareVoucherId wraps the blocks of this one, and the result
  // still reaches the host through out.
  auto prepare = [this, out, bizNo, mobile] {
    prepareVoucherId(bizNo, mobile, out.successBlock(), out.failureBlock());
  };
  if (mobile->empty()) {
    prepare();
    return;
  }
  if (auto* service = serviceFor("getVoucherId", out.failureBlock())) {
    // The lookup's two endings are swapped on purpose: a successful lookup ends this call with
    // kPhoneHasVoucher, and a failed one goes on to prepare an identifier.
    service->getVoucherId(
        *mobile, [out](const nlohmann::json&) { out.fail(MERQErrorTable::kPhoneHasVoucher); },
        [prepare](const nlohmann::json&) { prepare(); });
  }
}

void MERQSignManager::getVoucherIdWithPhoneNo(const std::string& mobile, TextBlock success,
                                              MERQFailureBlock failure) {
  const auto keychainFlow = platform::KeychainFlow::hostCall();
  TextOutcome out("getVoucherIdWithPhoneNo", std::move(success), std::move(failure));
  if (mobile.empty()) {
    out.fail(MERQErrorTable::kPhoneEmpty);
    return;
  }
  if (auto* service = serviceFor("getVoucherIdWithPhoneNo", out.failureBlock())) {
    // The same lookup that getVoucherId uses as a test, here read the direct way: the identifier
    // found is the result, and a failure reply is passed on to the host.
    service->getVoucherId(mobile, voucherReplySuccess(out), replyFailure(out.failureBlock()));
  }
}

void MERQSignManager::getOrgVoucherId(const std::string& mobile, const std::string& bizNo, TextBlock success,
                                      MERQFailureBlock failure) {
  const auto keychainFlow = platform::KeychainFlow::hostCall();
  TextOutcome out("getOrgVoucherId", std::move(success), std::move(failure));
  if (mobile.empty()) {
    out.fail(MERQErrorTable::kPhoneEmpty);
    return;
  }
  if (auto* service = serviceFor("getOrgVoucherId", out.failureBlock())) {
    // Checked here as well as in the shipped client: any service port may answer with nothing.
    service->getOrgVoucherId(
        bizNo, mobile,
        [out](const std::string& voucherId) {
          if (voucherId.empty()) {
            out.fail(MERQErrorTable::kReplyContentUnreadable);
          } else {
            out.succeed(voucherId);
          }
        },
        out.failureBlock());
  }
}

void MERQSignManager::appendPhoneNo(const std::string& mobile, const std::string& voucherId, TextBlock success,
                                    MERQFailureBlock failure) {
  const auto keychainFlow = platform::KeychainFlow::hostCall();
  TextOutcome out("appendPhoneNo", std::move(success), std::move(failure));
  // The voucher is checked before the number, so a call with both empty reports kBindVoucherEmpty.
  // Neither value is recorded in the call state; both go to the service as arguments.
  if (voucherId.empty()) {
    out.fail(MERQErrorTable::kBindVoucherEmpty);
    return;
  }
  if (mobile.empty()) {
    out.fail(MERQErrorTable::kBindPhoneEmpty);
    return;
  }
  if (auto* service = serviceFor("appendPhoneNo", out.failureBlock())) {
    // The content of a success reply is not read. The host receives the fixed text
    // kPhoneBoundMessage.
    service->appendPhoneNo(
        mobile, voucherId, [out](const nlohmann::json&) { out.succeed(std::string(kPhoneBoundMessage)); },
        replyFailure(out.failureBlock()));
  }
}

// ---- ID-card recognition ----

void MERQSignManager::ocrIdentityForPicture(const std::string& bizNo,
                                            std::function<void(const MERQUserInfo&)> success,
                                            MERQFailureBlock failure) {
  const auto keychainFlow = platform::KeychainFlow::hostCall();
  MERQCallOutcome<const MERQUserInfo&> out("ocrIdentityForPicture", std::move(success), std::move(failure));
  if (bizNo.empty()) {
    out.fail(MERQErrorTable::kBizNoEmpty);
    return;
  }
  // Runs in two steps: an identifier is prepared from bizNo alone, then recognition starts with
  // it. Passing std::nullopt takes the branch of getVoucherId that makes no phone lookup. A
  // failure in the first step ends the whole call through the same outcome.
  getVoucherId(
      bizNo, std::nullopt,
      [this, out](const std::string& voucherId) {
        // The call state changes only now, when the identifier arrives; until then it holds what
        // an earlier call left. The block uses this, so the manager must outlive the request.
        setVoucherId(voucherId);
        if (auto* ops = operationsFor("ocrIdentityForPicture", out.failureBlock())) {
          // Each portrait side the service did not recognise is reported while the screen stays open.
          ops->OCR(voucherId, out.successBlock(), out.noticeOrFailBlock(MERQErrorTable::kPortraitSideNotRecognised));
        }
      },
      out.failureBlock());
}

void MERQSignManager::ocrIdentityForPictureWithNoPartner(const std::string& uniqueID,
                                                         std::function<void(const MERQUserInfo&)> success,
                                                         MERQFailureBlock failure) {
  const auto keychainFlow = platform::KeychainFlow::hostCall();
  MERQCallOutcome<const MERQUserInfo&> out("ocrIdentityForPictureWithNoPartner", std::move(success),
                                           std::move(failure));
  // This variant needs neither a voucher nor the operations, as it goes straight to the screens.
  // Absent screens are reported in the same form as absent operations.
  if (!screens_) {
    reportNotPluggedIn("ocrIdentityForPictureWithNoPartner", "screens", out.failureBlock());
    return;
  }
  // A portrait side the service did not recognise is reported while the screen stays open.
  screens_->presentOCRNoPartner(isVaildStr(uniqueID), out.successBlock(),
                                out.noticeOrFailBlock(MERQErrorTable::kPortraitSideNotRecognised));
}

long MERQSignManager::openPdf(const std::string&, const std::string&) { return -1; }

// ---- Signing ----

void MERQSignManager::withSigningPin(bool autoFinish, std::function<void(const std::string& pin)> start,
                                     MERQFailureBlock failure, MERQFailureBlock notice) {
  // Runs the PIN path of signHash and signHashs. The certificate is fetched first because the
  // prompt needs its certID; the prompt then calls start with the PIN. Both the certificate lookup
  // and the prompt are given failure, so either can end the call before start is reached.
  auto* ops = operationsFor("signing", failure);
  if (ops == nullptr) return;
  ops->getCertDetailWithCertType(
      1,
      [this, autoFinish, start, failure, notice](const Certfile& cert) {
        MERQPinPromptOptions options;
        options.autoFinish = autoFinish;
        // The prompt is given this manager by reference from inside a block that may run later, so
        // the manager must still exist when the certificate lookup answers.
        MERQPinPrompt::run(*this, cert.certID, std::move(options), start, failure, notice);
      },
      failure);
}

void MERQSignManager::signHash(const std::string& voucherId, const std::string& originHash, bool isProgressbar,
                               bool autoFinish, TextBlock success, MERQFailureBlock failure) {
  const auto keychainFlow = platform::KeychainFlow::hostCall();
  TextOutcome out("signHash", std::move(success), std::move(failure));
  setVoucherId(isVaildStr(voucherId));
  setOriginHash(isVaildStr(originHash));
  auto* ops = operationsFor("signHash", out.failureBlock());
  if (ops == nullptr) return;
  // The call state is copied when this block is made, so it has to follow the two setters above.
  // The signature then covers the voucher and hash of this call, even if another entry replaces
  // them while the person is typing the PIN.
  auto start = [ops, call = callState(), isProgressbar, out](const std::string& pin) {
    ops->signOperationWithPin(call, pin, isProgressbar, out.successBlock(), out.failureBlock());
  };
  // With isPin_ off nobody is asked: the stored key password takes the place of the PIN, and
  // autoFinish plays no part. keyPassword is given the failure block, so a null result needs no
  // second report.
  if (!isPin_) {
    if (const std::string* password = keyPassword(out.failureBlock())) start(*password);
    return;
  }
  withSigningPin(autoFinish, start, out.failureBlock(), out.noticeBlock());
}

void MERQSignManager::signHashs(const std::string& voucherId, const std::vector<std::string>& originHashs,
                                bool isProgressbar, bool autoFinish,
                                std::function<void(const std::vector<std::map<std::string, std::string>>&)> success,
                                MERQFailureBlock failure) {
  const auto keychainFlow = platform::KeychainFlow::hostCall();
  MERQCallOutcome<const std::vector<std::map<std::string, std::string>>&> out("signHashs", std::move(success),
                                                                               std::move(failure));
  setVoucherId(isVaildStr(voucherId));
  // The list is recorded as the host gave it, without the isVaildStr step that the single hash in
  // signHash goes through.
  setOriginHashs(originHashs);
  auto* ops = operationsFor("signHashs", out.failureBlock());
  if (ops == nullptr) return;
  // Here too the copied state ties the signature to the list recorded by this call, however long
  // the prompt stays open.
  auto start = [ops, call = callState(), isProgressbar, out](const std::string& pin) {
    ops->SignMutipleOperationWithPin(call, pin, isProgressbar, out.successBlock(), out.failureBlock());
  };
  if (!isPin_) {
    if (const std::string* password = keyPassword(out.failureBlock())) start(*password);
    return;
  }
  withSigningPin(autoFinish, start, out.failureBlock(), out.noticeBlock());
}

void MERQSignManager::SM2SignHash(const std::optional<Certfile>& certModel, const std::string& originHash,
                                  bool isProgressbar, bool autoFinish, TextBlock success, MERQFailureBlock failure) {
  const auto keychainFlow = platform::KeychainFlow::hostCall();
  TextOutcome out("SM2SignHash", std::move(success), std::move(failure));
  // The checks run in a fixed order: PIN entry, certificate, then hash. A call with no certificate
  // and an empty hash therefore reports kCertInfoEmpty. The certificate and the hash go to the
  // operation as arguments, and the call state is left alone.
  if (!checkSM2PinEntry(out.failureBlock())) return;
  if (!certModel) {
    out.fail(MERQErrorTable::kCertInfoEmpty);
    return;
  }
  if (originHash.empty()) {
    out.fail(MERQErrorTable::kSM2OriginHashEmpty);
    return;
  }
  // The argument is encoded as text and is not decoded first: the host's "YWJj" goes out as
  // "WVdKag==". A host must therefore not add the second encoding itself.
  if (auto* ops = operationsFor("SM2SignHash", out.failureBlock())) {
    // The service expects the host's Base64 text encoded once more.
    ops->SM2SignOperationWithoriginHash(base64StringFromText(originHash), *certModel, isProgressbar, autoFinish,
                                        out.successBlock(), out.operationFailureBlock());
  }
}

void MERQSignManager::signFile(const std::string& voucherId, const std::string& signSerial, bool isProgressbar,
                               bool autoFinish, VoidBlock success, MERQFailureBlock failure) {
  const auto keychainFlow = platform::KeychainFlow::hostCall();
  MERQCallOutcome<> out("signFile", std::move(success), std::move(failure));
  setVoucherId(isVaildStr(voucherId));
  setSignSerial(isVaildStr(signSerial));
  // The operation receives neither the voucher nor the serial as an argument. Both are left in the
  // call state, so the setters must run first. Unlike signHash, this entry does not look at isPin_
  // or open the prompt itself.
  if (auto* ops = operationsFor("signFile", out.failureBlock())) {
    ops->signOperation(autoFinish, isProgressbar, out.successBlock(), out.operationFailureBlock());
  }
}

void MERQSignManager::signFileCashePin(const std::string& voucherId, const std::string& signSerial,
                                       bool isProgressbar, VoidBlock success, MERQFailureBlock failure) {
  const auto keychainFlow = platform::KeychainFlow::hostCall();
  MERQCallOutcome<> out("signFileCashePin", std::move(success), std::move(failure));
  setVoucherId(isVaildStr(voucherId));
  setSignSerial(isVaildStr(signSerial));
  // As in signFile, the voucher and the serial reach the operation by way of the call state, not
  // as arguments.
  if (auto* ops = operationsFor("signFileCashePin", out.failureBlock())) {
    ops->cashePinSignOperationWithIsProgressbar(isProgressbar, out.successBlock(), out.operationFailureBlock());
  }
}

void MERQSignManager::signFiles(const std::string& voucherId, const std::string& signSerial, bool isProgressbar,
                                bool autoFinish, std::function<void(const ManyFilesSignature&)> success,
                                MERQFailureBlock failure) {
  const auto keychainFlow = platform::KeychainFlow::hostCall();
  MERQCallOutcome<const ManyFilesSignature&> out("signFiles", std::move(success), std::move(failure));
  setVoucherId(isVaildStr(voucherId));
  setSignSerial(isVaildStr(signSerial));
  // One serial stands for the whole batch here; the entry takes no list of files and records the
  // serial just as signFile does.
  if (auto* ops = operationsFor("signFiles", out.failureBlock())) {
    ops->signMutipleOperation(autoFinish, isProgressbar, out.successBlock(), out.operationFailureBlock());
  }
}

void MERQSignManager::getSignHashWithFiles(const std::vector<std::string>& files,
                                           std::function<void(const std::vector<std::string>&)> success,
                                           MERQFailureBlock failure) {
  const auto keychainFlow = platform::KeychainFlow::hostCall();
  MERQCallOutcome<const std::vector<std::string>&> out("getSignHashWithFiles", std::move(success),
                                                       std::move(failure));
  auto* service = serviceFor("getSignHashWithFiles", out.failureBlock());
  if (service == nullptr) return;
  // Each element is encoded as the text it is, and nothing is opened as a path: "abc" becomes
  // "YWJj". The order of the host's list is kept.
  std::vector<std::string> hashes;
  hashes.reserve(files.size());
  for (const auto& f : files) hashes.push_back(base64StringFromText(f));
  service->getSignHashDatas(
      hashes, std::string(),
      [out](const std::vector<MERQOriginHashModel>& results) {
        // Only asn1Pack of each result is handed on, in the order the service returned them. The
        // list has as many entries as there were results, and it is not matched against files, so
        // an empty answer succeeds with an empty list.
        std::vector<std::string> packs;
        packs.reserve(results.size());
        for (const auto& r : results) packs.push_back(r.asn1Pack);
        out.succeed(packs);
      },
      out.failureBlock());
}

}  // namespace mvs
