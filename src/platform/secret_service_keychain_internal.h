// Test seam of the Secret Service keychain. Not installed.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace mvs::platform {

// Runs after each item the move from files has dealt with, as a daemon that stops mid-move
// would see it. An empty hook removes it.
using KeychainMoveHook = std::function<void(const std::string& service, const std::string& account)>;
void setKeychainMoveHookForTesting(KeychainMoveHook hook);

// Sets how long the person has to answer the keyring's unlock prompt, so that a test of a prompt
// nobody answers need not wait kUnlockPromptLimit; zero restores it.
void setUnlockPromptLimitForTesting(std::chrono::milliseconds limit);

}  // namespace mvs::platform
