// What the library says while a call runs: the lines it logs, at every level, as
// "LEVEL tag: message\n" (LogCapture::text). Whatever the call wrote to the process's standard
// output or error follows, marked "[stdout] " or "[stderr] ", so a test that expects only log
// lines sees it: the library writes through its logger, never to a host's streams.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "platform/log.h"

namespace mvs::test {

template <class F>
std::string loggedBy(F&& call) {
  LogCapture capture;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::forward<F>(call)();
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  std::string said = capture.text();
  if (!out.empty()) said += "[stdout] " + out;
  if (!err.empty()) said += "[stderr] " + err;
  return said;
}

}  // namespace mvs::test
