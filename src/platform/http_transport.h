// HTTP requests as raw outcomes. A transport sends a request and reports, once and on the main
// loop, what happened: a response (status, headers, body) or how it failed. Turning an outcome
// into a service's codes is the service client's job.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/types.h"

namespace mvs::platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The longest reply body a request takes unless it sets its own bound: far above what any of
// the services sends, so only a broken or hostile peer reaches it.
inline constexpr size_t kMaxReplyBytes = size_t{16} << 20;

// One part of a multipart form. A part with a file name is a file part; its content comes from
// `data`, or from the file at `filePath` when that is set.
struct FormPart {
  std::string name;
  Bytes data;
  std::string fileName;
  std::string contentType;  // empty: no Content-Type line (text parts)
  std::string filePath;

  static FormPart text(std::string name, std::string_view value);
  static FormPart file(std::string name, std::string fileName, std::string contentType, Bytes content);
  static FormPart fileFromPath(std::string name, std::string fileName, std::string contentType,
                               std::string path);
};

struct HttpResult;

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  HttpHeaders headers;  // sent in this order
  // The body as given (JSON text, or a multipart body the caller built itself). Ignored when
  // `form` has parts.
  Bytes body;
  // A multipart/form-data body built by the transport, parts in this order.
  std::vector<FormPart> form;
  std::chrono::milliseconds timeout{30000};
  // A reply body longer than this ends the request as Failed, without the body.
  size_t maxReplyBytes = kMaxReplyBytes;
  // Reads a Completed result where the transport receives it, before the completion is posted
  // to the main loop: the place for work that grows with the body, such as parsing it, so that
  // a large reply never holds the loop up. What it makes reaches the completion through what it
  // captures. A transport without a thread of its own runs it on the thread that completes the
  // request; one that does not run it leaves the reading to the completion.
  std::function<void(const HttpResult&)> readReply;

  void setBody(std::string_view text) { body.assign(text.begin(), text.end()); }
};

// Offline, NoConnection and TlsFailure say that no byte of the request can have reached the
// service, on any connection; a request that was let go onto one and then failed is Failed,
// TimedOut or Cancelled, whatever a later connection met.
enum class HttpOutcome {
  Completed,     // a response arrived, whatever its status
  TimedOut,      // no complete response within the time-out
  Offline,       // the device has no route to any network
  NoConnection,  // the host could not be reached: refused, unreachable or unknown
  TlsFailure,    // the secure handshake failed, including an untrusted certificate
  Cancelled,     // cancelled by the caller
  Failed,        // any other failure
};

const char* httpOutcomeName(HttpOutcome outcome);

struct HttpResult {
  HttpOutcome outcome = HttpOutcome::Failed;
  long status = 0;  // with Completed
  HttpHeaders headers;
  Bytes body;
  std::string detail;  // the failure's description, for logs

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  std::string bodyText() const { return std::string(body.begin(), body.end()); }
};

class HttpTransport {
 public:
  using RequestId = uint64_t;
  using Completion = std::function<void(HttpResult)>;

  virtual ~HttpTransport() = default;

  // Starts the request and returns at once. `done` runs exactly once, on the main loop, and a
  // body it carries is never longer than the request's maxReplyBytes. A Completed result has
  // been through the request's readReply first, off the main loop.
  virtual RequestId send(HttpRequest request, Completion done) = 0;

  // Ends a request still in flight with Cancelled. No effect once its outcome is known.
  virtual void cancel(RequestId id) = 0;
};

}  // namespace mvs::platform
