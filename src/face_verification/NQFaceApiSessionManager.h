// The face service's HTTP session: JSON or multipart POSTs against the configured base URL, the
// reply mapped onto a record, and the business sequence number threaded from reply to request.
// Callbacks arrive on the main loop, one per request.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "face_verification/NQFaceApiModel.h"
#include "platform/http_transport.h"
#include "platform/main_loop.h"

namespace mvs {

// Why a request did not reach the success path.
struct NQFaceError {
  platform::HttpOutcome outcome = platform::HttpOutcome::Failed;
  long status = 0;     // with Completed: the status, or a 2xx that was not a JSON object
  std::string detail;  // for logs
};

// Percent-encodes everything outside the RFC 3986 unreserved set, for a query value.
std::string NQFacePercentEncode(std::string_view value);

class NQFaceApiSessionManager : public std::enable_shared_from_this<NQFaceApiSessionManager> {
 public:
  using TaskId = platform::HttpTransport::RequestId;
  using Success = std::function<void(TaskId, NQFaceApiResponseModel&)>;
  using Failure = std::function<void(TaskId, const NQFaceError&)>;
  using BodyBlock = std::function<void(std::vector<platform::FormPart>&)>;

  static std::shared_ptr<NQFaceApiSessionManager> create(platform::HttpTransport& transport,
                                                         platform::MainLoop& loop);

  // The shared session: the one set, else the package's own, on the loop and transport the
  // package environment resolves to now (made again, keeping the sequence number, when they
  // change). Safe from any thread.
  static std::shared_ptr<NQFaceApiSessionManager> manager();
  // Null hands the shared session back to the package.
  static void setManager(std::shared_ptr<NQFaceApiSessionManager> manager);

  // Built from the configured base URL at the moment of the call.
  std::string baseURL() const;

  std::chrono::milliseconds timeout() const { return timeout_; }
  void setTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

  // The last non-empty sequence number a reply carried; never cleared.
  std::string bizSeqNo() const;

  // Parameters in the query (GET) or as the JSON body (POST).
  TaskId GET(const std::string& path, const NQFaceApiModel& request,
             std::shared_ptr<NQFaceApiResponseModel> response, Success success, Failure failure);
  TaskId POST(const std::string& path, const NQFaceApiModel& request,
              std::shared_ptr<NQFaceApiResponseModel> response, Success success, Failure failure);
  // A multipart form: the request's parameters as text parts, "bizSeqNo", then what `body`
  // appends.
  TaskId POST(const std::string& path, const NQFaceApiModel& request,
              std::shared_ptr<NQFaceApiResponseModel> response, BodyBlock body, Success success,
              Failure failure);

  // Ends the request with a Cancelled failure, even when its reply has already arrived but not
  // yet been delivered.
  void cancel(TaskId id);

 private:
  NQFaceApiSessionManager(platform::HttpTransport* transport, std::shared_ptr<platform::LoopLink> loop)
      : transport_(transport), loop_(std::move(loop)) {}

  std::string urlFor(const std::string& path) const;
  // The request's parameters, with the remembered sequence number when they carry none.
  NQJson parametersWithSequence(const NQFaceApiModel& request) const;
  TaskId send(platform::HttpRequest request, const std::string& path,
              std::shared_ptr<NQFaceApiResponseModel> response, Success success, Failure failure);

  // None for a loop that had gone when the session was made.
  platform::HttpTransport* const transport_;
  // A session may outlive the loop it was made on; nothing is sent once it has gone.
  const std::shared_ptr<platform::LoopLink> loop_;
  std::chrono::milliseconds timeout_{60000};
  mutable std::mutex mutex_;
  std::string bizSeqNo_;
  std::set<TaskId> cancelled_;
};

}  // namespace mvs
