/*
 * Runs a flow in a forked copy of the process and ends it, or makes its file steps fail, at a
 * chosen step. Hooks in the file and network code send one text line per counted step through a
 * pipe; the parent collects them until the pipe closes or time runs out, then combines the lines
 * with the exit status into a StepRun. A separate helper waits until a local port has no open
 * connections.
 */
#include "testsupport/crash_points.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/atomic_file_internal.h"
#include "platform/curl_transport_internal.h"

namespace mvs::test {

namespace {

// The exit status that tells the parent the copy stopped at the chosen step; it must differ from
// the 0 of a flow that ran through.
constexpr int kEndedAtStep = 86;

// A write to a pipe may take only part of the text or be interrupted, hence the loop; on other
// errors the rest is dropped.
void writeAll(int fd, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// In the copy: counts the steps, tells each to the parent on `out`, and acts at the Nth.
[[noreturn]] void runInCopy(const std::function<std::string()>& flow, AtStep at, int n, int error, int out) {
  // One count for both hooks, atomic because steps may come from several threads. Only the copy
  // raises it, so each run starts from 0.
  static std::atomic<int> taken{0};
  // Whether the step is the Nth or, failing, one after it.
  auto note = [at, n, out](const std::string& line, bool counts) {
    if (!counts) return false;
    const int now = ++taken;
    // kEnd acts once, at step n; kFail acts on step n and all later ones. With n = 2 and the steps
    // file, network, file, kEnd stops at the network step, while kFail counts file steps only and
    // fails the third.
    const bool here = at == AtStep::kEnd ? now == n : at == AtStep::kFail && now >= n;
    // Sent before the exit, so the step where the copy ended is the last line the parent reads.
    writeAll(out, line + "\n");
    if (here && at == AtStep::kEnd) ::_exit(kEndedAtStep);
    return here;
  };
  platform::setFileStepHookForTesting([note, at, error](platform::FileStep step, const std::string& path) {
    const bool here = note(std::string("file ") + platform::fileStepName(step) + " " + path, true);
    return here && at == AtStep::kFail ? error : 0;
  });
  platform::setNetworkStepHookForTesting([note, at](platform::NetworkStep step, const std::string& url) {
    note(std::string("network ") + platform::networkStepName(step) + " " + url, at != AtStep::kFail);
  });
  const std::string heard = flow();
  // Unhooked first, so that steps taken after the flow has answered are not counted.
  platform::setFileStepHookForTesting({});
  platform::setNetworkStepHookForTesting({});
  // The answer must be a single line, since the parent splits the text at newlines.
  if (!heard.empty()) writeAll(out, "heard " + heard + "\n");
  ::_exit(0);
}

}  // namespace

int StepRun::fileStepCount() const {
  int count = 0;
  for (const std::string& s : steps) count += s.rfind("file ", 0) == 0;
  // rfind with position 0 tests the start only, and each match adds 1.
  return count;
}

StepRun runFlowForked(const std::function<std::string()>& flow, AtStep at, int n, int error,
                      std::chrono::milliseconds limit) {
  StepRun run;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    run.problem = std::string("pipe: ") + std::strerror(errno);
    return run;
  }
  std::fflush(nullptr);  // nothing buffered is written twice
  // The copy has its own memory, so the parent sees only what comes through the pipe and what the
  // flow left on disk. Only the calling thread exists in the copy.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    runInCopy(flow, at, n, error, fds[1]);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    run.problem = std::string("fork: ") + std::strerror(errno);
    return run;
  }
  std::string text;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    // The time left is checked first because poll() takes a negative timeout as no limit.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
      ::kill(pid, SIGKILL);
      run.problem = "ended after " + std::to_string(limit.count()) + " ms";
      break;
    }
    char buf[4096];
    const ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // End of file: the copy is gone and, as the parent closed its own write end above, no writer
    // is left.
    if (got <= 0) break;
    text.append(buf, static_cast<size_t>(got));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("heard ", 0) == 0) {
      run.finished = true;
      run.heard = line.substr(6);
    } else {
      run.steps.push_back(line);
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kEndedAtStep) {
    run.ended = true;
  } else if (WIFSIGNALED(status)) {
    run.problem = "killed by signal " + std::to_string(WTERMSIG(status));
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    run.problem = "exit status " + std::to_string(WEXITSTATUS(status));
  } else if (!run.finished && run.problem.empty()) {
    run.problem = "the flow's caller heard nothing";
  }
  return run;
}

bool waitUntilLoopbackPortIdle(int port, std::chrono::milliseconds limit) {
  // Connections whose local end is the port: taken (in the accept queue or served), or ended by
  // the peer and not yet closed by the server. States: 01 established, 03 SYN received, 08 close
  // wait.
  char local[16];
  // The table shows ports as four hex digits, so 8080 becomes ":1F90 "; the space ties the match
  // to the end of the address.
  std::snprintf(local, sizeof local, ":%04X ", port);
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::ifstream table("/proc/net/tcp");
    bool busy = false;
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, localAddress, remoteAddress, state;
      fields >> slot >> localAddress >> remoteAddress >> state;
      if ((localAddress + " ").find(local) == std::string::npos) continue;
      if (state == "01" || state == "03" || state == "08") busy = true;
    }
    if (!busy) return true;
    // Checked after a look at the table, so even a zero limit gets one.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace mvs::test
