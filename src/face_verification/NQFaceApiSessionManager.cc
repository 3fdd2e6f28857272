/*
 * Sends record-based requests to the face service and fills a response record from each JSON
 * reply. GET and both POST forms turn a request record into a query, a JSON body or form parts,
 * then hand over to send, which starts the transfer and ends in the success or failure callback.
 * The session remembers the last non-empty bizSeqNo of an accepted reply and offers it to later
 * requests. One shared session is kept for the package, and a host can replace it.
 */
#include "face_verification/NQFaceApiSessionManager.h"

#include <algorithm>
#include <cctype>

#include "face_verification/NQFaceConfigManager.h"
#include "face_verification/NQFaceEnvironment.h"
#include "platform/json_reply.h"
#include "platform/log.h"

namespace mvs {
namespace {

constexpr const char* kFaceSessionLogTag = "NQFaceSession";

std::mutex& sharedMutex() {
  static std::mutex m;
  return m;
}

// setByHost marks a session given through setManager, which manager() then returns without
// comparing its loop or transport.
struct SharedSlot {
  std::shared_ptr<NQFaceApiSessionManager> session;
  bool setByHost = false;
};

SharedSlot& sharedSlot() {
  static SharedSlot slot;
  return slot;
}

// Parameters, spaces and case are ignored: "Application/JSON; charset=utf-8" is compared as
// "application/json". A missing header counts as not JSON.
bool isJsonContentType(const std::optional<std::string>& header) {
  if (!header) return false;
  std::string type = header->substr(0, header->find(';'));
  type.erase(std::remove_if(type.begin(), type.end(), [](unsigned char c) { return std::isspace(c); }),
             type.end());
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  return type == "application/json" || type == "text/json" || type == "text/javascript";
}

// Maps a completed reply onto its record when it is a JSON object of an accepted status and
// type; else why it was refused.
std::optional<std::string> readReply(const platform::HttpResult& r, NQFaceApiResponseModel& response) {
  if (r.status < 200 || r.status >= 300 || !isJsonContentType(r.header("Content-Type")))
    return "status or content type refused";
  std::optional<NQJson> json = platform::parseReplyJson<NQJson>(r.body);
  if (!json || !json->is_object()) return "reply is not a JSON object";
  response.fillWithPatameters(*json);
  return std::nullopt;
}

// Paths only: the query of a login holds the sign, nonce and user id.
std::string_view loggable(const std::string& path) { return std::string_view(path).substr(0, path.find('?')); }

}  // namespace

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. A space is 0x20,
// whose halves 2 and 0 give "%20". The loop variable must stay unsigned: a negative char would
// index outside the hex table.
std::string NQFacePercentEncode(std::string_view value) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::shared_ptr<NQFaceApiSessionManager> NQFaceApiSessionManager::create(platform::HttpTransport& transport,
                                                                         platform::MainLoop& loop) {
  return std::shared_ptr<NQFaceApiSessionManager>(new NQFaceApiSessionManager(&transport, loop.link()));
}

std::shared_ptr<NQFaceApiSessionManager> NQFaceApiSessionManager::manager() {
  std::lock_guard lock(sharedMutex());
  auto& slot = sharedSlot();
  if (slot.setByHost) return slot.session;
  // The package's own follows the loop the package runs on now, and that loop's transport: a
  // host may end its loop and set another.
  const auto& env = NQFaceEnvironment::shared();
  const platform::LoopRef loop = env.resolvedMainLoop();
  platform::HttpTransport* transport = env.resolvedTransport();
  // A session is tied to its loop link and transport, so a change of either calls for a new one.
  // Requests already started keep the old session alive through their completions.
  if (!slot.session || slot.session->loop_ != loop.link() || slot.session->transport_ != transport) {
    auto next = std::shared_ptr<NQFaceApiSessionManager>(new NQFaceApiSessionManager(transport, loop.link()));
    // The sequence number moves to the replacement, so an exchange begun on the old loop can
    // continue under it.
    if (slot.session) next->bizSeqNo_ = slot.session->bizSeqNo();
    slot.session = std::move(next);
  }
  return slot.session;
}

// Passing null gives the slot back to the package: the next manager() call builds a fresh session,
// with no sequence number carried over from the host's.
void NQFaceApiSessionManager::setManager(std::shared_ptr<NQFaceApiSessionManager> manager) {
  std::lock_guard lock(sharedMutex());
  auto& slot = sharedSlot();
  slot.setByHost = manager != nullptr;
  slot.session = std::move(manager);
}

std::string NQFaceApiSessionManager::baseURL() const { return NQFaceConfigManager::baseUrl(); }

std::string NQFaceApiSessionManager::bizSeqNo() const {
  std::lock_guard lock(mutex_);
  return bizSeqNo_;
}

// Exactly one slash is put between base and path if the path has none in front: "base" and "login"
// give "base/login". An empty result tells send that no base URL is configured.
std::string NQFaceApiSessionManager::urlFor(const std::string& path) const {
  std::string base = baseURL();
  if (base.empty()) return {};
  if (base.back() != '/') base += '/';
  return base + path;
}

NQJson NQFaceApiSessionManager::parametersWithSequence(const NQFaceApiModel& request) const {
  NQJson parameters = request.toParameters();
  auto own = parameters.find("bizSeqNo");
  // A non-empty number of the request's own takes precedence; an absent or empty one is replaced
  // by the remembered number, if there is one. Reading it as a string cannot throw, since
  // toParameters emits only text.
  if (own == parameters.end() || own->get<std::string>().empty()) {
    std::string seq = bizSeqNo();
    if (!seq.empty()) parameters["bizSeqNo"] = seq;
  }
  return parameters;
}

NQFaceApiSessionManager::TaskId NQFaceApiSessionManager::GET(const std::string& path,
                                                             const NQFaceApiModel& request,
                                                             std::shared_ptr<NQFaceApiResponseModel> response,
                                                             Success success, Failure failure) {
  NQJson parameters = parametersWithSequence(request);
  std::string query;
  for (auto it = parameters.begin(); it != parameters.end(); ++it) {
    query += query.empty() ? "" : "&";
    query += NQFacePercentEncode(it.key()) + "=" + NQFacePercentEncode(it.value().get<std::string>());
  }
  platform::HttpRequest http;
  http.method = "GET";
  http.url = urlFor(path);
  // A path that already has a query is continued with "&" instead of a second "?". An empty URL is
  // left empty, because send recognises a missing base URL by that.
  if (!query.empty() && !http.url.empty()) http.url += (path.find('?') == std::string::npos ? "?" : "&") + query;
  http.headers = {{"Accept", "application/json"}};
  return send(std::move(http), path, std::move(response), std::move(success), std::move(failure));
}

NQFaceApiSessionManager::TaskId NQFaceApiSessionManager::POST(const std::string& path,
                                                              const NQFaceApiModel& request,
                                                              std::shared_ptr<NQFaceApiResponseModel> response,
                                                              Success success, Failure failure) {
  NQJson parameters = parametersWithSequence(request);
  platform::HttpRequest http;
  http.url = urlFor(path);
  http.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  // toParameters has already left out fields whose text would make dump() throw.
  http.setBody(parameters.dump());
  return send(std::move(http), path, std::move(response), std::move(success), std::move(failure));
}

NQFaceApiSessionManager::TaskId NQFaceApiSessionManager::POST(const std::string& path,
                                                              const NQFaceApiModel& request,
                                                              std::shared_ptr<NQFaceApiResponseModel> response,
                                                              BodyBlock body, Success success, Failure failure) {
  NQJson parameters = request.toParameters();
  platform::HttpRequest http;
  http.url = urlFor(path);
  http.headers = {{"Accept", "application/json"}};
  for (auto it = parameters.begin(); it != parameters.end(); ++it)
    http.form.push_back(platform::FormPart::text(it.key(), it.value().get<std::string>()));
  std::string seq = parametersWithSequence(request).value("bizSeqNo", "");
  if (!seq.empty()) http.form.push_back(platform::FormPart::text("bizSeqNo", seq));
  // The caller's block runs here, before send, and sees the text parts already in the form, so
  // whatever it appends follows them.
  if (body) body(http.form);
  return send(std::move(http), path, std::move(response), std::move(success), std::move(failure));
}

// Returns 0 when nothing was handed to the transport, a value cancel ignores. Until a callback
// runs, the response record belongs to the exchange and the caller should leave it alone, as it
// may be filled while the reply is being received.
NQFaceApiSessionManager::TaskId NQFaceApiSessionManager::send(platform::HttpRequest request,
                                                              const std::string& path,
                                                              std::shared_ptr<NQFaceApiResponseModel> response,
                                                              Success success, Failure failure) {
  request.timeout = timeout_;
  if (!transport_ || !loop_->alive()) {
    // Its outcome could reach no one: the loop that would carry it has gone.
    logInfo(kFaceSessionLogTag, std::string(loggable(path)) + ": the main loop has gone; nothing sent");
    return 0;
  }
  if (request.url.empty()) {
    // No base URL is configured: fail like an unreachable service, still through the loop.
    logWarn(kFaceSessionLogTag, "no face service URL is configured");
    // Posted rather than called, so the caller's failure block does not run inside its own GET or
    // POST call.
    loop_->post([failure] {
      if (failure) failure(0, NQFaceError{platform::HttpOutcome::NoConnection, 0, "no base URL"});
    });
    return 0;
  }
  auto self = shared_from_this();
  std::string logPath(loggable(path));
  // The task id exists only after the transport's send has returned, while the completion is built
  // before that; the shared cell lets the completion look it up when it runs.
  auto id = std::make_shared<TaskId>(0);
  // The reply is read where the transport receives it; the loop only delivers the record.
  struct Read {
    // Tells a reply that was read and accepted from one that was not read yet, as both have an
    // empty refusal. In the second case the completion reads the reply itself.
    bool done = false;
    std::optional<std::string> refusal;
  };
  auto read = std::make_shared<Read>();
  request.readReply = [read, response](const platform::HttpResult& r) {
    read->refusal = readReply(r, *response);
    read->done = true;
  };
  *id = transport_->send(std::move(request), [self, id, read, logPath, response, success,
                                             failure](platform::HttpResult r) {
    TaskId task = *id;
    bool cancelled;
    {
      std::lock_guard lock(self->mutex_);
      // Erasing both tests and clears the cancel mark. A marked task is reported as Cancelled even
      // if its reply arrived in full, so success is not called, though the record may already be
      // filled.
      cancelled = self->cancelled_.erase(task) > 0;
    }
    if (cancelled) r.outcome = platform::HttpOutcome::Cancelled;
    NQFaceError error{r.outcome, r.status, r.detail};
    bool accepted = false;
    if (r.outcome == platform::HttpOutcome::Completed) {
      std::optional<std::string> refusal = read->done ? read->refusal : readReply(r, *response);
      // A refused reply keeps the Completed outcome and its HTTP status; only the detail tells why
      // it was refused.
      if (refusal) error.detail = *refusal;
      accepted = !refusal;
    }
    if (!accepted) {
      logInfo(kFaceSessionLogTag, logPath + " failed: " + platform::httpOutcomeName(error.outcome) +
                        (r.outcome == platform::HttpOutcome::Completed ? " " + std::to_string(r.status) : ""));
      if (failure) failure(task, error);
      return;
    }
    if (response->bizSeqNo && !response->bizSeqNo->empty()) {
      // Stored before success runs, so a request started from that callback already carries the
      // new number. The lock ends with this block, because such a request takes the same mutex.
      std::lock_guard lock(self->mutex_);
      self->bizSeqNo_ = *response->bizSeqNo;
    }
    logInfo(kFaceSessionLogTag, logPath + " answered");
    if (success) success(task, *response);
  });
  return *id;
}

void NQFaceApiSessionManager::cancel(TaskId id) {
  if (id == 0 || !transport_) return;
  {
    std::lock_guard lock(mutex_);
    // The mark is set before the transport is told, so a completion caused by the cancel finds it.
    // The lock is released first, since a completion running inside that call would need it.
    cancelled_.insert(id);
  }
  transport_->cancel(id);
}

}  // namespace mvs
