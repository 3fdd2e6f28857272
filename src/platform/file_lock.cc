#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/file_lock_internal.h"

namespace mvs::platform {
namespace {

std::atomic<long long> g_limitForTesting{0};
std::mutex g_lockWaitHookMutex;
LockWaitHook g_waitHook;

void startsToWait(const std::string& lockPath) {
  LockWaitHook hook;
  {
    std::lock_guard<std::mutex> lock(g_lockWaitHookMutex);
    hook = g_waitHook;
  }
  if (hook) hook(lockPath);
}

// Takes the lock on `fd` within `limit`. flock(2) has no time-out of its own; a holder that asks
// in short steps sees a lock let go within a few milliseconds, and a waiting thread of the host
// is never parked in the kernel beyond the limit.
int lockWithin(int fd, const std::string& lockPath, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::microseconds(200);
  bool waiting = false;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errno;
    if (limit.count() <= 0) return ETIMEDOUT;
    if (!waiting) {
      waiting = true;
      startsToWait(lockPath);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return ETIMEDOUT;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::microseconds(std::chrono::milliseconds(10)));
  }
}

}  // namespace

void setLockWaitLimitForTesting(std::chrono::milliseconds limit) { g_limitForTesting = limit.count(); }

void setLockWaitHookForTesting(LockWaitHook hook) {
  std::lock_guard<std::mutex> lock(g_lockWaitHookMutex);
  g_waitHook = std::move(hook);
}

std::chrono::milliseconds lockWaitLimit() {
  const long long set = g_limitForTesting;
  return set > 0 ? std::chrono::milliseconds(set) : kLockWaitLimit;
}

FileLock::FileLock(const std::string& lockPath) : FileLock(lockPath, lockWaitLimit()) {}

FileLock::FileLock(const std::string& lockPath, std::chrono::milliseconds limit) : limit_(limit) {
  int fd;
  do {
    fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error_ = errno;
    return;
  }
  const int rc = lockWithin(fd, lockPath, limit);
  if (rc != 0) {
    error_ = rc;
    ::close(fd);
    return;
  }
  fd_ = fd;
}

FileLock::~FileLock() { release(); }

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), error_(std::exchange(other.error_, 0)), limit_(other.limit_) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    error_ = std::exchange(other.error_, 0);
    limit_ = other.limit_;
  }
  return *this;
}

void FileLock::release() {
  // Closing the only descriptor of the open file lets the lock go.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string FileLock::whyNotHeld() const {
  if (held()) return {};
  if (timedOut()) {
    const long long ms = limit_.count();
    if (ms <= 0) return "another program holds its lock";
    return "another program held its lock past " +
           (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
  }
  return std::string("its lock could not be taken (") + std::strerror(error_) + ")";
}

std::string FileLock::besideFile(const std::string& path) { return path + ".lock"; }

}  // namespace mvs::platform
