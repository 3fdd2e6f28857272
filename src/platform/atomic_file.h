// Whole-file writes that a crash cannot tear: readers see the old content or the new, never a
// mixture or an empty file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mvs::platform {

// Writes the file through a temporary file in the same folder (written, flushed to disk,
// renamed over the target; then the folder itself is flushed). The file gets exactly `mode`.
// True once the new content is in place: a folder flush that fails after the rename is logged.
// Temporaries that earlier writers of the file left when they ended midway are removed first
// (see removeStaleTemporaries).
bool writeFileAtomically(const std::string& path, std::string_view content, unsigned mode = 0600);

// The whole file, or nullopt when it cannot be read.
std::optional<std::string> readWholeFile(const std::string& path);

// A read that tells a missing file from one that is there but could not be read (permissions,
// I/O): the first is an empty store, the second must not be written over.
struct FileRead {
  enum class State { Read, Missing, Unreadable };
  State state = State::Missing;
  std::string content;  // when Read
  int error = 0;        // errno, when Unreadable
};
FileRead readFile(const std::string& path);

// Keeps a file that cannot be made sense of aside, as "<path>.damaged-<n>" with an n above every
// earlier copy's, so that nothing written later replaces what it held: a hard link to it, or,
// where the file system refuses one or the path is a symbolic link, a copy of its bytes flushed
// to disk. One damage is kept once: when an earlier copy is the file itself or holds its bytes,
// that copy's path is the answer and nothing is added. Without `leaveOriginal` the file's own
// name is removed then; with it the file stays, for a writer that replaces it atomically next and
// must not leave nothing if that fails. The copy's path, or nullopt when none could be made (the
// file stays where it is).
std::optional<std::string> keepDamagedAside(const std::string& path, bool leaveOriginal = false);

// Removes temporary files that an interrupted writeFileAtomically left beside `path`; one that a
// write under way (in any process) still holds is left alone.
void removeStaleTemporaries(const std::string& path);

}  // namespace mvs::platform
