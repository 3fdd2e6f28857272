// An HTTPS server on 127.0.0.1 with an ephemeral port, for loopback tests of clients. Register
// handlers on http() before start(); the server stops when the object dies.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <vector>
#include <thread>

#include "testsupport/test_pki.h"

namespace mvs::test {

class HttpsTestServer {
 public:
  explicit HttpsTestServer(const TestIdentity& identity);
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  httplib::Server& http() { return *server_; }
  // Binds (to an ephemeral port when port is 0) and serves on a thread of its own; returns once
  // requests are accepted. False when the port is in use: a port is never shared.
  bool start(int port = 0);
  void stop();
  int port() const { return port_; }
  // "https://127.0.0.1:<port>" followed by the path.
  std::string url(const std::string& path) const;

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = -1;
};

// A socket listening on 127.0.0.1 at an ephemeral port, which goes to `port`.
int listeningLoopbackSocket(int& port);

// This process's connected sockets whose own port is `localPort` (a server's side of the
// connections its clients opened), each with its peer's port.
struct ConnectedSocket {
  int fd;
  int peerPort;
};
std::vector<ConnectedSocket> connectedSockets(int localPort);

// Why nothing can listen on 127.0.0.1:port now, in the system's words (empty when it can), for
// a program that was refused the port.
std::string loopbackListenProblem(int port);

// A loopback port nothing listens on (bound for a moment, then let go): a client's refused
// connection.
int closedLoopbackPort();

}  // namespace mvs::test
