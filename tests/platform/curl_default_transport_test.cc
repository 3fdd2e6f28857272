// The library's own transports, one per loop, as a host meets them when it makes and drops loops
// (a test bed, a plug-in host, a tool that draws its screens): the transport of a loop that has
// gone is stopped without holding up the loop after it, and lets go of what it held, so loops
// made and dropped by the hundred leave little behind.

#include <gtest/gtest.h>
#include <httplib.h>
#include <malloc.h>

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/curl_transport.h"
#include "platform/thread_loop.h"
#include "testsupport/https_test_server.h"
#include "testsupport/private_namespace.h"
#include "testsupport/private_trust.h"
#include "testsupport/silent_resolver.h"
#include "testsupport/test_pki.h"

// The sanitizers' own count of the heap in use, where one runs.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace mvs::platform {
namespace {

using std::chrono::milliseconds;

// Bytes of the heap in use now.
size_t heapInUse() {
  if (__sanitizer_get_current_allocated_bytes) return __sanitizer_get_current_allocated_bytes();
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

HttpRequest post(const std::string& url) {
  HttpRequest r;
  r.url = url;
  r.setBody("{}");
  return r;
}

// Makes the default transport of the loop given busy; returns what lets its work end.
using MakeBusy = std::function<std::function<void()>(ThreadLoop&)>;

// Drops a loop whose default transport `makeBusy` has kept busy; true when the next loop's
// first call for its own is answered, on that loop, while the other is still busy.
bool nextLoopServedWhileTheGoneOnesIsBusy(const MakeBusy& makeBusy) {
  auto gone = std::make_unique<ThreadLoop>();
  const std::function<void()> endWork = makeBusy(*gone);
  if (!endWork) return false;
  gone.reset();
  ThreadLoop next;
  bool made = false;
  next.post([&] {
    CurlTransport::defaultFor(next);
    made = true;
  });
  const bool meanwhile = next.runUntil([&] { return made; }, milliseconds(20'000));
  endWork();
  next.runUntil([&] { return made; }, milliseconds(60'000));
  return meanwhile;
}

// A stop waits for the transport's worker, which may be busy for a while yet after its loop has
// gone: it reads replies (as the clients parse theirs there), and waits on name lookups.
TEST(CurlDefaultTransport, ANewLoopsTransportIsMadeWhileTheGoneLoopsIsStillBusy) {
  httplib::Server server;
  server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body, "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });

  std::string skip;
  struct Case {
    const char* name;
    std::function<void()> run;
  } cases[] = {
      {"its worker reads a slow reply",
       [&] {
         std::promise<void> reading, readerGoes;
         std::shared_future<void> readerMayGo = readerGoes.get_future().share();
         EXPECT_TRUE(nextLoopServedWhileTheGoneOnesIsBusy([&](ThreadLoop& gone) -> std::function<void()> {
           HttpRequest r = post("http://127.0.0.1:" + std::to_string(port) + "/echo");
           r.readReply = [&reading, readerMayGo](const HttpResult&) {
             reading.set_value();
             readerMayGo.wait();
           };
           CurlTransport::defaultFor(gone)->send(std::move(r), nullptr);
           if (reading.get_future().wait_for(std::chrono::seconds(20)) != std::future_status::ready) return nullptr;
           return [&] { readerGoes.set_value(); };
         }));
       }},
      {"its request waits on a name lookup that never gets an answer",
       [&] {
         skip = test::onThreadOfItsOwn<test::SilentResolver>([](test::SilentResolver& dns) {
           EXPECT_TRUE(nextLoopServedWhileTheGoneOnesIsBusy([&](ThreadLoop& gone) -> std::function<void()> {
             CurlTransport::defaultFor(gone)->send(post("https://lookup-never-answered.test/x"), nullptr);
             if (!dns.waitForQueriesPast(0)) return nullptr;
             return [&] { dns.release(); };
           }));
         });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
  }
  server.stop();
  serving.join();
  if (!skip.empty()) GTEST_SKIP() << "no resolver of our own: " << skip;
}

// Each loop's one call makes a connection, a TLS session and the trusted store its transport
// verifies the server against.
TEST(CurlDefaultTransport, LoopsMadeAndDroppedByTheHundredLeaveLittleBehind) {
  test::TestCa ca("Default Transport Test CA");
  const std::string skip = test::onThreadOfItsOwn<test::PrivateSystemTrust>([&](test::PrivateSystemTrust& trust) {
    ASSERT_TRUE(trust.setBundle(ca.certPem()));
    test::HttpsTestServer server(ca.issueServer());
    server.http().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body, "text/plain");
    });
    // Else the last transport's kept connection holds the server's stop for its keep-alive time.
    server.http().set_keep_alive_timeout(1);
    ASSERT_TRUE(server.start());
    auto oneLoopOneCall = [&] {
      ThreadLoop loop;
      std::optional<HttpOutcome> outcome;
      CurlTransport::defaultFor(loop)->send(post(server.url("/echo")), [&](HttpResult r) { outcome = r.outcome; });
      EXPECT_TRUE(loop.runUntil([&] { return outcome.has_value(); }, milliseconds(20'000)));
      return outcome.value_or(HttpOutcome::Failed);
    };
    ASSERT_EQ(oneLoopOneCall(), HttpOutcome::Completed);  // what the process keeps once
    const size_t before = heapInUse();
#ifdef MVS_SANITIZER_BUILD
    constexpr int kLoops = 100;  // as many as a sanitizer's pace allows
#else
    constexpr int kLoops = 400;
#endif
    for (int i = 0; i < kLoops; ++i) ASSERT_EQ(oneLoopOneCall(), HttpOutcome::Completed) << i;
    const size_t after = heapInUse();
    const double grownMb = after > before ? static_cast<double>(after - before) / (1 << 20) : 0;
    EXPECT_LT(grownMb, 16.0) << kLoops << " loops";
  });
  if (!skip.empty()) GTEST_SKIP() << "no private copy of the system's trust: " << skip;
}

}  // namespace
}  // namespace mvs::platform
