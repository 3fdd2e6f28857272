// Test seam of the file lock. Not installed.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace mvs::platform {

// Sets the limit every FileLock waits by default, so a test of a stopped holder need not wait
// the whole limit; zero restores kLockWaitLimit.
void setLockWaitLimitForTesting(std::chrono::milliseconds limit);

// Runs once when a FileLock finds its lock held by another and starts to wait for it, with the
// lock file's path, so a test can see a holder wait. An empty hook removes it.
using LockWaitHook = std::function<void(const std::string& lockPath)>;
void setLockWaitHookForTesting(LockWaitHook hook);

}  // namespace mvs::platform
