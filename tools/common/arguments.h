// The command line as every tool reads it: --help (or -h) prints the tool's usage on standard
// output and exits 0; an option the tool does not know, or a wrong count of arguments, prints
// the usage on standard error and exits 2. A name that starts with '-' is never taken for a
// file or folder (./-x names one).
#pragma once

#include <cstdio>
#include <cstring>

namespace mvs::tools {

inline bool isHelp(const char* arg) { return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0; }

// Prints the usage where it belongs; returns the exit status.
inline int usageExit(const char* usage, bool asked) {
  std::fputs(usage, asked ? stdout : stderr);
  return asked ? 0 : 2;
}

// For a tool that takes only plain arguments, between `least` and `most` of them: -1 when the
// command line is fine, else the exit status after the usage was printed.
inline int checkPlainArguments(int argc, char** argv, int least, int most, const char* usage) {
  if (argc == 2 && isHelp(argv[1])) return usageExit(usage, true);
  bool ok = argc - 1 >= least && argc - 1 <= most;
  for (int i = 1; i < argc; ++i) ok = ok && argv[i][0] != '-' && argv[i][0] != '\0';
  return ok ? -1 : usageExit(usage, false);
}

}  // namespace mvs::tools
