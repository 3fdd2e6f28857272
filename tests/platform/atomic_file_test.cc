// The atomic writer step by step: each file step it takes, a failure at any of them, and a
// process that ends at any of them, leave the old content or the new, never less.

#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/atomic_file_internal.h"
#include "platform/keychain.h"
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
// content or the new, whole, and the next write, whoever makes it, clears what it left.
TEST(AtomicFile, AProcessEndedAtAnyStepLeavesOldOrNew) {
  test::TempDir dir;
  const std::string path = dir.file("ended.json");
  for (int n = 1; n <= 5; ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(writeFileAtomically(path, "old"));
    const test::SecondRunResult r =
        test::runSecond({"AtomicFile.EndsAtStep", dataRoot(), "ends", {{"path", path}, {"step", std::to_string(n)}}});
    EXPECT_TRUE(r.ran) << r.output;
    EXPECT_EQ(r.exitCode, 75) << r.output;
    EXPECT_EQ(test::readFile(path), n <= 4 ? "old" : "new");  // the fourth step is the rename
    EXPECT_EQ(namesIn(dir.path()).size(), n >= 2 && n <= 4 ? 2u : 1u);  // a temporary from its write to its rename
    ASSERT_TRUE(writeFileAtomically(path, "next"));
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"ended.json"});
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

// Clearing stale temporaries while a write is under way (another process of the same data
// folder does it before its own write): the write in flight keeps its temporary and succeeds, a
// temporary nobody holds goes.
TEST(AtomicFile, ClearingTemporariesLeavesAWriteUnderWayAlone) {
  test::TempDir dir;
  const std::string path = dir.file("f.json");
  const std::string stale = path + ".tmp-AAAAAA";
  ASSERT_TRUE(writeFileAtomically(stale, "left by a run that ended"));
  std::mutex m;
  std::condition_variable cv;
  bool writing = false, cleared = false;
  setFileStepHookForTesting([&](FileStep step, const std::string&) {
    if (step != FileStep::Write) return 0;
    std::unique_lock<std::mutex> lock(m);
    writing = true;
    cv.notify_all();
    cv.wait(lock, [&] { return cleared; });
    return 0;
  });
  bool written = false;
  std::thread writer([&] { written = writeFileAtomically(path, "new"); });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return writing; });
  }
  removeStaleTemporaries(path);
  EXPECT_FALSE(std::filesystem::exists(stale));
  {
    std::lock_guard<std::mutex> lock(m);
    cleared = true;
  }
  cv.notify_all();
  writer.join();
  setFileStepHookForTesting({});
  EXPECT_TRUE(written);
  EXPECT_EQ(test::readFile(path), "new");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"f.json"});
}

// A damaged file kept aside and its name let go, as the keychain keeps a damaged item before it
// writes the pair anew: on each file system, and behind a link, the copy holds the bytes, one
// damage is kept once, and earlier copies never stop the keeping.
TEST(AtomicFile, ADamagedFileIsKeptOnceAsItsBytesOnEveryFileSystem) {
  struct Row {
    const char* how;
    bool hardLinks;
    bool behindALink;
  };
  for (const Row& row : {Row{"hard links", true, false}, Row{"no hard links", false, false},
                         Row{"behind a symbolic link", true, true}}) {
    SCOPED_TRACE(row.how);
    test::TempDir dir, elsewhere;
    const std::string path = dir.file("item"), target = row.behindALink ? elsewhere.file("item") : path;
    ASSERT_TRUE(test::writeFile(target, "damaged"));
    if (row.behindALink) {
      ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    }
    StepLog steps(
        [&](FileStep step, const std::string&) { return step == FileStep::Link && !row.hardLinks ? EPERM : 0; });
    // The same damage found again (a run that kept it, then could not write): the one copy.
    ASSERT_EQ(keepDamagedAside(path, true), path + ".damaged-1");
    EXPECT_EQ(keepDamagedAside(path), path + ".damaged-1");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"item.damaged-1"});
    ASSERT_TRUE(test::writeFile(target, "changed later"));
    EXPECT_EQ(test::readFile(path + ".damaged-1"), "damaged");
    EXPECT_FALSE(std::filesystem::is_symlink(path + ".damaged-1"));
  }
}

TEST(AtomicFile, EarlierDamagedCopiesNeverStopAKeychainWrite) {
  test::TempDir dir;
  Keychain keychain(dir.file("keychain"));
  ASSERT_TRUE(keychain.save("s", "a", Bytes{1}));
  const std::string path = keychain.itemPath("s", "a");
  for (int n = 1; n <= 999; ++n) {
    ASSERT_TRUE(test::writeFile(path + ".damaged-" + std::to_string(n), "earlier " + std::to_string(n)));
  }
  ASSERT_TRUE(test::writeFile(path, "{\"service\":"));
  EXPECT_TRUE(keychain.save("s", "a", Bytes{2}));
  const KeychainRead read = keychain.load("s", "a");
  EXPECT_EQ(read.state, KeychainRead::State::Found);
  EXPECT_EQ(read.value, Bytes{2});
  EXPECT_EQ(test::readFile(path + ".damaged-1000"), "{\"service\":");
}

}  // namespace
}  // namespace mvs::platform
