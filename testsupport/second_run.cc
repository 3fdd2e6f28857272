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
// The child's ends of the line to its parent: it reads words at 3 and writes them at 4.
constexpr int kChildIn = 3, kChildOut = 4;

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

// A descriptor above those the child's ends are put at, so putting one never closes another.
int above(int fd) {
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return high;
}

// Polls `fds` until one of them is ready, at most until `limit` (a minute at a time, so that no
// limit overflows poll's): 1 once one is ready, 0 once the limit has passed, -1 on an error.
int pollBefore(pollfd* fds, nfds_t count, std::chrono::steady_clock::time_point limit) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now()).count();
    if (left <= 0) return 0;
    const int n = ::poll(fds, count, static_cast<int>(std::min<long long>(left, 60'000)));
    if (n > 0) return 1;
    if (n < 0 && errno != EINTR) return -1;
  }
}

// Waits for `fd` to read or the process behind `pidFd` to end, at most until `limit`: true when
// `fd` is readable.
bool readableBefore(int fd, int pidFd, std::chrono::steady_clock::time_point limit) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {pidFd, POLLIN, 0}};
    if (pollBefore(fds, pidFd >= 0 ? 2 : 1, limit) <= 0) return false;
    if (fds[0].revents & (POLLIN | POLLHUP)) return true;
    if (fds[1].revents & POLLIN) {
      // Ended: what it wrote before it ended is still to be read.
      pollfd last{fd, POLLIN, 0};
      return ::poll(&last, 1, 0) > 0;
    }
  }
}

// A word, one a line, on the line between parent and child.
void sayWord(int fd, const std::string& word) {
  const std::string line = word + "\n";
  (void)!::write(fd, line.data(), line.size());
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

  int down[2], up[2];
  if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  }
  const int childIn = above(down[0]), childOut = above(up[1]);
  toChild_ = down[1];
  fromChild_ = up[0];
  // A child that is gone must not end the parent that tells it a word.
  ::signal(SIGPIPE, SIG_IGN);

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
  posix_spawn_file_actions_adddup2(&actions, childIn, kChildIn);
  posix_spawn_file_actions_adddup2(&actions, childOut, kChildOut);
  const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(childIn);
  ::close(childOut);
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
  pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
}

bool SecondRun::waitFor(const std::string& word) {
  const auto limit = std::chrono::steady_clock::now() + options_.timeout;
  for (;;) {
    const size_t end = heard_.find('\n');
    if (end != std::string::npos) {
      const std::string line = heard_.substr(0, end);
      heard_.erase(0, end + 1);
      if (line == word) return true;
      continue;
    }
    if (!readableBefore(fromChild_, pidFd_, limit)) return false;
    char buffer[256];
    const ssize_t n = ::read(fromChild_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    heard_.append(buffer, static_cast<size_t>(n));
  }
}

void SecondRun::tell(const std::string& word) { sayWord(toChild_, word); }

SecondRun::~SecondRun() {
  if (!waited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    reap(pid_, result_);
  }
  for (int fd : {outputFd_, pidFd_, toChild_, fromChild_}) {
    if (fd >= 0) ::close(fd);
  }
}

SecondRunResult SecondRun::wait() {
  if (waited_) return result_;
  waited_ = true;
  // A child waiting for a word hears that none comes.
  ::close(toChild_);
  toChild_ = -1;
  // Its end is an event to wait on (a process descriptor; a kernel without them is waited for
  // with no time-out); the time-out only ends a run that hangs.
  if (pidFd_ >= 0) {
    pollfd ended{pidFd_, POLLIN, 0};
    if (pollBefore(&ended, 1, std::chrono::steady_clock::now() + options_.timeout) == 0) {
      result_.timedOut = true;
      ::kill(pid_, SIGKILL);
    }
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

void secondRunTell(const std::string& word) { sayWord(kChildOut, word); }

std::string secondRunAwait() {
  std::string line;
  char c;
  for (;;) {
    const ssize_t n = ::read(kChildIn, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') return line;
    line += c;
  }
}

}  // namespace mvs::test
