// An exclusive lock between the processes of one user, and between the threads of one process,
// on a lock file: what several programs sharing the data folder change in one file (or make once
// per device) is changed by one holder at a time.
#pragma once

#include <string>

namespace mvs::platform {

// Held from construction to destruction. The lock is advisory: it excludes only other holders of
// a FileLock (or of flock(2)) on the same lock file, never a reader. Each holder opens the lock
// file on its own, so two holders in one process exclude each other like two processes do; a
// thread that asks again for a lock it holds waits for ever. The lock ends with its holder's
// process however that ends (the kernel lets it go), and is not passed to programs it starts.
// The lock file itself holds nothing and is never removed: a holder that removed it would let
// the next two lock different files.
class FileLock {
 public:
  // Opens the lock file at `lockPath`, made with mode 0600 when missing, and waits until no other
  // holder holds it. When the file cannot be opened (its folder is missing or not writable) the
  // lock is not held: see held().
  explicit FileLock(const std::string& lockPath);
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Whether this holder holds the lock. A caller that must change a shared file changes nothing
  // without it.
  bool held() const { return fd_ >= 0; }
  // errno of the failed open or lock, when not held.
  int error() const { return error_; }

  // The lock file beside a file it protects: "<path>.lock".
  static std::string besideFile(const std::string& path);

 private:
  void release();

  int fd_ = -1;
  int error_ = 0;
};

}  // namespace mvs::platform
