// The transport's default trust, the system's own certificates, seen through private copies of
// the system's CA bundle and folder: a server vouched for by the bundle or by a hashed
// certificate in the folder is trusted and one vouched for by neither is refused, as libcurl's
// own loading had it; any number of new connections, of any number of transports, read the
// bundle once, and a change to the bundle or the folder reaches the next one.

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "platform/curl_transport.h"
#include "platform/once.h"
#include "platform/thread_loop.h"
#include "testsupport/https_test_server.h"
#include "testsupport/private_namespace.h"
#include "testsupport/private_trust.h"
#include "testsupport/test_pki.h"

namespace mvs::platform {
namespace {

using std::chrono::milliseconds;

// A new connection for every request, closed after it, so a server stops at once.
CurlTransport::Options newConnections() {
  CurlTransport::Options options;
  options.reuseIdleLimit = std::chrono::seconds(0);
  return options;
}

// One request on the transport to a new server of the CA's (a new port: no TLS session to resume).
HttpOutcome requestTo(ThreadLoop& loop, CurlTransport& transport, const test::TestCa& ca) {
  test::HttpsTestServer server(ca.issueServer());
  server.http().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body, "text/plain");
  });
  if (!server.start()) return HttpOutcome::Failed;
  HttpRequest r;
  r.url = server.url("/echo");
  r.setBody("{}");
  std::optional<HttpOutcome> outcome;
  transport.send(std::move(r), Once<void(HttpResult)>("completion", [&](HttpResult result) { outcome = result.outcome; }));
  EXPECT_TRUE(loop.runUntil([&] { return outcome.has_value(); }, milliseconds(15'000)));
  return outcome.value_or(HttpOutcome::Failed);
}

TEST(CurlSystemTrust, TheBundleAndTheFolderVouchAsLibcurlsOwnLoadingDid) {
  test::TestCa ca("System Trust Test CA");
  ThreadLoop loop;
  const std::string skip = test::onThreadOfItsOwn<test::PrivateSystemTrust>([&](test::PrivateSystemTrust& trust) {
    X509* cert = ca.identity().cert.get();
    struct Case {
      const char* name;
      std::function<bool()> change;
      HttpOutcome outcome;
    } cases[] = {
        {"in neither", [&] { return trust.setBundle(""); }, HttpOutcome::TlsFailure},
        {"added to the bundle", [&] { return trust.setBundle(ca.certPem()); }, HttpOutcome::Completed},
        {"in the folder alone", [&] { return trust.setBundle("") && trust.addToFolder(cert); }, HttpOutcome::Completed},
        {"taken out of the folder", [&] { return trust.removeFromFolder(cert); }, HttpOutcome::TlsFailure},
    };
    // One transport throughout: what it trusts follows each change.
    CurlTransport transport(loop, newConnections());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_TRUE(c.change());
      EXPECT_STREQ(httpOutcomeName(requestTo(loop, transport, ca)), httpOutcomeName(c.outcome));
    }
  });
  if (!skip.empty()) GTEST_SKIP() << "no private copy of the system's trust: " << skip;
}

// Reading and parsing a system bundle costs far more than a handshake on loopback, and every
// transport in the process trusts the same one.
TEST(CurlSystemTrust, NewConnectionsOfEveryTransportReadTheSystemBundleOnce) {
  test::TestCa ca("System Trust Test CA");
  ThreadLoop loop;
  const std::string skip = test::onThreadOfItsOwn<test::PrivateSystemTrust>([&](test::PrivateSystemTrust& trust) {
    ASSERT_FALSE(trust.bundlePath().empty());
    ASSERT_TRUE(trust.setBundle(ca.certPem()));
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Closes too: inotify folds an event into an identical one still unread.
    ASSERT_GE(::inotify_add_watch(watch, trust.bundlePath().c_str(), IN_OPEN | IN_CLOSE), 0);
    constexpr int kTransports = 2, kConnections = 3;
    for (int t = 0; t < kTransports; ++t) {
      CurlTransport transport(loop, newConnections());
      for (int i = 0; i < kConnections; ++i)
        EXPECT_STREQ(httpOutcomeName(requestTo(loop, transport, ca)), httpOutcomeName(HttpOutcome::Completed))
            << t << "/" << i;
    }
    int opens = 0;
    alignas(inotify_event) char events[4096];
    for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(events + at);
        opens += (e->mask & IN_OPEN) != 0;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    ::close(watch);
    EXPECT_EQ(opens, 1) << "the bundle was opened for " << opens << " of " << kTransports * kConnections
                        << " new connections of " << kTransports << " transports";
  });
  if (!skip.empty()) GTEST_SKIP() << "no private copy of the system's trust: " << skip;
}

}  // namespace
}  // namespace mvs::platform
