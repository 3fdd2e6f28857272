// The real HTTP transport, over libcurl. A request with a body may go out on a connection kept
// from a recent request, but only on one that holds nothing unread: a byte waiting on it, in
// the socket or in the TLS layer, was sent after an earlier reply and must never be read as this
// request's, so the request goes out on a new connection instead. It is never sent twice: when
// a kept connection dies under it, the request fails instead of being re-sent on another, and no
// other connection is opened for it. TLS
// sessions are kept so a new connection resumes the last one. All transfers run on one worker
// thread and each outcome is posted to the main loop while that loop lives; once it has gone,
// the worker ends and outcomes are let go unrun. Every transport still working when the process
// exits is stopped before OpenSSL's exit cleanup, so no transfer is inside OpenSSL then; a child
// forked without exec touches none of them as it exits or lets one go (their workers are the
// parent's). A name lookup that never gets an answer holds up only its own request: nothing
// waits for libcurl's lookup thread once the request is let go. TLS verification of the peer and
// of the host name is always on; the certificates it trusts are read once and kept for every new
// connection while the files they come from are unchanged, the system's once for every transport
// in the process.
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
#include "platform/loop_ref.h"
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

  // Completions go to `loop` through its link; call on the loop's thread, or while it surely
  // lives.
  explicit CurlTransport(MainLoop& loop);
  CurlTransport(MainLoop& loop, Options options);
  // Requests still in flight end with Cancelled.
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  // The library's own transport for `loop`, trusting the system's store: one per loop, made on
  // first use; null once the loop has started to go (nothing is sent for a loop that has gone).
  // Once the loop has gone, the next call, for any loop, hands its transport to a thread of the
  // library's own that stops it and lets its handles, TLS state and store go. The object itself
  // is never freed, so a pointer to it stays valid; a stopped one ends requests unrun.
  static CurlTransport* defaultFor(const LoopRef& loop);

  RequestId send(HttpRequest request, Completion done) override;
  void cancel(RequestId id) override;

 private:
  struct Transfer;
  // Ends every transfer, joins the worker and frees the libcurl handles (their TLS state with
  // them) and the trusted store; idempotent. At exit (`deliver` false) the outcomes are let go
  // unrun.
  void shutdown(bool deliver);
  static void shutdownAllAtExit();
  void run();
  void start(std::unique_ptr<Transfer> transfer);
  void finish(std::unique_ptr<Transfer> transfer, int curlCode, bool cancelled);
  // True unless the connection the transfer is about to use is its own new one or is proven to
  // hold no unread byte.
  bool connectionHoldsUnread(const Transfer& transfer, int localPort, int peerPort) const;
  // Starts a transfer that refused its kept connection again, on a new connection; libcurl has
  // closed the refused one.
  void sendOnOwnConnection(std::unique_ptr<Transfer> transfer);

  const std::shared_ptr<LoopLink> link_;
  const Options options_;
  const int maker_;  // the process that made it (a pid)
  void* multi_ = nullptr;  // CURLM*, kept out of the header
  void* share_ = nullptr;  // CURLSH*: the TLS session cache
  struct Trust;
  std::shared_ptr<Trust> trust_;  // the system's is shared by transports; used on the worker thread
  std::atomic<RequestId> nextId_{1};
  std::atomic<bool> deliver_{true};

  std::mutex shutdownMutex_;
  std::mutex mutex_;  // guards what follows, and the multi handle's wake-up against its end
  std::deque<std::unique_ptr<Transfer>> incoming_;
  std::set<RequestId> cancels_;
  bool stop_ = false;

  // Touched only by the worker thread (and by the destructor once it has stopped).
  std::map<RequestId, std::unique_ptr<Transfer>> active_;
  std::map<int, RequestId> sockets_;  // open sockets, each with the request that opened it
  std::thread worker_;
};

}  // namespace mvs::platform
