// The scriptable transport for tests. It records every request and lets the test decide each
// outcome: answer it, fail it, time it out, or leave it pending. A responder may answer
// requests as they come, as a service simulator does. Outcomes reach the main loop like real ones,
// through its link: once the loop has gone they are dropped.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/http_transport.h"
#include "platform/main_loop.h"

namespace mvs::platform {

class FakeTransport : public HttpTransport {
 public:
  // Returns the result for a request, or nullopt to leave it pending for the test.
  using Responder = std::function<std::optional<HttpResult>(const HttpRequest&)>;

  explicit FakeTransport(MainLoop& loop);

  RequestId send(HttpRequest request, Completion done) override;
  void cancel(RequestId id) override;

  void setResponder(Responder responder);

  // Every request sent so far, in order, answered or not.
  std::vector<HttpRequest> requests() const;
  std::optional<HttpRequest> request(RequestId id) const;
  // Ids of the requests still waiting for an outcome, oldest first.
  std::vector<RequestId> pending() const;

  // Each of these ends one pending request; false when it is not pending (unknown, or its
  // outcome was already given), so no request ever completes twice.
  bool respond(RequestId id, long status, std::string_view body, HttpHeaders headers = {});
  bool fail(RequestId id, HttpOutcome outcome, std::string detail = {});
  bool timeOut(RequestId id) { return fail(id, HttpOutcome::TimedOut); }
  bool complete(RequestId id, HttpResult result);

 private:
  struct Entry {
    HttpRequest request;
    Completion done;
    bool finished = false;
  };

  const std::shared_ptr<LoopLink> loop_;
  mutable std::mutex mutex_;
  std::map<RequestId, Entry> entries_;
  RequestId nextId_ = 1;
  Responder responder_;
};

}  // namespace mvs::platform
