// Name lookups that get no answer, as on a flaky network, for the calling thread and the threads
// it starts from then on: a network of their own whose resolver configuration names one DNS
// server, on that network's loopback, which takes every query and answers none until release().
// Servers such a thread starts listen on that network's loopback too. It needs namespaces of
// the thread's own (see private_namespace.h); where they cannot be made, reason() says why.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/temp_dir.h"

namespace mvs::test {

class SilentResolver {
 public:
  // Enters the namespaces for good: the calling thread never leaves them.
  SilentResolver();
  // Answers what it holds, so no lookup waits on a server that has gone.
  ~SilentResolver();
  SilentResolver(const SilentResolver&) = delete;
  SilentResolver& operator=(const SilentResolver&) = delete;

  bool ok() const { return reason_.empty(); }
  const std::string& reason() const { return reason_; }

  // Queries taken so far.
  size_t queries();
  // Until more than `seen` queries have come in; false when none more came within `limit`.
  bool waitForQueriesPast(size_t seen, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Answers every query held, and each later one at once, that the name does not exist.
  void release();

 private:
  struct Query {
    std::string bytes;
    std::vector<char> from;  // the sender's address
  };
  void serve();
  void answer(const Query& q);

  std::string reason_;
  TempDir dir_{"silent-resolver"};
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Query> held_;
  size_t taken_ = 0;
  bool released_ = false;
  std::thread thread_;
};

}  // namespace mvs::test
