// A folder of the run's own, $TMPDIR/<tool>.XXXXXX (/tmp without TMPDIR), mode 0700, under a
// name no other user of the machine can have taken first. It goes, with what it holds, when the
// run ends, unless the tool keeps it for what it saved there. A run stopped by SIGINT, SIGTERM or
// SIGHUP takes it away too, and says on standard error that it stopped and what became of it.
//
// It also holds Qt's runtime folder while XDG_RUNTIME_DIR is not set: Qt would otherwise warn on
// every run and make a folder of its own beside the temporary folder, at the filesystem root
// when $TMPDIR names nothing usable.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

namespace mvs::tools {

namespace run_folder_detail {

// What a run ended by Ctrl-C or a kill takes away on its way out: the run's folder, or when it is
// kept Qt's runtime folder in it, by `rm -rf` in a child. The child comes from _Fork and execve,
// which a signal handler may call: fork would take the allocator's locks first, and hang for good
// when the signal came inside the allocator.
inline char runtimePath[4096];
inline char folderPath[4096];
inline char toolName[64];
inline volatile sig_atomic_t folderKept = 0;

// Appends `text` to the line in `line` (of `size`), as far as it fits. Only calls a handler may make.
inline void append(char* line, size_t size, const char* text) {
  size_t at = ::strlen(line);
  for (; *text && at + 1 < size; ++text) line[at++] = *text;
  line[at] = '\0';
}

// "<tool>: stopped by SIGINT; ..." on standard error, saying what became of the run's folder.
inline void sayStopped(int signal, bool removed) {
  char line[4400] = "";
  append(line, sizeof line, toolName);
  append(line, sizeof line, ": stopped by ");
  append(line, sizeof line, signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "SIGHUP");
  if (folderKept) {
    append(line, sizeof line, "; what it saved stays in ");
    append(line, sizeof line, folderPath);
  } else if (folderPath[0]) {
    append(line, sizeof line, removed ? "; this run's folder is removed" : "; this run's folder could not be removed: ");
    if (!removed) append(line, sizeof line, folderPath);
  }
  append(line, sizeof line, "\n");
  const char* p = line;
  for (size_t left = ::strlen(line); left > 0;) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= size_t(n);
  }
}

inline void removeAndEnd(int signal) {
  char* path = folderKept ? runtimePath : folderPath;
  bool removed = true;
  if (path[0]) {
    char rm[] = "/bin/rm", force[] = "-rf", end[] = "--";
    char* argv[] = {rm, force, end, path, nullptr};
    char* envp[] = {nullptr};
    const pid_t child = ::_Fork();
    if (child == 0) {
      ::execve(rm, argv, envp);
      ::_exit(127);
    }
    int status = 0;
    removed = child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  if (toolName[0]) sayStopped(signal, removed);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

template <size_t N>
inline void remember(char (&into)[N], const std::string& text) {
  into[0] = '\0';
  if (text.size() < N) std::memcpy(into, text.c_str(), text.size() + 1);
}

}  // namespace run_folder_detail

class RunFolder {
 public:
  // The folder, or null after a line on standard error that names where it could not be made.
  // With `in`, a hidden folder there (.<tool>.XXXXXX) rather than in $TMPDIR: for files made aside
  // and moved in whole, which a rename can only do within one filesystem.
  static std::unique_ptr<RunFolder> make(const char* tool, const std::string& in = "") {
    const char* tmpdir = std::getenv("TMPDIR");
    const bool inTmp = in.empty();
    const std::string parent = !inTmp ? in : tmpdir && tmpdir[0] ? tmpdir : "/tmp";
    std::error_code ec;
    std::string folder =
        (std::filesystem::absolute(parent, ec) / ((inTmp ? "" : ".") + std::string(tool) + ".XXXXXX")).string();
    if (!::mkdtemp(folder.data())) {
      std::fprintf(stderr, "%s: cannot make this run's folder in %s%s: %s\n", tool, parent.c_str(),
                   inTmp && tmpdir && tmpdir[0] ? " ($TMPDIR)" : "", std::strerror(errno));
      return nullptr;
    }
    run_folder_detail::remember(run_folder_detail::folderPath, folder);
    run_folder_detail::remember(run_folder_detail::toolName, tool);
    run_folder_detail::folderKept = 0;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction now {};
      if (::sigaction(signal, nullptr, &now) == 0 && now.sa_handler == SIG_DFL)
        ::signal(signal, run_folder_detail::removeAndEnd);
    }
    return std::unique_ptr<RunFolder>(new RunFolder(folder));
  }

  // For a tool that needs a folder only for Qt's runtime folder: none while XDG_RUNTIME_DIR names
  // one (an empty path), else the run's folder holding it. Null as make() gives it.
  static std::unique_ptr<RunFolder> forQtRuntime(const char* tool) {
    const char* set = std::getenv("XDG_RUNTIME_DIR");
    if (set && set[0]) return std::unique_ptr<RunFolder>(new RunFolder(""));
    auto run = make(tool);
    if (run) run->holdQtRuntime();
    return run;
  }

  ~RunFolder() { removeNow(); }
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;

  const std::string& path() const { return path_; }

  // The folder stays after the run (Qt's runtime folder in it still goes).
  void keep() {
    kept_ = true;
    run_folder_detail::folderKept = 1;
  }

  // Qt's runtime folder inside this one, unless XDG_RUNTIME_DIR names one already. Before Qt starts.
  void holdQtRuntime() {
    const char* set = std::getenv("XDG_RUNTIME_DIR");
    if ((set && set[0]) || path_.empty()) return;
    const std::string runtime = path_ + "/qt-runtime";
    if (::mkdir(runtime.c_str(), 0700) != 0 && errno != EEXIST) return;
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    runtime_ = runtime;
    run_folder_detail::remember(run_folder_detail::runtimePath, runtime);
  }

  // Takes away now what the run would leave at its end: for a run that ends without returning
  // from main.
  void removeNow() {
    if (path_.empty()) return;
    std::error_code ignored;
    if (!kept_) std::filesystem::remove_all(path_, ignored);
    else if (!runtime_.empty()) std::filesystem::remove_all(runtime_, ignored);
    runtime_.clear();
    run_folder_detail::runtimePath[0] = '\0';
    if (!kept_) run_folder_detail::folderPath[0] = '\0';
  }

 private:
  explicit RunFolder(std::string path) : path_(std::move(path)) {}

  std::string path_, runtime_;
  bool kept_ = false;
};

}  // namespace mvs::tools
