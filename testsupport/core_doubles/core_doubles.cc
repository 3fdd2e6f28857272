/*
 * Each port method here packs its arguments into JSON and its blocks into the PortCall slots of
 * matching shape, then passes the call to PortRecorder::record, which stores it, adds the
 * manager's call state where none was given, and runs the handler registered under that name.
 * Nothing is answered until a handler or the test runs one of the stored blocks. The pop-ups and
 * the screens share the `onScreen` list: show() appends to it, a removal takes the entry out, and
 * popup() reads its end. A pop-up must be shown before a test can type or cancel on it.
 */
#include "testsupport/core_doubles/core_doubles.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/MERQSignManager.h"

namespace mvs::test {

namespace {

// Only these three fields go into the JSON arguments; the methods that take a certificate also
// keep a full copy in `cert`.
nlohmann::json certJson(const Certfile& c) { return {{"uuid", c.uuid}, {"certID", c.certID}, {"keyId", c.keyId}}; }

}  // namespace

// ---- PortRecorder ----

std::vector<std::string> PortRecorder::names() const {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.name);
  return out;
}

// Searches from the newest call back. The reference points into `calls`, so it may dangle once
// another call is recorded and the vector grows; fetch it again after running a block that leads
// to new calls.
PortCall& PortRecorder::last(const std::string& name) {
  for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
    if (it->name == name) return *it;
  }
  ADD_FAILURE() << "no call of " << name;
  static PortCall none;
  // Reset on each miss, so that nothing written through an earlier reference shows up here. Its
  // blocks are empty, and running one throws std::bad_function_call.
  none = PortCall{};
  return none;
}

size_t PortRecorder::count(const std::string& name) const {
  return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [&](const PortCall& c) { return c.name == name; }));
}

namespace {

// The call state a call was handed, in the shape `state` records.
nlohmann::json stateJson(const MERQCallState& call) {
  // The keys must match those in record(), so that a test reads `state` the same way whichever of
  // the two filled it.
  return {{"voucherId", call.voucherId},
          {"originHash", call.originHash},
          {"originHashs", call.originHashs},
          {"signSerial", call.signSerial}};
}

}  // namespace

// Stores the call first and runs its handler second, so a handler that looks at `calls` or count()
// already finds the call there.
PortCall& PortRecorder::record(PortCall call) {
  // A call handed its own call state records that one.
  if (stateOf != nullptr && call.state.is_null()) {
    // A snapshot by value: what the manager changes later does not alter it. Without a `stateOf`
    // the state stays null.
    call.state = {{"voucherId", stateOf->voucherId()},
                  {"originHash", stateOf->originHash()},
                  {"originHashs", stateOf->originHashs()},
                  {"signSerial", stateOf->signSerial()}};
  }
  calls.push_back(std::move(call));
  // The handler may make further calls, so it works on a copy of the record's blocks.
  auto it = handlers.find(calls.back().name);
  // The copy is needed because a nested call appends to `calls` and may move its elements while
  // the handler still uses its argument. Changes the handler makes to the copy do not reach the
  // record.
  if (it != handlers.end()) {
    PortCall copy = calls.back();
    it->second(copy);
  }
  return calls.back();
}

// ---- ScriptedOperations ----

void ScriptedOperations::getCertDetailWithCertType(long certType, std::function<void(const Certfile&)> success,
                                                   MERQFailureBlock failure) {
  PortCall c{"getCertDetailWithCertType", {{"certType", certType}}};
  // The slot is chosen by the block's signature: one that takes a Certfile goes to `certfile`, one
  // that takes a string to `text`, and so on. A test has to answer through the slot filled here.
  c.certfile = std::move(success);
  c.failure = std::move(failure);
  record(std::move(c));
}

void ScriptedOperations::applyCertOperation(const std::string& voucherId, const std::string& checkPinProtocol,
                                            bool isProgressbar, TextBlock success, MERQFailureBlock failure) {
  PortCall c{"applyCertOperation",
             {{"voucherId", voucherId}, {"checkPinProtocol", checkPinProtocol}, {"isProgressbar", isProgressbar}}};
  c.text = std::move(success);
  c.failure = std::move(failure);
  record(std::move(c));
}

void ScriptedOperations::signOperationWithPin(const MERQCallState& call, const std::string& pin, bool isProgressbar,
                                              TextBlock success, MERQFailureBlock failure) {
  PortCall c{"signOperationWithPin", {{"pin", pin}, {"isProgressbar", isProgressbar}}};
  // Set before record(), which fills only a null state, so the state handed in wins over the
  // manager's current one. It is kept out of `args`, which holds just the PIN and the flag.
  c.state = stateJson(call);
  c.text = std::move(success);
  c.failure = std::move(failure);
  record(std::move(c));
}

void ScriptedOperations::SignMutipleOperationWithPin(
    const MERQCallState& call, const std::string& pin, bool isProgressbar,
    std::function<void(const std::vector<std::map<std::string, std::string>>&)> success, MERQFailureBlock failure) {
  PortCall c{"SignMutipleOperationWithPin", {{"pin", pin}, {"isProgressbar", isProgressbar}}};
  c.state = stateJson(call);
  // The block for several signatures takes a list of string maps, so the answer goes through
  // `list` and `text` stays empty.
  c.list = std::move(success);
  c.failure = std::move(failure);
  record(std::move(c));
}

void ScriptedOperations::SM2SignOperationWithoriginHash(const std::string& originHash, const Certfile& certModel,
                                                        bool isProgressbar, bool autoFinish, TextBlock success,
                                                        MERQFailureBlock failure) {
  PortCall c{"SM2SignOperationWithoriginHash",
             {{"originHash", originHash},
              {"cert", certJson(certModel)},
              {"isProgressbar", isProgressbar},
              {"autoFinish", autoFinish}}};
  // The certificate is recorded twice: shortened in `args` for comparing, whole here for reading
  // its other fields.
  c.cert = certModel;
  c.text = std::move(success);
  c.failure = std::move(failure);
  record(std::move(c));
}

void ScriptedOperations::applySM2DoubleCertOperation(const std::string& voucherId, bool isProgressbar,
                                                     TextBlock success, MERQFailureBlock failure) {
  PortCall c{"applySM2DoubleCertOperation", {{"voucherId", voucherId}, {"isProgressbar", isProgressbar}}};
  c.text = std::move(success);
  c.failure = std::move(failure);
  record(std::move(c));
}

void ScriptedOperations::applySM2OrgDoubleCertOperation(const std::string& voucherId, bool isProgressbar,
                                                        TextBlock success, MERQFailureBlock failure) {
  PortCall c{"applySM2OrgDoubleCertOperation", {{"voucherId", voucherId}, {"isProgressbar", isProgressbar}}};
  c.text = std::move(success);
  c.failure = std::move(failure);
  record(std::move(c));
}

void ScriptedOperations::SM2Encrypt(const Certfile& cert, const std::string& data, bool isProgressbar,
                                    TextBlock success, MERQFailureBlock failure) {
  PortCall c{"SM2Encrypt", {{"cert", certJson(cert)}, {"data", data}, {"isProgressbar", isProgressbar}}};
  c.cert = cert;
  c.text = std::move(success);
  c.failure = std::move(failure);
  record(std::move(c));
}

void ScriptedOperations::SM2Decrypt(const Certfile& cert, const std::string& data, bool isProgressbar,
                                    bool autoFinish, TextBlock success, MERQFailureBlock failure) {
  PortCall c{"SM2Decrypt",
             {{"cert", certJson(cert)}, {"data", data}, {"isProgressbar", isProgressbar}, {"autoFinish", autoFinish}}};
  c.cert = cert;
  c.text = std::move(success);
  c.failure = std::move(failure);
  record(std::move(c));
}

void ScriptedOperations::SM2DoubleCertDecrypt(const Certfile& cert, const std::string& data,
                                              const std::string& certPin, bool isProgressbar, bool autoFinish,
                                              TextBlock success, MERQFailureBlock failure) {
  PortCall c{"SM2DoubleCertDecrypt",
             {{"cert", certJson(cert)},
              {"data", data},
              {"certPin", certPin},
              {"isProgressbar", isProgressbar},
              {"autoFinish", autoFinish}}};
  c.cert = cert;
  c.text = std::move(success);
  c.failure = std::move(failure);
  record(std::move(c));
}

void ScriptedOperations::signOperation(bool autoFinish, bool isProgressbar, VoidBlock success,
                                       MERQFailureBlock failure) {
  PortCall c{"signOperation", {{"autoFinish", autoFinish}, {"isProgressbar", isProgressbar}}};
  // Success carries no value here, so it is answered through `done`.
  c.done = std::move(success);
  c.failure = std::move(failure);
  record(std::move(c));
}

void ScriptedOperations::cashePinSignOperationWithIsProgressbar(bool isProgressbar, VoidBlock success,
                                                                MERQFailureBlock failure) {
  PortCall c{"cashePinSignOperationWithIsProgressbar", {{"isProgressbar", isProgressbar}}};
  c.done = std::move(success);
  c.failure = std::move(failure);
  record(std::move(c));
}

void ScriptedOperations::signMutipleOperation(bool autoFinish, bool isProgressbar,
                                              std::function<void(const ManyFilesSignature&)> success,
                                              MERQFailureBlock failure) {
  PortCall c{"signMutipleOperation", {{"autoFinish", autoFinish}, {"isProgressbar", isProgressbar}}};
  c.manyFiles = std::move(success);
  c.failure = std::move(failure);
  record(std::move(c));
}

void ScriptedOperations::chechAuthStatusSuccess(TextBlock success, MERQFailureBlock failure) {
  // An explicit empty object, so that a call without arguments records {} and not null.
  PortCall c{"chechAuthStatusSuccess", nlohmann::json::object()};
  c.text = std::move(success);
  c.failure = std::move(failure);
  record(std::move(c));
}

void ScriptedOperations::caLoginMissionWithLoginInfo(const nlohmann::json& loginInfo,
                                                     std::function<void(const CaloginModel&)> success,
                                                     MERQFailureBlock failure) {
  // The login info itself becomes `args`, so its keys are at the top level and not under a
  // "loginInfo" key.
  PortCall c{"caLoginMissionWithLoginInfo", loginInfo};
  c.login = std::move(success);
  c.failure = std::move(failure);
  record(std::move(c));
}

void ScriptedOperations::modifyCertPinSuccess(TextBlock success, MERQFailureBlock failure) {
  PortCall c{"modifyCertPinSuccess", nlohmann::json::object()};
  c.text = std::move(success);
  c.failure = std::move(failure);
  record(std::move(c));
}

void ScriptedOperations::reSetCertPinSuccess(TextBlock success, MERQFailureBlock failure) {
  PortCall c{"reSetCertPinSuccess", nlohmann::json::object()};
  c.text = std::move(success);
  c.failure = std::move(failure);
  record(std::move(c));
}

void ScriptedOperations::OCR(const std::string& voucherId, std::function<void(const MERQUserInfo&)> success,
                             MERQFailureBlock failure) {
  PortCall c{"OCR", {{"voucherId", voucherId}}};
  c.userInfo = std::move(success);
  c.failure = std::move(failure);
  record(std::move(c));
}

// ---- ScriptedService ----

void ScriptedService::getSignHashDatas(const std::vector<std::string>& hashes, const std::string& signNo,
                                       std::function<void(const std::vector<MERQOriginHashModel>&)> success,
                                       MERQFailureBlock failure) {
  PortCall c{"getSignHashDatas", {{"hashes", hashes}, {"signNo", signNo}}};
  // `c.hashes` is the block that takes the answer; the hashes asked about are in args["hashes"].
  c.hashes = std::move(success);
  c.failure = std::move(failure);
  record(std::move(c));
}

void ScriptedService::prepareBizNo(const std::string& bizNo, const std::optional<std::string>& phoneNo,
                                   ReplyBlock success, ReplyBlock failure) {
  PortCall c{"prepareBizNo", {{"bizNo", bizNo}}};
  // The key is left out when no phone number was given, which keeps that apart from an empty one:
  // bizNo "B1" alone records {"bizNo":"B1"}, and with an empty number the record also has
  // "phoneNo":"".
  if (phoneNo) c.args["phoneNo"] = *phoneNo;
  c.reply = std::move(success);
  // Both blocks have the same type here, so failure goes to `replyFailure`, while `failure` stays
  // empty.
  c.replyFailure = std::move(failure);
  record(std::move(c));
}

void ScriptedService::getVoucherId(const std::string& phoneNo, ReplyBlock success, ReplyBlock failure) {
  PortCall c{"getVoucherId", {{"phoneNo", phoneNo}}};
  c.reply = std::move(success);
  c.replyFailure = std::move(failure);
  record(std::move(c));
}

void ScriptedService::appendPhoneNo(const std::string& phoneNo, const std::string& voucherId, ReplyBlock success,
                                    ReplyBlock failure) {
  PortCall c{"appendPhoneNo", {{"phoneNo", phoneNo}, {"voucherId", voucherId}}};
  c.reply = std::move(success);
  c.replyFailure = std::move(failure);
  record(std::move(c));
}

void ScriptedService::getOrgVoucherId(const std::string& bizNo, const std::string& phoneNo,
                                      std::function<void(const std::string& voucherId)> success,
                                      MERQFailureBlock failure) {
  PortCall c{"getOrgVoucherId", {{"bizNo", bizNo}, {"phoneNo", phoneNo}}};
  // Unlike getVoucherId, this one hands its caller the bare voucher id, so it is answered through
  // `text` and `failure`, not through `reply`.
  c.text = std::move(success);
  c.failure = std::move(failure);
  record(std::move(c));
}

void ScriptedService::pushErroLog(const std::string& voucherId, const std::string& typeCode,
                                  const std::string& msg) {
  // There is no block to keep: the caller gets no answer, and a test can only check that the call
  // was made.
  record(PortCall{"pushErroLog", {{"voucherId", voucherId}, {"typeCode", typeCode}, {"msg", msg}}});
}

// ---- ScriptedPasswordView ----

void ScriptedPasswordView::show() {
  // A second show() while on screen changes nothing, so `onScreen` holds a pop-up at most once and
  // `showCount` counts appearances. After a removal it can be shown again and then counts 2.
  if (shown) return;
  shown = true;
  ++showCount;
  // From here the list shares ownership, so the pop-up lives on even if its creator lets go.
  // shared_from_this() needs an object already held by a shared_ptr, as createPasswordView() makes
  // it.
  if (screens != nullptr) screens->onScreen.push_back(shared_from_this());
}

// Runs neither the confirm nor the cancel block.
void ScriptedPasswordView::dismiss() { removeFromScreen(); }

void ScriptedPasswordView::removeFromScreen() {
  if (!shown) return;  // a second removal has no effect
  shown = false;
  ++removeCount;
  if (screens != nullptr) {
    auto& v = screens->onScreen;
    // Erasing may release the last owner and destroy this object, so it stays the final step and
    // no member may be touched after it.
    v.erase(std::remove_if(v.begin(), v.end(), [this](const auto& p) { return p.get() == this; }), v.end());
  }
}

void ScriptedPasswordView::enter(const std::string& pin) {
  if (!shown) {
    ADD_FAILURE() << "PIN typed on a pop-up that is not on screen";
    return;
  }
  // The pop-up stays alive while its block runs, even when the block dismisses it.
  auto keep = shared_from_this();
  // Runs a copy, because the block may call setConfirmBlock() and so replace the function that is
  // still executing. The PIN is passed on as given, whatever its length.
  auto block = confirmBlock;
  if (block) block(pin);
  // Read after the block has run, so the block itself can decide whether the pop-up stays for
  // another try. If it already dismissed the pop-up, the removal returns early and `removeCount`
  // goes up by one, not two.
  if (!isErrorReinputPassword) removeFromScreen();
}

void ScriptedPasswordView::tapCancel() { cancelStep(); }
void ScriptedPasswordView::tapBackdrop() { cancelStep(); }

void ScriptedPasswordView::cancelStep() {
  if (!shown) {
    ADD_FAILURE() << "cancel on a pop-up that is not on screen";
    return;
  }
  auto keep = shared_from_this();
  auto block = cancelBlock;
  // The block runs while the pop-up is still on screen. The removal then follows whatever
  // `isErrorReinputPassword` says: that flag keeps the pop-up open only after a confirm.
  if (block) block(std::string());
  removeFromScreen();
}

// ---- ScriptedScreens ----

std::shared_ptr<MERQPasswordViewPort> ScriptedScreens::createPasswordView(bool autoFinish) {
  auto view = std::make_shared<ScriptedPasswordView>(autoFinish);
  // A plain pointer, so the screens object must outlive every pop-up that may still be shown or
  // removed.
  view->screens = this;
  // Held weakly: until show() the returned pointer is the only lasting owner, and once the pop-up
  // is gone and released, lock() gives null, which lets a test check that nothing keeps it alive.
  made.push_back(view);
  // Recorded after `made` is filled, so a handler for this call finds the new pop-up at the end of
  // `made`, not yet shown.
  record(PortCall{"createPasswordView", {{"autoFinish", autoFinish}}});
  return view;
}

void ScriptedScreens::presentOCRNoPartner(const std::string& uniqueID,
                                          std::function<void(const MERQUserInfo&)> authUserInfoBlock,
                                          MERQFailureBlock authFailureBlock) {
  PortCall c{"presentOCRNoPartner", {{"uniqueID", uniqueID}}};
  c.userInfo = std::move(authUserInfoBlock);
  c.failure = std::move(authFailureBlock);
  record(std::move(c));
}

std::shared_ptr<ScriptedPasswordView> ScriptedScreens::popup() const {
  if (onScreen.empty()) {
    // ADD_FAILURE marks the test as failed but lets it run on, so the caller still gets null and
    // must not dereference it.
    ADD_FAILURE() << "no PIN pop-up on screen";
    return nullptr;
  }
  return onScreen.back();
}

}  // namespace mvs::test
