// A crash-point harness, as storage engines test themselves: a flow runs in a forked copy of the
// test program, which takes its file steps (every step of the atomic writer: create, write,
// fsync, rename, link, unlink, folder flush) and its network steps (the transport's connect,
// send, sent, answer) as they come and counts them. It runs whole, telling each step it took;
// or it ends (_exit, no clean-up, as a crash or a kill would) at its Nth step; or from its Nth
// file step on every file step fails, as on a disk that filled up or went read-only. The test
// then starts over on what the copy left on disk, as the next run of the program would.
//
// A fork, not a new program: the table has a row for every step of every flow, and starting the
// test program costs a third of a second (three times that under the sanitizers). The copy
// must not touch what the parent's other threads hold (its transports, a test service): it
// makes its own loop and transport, and the parent forks only while its service is idle.
//
//   test::StepRun whole = test::runFlowForked(flow, test::AtStep::kRun, 0);
//   for (int n = 1; n <= whole.stepCount(); ++n) {
//     test::StepRun ended = test::runFlowForked(flow, test::AtStep::kEnd, n);
//     ... check the disk and the service as the next run finds them ...
//   }
#pragma once

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace mvs::test {

enum class AtStep {
  kRun,   // run whole, counting every step
  kEnd,   // end the process at the Nth step, file or network
  kFail,  // fail the Nth file step and every one after it (network steps are not counted), and run on
};

struct StepRun {
  std::vector<std::string> steps;  // each step taken, in order: "file Rename <path>", "network Sent <url>"
  bool ended = false;              // ended at the step asked for
  bool finished = false;           // the flow ran to its end and said what its caller heard
  std::string heard;               // what the flow's caller heard, when it finished
  std::string problem;             // why the copy ended otherwise (a signal, an exit status), for messages

  int stepCount() const { return static_cast<int>(steps.size()); }
  // The file steps only (what kFail counts).
  int fileStepCount() const;
  // The step the run ended or failed at ("" when none), for messages.
  std::string last() const { return steps.empty() ? std::string() : steps.back(); }
};

// Runs `flow` in a forked copy of this process as `at` and `n` say (n from 1; ignored with
// kRun), failing a file step with `error`. `flow` returns what its caller heard, or "" when it
// heard nothing in time. The copy is ended after `limit` if it has not ended by then.
StepRun runFlowForked(const std::function<std::string()>& flow, AtStep at, int n, int error = EIO,
                      std::chrono::milliseconds limit = std::chrono::seconds(60));

// Waits until no connection to the loopback port is open or being taken (the service has read
// and answered, or dropped, whatever a ended copy sent it); false when that takes past `limit`.
bool waitUntilLoopbackPortIdle(int port, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace mvs::test
