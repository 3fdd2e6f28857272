// An exclusive lock between the processes of one user, and between the threads of one process,
// on a lock file: what several programs sharing the data folder change in one file (or make once
// per device) is changed by one holder at a time.
#pragma once

#include <cerrno>
#include <chrono>
#include <string>

namespace mvs::platform {

// How long a holder waits for another holder before it gives up: a program stopped while it holds
// a lock (a debugger, a signal, a machine under swap) must not stall every other program. A call
// that gives up fails as "cannot be done now" and loses nothing.
inline constexpr std::chrono::milliseconds kLockWaitLimit{std::chrono::seconds(5)};

// Held from construction to destruction. The lock is advisory: it excludes only other holders of
// a FileLock (or of flock(2)) on the same lock file, never a reader. Each holder opens the lock
// file on its own, so two holders in one process exclude each other like two processes do; a
// thread that asks again for a lock it holds waits out the limit. The lock ends with its holder's
// process however that ends (the kernel lets it go), and is not passed to programs it starts.
// The lock file itself holds nothing and is never removed: a holder that removed it would let
// the next two lock different files.
class FileLock {
 public:
  // Opens the lock file at `lockPath`, made with mode 0600 when missing, and waits until no other
  // holder holds it, `limit` at most (lockWaitLimit() unless given; a zero limit only asks, and
  // waits for no one). When the file cannot be opened (its folder is missing or not writable), or
  // the limit passed, the lock is not held: see held() and timedOut().
  explicit FileLock(const std::string& lockPath);
  FileLock(const std::string& lockPath, std::chrono::milliseconds limit);
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Whether this holder holds the lock. A caller that must change a shared file changes nothing
  // without it.
  bool held() const { return fd_ >= 0; }
  // errno of the failed open or lock, when not held (ETIMEDOUT once the limit passed).
  int error() const { return error_; }
  // Another holder kept the lock past the limit: the call can be made again later.
  bool timedOut() const { return error_ == ETIMEDOUT; }
  // What a log line says of a lock not held.
  std::string whyNotHeld() const;

  // The lock file beside a file it protects: "<path>.lock".
  static std::string besideFile(const std::string& path);

 private:
  void release();

  int fd_ = -1;
  int error_ = 0;
  std::chrono::milliseconds limit_{0};  // how long it waited
};

// The limit every FileLock waits by default: kLockWaitLimit, or what a test set.
std::chrono::milliseconds lockWaitLimit();

}  // namespace mvs::platform
