#include "platform/fake_transport.h"

namespace mvs::platform {

FakeTransport::FakeTransport(MainLoop& loop) : loop_(loop.link()) {}

HttpTransport::RequestId FakeTransport::send(HttpRequest request, Completion done) {
  RequestId id;
  Responder responder;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = nextId_++;
    entries_.emplace(id, Entry{request, std::move(done), false});
    responder = responder_;
  }
  // Outside the lock: a responder may inspect the transport.
  if (responder) {
    if (auto result = responder(request)) complete(id, std::move(*result));
  }
  return id;
}

void FakeTransport::cancel(RequestId id) { fail(id, HttpOutcome::Cancelled); }

void FakeTransport::setResponder(Responder responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  responder_ = std::move(responder);
}

std::vector<HttpRequest> FakeTransport::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<HttpRequest> out;
  for (const auto& [id, e] : entries_) out.push_back(e.request);
  return out;
}

std::optional<HttpRequest> FakeTransport::request(RequestId id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.request;
}

std::vector<HttpTransport::RequestId> FakeTransport::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<RequestId> out;
  for (const auto& [id, e] : entries_)
    if (!e.finished) out.push_back(id);
  return out;
}

bool FakeTransport::respond(RequestId id, long status, std::string_view body, HttpHeaders headers) {
  HttpResult r;
  r.outcome = HttpOutcome::Completed;
  r.status = status;
  r.body.assign(body.begin(), body.end());
  r.headers = std::move(headers);
  return complete(id, std::move(r));
}

bool FakeTransport::fail(RequestId id, HttpOutcome outcome, std::string detail) {
  HttpResult r;
  r.outcome = outcome;
  r.detail = std::move(detail);
  return complete(id, std::move(r));
}

bool FakeTransport::complete(RequestId id, HttpResult result) {
  Completion done;
  std::function<void(const HttpResult&)> read;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.finished) return false;
    it->second.finished = true;
    done = std::move(it->second.done);
    // As a real transport: a body past the request's bound never reaches the caller.
    const size_t bound = it->second.request.maxReplyBytes;
    if (result.outcome == HttpOutcome::Completed && result.body.size() > bound) {
      result = HttpResult{};
      result.outcome = HttpOutcome::Failed;
      result.detail = "reply body longer than " + std::to_string(bound) + " bytes";
    }
    read = it->second.request.readReply;
  }
  // Outside the lock, as a real transport reads on a thread of its own.
  if (result.outcome == HttpOutcome::Completed && read) read(result);
  loop_->post([done = std::move(done), result = std::move(result)]() mutable {
    if (done) done(std::move(result));
  });
  return true;
}

}  // namespace mvs::platform
