// Web pages load through the transport: finished with the style sheet injected, failed on an
// error status or a transport failure, silent once stopped.
#include <gtest/gtest.h>

#include "platform/fake_transport.h"
#include "platform/manual_loop.h"
#include "platform/ui/controls.h"

namespace mvs::ui {
namespace {

// Loads pages into a WebView over a fake transport and a manual loop, so each test decides when
// the answer comes and when it is delivered. Page wires the view's two callbacks to one list of
// outcomes, which shows both what was reported and that nothing was reported twice. A test starts
// a load, answers it by request id, drains the loop and then reads the list, the state and the
// final HTML.
struct Page {
  platform::ManualLoop loop;
  platform::FakeTransport transport{loop};
  std::shared_ptr<WebView> web = std::make_shared<WebView>(Rect{0, 0, 375, 600});
  std::vector<std::string> outcomes;
  Page() {
    web->userStyleSheet = "body{font-size:14px}";
    web->didFinish = [this](WebView&) { outcomes.push_back("finished"); };
    web->didFail = [this](WebView&, const std::string& e) { outcomes.push_back("failed " + e); };
  }
};

TEST(WebView, LoadOutcomes) {
  struct Case {
    const char* name;
    std::function<void(Page&, platform::HttpTransport::RequestId)> answer;
    std::vector<std::string> outcomes;
    WebView::State state;
  };
  std::vector<Case> cases = {
      {"page",
       [](Page& p, auto id) { p.transport.respond(id, 200, "<html><head></head><body>协议</body></html>"); },
       {"finished"}, WebView::State::Finished},
      {"error status", [](Page& p, auto id) { p.transport.respond(id, 500, "oops"); }, {"failed HTTP 500"},
       WebView::State::Failed},
      {"TLS failure", [](Page& p, auto id) { p.transport.fail(id, platform::HttpOutcome::TlsFailure); },
       {std::string("failed ") + platform::httpOutcomeName(platform::HttpOutcome::TlsFailure)}, WebView::State::Failed},
      {"stopped", [](Page& p, auto id) {
         // The answer arrives after the stop, so it must leave no outcome and the state must stay
         // Idle.
         p.web->stopLoading();
         p.transport.respond(id, 200, "late");
       },
       {}, WebView::State::Idle},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Page p;
    p.web->loadRequest(p.transport, "https://example.test/agreement.html");
    EXPECT_EQ(p.web->state(), WebView::State::Loading);
    ASSERT_EQ(p.transport.requests().size(), 1u);
    EXPECT_EQ(p.transport.requests()[0].method, "GET");
    // Each Page has its own transport and has sent one request, so the count, 1, is also that
    // request's id.
    c.answer(p, p.transport.requests().size());
    p.loop.drain();
    EXPECT_EQ(p.outcomes, c.outcomes);
    EXPECT_EQ(p.web->state(), c.state);
  }
  Page p;
  p.web->loadRequest(p.transport, "https://example.test/a");
  p.transport.respond(1, 200, "<html><head></head><body>协议</body></html>");
  p.loop.drain();
  // With a head present the style goes in just before its closing tag; the text below has no head
  // and gets it in front.
  EXPECT_EQ(p.web->html(), "<html><head><style>body{font-size:14px}</style></head><body>协议</body></html>");
}

TEST(WebView, HtmlTextAndScripts) {
  Page p;
  p.web->loadHTMLString("<p>同意</p>");
  // No drain is needed here: loading from a string reports finished before the call returns.
  EXPECT_EQ(p.outcomes, (std::vector<std::string>{"finished"}));
  EXPECT_EQ(p.web->html(), "<style>body{font-size:14px}</style><p>同意</p>");
  EXPECT_EQ(p.web->evaluateJavaScript("document.title"), "");
  p.web->scriptHandler = [](const std::string& s) { return s == "document.title" ? "协议" : ""; };
  EXPECT_EQ(p.web->evaluateJavaScript("document.title"), "协议");
  // A page released while loading is never called back.
  p.web->loadRequest(p.transport, "https://example.test/b");
  // The request is still open when its view goes. The late answer must add nothing, so the count
  // stays at the one outcome from loadHTMLString.
  p.web.reset();
  p.transport.respond(1, 200, "x");
  p.loop.drain();
  EXPECT_EQ(p.outcomes.size(), 1u);
}

}  // namespace
}  // namespace mvs::ui
