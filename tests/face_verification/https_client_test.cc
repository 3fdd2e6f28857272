// The face service client over real HTTPS on loopback (libcurl with verification on, a test CA):
// what the server decodes is what the host handed over, and transport faults end in "-2".

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "face_verification/NQFaceConfigManager.h"
#include "face_verification/NQFaceDataHelper.h"
#include "platform/base64.h"
#include "platform/curl_transport.h"
#include "platform/json_reply.h"
#include "platform/manual_loop.h"
#include "testsupport/https_test_server.h"
#include "testsupport/reply_reading_transport.h"
#include "testsupport/temp_dir.h"

namespace mvs {
namespace {

// Handlers run on the server's own threads while the test body and the client's callbacks run on
// the test thread, so what they share (the recorded requests, the login reply, the hold flags) is
// read and written under mutex_. Callbacks arrive when loop_ is drained, so the locals they
// capture need no lock.
class NQFaceHttps : public ::testing::Test {
 protected:
  void SetUp() override {
    // The certificate goes to disk first because CurlTransport is given the CA by path; the server
    // certificate is issued by the same CA, which lets verification succeed.
    ASSERT_TRUE(ca_.writeCertPem(dir_.file("ca.pem")));
    server_ = std::make_unique<test::HttpsTestServer>(ca_.issueServer());
    auto& http = server_->http();
    // One request per connection, so stopping never waits out a kept-alive one.
    http.set_keep_alive_max_count(1);
    // Records the decoded query and raw body. The reply is read under the same lock, so a test can
    // swap loginReply_ before it sends.
    http.Post(R"(/api/idap/v2/ssoLogin)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      for (const auto& [k, v] : req.params) query_[k] = v;
      body_ = req.body;
      res.set_content(loginReply_, "application/json");
    });
    http.Post("/api/middle/facecompare", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // wait_for gives the mutex up while it waits, so the test can lock it to set released_.
        // The predicate covers a release that came before the wait, and the five seconds bound the
        // hold if no release comes. Parts are recorded after the hold.
        std::unique_lock lock(mutex_);
        if (holdUploads_) release_.wait_for(lock, std::chrono::seconds(5), [this] { return released_; });
        for (const auto& [name, file] : req.files) parts_[name] = file;
      }
      res.set_content(R"({"code":"0","faceCode":"1","sign":"c2lnbg==","retry":"0"})", "application/json");
    });
    // The body is well-formed JSON with a text/html type, so a failure here comes from the content
    // type and not from parsing.
    http.Post("/api/senior/getlips4", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"code":"0","lips":"1 2 3 4"})", "text/html");
    });
    // Sleeps 800 ms, well past the 300 ms timeout the slow-reply check sets.
    http.Post("/api/middle/getactivetype", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      res.set_content(R"({"activeType":"1"})", "application/json");
    });
    ASSERT_TRUE(server_->start());
    NQFaceConfigManager::setBaseUrl(server_->url("/"));
    transport_ = std::make_unique<platform::CurlTransport>(loop_, platform::CurlTransport::Options{dir_.file("ca.pem"), {}});
    // The session is bound to this transport and loop at creation; a test that wants another
    // transport has to create another session and install it again.
    session_ = NQFaceApiSessionManager::create(*transport_, loop_);
    NQFaceApiSessionManager::setManager(session_);
    auto& h = NQFaceDataHelper::sharedManager();
    // The helper is shared by the whole process, so its model is replaced to keep values from an
    // earlier test out of this one.
    h.baseModel = NQFaceDataHelperModel();
    h.baseModel.version = "1.0.0";
    h.baseModel.name = "张三";
    h.baseModel.idNo = "110101199003070000";
    h.csrfToken = "tok";
  }
  void TearDown() override {
    {
      // Lets go of a handler that may still be held, so that stopping the server need not sit out
      // the five-second wait.
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    release_.notify_all();
    // The static manager is cleared first, then the session goes before the transport it was built
    // on, and the server stops last, once the client side is gone.
    NQFaceApiSessionManager::setManager(nullptr);
    session_.reset();
    transport_.reset();
    server_->stop();
  }

  // Runs the loop until `done` holds (or ten seconds pass).
  void runUntil(const std::function<bool()>& done) {
    // Running out of time is no failure in itself: the caller's expectations on the result report
    // it.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < end) {
      loop_.drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Delivers what was posted between the last pass and the end of the wait.
    loop_.drain();
  }

  test::TempDir dir_{"face-https"};
  test::TestCa ca_{"Face Loopback CA"};
  std::unique_ptr<test::HttpsTestServer> server_;
  platform::ManualLoop loop_;
  std::unique_ptr<platform::CurlTransport> transport_;
  std::unique_ptr<test::ReplyReadingTransport> reading_;  // around transport_, where a test asks
  std::shared_ptr<NQFaceApiSessionManager> session_;
  // Guards the flags, the recorded request data and loginReply_ below.
  std::mutex mutex_;
  std::condition_variable release_;
  bool released_ = false;
  bool holdUploads_ = false;
  std::map<std::string, std::string> query_;
  std::string body_;
  std::string loginReply_ = R"({"code":"0","result":{"csrfToken":"tok","activeType":"213","bizSeqNo":"s1"}})";
  // Keyed by part name; if a name came twice, the later part would replace the earlier one.
  std::map<std::string, httplib::MultipartFormData> parts_;
};

TEST_F(NQFaceHttps, LoginQueryArrivesAsTheHostGaveIt) {
  // The values hold characters that change meaning in a query unless they are escaped: a space,
  // "&", "=", "#", multi-byte text, and "+", which would decode to a space.
  std::map<std::string, std::string> values = {{"app_id", "app-1"},
                                               {"version", "1.0.0"},
                                               {"nonce", "0123456789abcdef0123456789ABCDEF"},
                                               {"user_id", "u 1&x=#用户"},
                                               {"sign", "Zm9v+/ba=="}};
  NQFaceDataLoginRequestModel body;
  body.name = "张三";
  body.compareType = "middle";
  std::string result;
  int calls = 0;
  NQFaceDataHelper::sharedManager().loginOpenApiWithURLParamInfo(
      values, 0, body, [&](const std::string& a, const std::string&) { result = "ok " + a, ++calls; },
      [&](const std::string& c, const std::string& m) { result = c + " " + m, ++calls; });
  runUntil([&] { return calls > 0; });
  EXPECT_EQ(result, "ok 213");
  std::lock_guard lock(mutex_);
  // Comparing whole maps also proves that no parameter was added on the way.
  EXPECT_EQ(query_, values);
  // Fields that were not set are absent from the body, and the shared base model's id number does
  // not slip in.
  EXPECT_EQ(body_, R"({"name":"张三","compareType":"middle"})");
  // The value stood inside "result" in the reply, and the session keeps it after the login.
  EXPECT_EQ(session_->bizSeqNo(), "s1");
}

// A large reply is read and mapped where the transport receives it: its reader runs once, on
// the transport's thread, and the loop, here this thread, only delivers what the reader made,
// with no body left to read again.
TEST_F(NQFaceHttps, LargeRepliesAreReadOffTheLoop) {
  // Counted as 1 for the outer object, 2 for "code", 2 for "result", 6 for the three members
  // inside it and 2 for "pad" with its list.
  constexpr size_t kHeadValues = 13;  // the object, its three members with their names, the list
  std::string reply = R"({"code":"0","result":{"csrfToken":"tok","activeType":"213","bizSeqNo":"s1"},"pad":[)";
  // Starting at 13 makes the whole reply come to a quarter of kMaxReplyValues; the first entry
  // goes without a leading comma.
  for (size_t i = kHeadValues; i < platform::kMaxReplyValues / 4; ++i)
    reply += (i == kHeadValues ? "\"" : ",\"") + std::string(28, 'x') + "\"";
  reply += "]}";
  ASSERT_TRUE(platform::parseReplyJson<NQJson>(reply));  // within what a reply may hold
  {
    std::lock_guard lock(mutex_);
    loginReply_ = reply;
  }
  // Wraps the fixture's transport to count reads and note the thread. The fixture's session still
  // points at the bare transport, so a new one is made and installed.
  reading_ = std::make_unique<test::ReplyReadingTransport>(*transport_, loop_);
  session_ = NQFaceApiSessionManager::create(*reading_, loop_);
  NQFaceApiSessionManager::setManager(session_);
  std::string result;
  NQFaceDataHelper::sharedManager().loginOpenApiWithURLParamInfo(
      {}, 0, NQFaceDataLoginRequestModel(), [&](const std::string& a, const std::string&) { result = "ok " + a; },
      [&](const std::string& c, const std::string& m) { result = c + " " + m; });
  runUntil([&] { return !result.empty(); });
  EXPECT_EQ(result, "ok 213");
  EXPECT_EQ(session_->bizSeqNo(), "s1");
  EXPECT_EQ(reading_->repliesRead(), 1);
  EXPECT_EQ(reading_->repliesReadOnTheLoop(), 0);
}

TEST_F(NQFaceHttps, UploadArrivesIntactAndHtmlOrSlowRepliesFail) {
  std::string video = dir_.file("NQFaceRecord-7.mp4");
  std::string videoBytes(100000, '\0');
  // 31 and 251 share no factor, so the bytes run through 0 to 250 in a scrambled order (0, 31, 62
  // and so on) before repeating. Zero, CR and LF are among them, and a lost or shifted block would
  // show.
  for (size_t i = 0; i < videoBytes.size(); ++i) videoBytes[i] = static_cast<char>(i * 31 % 251);
  std::ofstream(video, std::ios::binary) << videoBytes;
  platform::Image best = platform::Image::filled(32, 32, 1, 2, 3);
  platform::Image source = platform::Image::filled(200, 150, 90, 60, 30);
  std::string result;
  int calls = 0;
  NQFaceDataHelper::sharedManager().uploadImage(
      &best, true, &source, false, 0, "213", "9999", video,
      [&](const std::string& a, const std::string& b, const std::string& c, const std::string& d) {
        result = a + "|" + b + "|" + c + "|" + d, ++calls;
      },
      [&](const std::string& a, const std::string& b, const std::string&, const std::string&) {
        result = a + "|" + b, ++calls;
      });
  runUntil([&] { return calls > 0; });
  // The reply carries no message, so the second field is text the client supplies for faceCode
  // "1".
  EXPECT_EQ(result, "1|人脸验证成功|c2lnbg==|0");
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(parts_["videoFile"].content, videoBytes);
    EXPECT_EQ(parts_["videoFile"].filename, "NQFaceRecord-7.mp4");
    EXPECT_EQ(parts_["videoFile"].content_type, "video/mp4");
    EXPECT_EQ(parts_["photoFile"].content_type, "image/jpg");
    EXPECT_EQ(parts_["sourcePhotoType"].content, "1");
    EXPECT_EQ(parts_["name"].content, "张三");
    // count() looks without inserting, whereas operator[] would create the part.
    EXPECT_EQ(parts_.count("lips"), 0u);
    std::string lines = parts_["sourcePhotoStr"].content, flat;
    // The text is base64 in CRLF-separated lines of at most 64 characters. On the last line find()
    // gives npos and min() turns it into the size; then end + 2 lies past the end and stops the
    // loop. For 130 characters the lines start at 0, 66 and 132.
    for (size_t at = 0; at < lines.size();) {
      size_t end = std::min(lines.find("\r\n", at), lines.size());
      EXPECT_LE(end - at, 64u);
      flat += lines.substr(at, end - at);
      at = end + 2;
    }
    auto jpeg = platform::base64Decode(flat);
    ASSERT_TRUE(jpeg);
    auto image = platform::Image::decode(*jpeg);
    ASSERT_TRUE(image);
    // 200 is the source picture's width, which tells it apart from the 32-wide best picture.
    EXPECT_EQ(image->width(), 200);
  }

  std::string lips;
  NQFaceDataHelper::sharedManager().getReadlipsType(
      1, [&](const std::string& l) { lips = l; }, [&](const std::string& c, const std::string& m) { lips = c + m; });
  runUntil([&] { return !lips.empty(); });
  EXPECT_EQ(lips, "-2网络异常,请检查");

  // Set this late so that the upload and the lips request above keep the longer time.
  session_->setTimeout(std::chrono::milliseconds(300));
  std::string active;
  NQFaceDataHelper::sharedManager().getActiveType(
      0, [&](const std::string& a) { active = a; }, [&](const std::string& c, const std::string& m) { active = c + m; });
  runUntil([&] { return !active.empty(); });
  EXPECT_EQ(active, "-2网络异常,请检查");
}

TEST_F(NQFaceHttps, CancelDuringAHeldUploadEndsOnceWithoutSuccess) {
  std::string video = dir_.file("v.mp4");
  std::ofstream(video, std::ios::binary) << "x";
  int successes = 0, failures = 0;
  std::string code;
  {
    std::lock_guard lock(mutex_);
    // Set before the request goes out, so the handler is sure to see it.
    holdUploads_ = true;
  }
  NQFaceDataHelper::sharedManager().uploadImage(
      nullptr, false, nullptr, false, 0, "", "", video,
      [&](const std::string&, const std::string&, const std::string&, const std::string&) { ++successes; },
      [&](const std::string& c, const std::string&, const std::string&, const std::string&) { code = c, ++failures; });
  // Gives the request time to reach the handler, so the cancel meets an upload in flight. The loop
  // is not drained meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  NQFaceDataHelper::sharedManager().cancelALLRequest();
  // The handler is still held here, so an end that comes promptly is due to the cancel and not to
  // a reply.
  runUntil([&] { return failures + successes > 0; });
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  release_.notify_all();
  // Leaves a late reply time to arrive and then drains it, so a second callback would show in the
  // counts.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  loop_.drain();
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(successes, 0);
  EXPECT_EQ(code, "-2");
}

}  // namespace
}  // namespace mvs
