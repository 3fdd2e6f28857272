/*
 * Runs a small DNS server on port 53 of a private loopback that counts the queries it takes and
 * holds them back. The constructor sets up the network step by step, then starts a thread in
 * serve(), which holds a query or answers it at once, depending on released_. One mutex guards
 * taken_, held_ and released_, which that thread shares with the callers.
 */
#include "testsupport/silent_resolver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "testsupport/private_namespace.h"

namespace mvs::test {
namespace {

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// A new network namespace has its loopback down.
std::string loopbackUp() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && ((ifr.ifr_flags |= IFF_UP), true) &&
                  ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  // The text is made before close(), which may set errno itself.
  const std::string why = up ? "" : errnoText("loopback not brought up");
  if (s >= 0) ::close(s);
  return why;
}

}  // namespace

SilentResolver::SilentResolver() {
  // A step that fails leaves its reason and returns, so ok() is false and no thread runs. The
  // thread starts last, once the descriptors it polls are open.
  if (reason_ = enterPrivateNamespaces(CLONE_NEWNET); !reason_.empty()) return;
  if (reason_ = loopbackUp(); !reason_.empty()) return;
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    reason_ = errnoText("no DNS port on loopback");
    return;
  }
  // The longest wait the resolver allows, so a lookup outlasts any test that holds it.
  const std::string conf = dir_.file("resolv.conf");
  if (!writeFile(conf, "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n")) {
    reason_ = "no resolver configuration written";
    return;
  }
  if (reason_ = bindOver(conf, "/etc/resolv.conf"); !reason_.empty()) return;
  if (::pipe2(stop_, O_CLOEXEC) != 0) {
    reason_ = errnoText("no pipe");
    return;
  }
  thread_ = std::thread([this] { serve(); });
}

SilentResolver::~SilentResolver() {
  if (thread_.joinable()) {
    // With released_ set, a query serve() takes before it sees the stop byte is answered, not
    // held. The descriptors are closed only after the join, as serve() uses them until then.
    release();
    char b = 0;
    (void)!::write(stop_[1], &b, 1);
    thread_.join();
  }
  for (int fd : {fd_, stop_[0], stop_[1]})
    if (fd >= 0) ::close(fd);
}

size_t SilentResolver::queries() {
  std::lock_guard<std::mutex> lock(mutex_);
  return taken_;
}

bool SilentResolver::waitForQueriesPast(size_t seen, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A query that came before the call counts too: with seen 2 and taken_ already 3 it returns at
  // once.
  return changed_.wait_for(lock, limit, [&] { return taken_ > seen; });
}

void SilentResolver::release() {
  std::vector<Query> held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    // Emptied under the same lock that sets the flag, so a query is answered either here or by
    // serve(), not by both.
    held.swap(held_);
  }
  for (const Query& q : held) answer(q);
}

void SilentResolver::serve() {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    // After EINTR both revents are still 0, so the loop polls again.
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    char buffer[1500];
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    // answer() writes up to byte 11 and so needs these 12; a failed read (-1) is dropped here too.
    if (n < 12) continue;  // shorter than a DNS header
    Query q{std::string(buffer, static_cast<size_t>(n)),
            std::vector<char>(reinterpret_cast<char*>(&from), reinterpret_cast<char*>(&from) + fromLen)};
    bool now;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++taken_;
      now = released_;
      if (!now) held_.push_back(q);
    }
    changed_.notify_all();
    if (now) answer(q);
  }
}

// The query sent back as its own answer: a response, "no such name", no records.
void SilentResolver::answer(const Query& q) {
  std::string reply = q.bytes;
  reply[2] = static_cast<char>(reply[2] | 0x80);
  // The upper four bits stay and the lower ones become 3: 0x20 turns into 0x23.
  reply[3] = static_cast<char>((reply[3] & 0xF0) | 3);
  // Bytes 6 to 11 are the answer, authority and additional counts. The id in bytes 0 and 1 stays,
  // so the resolver can match the reply to its query.
  std::memset(&reply[6], 0, 6);
  ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(q.from.data()),
           static_cast<socklen_t>(q.from.size()));
}

}  // namespace mvs::test
