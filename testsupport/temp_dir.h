// A temporary folder removed with everything in it when the object dies.
#pragma once

#include <string>
#include <vector>

namespace mvs::test {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "mvs-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::string& path);
// Writes a whole file; true on success.
bool writeFile(const std::string& path, const std::string& content);

// Each file and folder under `root` (itself included) that its group or others may reach, as
// "<path> <octal mode>"; links are not followed. What a library keeps of a person is 0600 in
// 0700 folders, so this is empty after any flow.
std::vector<std::string> openToOthers(const std::string& root);

}  // namespace mvs::test
