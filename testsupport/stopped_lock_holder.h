// Another program of the user stopped while it holds a lock file's lock, as a debugger, a signal
// or a machine under swap stops a program inside a write of the file the lock guards: the lock
// stays held for as long as it is stopped. And the waits of this process's own FileLocks on that
// lock file, counted, under a limit a test sets short.
//
//   test::LockWaits waits(platform::FileLock::besideFile(path), std::chrono::milliseconds(200));
//   test::StoppedLockHolder other(platform::FileLock::besideFile(path));
//   ASSERT_TRUE(other.stopped()) << other.failure();
//   EXPECT_FALSE(defaults.setInteger("k", 1));  // waits 200 ms, once
//   EXPECT_EQ(waits.count(), 1);
//   other.end();                                // the lock is free
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "testsupport/second_run.h"

namespace mvs::test {

class StoppedLockHolder {
 public:
  // Starts the program (a second run of this test program on its data root) and stops it once it
  // holds the lock at `lockPath`.
  explicit StoppedLockHolder(const std::string& lockPath);
  // Ends it, if end() did not.
  ~StoppedLockHolder();
  StoppedLockHolder(const StoppedLockHolder&) = delete;
  StoppedLockHolder& operator=(const StoppedLockHolder&) = delete;

  // It holds the lock and is stopped; when not, failure() says why.
  bool stopped() const { return stopped_; }
  const std::string& failure() const { return failure_; }
  // Ends it as a kill would: once this returns the lock is free.
  void end();

 private:
  std::unique_ptr<SecondRun> run_;
  bool stopped_ = false;
  std::string failure_;
};

// While it lives: every FileLock of this process waits `limit` at most, and each wait on the lock
// file `lockPath` is counted (and runs what onWait() gave, on the waiting thread).
class LockWaits {
 public:
  LockWaits(std::string lockPath, std::chrono::milliseconds limit);
  ~LockWaits();
  LockWaits(const LockWaits&) = delete;
  LockWaits& operator=(const LockWaits&) = delete;

  int count() const;
  void onWait(std::function<void()> then);

 private:
  const std::string lockPath_;
  mutable std::mutex mutex_;
  int count_ = 0;
  std::function<void()> then_;
};

}  // namespace mvs::test
