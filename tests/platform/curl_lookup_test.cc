// A name lookup that never gets an answer, as on a flaky network, holds up nothing but its own
// request: the transport's end, the request's cancel and its time-out and the process exiting
// all go on while it hangs, and the transport serves its other requests meanwhile. (Its loop
// going: curl_default_transport_test.)

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/curl_transport.h"
#include "platform/thread_loop.h"
#include "testsupport/https_test_server.h"
#include "testsupport/private_namespace.h"
#include "testsupport/silent_resolver.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_pki.h"

namespace mvs::platform {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr const char* kHangingUrl = "https://lookup-never-answered.test/x";

HttpRequest post(const std::string& url) {
  HttpRequest r;
  r.url = url;
  r.setBody("{}");
  return r;
}

// Sends, and sets `outcome` on the loop.
HttpTransport::RequestId send(HttpTransport& transport, const std::string& url, std::optional<HttpOutcome>& outcome) {
  return transport.send(post(url), [&outcome](HttpResult r) { outcome = r.outcome; });
}

// Waits on the loop for `arrived` while the lookup hangs. When it does not come (a step waited
// for the lookup), the server answers at last, so that everything can end, and the wait has
// failed.
bool whileTheLookupHangs(test::SilentResolver& dns, ThreadLoop& loop, const std::function<bool()>& arrived) {
  if (loop.runUntil(arrived, milliseconds(20'000))) return true;
  dns.release();
  loop.runUntil(arrived, milliseconds(60'000));
  return false;
}

std::string nameOf(const std::optional<HttpOutcome>& outcome) {
  return outcome ? httpOutcomeName(*outcome) : "none";
}

TEST(CurlStuckLookup, NothingWaitsForALookupThatNeverAnswers) {
  test::TestCa ca("Lookup Test CA");
  test::TempDir dir("curl-lookup");
  ASSERT_TRUE(ca.writeCertPem(dir.file("ca.pem")));
  const CurlTransport::Options trustTheCa{dir.file("ca.pem"), std::nullopt};

  struct Case {
    const char* name;
    std::function<void(test::SilentResolver&)> run;
  } cases[] = {
      {"its transport ends",
       [&](test::SilentResolver& dns) {
         ThreadLoop loop;
         auto transport = std::make_unique<CurlTransport>(loop, trustTheCa);
         std::optional<HttpOutcome> outcome;
         send(*transport, kHangingUrl, outcome);
         ASSERT_TRUE(dns.waitForQueriesPast(0));
         loop.post([&] { transport.reset(); });
         EXPECT_TRUE(whileTheLookupHangs(dns, loop, [&] { return !transport && outcome; }));
         EXPECT_EQ(nameOf(outcome), httpOutcomeName(HttpOutcome::Cancelled));
       }},
      {"it is cancelled, and its transport serves another request meanwhile",
       [&](test::SilentResolver& dns) {
         test::HttpsTestServer server(ca.issueServer());
         server.http().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
           res.set_content(req.body, "application/json");
         });
         ASSERT_TRUE(server.start());
         ThreadLoop loop;
         CurlTransport transport(loop, trustTheCa);
         std::optional<HttpOutcome> hanging, other;
         auto id = send(transport, kHangingUrl, hanging);
         ASSERT_TRUE(dns.waitForQueriesPast(0));
         transport.cancel(id);
         send(transport, server.url("/echo"), other);
         EXPECT_TRUE(whileTheLookupHangs(dns, loop, [&] { return hanging && other; }));
         EXPECT_EQ(nameOf(hanging), httpOutcomeName(HttpOutcome::Cancelled));
         EXPECT_EQ(nameOf(other), httpOutcomeName(HttpOutcome::Completed));
       }},
      {"its time-out passes",
       [&](test::SilentResolver& dns) {
         ThreadLoop loop;
         CurlTransport::Options shortLimit = trustTheCa;
         shortLimit.timeoutOverride = 300ms;
         CurlTransport transport(loop, shortLimit);
         std::optional<HttpOutcome> outcome;
         send(transport, kHangingUrl, outcome);
         EXPECT_TRUE(whileTheLookupHangs(dns, loop, [&] { return outcome.has_value(); }));
         EXPECT_EQ(nameOf(outcome), httpOutcomeName(HttpOutcome::TimedOut));
         EXPECT_TRUE(dns.waitForQueriesPast(0)) << "no lookup went out";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string skip = test::onThreadOfItsOwn<test::SilentResolver>(c.run);
    if (!skip.empty()) GTEST_SKIP() << "no resolver of our own: " << skip;
  }
}

// The process exits (its main returns, or it calls exit) while a lookup hangs: exit's cleanup
// stops the transport without waiting for the lookup.
TEST(CurlStuckLookup, AProcessExitsWhileALookupHangs) {
  const std::string skip = test::onThreadOfItsOwn<test::SilentResolver>([](test::SilentResolver&) {});
  if (!skip.empty()) GTEST_SKIP() << "no resolver of our own: " << skip;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        test::onThreadOfItsOwn<test::SilentResolver>([](test::SilentResolver& dns) {
          static auto* loop = new ThreadLoop;  // the host's, still running as it exits
          CurlTransport::defaultFor(*loop)->send(post(kHangingUrl), nullptr);
          if (!dns.waitForQueriesPast(0)) std::_Exit(3);
          // An exit still under way by then waits for the lookup.
          std::thread([] {
            std::this_thread::sleep_for(20s);
            std::_Exit(4);
          }).detach();
          std::exit(0);
        });
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace mvs::platform
