// Test seam of the atomic writer. Not installed.
#pragma once

#include <functional>
#include <string>

namespace mvs::platform {

// Runs after the temporary file is written and synced, before the rename. Returning false
// makes the write fail there, as a crash or a full disk would. An empty hook removes it.
using AtomicWriteHook = std::function<bool(const std::string& tempPath)>;
void setAtomicWriteHookForTesting(AtomicWriteHook hook);

// Runs before readFile opens `path`. A non-zero errno makes the read fail with it, as a file
// the process may not read or a failing disk would. An empty hook removes it.
using FileReadHook = std::function<int(const std::string& path)>;
void setFileReadHookForTesting(FileReadHook hook);

}  // namespace mvs::platform
