// A transport around the real one that spoils the answer of chosen requests while the request
// itself reaches the service, as a gateway or a network that fails on the way back would: the
// client hears a time-out, a gateway's error page or an empty body, whatever the service did.
// A time-out is told at once, so no test waits out a client's time-out. It can also send a
// request where the connection is refused, so it never leaves the device.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <optional>
#include <string>

#include "platform/http_transport.h"
#include "platform/main_loop.h"

namespace mvs::test {

class AnswerSpoilingTransport : public platform::HttpTransport {
 public:
  enum class Spoil {
    kAnsweredLate,  // the service's answer came after the client gave up: a time-out
    kGaveUpAtOnce,  // the client gives up at once; the request goes on to the service
    kGatewayPage,   // a gateway's HTML error page (status 502) in place of the answer
    kEmptyBody,     // status 200 and nothing in the body
    kRefused,       // sent by the real transport to a loopback port that refuses the connection
  };

  AnswerSpoilingTransport(platform::HttpTransport& inner, platform::MainLoop& loop)
      : inner_(inner), loop_(loop) {}
  ~AnswerSpoilingTransport() override {
    if (refusing_ >= 0) ::close(refusing_);
  }
  AnswerSpoilingTransport(const AnswerSpoilingTransport&) = delete;
  AnswerSpoilingTransport& operator=(const AnswerSpoilingTransport&) = delete;

  // The next request whose URL ends with `path` is spoiled so; several queue in order.
  void script(const std::string& path, Spoil spoil) { scripts_[path].push_back(spoil); }
  void clear() { scripts_.clear(); }

  RequestId send(platform::HttpRequest request, Completion done) override {
    const std::optional<Spoil> spoil = take(request.url);
    if (!spoil) return inner_.send(std::move(request), std::move(done));
    if (*spoil == Spoil::kRefused) {
      request.url = refusingUrl(request.url);
      return inner_.send(std::move(request), std::move(done));
    }
    // The spoiled answer is read by the client's completion, not by the reader of the real one.
    request.readReply = nullptr;
    if (*spoil == Spoil::kGaveUpAtOnce) {
      loop_.post([done] { done(timedOut()); });
      return inner_.send(std::move(request), [](platform::HttpResult) {});
    }
    return inner_.send(std::move(request), [spoil = *spoil, done = std::move(done)](platform::HttpResult real) {
      if (spoil == Spoil::kAnsweredLate) return done(timedOut());
      platform::HttpResult r;
      r.outcome = platform::HttpOutcome::Completed;
      if (spoil == Spoil::kGatewayPage) {
        r.status = 502;
        r.headers = {{"Content-Type", "text/html"}};
        const std::string page = "<html><body><h1>502 Bad Gateway</h1></body></html>";
        r.body.assign(page.begin(), page.end());
      } else {
        r.status = 200;
      }
      r.detail = std::string("spoiled; the service answered: ") + platform::httpOutcomeName(real.outcome);
      done(std::move(r));
    });
  }
  void cancel(RequestId id) override { inner_.cancel(id); }

 private:
  static platform::HttpResult timedOut() {
    platform::HttpResult r;
    r.outcome = platform::HttpOutcome::TimedOut;
    r.detail = "spoiled: a time-out";
    return r;
  }
  // The URL with its scheme and host replaced by a loopback port bound and never listened on: a
  // connection there is refused, and the port stays ours while the transport lives.
  std::string refusingUrl(const std::string& url) {
    if (refusing_ < 0) {
      refusing_ = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (refusing_ >= 0 && ::bind(refusing_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::getsockname(refusing_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        refusingPort_ = ntohs(a.sin_port);
      }
    }
    const size_t scheme = url.find("://");
    const size_t path = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    return url.substr(0, scheme + 3) + "127.0.0.1:" + std::to_string(refusingPort_) +
           (path == std::string::npos ? "" : url.substr(path));
  }
  std::optional<Spoil> take(const std::string& url) {
    for (auto& [path, queue] : scripts_) {
      if (queue.empty() || url.size() < path.size() || url.compare(url.size() - path.size(), path.size(), path) != 0)
        continue;
      Spoil s = queue.front();
      queue.pop_front();
      return s;
    }
    return std::nullopt;
  }

  platform::HttpTransport& inner_;
  platform::MainLoop& loop_;
  std::map<std::string, std::deque<Spoil>> scripts_;
  int refusing_ = -1;
  int refusingPort_ = 0;
};

}  // namespace mvs::test
