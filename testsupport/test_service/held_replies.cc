#include "testsupport/test_service/held_replies.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>

namespace mvs::test {

void dropConnection(int localPort, int remotePort) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = std::atoi(e.path().filename().c_str());
    sockaddr_in local{}, peer{};
    socklen_t n = sizeof local, m = sizeof peer;
    if (fd > 2 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) == 0 && local.sin_family == AF_INET &&
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &m) == 0 && ntohs(local.sin_port) == localPort &&
        ntohs(peer.sin_port) == remotePort) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
}

bool HeldReplies::hold(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds delay, int localPort,
                       int remotePort) {
  const bool late = stopping_;
  ++held_;
  wake_.wait_for(lock, delay, [this] { return stopping_; });
  const bool dropped = stopping_;
  if (dropped && !late) {
    lock.unlock();
    dropConnection(localPort, remotePort);
    lock.lock();
  }
  if (--held_ == 0) released_.notify_all();
  return dropped;
}

void HeldReplies::stop(std::unique_lock<std::mutex>& lock) {
  stopping_ = true;
  wake_.notify_all();
  released_.wait_for(lock, std::chrono::seconds(10), [this] { return held_ == 0; });
}

}  // namespace mvs::test
