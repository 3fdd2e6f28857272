// One flow of the host's (a call and the requests and steps it goes on to, an enrolment's screens)
// as the keyring's unlock prompt sees it. A locked keyring asks the person to unlock it at most
// once per flow: once the flow's prompt was dismissed, not answered in time or answered, no later
// keychain call of the flow shows another; each fails at once as locked where the keyring still
// is. The next flow asks again.
//
// A flow is carried on the thread that works for it by a Scope: the keychain's calls made inside
// it belong to it. A loop runs each task in the flow it was posted in, and a screen's controls act
// in the flow that built them, so what the person does later on a flow's screens is still the
// flow's. A keychain call made outside every scope is a flow of its own.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

namespace mvs::platform {

class KeychainFlow {
 public:
  KeychainFlow() = default;
  KeychainFlow(const KeychainFlow&) = delete;
  KeychainFlow& operator=(const KeychainFlow&) = delete;

  // True for the flow's one prompt, false once it has been taken. Any thread.
  bool takePrompt() { return !prompted_.exchange(true); }
  bool prompted() const { return prompted_.load(); }

  // Carries a flow on this thread while it lives; the one current before comes back after.
  class Scope {
   public:
    explicit Scope(std::shared_ptr<KeychainFlow> flow);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    friend class KeychainFlow;
    Scope(std::shared_ptr<KeychainFlow> flow, bool hostCall);

    std::shared_ptr<KeychainFlow> previous_;
    bool previousHostCall_ = false;
  };

  // The scope of a call the host makes into the library: a flow of its own, also when the host
  // makes it from inside another flow's callback. A call the library makes to another entry on
  // the way (one entry forwarding to another) stays in the first one's flow.
  static Scope hostCall();
  // The flow current on this thread; null outside every scope.
  static std::shared_ptr<KeychainFlow> current();
  // The current flow, or a new one: what a step takes to carry on later (a request's reply, a
  // keychain call).
  static std::shared_ptr<KeychainFlow> currentOrNew();
  // `step` to run later in the flow current now (as it stands when there is none): a task the
  // flow posts, the action of a screen the flow builds, which the person takes later.
  template <class... Args>
  static std::function<void(Args...)> carrying(std::function<void(Args...)> step) {
    auto flow = current();
    if (!flow || !step) return step;
    return [flow = std::move(flow), step = std::move(step)](Args... args) {
      const Scope scope(flow);
      step(std::forward<Args>(args)...);
    };
  }

 private:
  std::atomic<bool> prompted_{false};
};

}  // namespace mvs::platform
