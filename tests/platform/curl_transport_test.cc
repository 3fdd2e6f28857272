// The libcurl transport against an HTTPS server on 127.0.0.1 with certificates from a CA made
// for the test: success, refused certificates, time-outs, closed ports, multipart uploads
// checked by the server, cancellation; every outcome arrives once, on the main loop.

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/curl_transport.h"
#include "platform/once.h"
#include "platform/thread_loop.h"
#include "testsupport/https_test_server.h"
#include "testsupport/raw_tls_server.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_pki.h"

// Set in a forked child: what the parent's other threads held is out of its reach, so a leak
// check there would report it all.
static bool forkedChild = false;
extern "C" int __lsan_is_turned_off() { return forkedChild ? 1 : 0; }

namespace mvs::platform {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

struct Delivery {
  bool done = false;
  bool onLoop = false;
  HttpResult result;
  Clock::duration elapsed{};
};

// A listening socket that never accepts: the kernel completes the TCP handshake, then nothing.
class SilentListener {
 public:
  SilentListener() { fd_ = test::listeningLoopbackSocket(port_); }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Accepts TLS connections and keeps the first request's bytes exactly as they arrived, so that
// no HTTP library's parsing stands between the client and the check. With a way to end, it keeps
// the connection open after the first answer, then reads a second request on it whole and ends
// the connection without answering, as a service that fails after acting would; any request on
// a further connection is counted.
class RawTlsCapture {
 public:
  enum class End {
    kNone,     // the first answer closes the connection
    kClose,    // the second request read, the connection closed; the service stays
    kRestart,  // the second request read, then the service goes: a reset, and no new connection taken
  };
  explicit RawTlsCapture(const test::TestIdentity& id, End end = End::kNone)
      : server_(id, [this, end](test::RawTlsServer::Connection& c) {
          std::string request = c.readRequest();
          if (c.index() > 0) {
            if (!request.empty()) ++resent_;
            return;
          }
          request_ = std::move(request);
          if (end == End::kNone) {
            c.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
            return;
          }
          c.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
          second_ = c.readRequest();
          if (end == End::kRestart) {
            server_.stopListening();
            c.reset();
          }
        }) {}
  int port() const { return server_.port(); }
  // Valid once the client has its answer.
  const std::string& request() const { return request_; }
  const std::string& secondRequest() const { return second_; }
  int resentRequests() const { return resent_; }
  int accepted() const { return server_.accepted(); }

 private:
  std::string request_;
  std::string second_;
  std::atomic<int> resent_{0};
  test::RawTlsServer server_;  // last: its scripts stop before the members they write go
};

class CurlTransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new test::TestCa("Loopback Test CA");
    other_ = new test::TestCa("Loopback Test CA");  // same name, different key
    dir_ = new test::TempDir("curl-test");
    ASSERT_TRUE(ca_->writeCertPem(dir_->file("ca.pem")));
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete other_;
    delete ca_;
  }

  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(hangMutex_);
      release_ = true;
    }
    hangCv_.notify_all();
    if (server_) server_->stop();
  }

  // Serves with `identity`; the routes: /echo, /hang, /upload.
  void startServer(const test::TestIdentity& identity) {
    server_ = std::make_unique<test::HttpsTestServer>(identity);
    auto& http = server_->http();
    http.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      ++served_;
      res.status = req.has_header("X-Status") ? std::stoi(req.get_header_value("X-Status")) : 200;
      res.set_header("X-Seen-Content-Type", req.get_header_value("Content-Type"));
      res.set_header("X-Remote-Port", std::to_string(req.remote_port));
      res.set_header("X-Session-Reused", req.ssl && SSL_session_reused(const_cast<SSL*>(req.ssl)) ? "1" : "0");
      res.set_content(req.body, "application/json");
    });
    http.Post("/hang", [this](const httplib::Request&, httplib::Response& res) {
      ++served_;
      std::unique_lock<std::mutex> lock(hangMutex_);
      hangCv_.wait_for(lock, std::chrono::seconds(20), [this] { return release_; });
      res.set_content("late", "text/plain");
    });
    http.Post("/upload", [this](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) {
      ++served_;
      std::vector<httplib::MultipartFormData> got;
      if (req.is_multipart_form_data()) {
        reader(
            [&](const httplib::MultipartFormData& part) {
              got.push_back(part);
              return true;
            },
            [&](const char* data, size_t n) {
              got.back().content.append(data, n);
              return true;
            });
      }
      std::string problem;
      if (got.size() != expectedParts_.size()) problem = "part count " + std::to_string(got.size());
      for (size_t i = 0; problem.empty() && i < got.size(); ++i) {
        const auto& g = got[i];
        const auto& e = expectedParts_[i];
        if (g.name != e.name || g.filename != e.filename || g.content_type != e.content_type)
          problem = "part " + std::to_string(i) + " is " + g.name + "/" + g.filename + "/" + g.content_type;
        else if (g.content != e.content)
          problem = "part " + std::to_string(i) + " content differs (" + std::to_string(g.content.size()) + " bytes)";
      }
      res.status = problem.empty() ? 200 : 422;
      res.set_content(problem.empty() ? "ok" : problem, "text/plain");
    });
    ASSERT_TRUE(server_->start());
  }

  CurlTransport::Options options(milliseconds timeout = milliseconds(10'000)) const {
    return CurlTransport::Options{dir_->file("ca.pem"), timeout};
  }

  static HttpRequest post(const std::string& url, std::string_view body) {
    HttpRequest r;
    r.url = url;
    r.headers = {{"Content-Type", "application/json"}};
    r.setBody(body);
    return r;
  }

  // Sends and waits on the loop for the one completion.
  Delivery sendAndWait(HttpTransport& transport, HttpRequest request, milliseconds wall = milliseconds(15'000)) {
    Delivery d;
    auto start = Clock::now();
    transport.send(std::move(request), Once<void(HttpResult)>("completion", [&](HttpResult r) {
                     d.onLoop = loop_.isLoopThread();
                     d.elapsed = Clock::now() - start;
                     d.result = std::move(r);
                     d.done = true;
                   }));
    EXPECT_TRUE(loop_.runUntil([&] { return d.done; }, wall));
    return d;
  }

  static test::TestCa* ca_;
  static test::TestCa* other_;
  static test::TempDir* dir_;

  ThreadLoop loop_;
  std::unique_ptr<test::HttpsTestServer> server_;
  std::atomic<int> served_{0};
  std::mutex hangMutex_;
  std::condition_variable hangCv_;
  bool release_ = false;
  std::vector<httplib::MultipartFormData> expectedParts_;
};

test::TestCa* CurlTransportTest::ca_ = nullptr;
test::TestCa* CurlTransportTest::other_ = nullptr;
test::TempDir* CurlTransportTest::dir_ = nullptr;

TEST_F(CurlTransportTest, ResponsesOfAnyStatusArriveWholeOnTheLoop) {
  startServer(ca_->issueServer());
  CurlTransport transport(loop_, options());
  for (int status : {200, 201, 404, 500}) {
    SCOPED_TRACE(status);
    HttpRequest r = post(server_->url("/echo"), "{\"code\":\"0\",\"s\":\"签名\"}");
    r.headers.emplace_back("X-Status", std::to_string(status));
    Delivery d = sendAndWait(transport, r);
    ASSERT_TRUE(d.done);
    EXPECT_TRUE(d.onLoop);
    EXPECT_EQ(d.result.outcome, HttpOutcome::Completed) << d.result.detail;
    EXPECT_EQ(d.result.status, status);
    EXPECT_EQ(d.result.bodyText(), "{\"code\":\"0\",\"s\":\"签名\"}");
    EXPECT_EQ(d.result.header("content-type"), "application/json");
    EXPECT_EQ(d.result.header("X-SEEN-CONTENT-TYPE"), "application/json");
  }
}

// Back-to-back requests share a connection; without reuse, the second connection resumes the
// first's TLS session rather than repeating the full handshake.
TEST_F(CurlTransportTest, RequestsShareAConnectionElseResumeTheTlsSession) {
  startServer(ca_->issueServer());
  for (int idle : {2, 0}) {
    SCOPED_TRACE(idle);
    auto o = options();
    o.reuseIdleLimit = std::chrono::seconds(idle);
    CurlTransport transport(loop_, o);
    Delivery a = sendAndWait(transport, post(server_->url("/echo"), "1"));
    Delivery b = sendAndWait(transport, post(server_->url("/echo"), "2"));
    ASSERT_EQ(a.result.outcome, HttpOutcome::Completed);
    ASSERT_EQ(b.result.outcome, HttpOutcome::Completed);
    EXPECT_EQ(b.result.bodyText(), "2");
    EXPECT_EQ(a.result.header("X-Remote-Port") == b.result.header("X-Remote-Port"), idle > 0);
    EXPECT_EQ(b.result.header("X-Session-Reused"), idle > 0 ? "0" : "1");
  }
}

// libcurl's own answer to a kept connection dying before the reply is to send the request again
// on a new one; a service may already have acted on it, so the request fails instead, without a
// new connection, and may have reached the service whatever a new connection would have met: a
// service that read it whole and went takes no new one, and a refused connect must not make a
// request it read look never sent.
TEST_F(CurlTransportTest, ARequestIsNeverSentTwiceWhenItsKeptConnectionDiesAndMayHaveReachedTheService) {
  for (auto end : {RawTlsCapture::End::kClose, RawTlsCapture::End::kRestart}) {
    SCOPED_TRACE(end == RawTlsCapture::End::kClose ? "closed, the service stays" : "reset, the service gone");
    RawTlsCapture server(ca_->issueServer(), end);
    CurlTransport transport(loop_, options());
    std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/login";
    Delivery first = sendAndWait(transport, post(url, "{\"n\":1}"));
    ASSERT_EQ(first.result.outcome, HttpOutcome::Completed) << first.result.detail;
    Delivery second = sendAndWait(transport, post(url, "{\"n\":2}"));
    EXPECT_EQ(second.result.outcome, HttpOutcome::Failed) << second.result.detail;
    EXPECT_TRUE(server.secondRequest().find("{\"n\":2}") != std::string::npos) << "not sent on the kept connection";
    EXPECT_EQ(server.resentRequests(), 0);
    EXPECT_EQ(server.accepted(), 1);
  }
}

// A reply is read where it arrives, once, before its completion is posted: a completed one on
// the transport's own thread, a failed one not at all.
TEST_F(CurlTransportTest, RepliesAreReadOffTheLoopBeforeTheirCompletion) {
  startServer(ca_->issueServer());
  CurlTransport transport(loop_, options());
  struct Case {
    const char* name;
    std::string url;
    bool read;
  } cases[] = {{"completed", server_->url("/echo"), true},
               {"refused", "https://127.0.0.1:" + std::to_string(test::closedLoopbackPort()) + "/x", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> reads{0};
    std::atomic<bool> onLoop{false};
    std::string seen;
    HttpRequest r = post(c.url, "{\"n\":1}");
    r.readReply = [&](const HttpResult& result) {
      ++reads;
      onLoop = loop_.isLoopThread();
      seen = result.bodyText();
    };
    int readsBeforeCompletion = -1;
    transport.send(std::move(r), Once<void(HttpResult)>("completion", [&](HttpResult) { readsBeforeCompletion = reads; }));
    ASSERT_TRUE(loop_.runUntil([&] { return readsBeforeCompletion >= 0; }, milliseconds(15'000)));
    EXPECT_EQ(readsBeforeCompletion, c.read ? 1 : 0);
    EXPECT_EQ(reads, readsBeforeCompletion);
    EXPECT_FALSE(onLoop);
    EXPECT_EQ(seen, c.read ? "{\"n\":1}" : "");
  }
}

TEST_F(CurlTransportTest, CertificatesTheTrustFileDoesNotVouchForAreRefused) {
  struct Case {
    const char* name;
    test::TestIdentity identity;
  };
  Case cases[] = {{"issued by another CA", other_->issueServer()},
                  {"issued for another host", ca_->issueServer("DNS:other.invalid")},
                  {"self-signed", {}}};
  test::TestCa selfSigned("127.0.0.1");
  cases[2].identity.cert.reset(X509_dup(selfSigned.identity().cert.get()));
  EVP_PKEY_up_ref(selfSigned.identity().key.get());
  cases[2].identity.key.reset(selfSigned.identity().key.get());

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    startServer(c.identity);
    CurlTransport transport(loop_, options());
    Delivery d = sendAndWait(transport, post(server_->url("/echo"), "{}"));
    EXPECT_EQ(d.result.outcome, HttpOutcome::TlsFailure) << d.result.detail;
    EXPECT_EQ(d.result.status, 0);
    EXPECT_TRUE(d.result.body.empty());
    EXPECT_TRUE(d.onLoop);
    server_->stop();
  }
  EXPECT_EQ(served_, 0);  // no request ever reached a handler
}

// The failure names the file, as libcurl's own words ("error signaled by ssl ctx callback") do
// not.
TEST_F(CurlTransportTest, ACaFileThatCannotBeReadFailsNamingIt) {
  startServer(ca_->issueServer());
  test::TempDir files;
  ASSERT_TRUE(test::writeFile(files.file("not-pem.pem"), "no certificates here\n"));
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {{"missing", files.file("missing.pem")},
               {"a folder", files.path()},
               {"holding no certificate", files.file("not-pem.pem")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CurlTransport transport(loop_, CurlTransport::Options{c.path, milliseconds(10'000)});
    Delivery d = sendAndWait(transport, post(server_->url("/echo"), "{}"));
    EXPECT_EQ(d.result.outcome, HttpOutcome::TlsFailure);
    EXPECT_EQ(d.result.detail, "the trusted certificates could not be read from " + c.path);
    EXPECT_TRUE(d.onLoop);
  }
  EXPECT_EQ(served_, 0);
}

TEST_F(CurlTransportTest, ServerThatNeverAnswersEndsInTimeOutWithinTheLimit) {
  startServer(ca_->issueServer());
  SilentListener silent;
  const milliseconds limit(300);
  struct Case {
    const char* name;
    std::string url;
  };
  for (const Case& c : {Case{"request sent, no answer", server_->url("/hang")},
                        Case{"connection accepted, no handshake",
                             "https://127.0.0.1:" + std::to_string(silent.port()) + "/"}}) {
    SCOPED_TRACE(c.name);
    CurlTransport transport(loop_, options(limit));
    Delivery d = sendAndWait(transport, post(c.url, "{}"));
    EXPECT_EQ(d.result.outcome, HttpOutcome::TimedOut) << d.result.detail;
    EXPECT_TRUE(d.onLoop);
    // libcurl's timers have millisecond granularity of their own, so allow a little slack
    // below; above, a loaded CI machine can be slow to deliver, and a missing limit would
    // hang for minutes, not seconds.
    EXPECT_GE(d.elapsed, limit - milliseconds(50));
    EXPECT_LT(d.elapsed, limit + milliseconds(4000));
  }
}

TEST_F(CurlTransportTest, RequestTimeOutAppliesWithoutOverride) {
  startServer(ca_->issueServer());
  CurlTransport transport(loop_, CurlTransport::Options{dir_->file("ca.pem"), std::nullopt});
  HttpRequest r = post(server_->url("/hang"), "{}");
  r.timeout = milliseconds(200);
  Delivery d = sendAndWait(transport, r);
  EXPECT_EQ(d.result.outcome, HttpOutcome::TimedOut);
  EXPECT_LT(d.elapsed, milliseconds(4200));
}

TEST_F(CurlTransportTest, ClosedPortIsNoConnection) {
  CurlTransport transport(loop_, options());
  Delivery d =
      sendAndWait(transport, post("https://127.0.0.1:" + std::to_string(test::closedLoopbackPort()) + "/x", "{}"));
  EXPECT_EQ(d.result.outcome, HttpOutcome::NoConnection) << d.result.detail;
  EXPECT_TRUE(d.onLoop);
  EXPECT_LT(d.elapsed, milliseconds(5000));
}

// A reply is taken up to the request's bound and no further: past it the transfer ends as a
// failure without the body, however the bytes were split on the way.
TEST_F(CurlTransportTest, ARepliesBodyPastTheRequestsBoundEndsAsAFailureWithoutIt) {
  startServer(ca_->issueServer());
  CurlTransport transport(loop_, options());
  const std::string body = "{\"pad\":\"" + std::string(100'000, 'x') + "\"}";
  struct Case {
    size_t bound;
    HttpOutcome outcome;
  } cases[] = {{body.size(), HttpOutcome::Completed}, {body.size() - 1, HttpOutcome::Failed}, {1, HttpOutcome::Failed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    HttpRequest r = post(server_->url("/echo"), body);
    r.maxReplyBytes = c.bound;
    Delivery d = sendAndWait(transport, r);
    ASSERT_TRUE(d.done);
    EXPECT_EQ(d.result.outcome, c.outcome) << d.result.detail;
    EXPECT_EQ(d.result.bodyText(), c.outcome == HttpOutcome::Completed ? body : "");
    if (c.outcome == HttpOutcome::Failed) {
      EXPECT_EQ(d.result.detail, "reply body longer than " + std::to_string(c.bound) + " bytes");
    }
  }
}

TEST_F(CurlTransportTest, MultipartPartsArriveInOrderAndByteExact) {
  startServer(ca_->issueServer());
  test::TempDir files;
  std::mt19937 rng(7);
  auto randomBytes = [&](size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  };
  Bytes jpeg = randomBytes(70'000);
  jpeg[0] = 0xFF, jpeg[1] = 0xD8;
  Bytes video = randomBytes(600'000);
  // A body that looks like the boundary's start must survive too.
  std::string tricky = "line1\r\n--not-a-boundary\r\nline2\r\n\r\n";
  ASSERT_TRUE(test::writeFile(files.file("rec.mp4"), std::string(video.begin(), video.end())));

  HttpRequest r;
  r.url = server_->url("/upload");
  r.form = {FormPart::text("bizSeqNo", "seq-1"),
            FormPart::text("csrfToken", "tok"),
            FormPart::text("name", "张三"),
            FormPart::file("photoFile", "bestface-photoFile-123.jpg", "image/jpg", jpeg),
            FormPart::text("sourcePhotoStr", tricky),
            FormPart::text("empty", ""),
            FormPart::fileFromPath("videoFile", "rec.mp4", "video/mp4", files.file("rec.mp4"))};
  auto text = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
  expectedParts_ = {{"bizSeqNo", "seq-1", "", ""},
                    {"csrfToken", "tok", "", ""},
                    {"name", "张三", "", ""},
                    {"photoFile", text(jpeg), "bestface-photoFile-123.jpg", "image/jpg"},
                    {"sourcePhotoStr", tricky, "", ""},
                    {"empty", "", "", ""},
                    {"videoFile", text(video), "rec.mp4", "video/mp4"}};

  CurlTransport transport(loop_, options());
  Delivery d = sendAndWait(transport, r);
  ASSERT_EQ(d.result.outcome, HttpOutcome::Completed) << d.result.detail;
  EXPECT_EQ(d.result.status, 200) << d.result.bodyText();
  EXPECT_TRUE(d.onLoop);

  // The server notices a swapped order.
  std::swap(r.form[0], r.form[1]);
  Delivery swapped = sendAndWait(transport, r);
  EXPECT_EQ(swapped.result.status, 422);
}

TEST_F(CurlTransportTest, CallerBuiltBodyAndHeadersGoOutUnchanged) {
  // A multipart body with a boundary and a disposition line no form library would produce.
  const std::string boundary = "sf5$sd#djkslajs";
  const std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"data\"\r\n\r\nabc\r\n--" +
                           boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"v.mp4\";Content-Type="
                           "application/octet-stream\r\n\r\n" +
                           std::string("\0\x01\xff", 3) + "\r\n--" + boundary + "--\r\n";
  const std::string type = "multipart/form-data; charset=utf-8;boundary=" + boundary;
  RawTlsCapture capture(ca_->issueServer());
  HttpRequest r;
  r.url = "https://127.0.0.1:" + std::to_string(capture.port()) + "/api/v1/facePlug/storeVideo";
  r.headers = {{"Content-Type", type}, {"medium", "ABC"}, {"Content-Length", std::to_string(body.size())}};
  r.setBody(body);
  CurlTransport transport(loop_, options());
  Delivery d = sendAndWait(transport, r);
  ASSERT_EQ(d.result.outcome, HttpOutcome::Completed) << d.result.detail;
  EXPECT_EQ(d.result.bodyText(), "ok");

  const std::string& raw = capture.request();
  auto headEnd = raw.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  std::string head = raw.substr(0, headEnd + 2);
  EXPECT_EQ(head.rfind("POST /api/v1/facePlug/storeVideo HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nContent-Type: " + type + "\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nmedium: ABC\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
  EXPECT_EQ(head.find("Content-Length", head.find("Content-Length") + 1), std::string::npos) << "sent twice";
  EXPECT_EQ(head.find("Expect:"), std::string::npos);
  EXPECT_EQ(raw.substr(headEnd + 4), body);
}

TEST_F(CurlTransportTest, ConcurrentRequestsEachGetTheirOwnAnswerOnce) {
  startServer(ca_->issueServer());
  CurlTransport transport(loop_, options());
  constexpr int kRequests = 16;
  std::map<int, std::string> answers;
  for (int i = 0; i < kRequests; ++i) {
    transport.send(post(server_->url("/echo"), "body " + std::to_string(i)),
                   Once<void(HttpResult)>("completion " + std::to_string(i),
                                          [&, i](HttpResult r) { answers[i] = r.bodyText(); }));
  }
  ASSERT_TRUE(loop_.runUntil([&] { return answers.size() == kRequests; }, milliseconds(20'000)));
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(answers[i], "body " + std::to_string(i));
}

TEST_F(CurlTransportTest, CancelAndDestructionEndRequestsInFlightAsCancelled) {
  startServer(ca_->issueServer());
  Delivery cancelled, orphaned;
  {
    CurlTransport transport(loop_, options());
    auto start = Clock::now();
    auto id = transport.send(post(server_->url("/hang"), "{}"), Once<void(HttpResult)>("cancelled", [&](HttpResult r) {
                               cancelled.result = std::move(r);
                               cancelled.elapsed = Clock::now() - start;
                               cancelled.done = true;
                             }));
    transport.send(post(server_->url("/hang"), "{}"), Once<void(HttpResult)>("orphaned", [&](HttpResult r) {
                     orphaned.result = std::move(r);
                     orphaned.done = true;
                   }));
    ASSERT_TRUE(loop_.runUntil([&] { return served_ == 2; }, milliseconds(10'000)));
    transport.cancel(id);
    ASSERT_TRUE(loop_.runUntil([&] { return cancelled.done; }, milliseconds(10'000)));
    EXPECT_LT(cancelled.elapsed, milliseconds(5'000));
    transport.cancel(id);  // a second cancel is harmless
  }
  ASSERT_TRUE(loop_.runUntil([&] { return orphaned.done; }, milliseconds(10'000)));
  EXPECT_EQ(cancelled.result.outcome, HttpOutcome::Cancelled);
  EXPECT_EQ(orphaned.result.outcome, HttpOutcome::Cancelled);
}

// A host forks a child without exec while its transports work (one waits on a request, one is
// idle) and the child exits, or first lets a transport go: the child ends at once and cleanly,
// never joining or locking what belongs to the parent's threads, and the parent's transports
// still answer.
TEST_F(CurlTransportTest, AForkedChildThatExitsTouchesNoneOfTheParentsTransports) {
  startServer(ca_->issueServer());
  auto busy = std::make_unique<CurlTransport>(loop_, options());
  auto idle = std::make_unique<CurlTransport>(loop_, options());
  Delivery held;
  busy->send(post(server_->url("/hang"), "{}"), Once<void(HttpResult)>("held", [&](HttpResult r) {
               held.result = std::move(r);
               held.done = true;
             }));
  ASSERT_TRUE(loop_.runUntil([&] { return served_ == 1; }, milliseconds(10'000)));
  for (bool letGoFirst : {false, true}) {
    SCOPED_TRACE(letGoFirst ? "lets a transport go, then exits" : "exits");
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      forkedChild = true;
      if (letGoFirst) delete idle.release();
      std::exit(0);  // exit's cleanup runs, as in a child that returns from its main
    }
    // Bounded only so that a hang fails instead of holding up the suite.
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 6000 && (ended = ::waitpid(child, &status, WNOHANG)) == 0; ++i) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    if (ended == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ADD_FAILURE() << "the child hung as it exited";
      continue;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status)) : "exit " + std::to_string(WEXITSTATUS(status)));
  }
  const Delivery answered = sendAndWait(*idle, post(server_->url("/echo"), "still here"));
  EXPECT_EQ(answered.result.outcome, HttpOutcome::Completed);
  {
    std::lock_guard<std::mutex> lock(hangMutex_);
    release_ = true;
  }
  hangCv_.notify_all();
  ASSERT_TRUE(loop_.runUntil([&] { return held.done; }, milliseconds(10'000)));
  EXPECT_EQ(held.result.outcome, HttpOutcome::Completed);
}

}  // namespace
}  // namespace mvs::platform
