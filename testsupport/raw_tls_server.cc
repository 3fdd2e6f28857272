#include "testsupport/raw_tls_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "testsupport/https_test_server.h"

namespace mvs::test {

std::string RawTlsServer::Connection::readRequest() {
  std::string request;
  char buf[16384];
  size_t need = std::string::npos;
  while (need == std::string::npos || request.size() < need) {
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n <= 0) return std::string();
    request.append(buf, static_cast<size_t>(n));
    auto end = request.find("\r\n\r\n");
    if (need == std::string::npos && end != std::string::npos) {
      auto cl = request.find("Content-Length: ");
      need = end + 4 + (cl < end ? std::stoul(request.substr(cl + 16)) : 0);
    }
  }
  return request;
}

bool RawTlsServer::Connection::write(std::string_view bytes) {
  return bytes.empty() || SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
}

void RawTlsServer::Connection::reset() {
  linger hard{1, 0};
  ::setsockopt(SSL_get_fd(ssl_), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

RawTlsServer::RawTlsServer(const TestIdentity& identity, Script script,
                           const std::function<void(SSL_CTX*)>& configure)
    : script_(std::move(script)) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx_, identity.cert.get());
  SSL_CTX_use_PrivateKey(ctx_, identity.key.get());
  if (configure) configure(ctx_);
  fd_ = listeningLoopbackSocket(port_);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

void RawTlsServer::stopListening() { ::shutdown(fd_, SHUT_RDWR); }

RawTlsServer::~RawTlsServer() {
  stopListening();
  acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int c : open_) ::shutdown(c, SHUT_RDWR);
  }
  for (auto& t : scripts_) t.join();
  ::close(fd_);
  SSL_CTX_free(ctx_);
}

std::string RawTlsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::string RawTlsServer::jsonResponse(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

std::string RawTlsServer::bodyOf(const std::string& request) {
  auto end = request.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : request.substr(end + 4);
}

void RawTlsServer::acceptLoop() {
  int c;
  while ((c = ::accept(fd_, nullptr, nullptr)) >= 0) {
    int on = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // a late write goes out at once
    const int index = accepted_++;
    std::lock_guard<std::mutex> lock(mutex_);
    open_.push_back(c);
    scripts_.emplace_back([this, c, index] {
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        Connection connection(ssl, index);
        script_(connection);
      }
      SSL_free(ssl);
      {
        std::lock_guard<std::mutex> l(mutex_);
        open_.erase(std::find(open_.begin(), open_.end(), c));
      }
      ::close(c);
    });
  }
}

}  // namespace mvs::test
