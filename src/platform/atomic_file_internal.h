// Test seams of the atomic writer and of the damaged-file keeper. Not installed.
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

// Every step by which writeFileAtomically and keepDamagedAside change the file system.
enum class FileStep {
  Create,       // a new file is made (the writer's temporary, a damaged file's copy)
  Write,        // its content is written
  Fsync,        // its content is flushed to disk
  Rename,       // a name is replaced (the temporary over the file)
  Link,         // a second name is made for a file (a damaged file kept aside)
  Unlink,       // a name is removed
  FolderFsync,  // the folder's entries are flushed to disk
};
const char* fileStepName(FileStep step);

// Runs before each such step with the path the step makes, changes or removes (the new name of
// a rename or link, the folder of a folder flush); every path of a file's steps begins with that
// file's own path. Returning 0 lets the step run; an errno fails it with that error without
// running it, as a full disk (ENOSPC), a file system without hard links (EPERM) or a failing
// disk (EIO) would. The hook may also end the process (_exit) to stand for a crash at that step.
// It runs on the thread that takes the step. An empty hook removes it.
using FileStepHook = std::function<int(FileStep step, const std::string& path)>;
void setFileStepHookForTesting(FileStepHook hook);

}  // namespace mvs::platform
