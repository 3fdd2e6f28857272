#include "core/MERQPinPrompt.h"

#include <cstdio>
#include <utility>

#include "core/MERQCommonFunction.h"
#include "platform/log.h"
#include "platform/ui/view.h"
#include "rsa_keystore/MERQSdk.h"

namespace mvs {

namespace {

constexpr const char* kPinPromptLogTag = "core";

// Shared by the pop-up's confirm and cancel blocks; it dies with the pop-up.
struct PromptState {
  MERQSignManager* manager = nullptr;
  std::string certID;
  MERQPinPromptOptions options;
  std::function<void(const std::string&)> accepted;
  MERQFailureBlock failure;
  MERQFailureBlock notice;
  std::weak_ptr<MERQPasswordViewPort> popup;
  long tries = 0;
  bool ended = false;

  void finish(const MERQErrorEntry& entry) {
    ended = true;
    entry.report(failure);
  }

  void onConfirm(const std::string& pin) {
    if (ended) return;
    const bool empty = pin.empty();
    if (!empty || options.countEmptyConfirmations) ++tries;
    if (empty) {
      if (options.emptyPin == MERQPinPromptOptions::EmptyPin::OnPopup) {
        if (auto p = popup.lock()) p->passwordErrorToach(std::string(MERQErrorTable::kPinEmpty.message));
      } else {
        MERQErrorTable::kPinEmpty.report(notice);
      }
      return;
    }
    if (options.beforeCheck) options.beforeCheck();
    const bool right = options.checkPin ? options.checkPin(pin) : MERQSdk::checkPin(pin, certID);
    if (right) {
      ended = true;
      tries = 0;
      if (auto p = popup.lock()) p->dismiss();
      if (options.isProgressbar) {
        if (auto view = options.hudView.lock()) MERQCommonFunction::showLoadingInView(*view);
      }
      if (options.onAccepted) options.onAccepted();
      if (accepted) accepted(pin);
      return;
    }
    if (tries >= MERQPinPrompt::kMaxTries) {
      if (auto p = popup.lock()) p->dismiss();
      finish(MERQErrorTable::kTooManyPinTries);
      return;
    }
    if (auto p = popup.lock()) {
      p->setTipLabHidden(false);
      p->setTipLabText(MERQPinPrompt::wrongPinTip(MERQPinPrompt::kMaxTries - tries));
    }
  }

  void onCancel() {
    if (ended) return;
    tries = 0;
    if (options.onCancel) options.onCancel();
    finish(MERQErrorTable::kCancelled);
  }
};

}  // namespace

std::string MERQPinPrompt::wrongPinTip(long triesLeft) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "签署密码错误,剩余%ld次", triesLeft);
  return buf;
}

void MERQPinPrompt::run(MERQSignManager& manager, const std::string& certID, MERQPinPromptOptions options,
                        std::function<void(const std::string& pin)> accepted, MERQFailureBlock failure,
                        MERQFailureBlock notice) {
  std::shared_ptr<MERQPasswordViewPort> popup;
  if (options.makePopup) {
    popup = options.makePopup(options.autoFinish);
  } else if (manager.screens() != nullptr) {
    popup = manager.screens()->createPasswordView(options.autoFinish);
  }
  if (!popup) {
    logError(kPinPromptLogTag, "PIN prompt: no PIN pop-up can be shown; the screens are not plugged in");
    if (failure) failure(MERQErrorTable::kFallbackCode, std::string(MERQErrorTable::kDefaultFailureMessage));
    return;
  }

  if (auto view = options.hudView.lock()) MERQCommonFunction::HideLoadingHudInView(*view);

  auto state = std::make_shared<PromptState>();
  state->manager = &manager;
  state->certID = certID;
  state->options = std::move(options);
  state->accepted = std::move(accepted);
  state->failure = std::move(failure);
  state->notice = std::move(notice);
  state->popup = popup;

  popup->setIsErrorReinputPassword(true);
  // A local owner per call: the blocks may be released while they run (dismiss).
  popup->setConfirmBlock([state](const std::string& pin) {
    auto keep = state;
    keep->onConfirm(pin);
  });
  popup->setCancelBlock([state](const std::string&) {
    auto keep = state;
    keep->onCancel();
  });
  popup->show();
  if (state->options.onOpen) state->options.onOpen();
}

}  // namespace mvs
