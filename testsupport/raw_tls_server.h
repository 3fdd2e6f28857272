// A TLS server on 127.0.0.1 that speaks no HTTP of its own: each connection it accepts goes, on
// a thread of its own, to the test's script, which reads requests and writes whatever bytes it
// likes whenever it likes. It plays the services, proxies and balancers that break the rules an
// HTTP library would not let a test break: bytes after a reply, lengths that do not match.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testsupport/test_pki.h"

namespace mvs::test {

class RawTlsServer {
 public:
  class Connection {
   public:
    // One request as its bytes arrived (head and Content-Length body); empty once the peer has
    // closed, or the server is stopping.
    std::string readRequest();
    // False unless every byte was written.
    bool write(std::string_view bytes);
    // 0 for the first connection accepted, 1 for the next, ...
    int index() const { return index_; }
    // Ends the connection with a reset once the script returns, as a process that dies does:
    // no TLS close, no orderly end of stream.
    void reset();

   private:
    friend class RawTlsServer;
    Connection(SSL* ssl, int index) : ssl_(ssl), index_(index) {}
    SSL* ssl_;
    int index_;
  };
  using Script = std::function<void(Connection&)>;

  // `configure`, when given, sets the server's context up further (protocol versions, ciphers)
  // before it listens.
  RawTlsServer(const TestIdentity& identity, Script script, const std::function<void(SSL_CTX*)>& configure = {});
  // Shuts the listener and every open connection down and waits for the scripts to return.
  ~RawTlsServer();
  RawTlsServer(const RawTlsServer&) = delete;
  RawTlsServer& operator=(const RawTlsServer&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:<port>" followed by the path.
  std::string url(const std::string& path) const;
  // Connections accepted so far.
  int accepted() const { return accepted_; }
  // Takes no further connection: a connect to the port is refused from now on, as from a service
  // that has gone. Connections already open stay. Any thread, a script's included.
  void stopListening();

  // A 200 response with a JSON body of the given bytes and a Content-Length that matches it.
  static std::string jsonResponse(std::string_view body);
  // The body of a request as readRequest gives it.
  static std::string bodyOf(const std::string& request);

 private:
  void acceptLoop();

  SSL_CTX* ctx_ = nullptr;
  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<int> open_;  // sockets of connections whose script is running
  std::vector<std::thread> scripts_;
  std::thread acceptor_;
};

}  // namespace mvs::test
