// Namespaces of the calling thread's own, for fixtures that change what the system looks like
// (a file bound over a system path, a network of its own) to that thread and the threads it
// starts from then on, and to nothing else in the process or on the machine. It takes root, or
// a user namespace, which a process gets only while it has a single thread.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace mvs::test {

// Enters a mount namespace whose mounts reach nowhere else, with the further namespaces
// `otherFlags` names (CLONE_NEWNET, ...), for good: the calling thread never leaves them.
// Returns why not; empty when entered.
std::string enterPrivateNamespaces(int otherFlags = 0);

// Binds the file or folder `source` over `target` in the calling thread's mount namespace.
// Returns why not; empty when bound.
std::string bindOver(const std::string& source, const std::string& target);

// Runs `body` on a thread of its own with a `Fixture` made there (one that enters namespaces for
// good, and has ok() and reason()), so that it and every thread it starts see them. Returns the
// fixture's reason() when it could not be made; `body` does not run then.
template <class Fixture>
std::string onThreadOfItsOwn(const std::function<void(Fixture&)>& body) {
  std::string reason;
  std::thread([&] {
    Fixture fixture;
    if (fixture.ok()) {
      body(fixture);
    } else {
      reason = fixture.reason();
    }
  }).join();
  return reason;
}

}  // namespace mvs::test
