// Test seam of the libcurl transport. Not installed.
#pragma once

#include <functional>
#include <string>

namespace mvs::platform {

// The steps by which a request goes out and its answer comes in.
enum class NetworkStep {
  Connect,  // a new connection is about to be made for the request
  Send,     // the request is about to be let go onto its connection
  Sent,     // the whole request has been let go onto its connection
  Answer,   // its answer has been read whole, before anything acts on it
};
const char* networkStepName(NetworkStep step);

// Runs at each such step, on the transport's thread, with the request's URL. It may end the
// process there (_exit) to stand for a crash at that step. Requests that start while it is set
// report every step; an empty hook removes it.
using NetworkStepHook = std::function<void(NetworkStep step, const std::string& url)>;
void setNetworkStepHookForTesting(NetworkStepHook hook);

}  // namespace mvs::platform
