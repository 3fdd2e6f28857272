// The scriptable transport: requests are recorded, each ends once with the outcome the test
// chooses, and the outcome arrives through the main loop.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fake_transport.h"
#include "platform/manual_loop.h"

namespace mvs::platform {
namespace {

// Sets only the URL, the JSON content type and the body, so a case that needs a reply reader or a
// size bound sets it on the returned request before sending.
HttpRequest post(const std::string& url, std::string_view body) {
  HttpRequest r;
  r.url = url;
  r.headers = {{"Content-Type", "application/json"}};
  r.setBody(body);
  return r;
}

TEST(FakeTransport, EachOutcomeIsDeliveredOnceThroughTheLoop) {
  ManualLoop loop;
  FakeTransport transport(loop);
  // Both vectors get their full size before any send, because the completions index into them by
  // request number and run later, from `drain()`.
  std::vector<HttpResult> results(4);
  std::vector<int> calls(4, 0);
  std::vector<HttpTransport::RequestId> ids;
  // `i` is captured by value: the completions run after this loop has ended, when a reference to
  // it would dangle.
  for (int i = 0; i < 4; ++i)
    ids.push_back(transport.send(post("https://svc/" + std::to_string(i), "{}"), [&, i](HttpResult r) {
      ++calls[static_cast<size_t>(i)];
      results[static_cast<size_t>(i)] = std::move(r);
    }));
  // Ids are listed as pending in the order they were sent.
  EXPECT_EQ(transport.pending(), ids);
  ASSERT_EQ(transport.requests().size(), 4u);
  EXPECT_EQ(transport.request(ids[2])->url, "https://svc/2");

  EXPECT_TRUE(transport.respond(ids[0], 500, "{\"code\":\"0\"}", {{"Content-Type", "application/json"}}));
  EXPECT_TRUE(transport.timeOut(ids[1]));
  EXPECT_TRUE(transport.fail(ids[2], HttpOutcome::NoConnection, "refused"));
  // Cancelling counts as an outcome too: it takes the request out of pending, and its completion
  // still arrives, as `Cancelled`.
  transport.cancel(ids[3]);
  // A second outcome for the same request is refused, whatever it is.
  EXPECT_FALSE(transport.respond(ids[0], 200, "again"));
  // One id already ended by the cancel and one that no send here returned are refused alike, with
  // false.
  EXPECT_FALSE(transport.fail(ids[3], HttpOutcome::Failed));
  EXPECT_FALSE(transport.respond(999, 200, ""));
  // A request leaves pending when its outcome is chosen, not when its completion runs; the counts
  // below are still zero at this point.
  EXPECT_TRUE(transport.pending().empty());

  EXPECT_EQ(calls, (std::vector<int>{0, 0, 0, 0}));  // nothing before the loop runs
  loop.drain();
  // Counts rather than flags, so a completion delivered twice would show as 2.
  EXPECT_EQ(calls, (std::vector<int>{1, 1, 1, 1}));
  EXPECT_EQ(results[0].outcome, HttpOutcome::Completed);
  EXPECT_EQ(results[0].status, 500);
  EXPECT_EQ(results[0].bodyText(), "{\"code\":\"0\"}");
  // Set as `Content-Type` and asked for in lower case: the lookup ignores the case of header
  // names.
  EXPECT_EQ(results[0].header("content-type"), "application/json");
  EXPECT_EQ(results[1].outcome, HttpOutcome::TimedOut);
  EXPECT_EQ(results[2].outcome, HttpOutcome::NoConnection);
  EXPECT_EQ(results[2].detail, "refused");
  EXPECT_EQ(results[3].outcome, HttpOutcome::Cancelled);
}

// As a real transport: a completed reply is read once, before its completion is posted; a
// failed request is not read.
TEST(FakeTransport, CompletedRepliesAreReadBeforeTheirCompletion) {
  ManualLoop loop;
  FakeTransport transport(loop);
  std::vector<std::string> events;
  auto send = [&](const std::string& name) {
    HttpRequest r = post("https://svc/" + name, "{}");
    // `name` is copied into both callbacks because they outlive this call of the helper; `events`
    // is shared by reference to record one common order.
    r.readReply = [&events, name](const HttpResult& result) { events.push_back("read " + name + " " + result.bodyText()); };
    return transport.send(std::move(r), [&events, name](HttpResult) { events.push_back("done " + name); });
  };
  auto answered = send("a"), failed = send("b");
  transport.respond(answered, 200, "{\"code\":\"0\"}");
  transport.fail(failed, HttpOutcome::NoConnection);
  // The reader runs inside `respond` itself, so its entry is there before the loop has run.
  EXPECT_EQ(events, std::vector<std::string>{"read a {\"code\":\"0\"}"});
  loop.drain();
  EXPECT_EQ(events, (std::vector<std::string>{"read a {\"code\":\"0\"}", "done a", "done b"}));
}

TEST(FakeTransport, ResponderAnswersAsRequestsArriveOrLeavesThemPending) {
  ManualLoop loop;
  FakeTransport transport(loop);
  transport.setResponder([](const HttpRequest& r) -> std::optional<HttpResult> {
    // No result means no answer yet: the request stays pending until the test ends it by hand.
    if (r.url.find("/hold") != std::string::npos) return std::nullopt;
    HttpResult res;
    res.outcome = HttpOutcome::Completed;
    res.status = 200;
    res.body = r.body;  // echo
    return res;
  });
  std::string echoed;
  bool heldDone = false;
  transport.send(post("https://svc/echo", "ping"), [&](HttpResult r) { echoed = r.bodyText(); });
  auto held = transport.send(post("https://svc/hold", "x"), [&](HttpResult) { heldDone = true; });
  loop.drain();
  EXPECT_EQ(echoed, "ping");
  EXPECT_FALSE(heldDone);
  EXPECT_EQ(transport.pending(), std::vector<HttpTransport::RequestId>{held});
  // A request the responder passed over can still be answered by id while the responder is set.
  EXPECT_TRUE(transport.respond(held, 200, ""));
  loop.drain();
  EXPECT_TRUE(heldDone);
}

// As the real transport: an answer past the request's bound arrives as a failure without it.
TEST(FakeTransport, AnswerPastTheRequestsBoundArrivesAsAFailure) {
  ManualLoop loop;
  FakeTransport transport(loop);
  std::vector<HttpResult> got;
  // The reply "four" is 4 bytes: a bound of 4 just admits it, a bound of 3 is one byte short, so
  // the bound itself is still allowed.
  for (size_t bound : {size_t{4}, size_t{3}}) {
    HttpRequest r = post("https://svc/", "{}");
    r.maxReplyBytes = bound;
    auto id = transport.send(r, [&](HttpResult result) { got.push_back(std::move(result)); });
    transport.respond(id, 200, "four");
  }
  EXPECT_EQ(HttpRequest().maxReplyBytes, kMaxReplyBytes);
  loop.drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].outcome, HttpOutcome::Completed);
  EXPECT_EQ(got[0].bodyText(), "four");
  EXPECT_EQ(got[1].outcome, HttpOutcome::Failed);
  EXPECT_EQ(got[1].bodyText(), "");
  // The 200 given to `respond` is dropped along with the body, so a caller can't mistake the
  // cut-off answer for a reply.
  EXPECT_EQ(got[1].status, 0);
}

}  // namespace
}  // namespace mvs::platform
