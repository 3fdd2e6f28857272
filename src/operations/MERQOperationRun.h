// The steps every operation is built from, shared by all flows: the call state copied at the
// run's start, the entry checks, the loading HUD over the view taken once, the certificate
// check for the three record kinds, the failure conversion, the PIN step, the error-log push
// and the delivery of the one outcome.
//
// The call state is copied when the run starts (or handed over by the entry), so a facade call
// made while this run waits for the service or the user cannot change what this run signs, sends,
// shows or remembers. Main loop only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/Certfile.h"
#include "core/MERQCallOutcome.h"
#include "core/MERQCertRecordStore.h"
#include "core/MERQErrorTable.h"
#include "core/MERQPinPrompt.h"
#include "operations/OperationsEnvironment.h"
#include "platform/keychain_flow.h"

namespace mvs {

namespace ui {
class View;
}

// The call state a run works on: the entry's copy of its inputs.
using MERQRunState = MERQCallState;

// The certificate check's result: the certificate as the service describes it (from the
// detail's "content") and the device's record of it (certID, Id, uuid).
struct MERQCertCheck {
  Certfile service;
  Certfile local;
};

class MERQOperationRun : public std::enable_shared_from_this<MERQOperationRun> {
 public:
  // Copies the call state of the environment's manager now.
  static std::shared_ptr<MERQOperationRun> start(std::string name, bool isProgressbar,
                                                 const OperationsEnvironment& env = OperationsEnvironment::shared());
  // Works on the call state an entry copied earlier (before a PIN prompt, say).
  static std::shared_ptr<MERQOperationRun> start(std::string name, const MERQCallState& call, bool isProgressbar,
                                                 const OperationsEnvironment& env = OperationsEnvironment::shared());

  MERQOperationRun(std::string name, const MERQCallState& call, bool isProgressbar, const OperationsEnvironment& env);
  MERQOperationRun(const MERQOperationRun&) = delete;
  MERQOperationRun& operator=(const MERQOperationRun&) = delete;

  const std::string& name() const { return name_; }
  const MERQRunState& state() const { return state_; }
  bool isProgressbar() const { return isProgressbar_; }
  const OperationsEnvironment& env() const { return env_; }
  MERQSignManager& manager() const { return env_.manager(); }
  MERQCertRecordStore records() const { return env_.records(); }

  // ---- Entry checks: before anything is shown or sent ----
  // False after reporting `entry` when the run's voucher identifier is empty.
  bool requireVoucher(const MERQFailureBlock& failure,
                      const MERQErrorEntry& entry = MERQErrorTable::kVoucherIdEmptyForSigning) const;
  // False after reporting `entry` when the flow's own input is missing.
  static bool requireInput(bool present, const MERQErrorEntry& entry, const MERQFailureBlock& failure);
  // The entry of the signing-task flows: a voucher identifier and a sign serial, then the HUD
  // over the current view. False after reporting the missing one.
  bool enterSignSerialFlow(const MERQFailureBlock& failure);

  // Both entry checks, then the view taken and the HUD shown: the common start of a flow.
  // False after reporting the failed check.
  bool enter(const MERQFailureBlock& failure, bool inputPresent, const MERQErrorEntry& inputMissing);

  // ---- Loading HUD ----
  // Takes the current view controller's view, once per run; later calls keep the first.
  void takeView();
  // The HUD over that view, when the caller asked for one.
  void showHud() const;
  // Hides it, whether or not it was shown; nothing without a view.
  void hideHud() const;
  std::weak_ptr<ui::View> view() const { return view_; }

  // ---- Certificate detail and check ----
  // The detail's certType for certificates of `kind`: 1 for RSA, 2 for the SM2 pairs.
  static long certTypeOf(MERQCertKind kind) { return kind == MERQCertKind::RSA ? 1 : 2; }
  // The detail request for the run's voucher and protocolType: personal RSA and SM2 through the
  // main endpoint with certType (1 RSA, 2 SM2), the organisation pair through its own. Either
  // agreement answer goes to `agreement`; a failed request arrives converted.
  void requestCertDetail(MERQCertKind kind, long certType, std::function<void(const nlohmann::json& reply)> found,
                         std::function<void()> agreement, MERQFailureBlock failure) const;
  // The whole check: the detail, then the device's record of the service's uuid and, for RSA,
  // its key file; a key an issue left pending that the certificate is for is recorded first.
  // The HUD is hidden before any failure: an agreement answer, no record or no key file give
  // 40001 "暂无可用证书".
  void checkCertificate(MERQCertKind kind, std::function<void(const MERQCertCheck&)> ok,
                        MERQFailureBlock failure);

  // ---- Failure conversion ----
  static Error convertFailure(const nlohmann::json& reply) { return MERQErrorTable::failureFromReply(reply); }

  // ---- PIN step ----
  // With PIN entry off: the configured key password at once, no pop-up. With it on: the
  // six-try prompt of the key certID, with the HUD of this run around it. `variant` carries the
  // flow's differences (autoFinish, how empties are answered and counted, hooks, the pop-up);
  // its hudView, isProgressbar and checkPin are filled from the run.
  void pinStep(const std::string& certID, MERQPinPromptOptions variant,
               std::function<void(const std::string& pin)> accepted, MERQFailureBlock failure,
               MERQFailureBlock notice) const;
  // The remember-PIN pop-up of the screens for the run's voucher, for a variant's makePopup.
  std::function<std::shared_ptr<MERQPasswordViewPort>(bool)> cashePinPopup() const;

  // The flow the run belongs to, as the keyring's unlock prompt sees it (platform::KeychainFlow):
  // the one current where it started. What the run does on a person's act (a pop-up confirmed)
  // carries it, so the run asks the person to unlock the keyring once at most.
  const std::shared_ptr<platform::KeychainFlow>& keychainFlow() const { return keychainFlow_; }

  // ---- Error log ----
  // The signing flows' end when no signature came: the HUD hidden, 50003 "请重试", then one
  // record "50003-PIN码错误" of typeCode.
  void failWithoutSignature(const MERQFailureBlock& failure, std::string_view typeCode) const;
  // One record for the run's voucher identifier, "<code>-<reason>"; nothing waits for it.
  void pushErroLog(std::string_view typeCode, long code, std::string_view reason) const;

  // ---- Delivery ----
  // The run's one end, exactly once; a second is reported and dropped. Calls arrive on the
  // main loop already (service replies, pop-up handlers, the entry itself).
  template <typename... Args>
  using Outcome = MERQCallOutcome<Args...>;

 private:
  std::string name_;
  bool isProgressbar_;
  OperationsEnvironment env_;
  MERQRunState state_;
  std::shared_ptr<platform::KeychainFlow> keychainFlow_;
  bool viewTaken_ = false;
  std::weak_ptr<ui::View> view_;
};

}  // namespace mvs
