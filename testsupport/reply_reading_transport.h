// A transport around another that shows where replies are read: it counts each request's
// reader (readReply) as it runs, and those that ran on the main loop's thread, and once a reply
// has been read it hands the completion the result without its body, so a completion that
// reads the body again, on the loop, finds nothing there. What it shows does not depend on how
// busy the machine is.
#pragma once

#include <atomic>
#include <memory>

#include "platform/http_transport.h"
#include "platform/main_loop.h"

namespace mvs::test {

class ReplyReadingTransport : public platform::HttpTransport {
 public:
  ReplyReadingTransport(platform::HttpTransport& inner, platform::MainLoop& loop) : inner_(inner), loop_(loop) {}

  RequestId send(platform::HttpRequest request, Completion done) override {
    auto read = std::make_shared<std::atomic<bool>>(false);
    if (request.readReply) {
      request.readReply = [this, read, reader = std::move(request.readReply)](const platform::HttpResult& r) {
        ++read_;
        if (loop_.isLoopThread()) ++readOnLoop_;
        reader(r);
        *read = true;
      };
    }
    return inner_.send(std::move(request), [read, done = std::move(done)](platform::HttpResult r) {
      if (*read) r.body.clear();
      done(std::move(r));
    });
  }
  void cancel(RequestId id) override { inner_.cancel(id); }

  // Replies read so far by their requests' readers, and how many of those on the loop's thread.
  int repliesRead() const { return read_; }
  int repliesReadOnTheLoop() const { return readOnLoop_; }

 private:
  platform::HttpTransport& inner_;
  platform::MainLoop& loop_;
  std::atomic<int> read_{0}, readOnLoop_{0};
};

}  // namespace mvs::test
