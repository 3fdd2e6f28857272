// The atomic writer step by step: each file step it takes, a failure at any of them, and a
// process that ends at any of them, leave the old content or the new, never less.

#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/atomic_file_internal.h"
#include "platform/paths.h"
#include "testsupport/second_run.h"
#include "testsupport/temp_dir.h"

namespace mvs::platform {
namespace {

struct Step {
  FileStep step;
  std::string path;
  bool operator==(const Step&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Step& s) { return os << fileStepName(s.step) << " " << s.path; }

// Records the steps taken while it lives; `fail` (when given) decides each step's errno.
class StepLog {
 public:
  explicit StepLog(std::function<int(FileStep, const std::string&)> fail = {}) {
    setFileStepHookForTesting([this, fail](FileStep step, const std::string& path) {
      steps.push_back({step, path});
      return fail ? fail(step, path) : 0;
    });
  }
  ~StepLog() { setFileStepHookForTesting({}); }
  std::vector<Step> steps;
};

std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicFile, EveryStepOfAWriteAndOfAKeptCopyGoesThroughTheSeam) {
  test::TempDir dir;
  const std::string path = dir.file("f.json");
  ASSERT_TRUE(writeFileAtomically(path, "old"));
  std::string temp;
  {
    StepLog log;
    ASSERT_TRUE(writeFileAtomically(path, "new"));
    ASSERT_EQ(log.steps.size(), 5u);
    temp = log.steps[0].path;
    EXPECT_EQ(temp.rfind(path + ".tmp-", 0), 0u) << temp;
    EXPECT_EQ(log.steps, (std::vector<Step>{{FileStep::Create, temp},
                                            {FileStep::Write, temp},
                                            {FileStep::Fsync, temp},
                                            {FileStep::Rename, path},
                                            {FileStep::FolderFsync, dir.path()}}));
  }
  {
    StepLog log;
    ASSERT_EQ(keepDamagedAside(path, true), path + ".damaged-1");
    EXPECT_EQ(log.steps, (std::vector<Step>{{FileStep::Link, path + ".damaged-1"}}));
  }
  EXPECT_EQ(test::readFile(path), "new");
}

// A step that fails as a full disk would: the write is reported failed and the file keeps what
// it held, with no temporary left; only a folder flush that fails after the rename leaves the new
// content in place, reported written.
TEST(AtomicFile, AFailedStepLeavesTheOldContent) {
  for (FileStep failing :
       {FileStep::Create, FileStep::Write, FileStep::Fsync, FileStep::Rename, FileStep::FolderFsync}) {
    SCOPED_TRACE(fileStepName(failing));
    test::TempDir dir;
    const std::string path = dir.file("f.json");
    ASSERT_TRUE(writeFileAtomically(path, "old"));
    bool written;
    {
      StepLog log([failing](FileStep step, const std::string&) { return step == failing ? ENOSPC : 0; });
      written = writeFileAtomically(path, "new");
    }
    const bool afterRename = failing == FileStep::FolderFsync;
    EXPECT_EQ(written, afterRename);
    EXPECT_EQ(test::readFile(path), afterRename ? "new" : "old");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"f.json"});
  }
}

// The process ends at its Nth file step, as a crash would there: the next run finds the old
// content or the new, whole.
TEST(AtomicFile, AProcessEndedAtAnyStepLeavesOldOrNew) {
  const std::string path = dataRoot() + "/ended.json";
  for (int n = 1; n <= 5; ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(writeFileAtomically(path, "old"));
    const test::SecondRunResult r =
        test::runSecond({"AtomicFile.EndsAtStep", dataRoot(), "ends", {{"path", path}, {"step", std::to_string(n)}}});
    EXPECT_TRUE(r.ran) << r.output;
    EXPECT_EQ(r.exitCode, 75) << r.output;
    removeStaleTemporaries(path);
    EXPECT_EQ(test::readFile(path), n <= 4 ? "old" : "new");  // the fourth step is the rename
  }
}

TEST(AtomicFile, EndsAtStep) {
  MVS_SECOND_RUN_ONLY("ends");
  const int at = std::stoi(test::secondRunArg("step"));
  int taken = 0;
  setFileStepHookForTesting([&](FileStep, const std::string&) {
    if (++taken == at) ::_exit(75);
    return 0;
  });
  writeFileAtomically(test::secondRunArg("path"), "new");
  ADD_FAILURE() << "the write took fewer than " << at << " steps";
}

}  // namespace
}  // namespace mvs::platform
