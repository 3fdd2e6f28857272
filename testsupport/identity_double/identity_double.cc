/*
 * Presents a placeholder screen for each identity request and lets the test decide its outcome.
 * Every entry goes through open(), which records a Call, wires the placeholder's appearance to it
 * and presents it; the entry then stores its handlers in that Call. An answer needs two things,
 * the test's word and the screen's appearance, and whichever comes second starts the dismissal.
 * The handler runs when the dismissal completes, and the Call then drops its handlers. Calls stay
 * in the list, so a test can look at them afterwards.
 */
#include "testsupport/identity_double/identity_double.h"

#include "core/MERQAnimationModel.h"
#include "core/MERQCommonFunction.h"
#include "platform/ui/ui_host.h"
#include "platform/ui/view_controller.h"

namespace mvs::test {

namespace {

// Tells its call when it has appeared, so an answer given early waits for the screen.
class Placeholder : public ui::ViewController {
 public:
  std::function<void()> onAppear;
  void viewDidAppear(bool) override {
    // Moved into a local, so the function object outlives its own call even if onAppear is
    // assigned meanwhile.
    if (auto f = std::move(onAppear)) f();
  }
  const char* kind() const override { return "ScriptedIdentityScreen"; }
};

}  // namespace

const char* ScriptedIdentityScreens::screenId(Kind kind) {
  switch (kind) {
    case Kind::Scanner: return "scripted.scanner";
    case Kind::Face: return "scripted.face";
    case Kind::Auth: return "scripted.auth";
    case Kind::OCR: return "scripted.ocr";
  }
  return "scripted";
}

// Marks the call answered at once, so a second answer is dropped even while the first still waits
// for the screen. The stored closure holds a plain this: the Call must outlive the dismissal,
// which the calls list sees to.
void ScriptedIdentityScreens::Call::answer(std::function<void()> report) {
  if (answered_) return;
  answered_ = true;
  pending_ = [this, report = std::move(report)] {
    // Keeps the call's screens alive until the report has run.
    auto keep = presented;
    presented->dismiss(true, [this, report, keep] {
      finished_ = true;
      report();
      // The handlers hold the operation's run, which holds this port: kept, they would never go.
      onCode = onCancel = text = nullptr;
      done = nullptr;
      userInfo = nullptr;
      failure = nullptr;
    });
  };
  // The exchange empties pending_ before the closure runs, so it cannot be started a second time.
  if (shown_) std::exchange(pending_, {})();
}

void ScriptedIdentityScreens::Call::appeared() {
  shown_ = true;
  if (pending_) std::exchange(pending_, {})();
}

std::shared_ptr<ScriptedIdentityScreens::Call> ScriptedIdentityScreens::open(Kind kind, bool inNavigation,
                                                                              ui::UiHost* host) {
  auto call = std::make_shared<Call>();
  call->kind = kind;
  auto screen = std::make_shared<Placeholder>();
  screen->id = screenId(kind);
  call->screen = screen;
  if (inNavigation) {
    auto nav = std::make_shared<ui::NavigationController>(screen);
    nav->id = std::string(screenId(kind)) + ".navigation";
    nav->transitioningDelegate = &MERQAnimationModel::shareInstance();
    call->presented = nav;
  } else {
    call->presented = screen;
  }
  calls.push_back(call);
  // The call owns the screen, and the screen owns onAppear: a shared pointer here would close a
  // cycle and neither would go.
  std::weak_ptr<Call> weak = call;
  screen->onAppear = [this, weak, kind] {
    auto c = weak.lock();
    if (!c) return;
    c->appeared();
    // The script is looked up when the screen appears, not when it is opened. If the test answered
    // before that, appeared() has just started that answer and the script is skipped.
    auto it = script.find(kind);
    if (it != script.end() && it->second && !c->answered()) it->second(*c);
  };
  MERQCommonFunction::presentToViewControllers(call->presented, host ? host : host_);
  return call;
}

std::vector<std::shared_ptr<ScriptedIdentityScreens::Call>> ScriptedIdentityScreens::of(Kind kind) const {
  std::vector<std::shared_ptr<Call>> out;
  for (const auto& c : calls)
    if (c->kind == kind) out.push_back(c);
  return out;
}

std::shared_ptr<ScriptedIdentityScreens::Call> ScriptedIdentityScreens::last(Kind kind) const {
  auto all = of(kind);
  return all.empty() ? nullptr : all.back();
}

void ScriptedIdentityScreens::presentQRScanner(TextHandler onCode, TextHandler onCancel) {
  auto call = open(Kind::Scanner, true, nullptr);
  call->onCode = std::move(onCode);
  call->onCancel = std::move(onCancel);
}

void ScriptedIdentityScreens::faceLivingCheck(std::shared_ptr<ui::ViewController> current,
                                              const std::string& voucherId, VoidHandler success,
                                              MERQFailureBlock failure) {
  // The face check goes up in its caller's host. Without a caller, or when the caller has no host,
  // open() falls back to host_.
  auto call = open(Kind::Face, false, current ? current->host() : nullptr);
  call->current = std::move(current);
  call->voucherId = voucherId;
  call->done = std::move(success);
  call->failure = std::move(failure);
}

void ScriptedIdentityScreens::presentAuthViewController(const std::string& voucherId, TextHandler success,
                                                        MERQFailureBlock failure) {
  auto call = open(Kind::Auth, true, nullptr);
  call->voucherId = voucherId;
  call->text = std::move(success);
  call->failure = std::move(failure);
}

void ScriptedIdentityScreens::presentOCRViewController(const std::string& voucherId, UserInfoHandler success,
                                                       MERQFailureBlock failure) {
  auto call = open(Kind::OCR, true, nullptr);
  call->voucherId = voucherId;
  call->userInfo = std::move(success);
  call->failure = std::move(failure);
}

}  // namespace mvs::test
