#include "testsupport/stopped_lock_holder.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "platform/file_lock.h"
#include "platform/file_lock_internal.h"
#include "platform/paths.h"

namespace mvs::test {

StoppedLockHolder::StoppedLockHolder(const std::string& lockPath)
    : run_(std::make_unique<SecondRun>(
          SecondRunOptions{"StoppedLockHolder.Holds", platform::dataRoot(), "lock holder", {{"lock", lockPath}}})) {
  if (!run_->waitFor("held")) {
    failure_ = "the lock holder never held the lock: " + run_->wait().output;
    return;
  }
  stopped_ = ::kill(run_->pid(), SIGSTOP) == 0;
  if (!stopped_) failure_ = "the lock holder could not be stopped";
}

StoppedLockHolder::~StoppedLockHolder() { end(); }

void StoppedLockHolder::end() {
  if (!run_) return;
  // A stopped program ends on SIGKILL too; the kernel lets its lock go before it is reaped.
  ::kill(run_->pid(), SIGKILL);
  run_->wait();
  run_.reset();
  stopped_ = false;
}

LockWaits::LockWaits(std::string lockPath, std::chrono::milliseconds limit) : lockPath_(std::move(lockPath)) {
  platform::setLockWaitLimitForTesting(limit);
  platform::setLockWaitHookForTesting([this](const std::string& path) {
    if (path != lockPath_) return;
    std::function<void()> then;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++count_;
      then = then_;
    }
    if (then) then();
  });
}

LockWaits::~LockWaits() {
  platform::setLockWaitHookForTesting({});
  platform::setLockWaitLimitForTesting(std::chrono::milliseconds(0));
}

int LockWaits::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

void LockWaits::onWait(std::function<void()> then) {
  std::lock_guard<std::mutex> lock(mutex_);
  then_ = std::move(then);
}

// The program itself: takes the lock, says so, and holds it until it is ended.
TEST(StoppedLockHolder, Holds) {
  MVS_SECOND_RUN_ONLY("lock holder");
  platform::FileLock lock(secondRunArg("lock"));
  ASSERT_TRUE(lock.held()) << lock.whyNotHeld();
  secondRunTell("held");
  secondRunAwait();
}

}  // namespace mvs::test
