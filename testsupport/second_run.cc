#include "testsupport/second_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace mvs::test {
namespace {

constexpr const char* kRoleVariable = "MVS_SECOND_RUN_ROLE";
constexpr const char* kDataRootVariable = "MVS_SECOND_RUN_DATA_ROOT";
constexpr const char* kArgPrefix = "MVS_SECOND_RUN_ARG_";

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Arguments travel as environment variables; their names keep to what a variable name holds.
std::string argVariable(const std::string& name) {
  std::string out = kArgPrefix;
  for (char c : name) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!plain) throw std::invalid_argument("second-run argument names are letters, digits and '_': " + name);
    out += c;
  }
  return out;
}

void reap(pid_t pid, SecondRunResult& result) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
}

}  // namespace

SecondRun::SecondRun(SecondRunOptions options) : options_(std::move(options)) {
  // The output goes to a file of its own, not a pipe, so several runs at once never wait on a
  // reader that is waiting for another.
  outputFd_ = ::memfd_create("second-run-output", MFD_CLOEXEC);
  if (outputFd_ < 0) throw std::runtime_error(std::string("memfd_create: ") + std::strerror(errno));

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("MVS_SECOND_RUN_", 0) == 0 || entry.rfind("GTEST_", 0) == 0) continue;
    env.push_back(entry);
  }
  env.push_back(std::string(kRoleVariable) + "=" + options_.role);
  env.push_back(std::string(kDataRootVariable) + "=" + options_.dataRoot);
  for (const auto& [name, value] : options_.args) env.push_back(argVariable(name) + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string program = "/proc/self/exe";
  std::string filter = "--gtest_filter=" + options_.testCase;
  std::string once = "--gtest_repeat=1";
  std::string color = "--gtest_color=no";
  char* argv[] = {program.data(), filter.data(), once.data(), color.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outputFd_, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outputFd_, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ::close(outputFd_);
    throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
  }
}

SecondRun::~SecondRun() {
  if (!waited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    reap(pid_, result_);
  }
  if (outputFd_ >= 0) ::close(outputFd_);
}

SecondRunResult SecondRun::wait() {
  if (waited_) return result_;
  waited_ = true;
  // Its end is an event to wait on (a process descriptor; a kernel without them is waited for
  // with no time-out); the time-out only ends a run that hangs.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    pollfd ended{pidfd, POLLIN, 0};
    const auto limit = std::chrono::steady_clock::now() + options_.timeout;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        result_.timedOut = true;
        ::kill(pid_, SIGKILL);
        break;
      }
      const int n = ::poll(&ended, 1, static_cast<int>(std::min<long long>(left, 60'000)));
      if (n > 0) break;
      if (n < 0 && errno != EINTR) break;
    }
    ::close(pidfd);
  }
  reap(pid_, result_);

  std::string out;
  char buffer[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(outputFd_, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
    at += n;
  }
  result_.output = std::move(out);
  result_.ran = result_.output.find("[ RUN      ] " + options_.testCase + "\n") != std::string::npos;
  return result_;
}

SecondRunResult runSecond(SecondRunOptions options) { return SecondRun(std::move(options)).wait(); }

std::string secondRunRole() { return variable(kRoleVariable); }

std::string secondRunArg(const std::string& name) { return variable(argVariable(name).c_str()); }

std::string secondRunDataRoot() { return variable(kDataRootVariable); }

}  // namespace mvs::test
