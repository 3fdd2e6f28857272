#include "testsupport/https_test_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>

namespace mvs::test {

namespace {

// The server's only socket option: a port in use is refused, where cpp-httplib's own options
// (SO_REUSEPORT) would let a second server listen beside the first and take a share of its
// connections.
void reuseAddressOnly(int fd) {
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

sockaddr_in loopbackAddress(int port = 0) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// A connection a client keeps open holds its server worker for the keep-alive time (five seconds)
// once the listener has closed, and stop() waits for every worker. Shutting the read side of the
// server's end of each (the sockets of this process whose own address is the server's) ends the
// idle ones at once, while a reply being written still goes out whole.
void endKeptConnections(int port) {
  for (const auto& c : connectedSockets(port)) ::shutdown(c.fd, SHUT_RD);
}

}  // namespace

HttpsTestServer::HttpsTestServer(const TestIdentity& identity)
    : server_(std::make_unique<httplib::SSLServer>(identity.cert.get(), identity.key.get())) {
  // Without it, a response written in two pieces waits for the client's delayed ACK.
  server_->set_tcp_nodelay(true);
  server_->set_socket_options(reuseAddressOnly);
}

HttpsTestServer::~HttpsTestServer() { stop(); }

bool HttpsTestServer::start(int port) {
  if (!server_->is_valid()) return false;
  if (port == 0) port_ = server_->bind_to_any_port("127.0.0.1");
  else port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
  if (port_ <= 0) return false;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  for (int i = 0; i < 2000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return server_->is_running();
}

void HttpsTestServer::stop() {
  if (thread_.joinable()) {
    server_->stop();
    if (port_ > 0) endKeptConnections(port_);
    thread_.join();
  }
}

std::string HttpsTestServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<ConnectedSocket> connectedSockets(int localPort) {
  std::vector<ConnectedSocket> found;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return found;
  while (const dirent* e = ::readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    if (fd <= 2 || fd == ::dirfd(dir)) continue;
    sockaddr_in own{}, peer{};
    socklen_t len = sizeof own;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len) != 0 || own.sin_family != AF_INET ||
        ntohs(own.sin_port) != localPort)
      continue;
    len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) found.push_back({fd, ntohs(peer.sin_port)});
  }
  ::closedir(dir);
  return found;
}

int listeningLoopbackSocket(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopbackAddress();
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

std::string loopbackListenProblem(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::strerror(errno);
  reuseAddressOnly(fd);  // as the server's socket, so the answer is the one it had
  sockaddr_in a = loopbackAddress(port);
  std::string problem;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) problem = std::strerror(errno);
  ::close(fd);
  return problem;
}

int closedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopbackAddress();
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace mvs::test
