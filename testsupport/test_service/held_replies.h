// What the loopback services share about replies they hold back or never send: dropping the
// connection of a request, and scripted delays that a stopping service cuts short.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>

namespace mvs::test {

// Shuts the accepted socket of a request, so the client sees its connection end without a byte
// of reply. cpp-httplib gives handlers no socket, so it is found by its two ports.
void dropConnection(int localPort, int remotePort);

// Replies held back by scripted delays, under the service's own mutex. Stopping wakes them; each
// then drops its connection before the service may close its sockets, since finding a
// connection looks through the process's descriptors.
class HeldReplies {
 public:
  // Holds the request for `delay` with `lock` (the service's mutex) held on entry and on return.
  // True when the service stopped meanwhile: the connection is dropped (unless the request came
  // in after the stop) and the handler ends without a reply.
  bool hold(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds delay, int localPort, int remotePort);
  // As hold, ending early once the client has hung up (its time-out, say): the reply that
  // follows goes nowhere.
  bool holdUntilClientGone(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds atMost, int localPort,
                           int remotePort);
  // With the service's mutex held: ends the holds now; each request goes on as if its time had
  // passed.
  void release();
  // With `lock` held: wakes every held request and waits (at most 10 s) until each has let go.
  // Safe twice.
  void stop(std::unique_lock<std::mutex>& lock);

 private:
  std::condition_variable wake_;
  std::condition_variable released_;
  bool holdWhile(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds delay, int localPort, int remotePort,
                 bool untilClientGone);

  bool stopping_ = false;
  int held_ = 0;
  uint64_t releases_ = 0;
};

}  // namespace mvs::test
