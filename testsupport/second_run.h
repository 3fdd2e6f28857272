// A second run of the test program on the same data root: the program starts itself again with
// one child case selected, as a second program of the user on the device (or the same program
// started again after a crash) would. The child case reads its role and arguments from the
// environment and is skipped in every ordinary run:
//
//   TEST(Store, TwoWriters) {
//     test::SecondRun a({"Store.Writer", root, "writer", {{"prefix", "a"}}});
//     test::SecondRun b({"Store.Writer", root, "writer", {{"prefix", "b"}}});
//     EXPECT_TRUE(a.wait().passed());
//     EXPECT_TRUE(b.wait().passed());
//   }
//   TEST(Store, Writer) {
//     MVS_SECOND_RUN_ONLY("writer");
//     ... test::secondRunArg("prefix") ...
//   }
//
// The child's data root (platform::dataRoot()) is the one given; it inherits the rest of the
// parent's environment.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>

namespace mvs::test {

struct SecondRunOptions {
  std::string testCase;  // "Suite.Case" of the child case
  std::string dataRoot;  // absolute
  std::string role;      // what the child case checks for
  std::map<std::string, std::string> args;
  // A safety net for a child that hangs: it is killed then. Nothing waits for it otherwise.
  std::chrono::milliseconds timeout{std::chrono::minutes(3)};
};

struct SecondRunResult {
  bool ran = false;       // the child case started (its name was right)
  bool timedOut = false;  // killed by the safety net
  int exitCode = -1;      // its exit status, when it exited
  int signal = 0;         // the signal that ended it, when one did
  std::string output;     // its standard output and error together

  // The child case ran and passed (a skipped case also exits 0, but never runs here).
  bool passed() const { return ran && !timedOut && exitCode == 0; }
};

// Starts the second run at once; wait() waits for it to end (once). A run not waited for is
// killed and reaped by the destructor.
class SecondRun {
 public:
  explicit SecondRun(SecondRunOptions options);
  ~SecondRun();
  SecondRun(const SecondRun&) = delete;
  SecondRun& operator=(const SecondRun&) = delete;

  pid_t pid() const { return pid_; }
  SecondRunResult wait();

 private:
  SecondRunOptions options_;
  pid_t pid_ = -1;
  int outputFd_ = -1;
  bool waited_ = false;
  SecondRunResult result_;
};

// Starts a second run and waits for it.
SecondRunResult runSecond(SecondRunOptions options);

// In the child: its role, empty in an ordinary run.
std::string secondRunRole();
// In the child: an argument its parent gave, empty when not given.
std::string secondRunArg(const std::string& name);

// The data root a second run is given (read by the tests' main before any test runs); empty in
// an ordinary run.
std::string secondRunDataRoot();

}  // namespace mvs::test

// The first line of a child case (GoogleTest's GTEST_SKIP must be in reach): skips it unless this is a second run in
// `role`.
#define MVS_SECOND_RUN_ONLY(role)                                    \
  if (::mvs::test::secondRunRole() != (role)) {                      \
    GTEST_SKIP() << "a child case, started by its parent test only"; \
  }
