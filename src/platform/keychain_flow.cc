#include "platform/keychain_flow.h"

#include <utility>

namespace mvs::platform {
namespace {

struct Current {
  std::shared_ptr<KeychainFlow> flow;
  bool hostCall = false;  // the flow was started by a host call still on this thread's stack
};
thread_local Current t_current;

}  // namespace

KeychainFlow::Scope::Scope(std::shared_ptr<KeychainFlow> flow) : Scope(std::move(flow), false) {}

KeychainFlow::Scope::Scope(std::shared_ptr<KeychainFlow> flow, bool hostCall)
    : previous_(std::move(t_current.flow)), previousHostCall_(t_current.hostCall) {
  t_current.flow = flow ? std::move(flow) : std::make_shared<KeychainFlow>();
  t_current.hostCall = hostCall;
}

KeychainFlow::Scope::~Scope() {
  t_current.flow = std::move(previous_);
  t_current.hostCall = previousHostCall_;
}

KeychainFlow::Scope KeychainFlow::hostCall() {
  if (t_current.hostCall) return Scope(t_current.flow, true);
  return Scope(std::make_shared<KeychainFlow>(), true);
}

std::shared_ptr<KeychainFlow> KeychainFlow::current() { return t_current.flow; }

std::shared_ptr<KeychainFlow> KeychainFlow::currentOrNew() {
  return t_current.flow ? t_current.flow : std::make_shared<KeychainFlow>();
}

}  // namespace mvs::platform
