// The lock between processes: holders in other processes and in other threads of one process
// take turns, so a read, change and write of one file under it loses nobody's change. The second
// runs of the test program that take part are started through the second-run helper, which these
// cases check too.

#include "platform/file_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_lock_internal.h"
#include "platform/paths.h"
#include "testsupport/second_run.h"
#include "testsupport/stopped_lock_holder.h"
#include "testsupport/temp_dir.h"

namespace mvs::platform {
namespace {

// A counter in a plain file, read, raised and written back without any care of its own: only the
// lock keeps two raisers from writing the same value.
void raiseCounter(const std::string& counter, int times) {
  for (int i = 0; i < times; ++i) {
    FileLock lock(FileLock::besideFile(counter));
    ASSERT_TRUE(lock.held()) << lock.error();
    const std::string text = test::readFile(counter);
    const long value = text.empty() ? 0 : std::stol(text);
    ASSERT_TRUE(test::writeFile(counter, std::to_string(value + 1)));
  }
}

constexpr int kRaises = 300;

TEST(FileLock, HoldersInOtherProcessesAndThreadsTakeTurns) {
  test::TempDir dir;
  const std::string counter = dir.file("counter");
  std::vector<std::unique_ptr<test::SecondRun>> others;
  for (int i = 0; i < 2; ++i) {
    others.push_back(std::make_unique<test::SecondRun>(test::SecondRunOptions{
        "FileLock.Raiser", dataRoot(), "raiser", {{"counter", counter}, {"times", std::to_string(kRaises)}}}));
  }
  std::thread here([&] { raiseCounter(counter, kRaises); });
  raiseCounter(counter, kRaises);
  here.join();
  for (auto& other : others) {
    const test::SecondRunResult r = other->wait();
    EXPECT_TRUE(r.passed()) << r.output;
  }
  EXPECT_EQ(test::readFile(counter), std::to_string(4 * kRaises));
  struct stat st {};
  ASSERT_EQ(::stat(FileLock::besideFile(counter).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FileLock, Raiser) {
  MVS_SECOND_RUN_ONLY("raiser");
  raiseCounter(test::secondRunArg("counter"), std::stoi(test::secondRunArg("times")));
}

TEST(FileLock, NotHeldWhereTheLockFileCannotBeMade) {
  test::TempDir dir;
  FileLock lock(dir.path() + "/missing/settings.json.lock");
  EXPECT_FALSE(lock.held());
  EXPECT_EQ(lock.error(), ENOENT);
  // A moved lock goes with its holder; the place it left holds nothing.
  FileLock first(FileLock::besideFile(dir.file("settings.json")));
  ASSERT_TRUE(first.held());
  FileLock second = std::move(first);
  EXPECT_TRUE(second.held());
  EXPECT_FALSE(first.held());  // NOLINT(bugprone-use-after-move): what a move leaves is part of the promise
}

// A holder in another program that does not let go (stopped in a debugger, or by a signal) holds
// a waiter up to the limit, no longer; once it is gone the lock is taken at once. A thread that
// asks again for a lock it holds waits out the limit too, and a zero limit only asks.
TEST(FileLock, AWaiterGivesUpOnAStoppedHolderAtTheLimit) {
  test::TempDir dir;
  const std::string lockPath = FileLock::besideFile(dir.file("settings.json"));
  test::StoppedLockHolder holder(lockPath);
  ASSERT_TRUE(holder.stopped()) << holder.failure();

  const auto limit = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  FileLock waiter(lockPath, limit);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(waiter.held());
  EXPECT_TRUE(waiter.timedOut());
  EXPECT_GE(waited, limit);
  EXPECT_NE(waiter.whyNotHeld().find("held its lock past 300 ms"), std::string::npos) << waiter.whyNotHeld();
  // The default limit is a few seconds, ten at the very most.
  EXPECT_GT(kLockWaitLimit, std::chrono::seconds(1));
  EXPECT_LE(kLockWaitLimit, std::chrono::seconds(10));
  int waits = 0;
  setLockWaitHookForTesting([&](const std::string&) { ++waits; });
  FileLock asked(lockPath, std::chrono::milliseconds(0));
  setLockWaitHookForTesting({});
  EXPECT_TRUE(asked.timedOut());
  EXPECT_EQ(waits, 0);
  EXPECT_EQ(asked.whyNotHeld(), "another program holds its lock");

  holder.end();
  FileLock after(lockPath, limit);
  EXPECT_TRUE(after.held()) << after.whyNotHeld();
  FileLock again(lockPath, std::chrono::milliseconds(50));
  EXPECT_TRUE(again.timedOut());
}

// The second run: its result says how it ended and what it printed, and one whose case name is
// wrong says it never ran rather than passing.
TEST(SecondRun, TellsHowTheChildEnded) {
  const auto run = [](const std::string& testCase, const std::string& how) {
    return test::runSecond({testCase, dataRoot(), "ending", {{"how", how}}});
  };
  const test::SecondRunResult passed = run("SecondRun.Ending", "pass");
  EXPECT_TRUE(passed.passed()) << passed.output;
  EXPECT_NE(passed.output.find("the child's data root is its parent's"), std::string::npos) << passed.output;

  const test::SecondRunResult failed = run("SecondRun.Ending", "fail");
  EXPECT_TRUE(failed.ran);
  EXPECT_FALSE(failed.passed());
  EXPECT_EQ(failed.exitCode, 1);

  const test::SecondRunResult exited = run("SecondRun.Ending", "exit");
  EXPECT_TRUE(exited.ran);
  EXPECT_EQ(exited.exitCode, 77);

  const test::SecondRunResult misnamed = run("SecondRun.NoSuchCase", "pass");
  EXPECT_FALSE(misnamed.ran);
  EXPECT_FALSE(misnamed.passed());

  test::SecondRunOptions hanging{"SecondRun.Ending", dataRoot(), "ending", {{"how", "hang"}}};
  hanging.timeout = std::chrono::milliseconds(200);
  const test::SecondRunResult hung = test::runSecond(hanging);
  EXPECT_TRUE(hung.timedOut);
  EXPECT_EQ(hung.signal, SIGKILL);
}

// Words between parent and child put their steps in order; a child that ends without its word
// ends the wait.
TEST(SecondRun, ParentAndChildTakeStepsInOrder) {
  test::SecondRun child({"SecondRun.Talker", dataRoot(), "talker", {}});
  ASSERT_TRUE(child.waitFor("ready"));
  child.tell("ping");
  EXPECT_TRUE(child.waitFor("got ping"));
  EXPECT_FALSE(child.waitFor("never said"));
  EXPECT_TRUE(child.wait().passed());
}

TEST(SecondRun, Talker) {
  MVS_SECOND_RUN_ONLY("talker");
  test::secondRunTell("ready");
  test::secondRunTell("got " + test::secondRunAwait());
}

TEST(SecondRun, Ending) {
  MVS_SECOND_RUN_ONLY("ending");
  const std::string how = test::secondRunArg("how");
  if (dataRoot() == test::secondRunDataRoot()) std::printf("the child's data root is its parent's\n");
  if (how == "fail") ADD_FAILURE() << "failing as asked";
  if (how == "exit") ::_exit(77);
  if (how == "hang") ::pause();
}

}  // namespace
}  // namespace mvs::platform
