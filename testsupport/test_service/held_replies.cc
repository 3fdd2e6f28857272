#include "testsupport/test_service/held_replies.h"

#include <poll.h>
#include <sys/socket.h>

#include "testsupport/https_test_server.h"

namespace mvs::test {

namespace {

// The accepted socket of a request, found by its two ports; -1 when it is gone.
int requestSocket(int localPort, int remotePort) {
  for (const auto& c : connectedSockets(localPort))
    if (c.peerPort == remotePort) return c.fd;
  return -1;
}

// True once the client of a request has shut its side of the connection (or the connection is
// gone).
bool clientHungUp(int localPort, int remotePort) {
  const int fd = requestSocket(localPort, remotePort);
  if (fd < 0) return true;
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) != 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace

void dropConnection(int localPort, int remotePort) {
  const int fd = requestSocket(localPort, remotePort);
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

bool HeldReplies::hold(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds delay, int localPort,
                       int remotePort) {
  return holdWhile(lock, delay, localPort, remotePort, false);
}

bool HeldReplies::holdUntilClientGone(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds atMost,
                                      int localPort, int remotePort) {
  return holdWhile(lock, atMost, localPort, remotePort, true);
}

bool HeldReplies::holdWhile(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds delay, int localPort,
                            int remotePort, bool untilClientGone) {
  const bool late = stopping_;
  ++held_;
  const uint64_t releases = releases_;
  auto woken = [this, releases] { return stopping_ || releases_ != releases; };
  if (untilClientGone) {
    // Looked at now and then: nothing wakes a wait when the peer hangs up.
    const auto end = std::chrono::steady_clock::now() + delay;
    while (!woken() && std::chrono::steady_clock::now() < end) {
      lock.unlock();
      const bool gone = clientHungUp(localPort, remotePort);
      lock.lock();
      if (gone) break;
      wake_.wait_for(lock, std::chrono::milliseconds(10), woken);
    }
  } else {
    wake_.wait_for(lock, delay, woken);
  }
  const bool dropped = stopping_;
  if (dropped && !late) {
    lock.unlock();
    dropConnection(localPort, remotePort);
    lock.lock();
  }
  if (--held_ == 0) released_.notify_all();
  return dropped;
}

void HeldReplies::release() {
  ++releases_;
  wake_.notify_all();
}

void HeldReplies::stop(std::unique_lock<std::mutex>& lock) {
  stopping_ = true;
  wake_.notify_all();
  released_.wait_for(lock, std::chrono::seconds(10), [this] { return held_ == 0; });
}

}  // namespace mvs::test
