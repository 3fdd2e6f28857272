// The real HTTP transport, over libcurl. A request with a body may go out on a connection kept
// from a recent request, but only on one that holds nothing unread: a byte waiting on it, in
// the socket or in the TLS layer, was sent after an earlier reply and must never be read as this
// request's, so the request goes out on a new connection instead. It is never sent twice: when
// a kept connection dies under it, the request fails instead of being re-sent on another. TLS
// sessions are kept so a new connection resumes the last one. All transfers run on one worker
// thread and each outcome is posted to the main loop. TLS verification of the peer and of the
// host name is always on; the certificates it trusts are read once and kept for every new
// connection while the files they come from are unchanged.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "platform/http_transport.h"
#include "platform/main_loop.h"

namespace mvs::platform {

class CurlTransport : public HttpTransport {
 public:
  struct Options {
    // PEM file of the certificates to trust; empty: the system's trust store.
    std::string caFile;
    // When set, replaces every request's own time-out (tests shorten it this way).
    std::optional<std::chrono::milliseconds> timeoutOverride;
    // A connection idle longer than this is not used again (zero: a fresh connection for every
    // request). Kept well under servers' usual keep-alive times, so a server rarely closes one
    // just as a request goes out on it.
    std::chrono::seconds reuseIdleLimit{2};
  };

  // Completions go to `loop`, which must outlive the transport.
  explicit CurlTransport(MainLoop& loop);
  CurlTransport(MainLoop& loop, Options options);
  // Requests still in flight end with Cancelled.
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  RequestId send(HttpRequest request, Completion done) override;
  void cancel(RequestId id) override;

 private:
  struct Transfer;
  void run();
  void start(std::unique_ptr<Transfer> transfer);
  void finish(std::unique_ptr<Transfer> transfer, int curlCode, bool cancelled);
  // True unless the connection the transfer is about to use is its own new one or is proven to
  // hold no unread byte.
  bool connectionHoldsUnread(const Transfer& transfer, int localPort, int peerPort) const;
  // Starts a transfer that refused its kept connection again, on a new connection; libcurl has
  // closed the refused one.
  void sendOnOwnConnection(std::unique_ptr<Transfer> transfer);

  MainLoop& loop_;
  const Options options_;
  void* multi_ = nullptr;  // CURLM*, kept out of the header
  void* share_ = nullptr;  // CURLSH*: the TLS session cache
  struct Trust;
  std::unique_ptr<Trust> trust_;  // used on the worker thread only
  std::atomic<RequestId> nextId_{1};

  std::mutex mutex_;
  std::deque<std::unique_ptr<Transfer>> incoming_;
  std::set<RequestId> cancels_;
  bool stop_ = false;

  // Touched only by the worker thread (and by the destructor once it has stopped).
  std::map<RequestId, std::unique_ptr<Transfer>> active_;
  std::map<int, RequestId> sockets_;  // open sockets, each with the request that opened it
  std::thread worker_;
};

}  // namespace mvs::platform
