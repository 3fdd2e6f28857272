// A transport that counts its requests from send until their completion has run, so a stepped
// test can hold loop time while the network answers.
#pragma once

#include <atomic>

#include "platform/http_transport.h"

namespace mvs::test {

class InFlightTransport : public platform::HttpTransport {
 public:
  explicit InFlightTransport(platform::HttpTransport& inner) : inner_(inner) {}
  RequestId send(platform::HttpRequest request, Completion done) override {
    ++inFlight_;
    ++sent_;
    return inner_.send(std::move(request), [this, done = std::move(done)](platform::HttpResult r) {
      done(std::move(r));
      --inFlight_;
    });
  }
  void cancel(RequestId id) override { inner_.cancel(id); }
  bool busy() const { return inFlight_ > 0; }
  int sent() const { return sent_; }

 private:
  platform::HttpTransport& inner_;
  std::atomic<int> inFlight_{0}, sent_{0};
};

}  // namespace mvs::test
