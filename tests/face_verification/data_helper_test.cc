// The face service client over the scriptable transport: every reply rule of the four exchanges,
// the multipart parts and their order, query encoding, sequence-number threading, transport
// faults and cancel.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "face_verification/NQFaceConfigManager.h"
#include "face_verification/NQFaceDataHelper.h"
#include "platform/base64.h"
#include "platform/fake_transport.h"
#include "platform/log.h"
#include "platform/manual_loop.h"
#include "testsupport/temp_dir.h"

namespace mvs {
namespace {

using platform::FakeTransport;
using platform::HttpOutcome;
using platform::HttpRequest;
using platform::HttpResult;

// The defaults build a completed 200 answer of type JSON, so a test passes only what it wants to
// bend: a status of 500, or "text/html" around a body that would otherwise be accepted.
HttpResult reply(std::string_view body, long status = 200, std::string type = "application/json") {
  HttpResult r;
  r.outcome = HttpOutcome::Completed;
  r.status = status;
  r.headers = {{"Content-Type", std::move(type)}};
  r.body.assign(body.begin(), body.end());
  return r;
}

std::string bodyText(const HttpRequest& r) { return std::string(r.body.begin(), r.body.end()); }
std::string bodyText(const platform::FormPart& p) { return std::string(p.data.begin(), p.data.end()); }

// What one exchange ended in: which callback, and its values joined by "|".
struct Ending {
  bool success = false;
  std::string values;
  // Each callback writes the old count plus one along with its values, so a second callback shows
  // up as 2 instead of silently replacing the first ending.
  int calls = 0;
};

// Binds the process-wide helper and session manager to this test's own transport and loop. The
// helper outlives each test, so SetUp gives it a fresh model and token; otherwise one test's login
// would leak into the next.
class NQFaceClient : public ::testing::Test {
 protected:
  void SetUp() override {
    NQFaceConfigManager::setBaseUrl("https://face.test");
    session_ = NQFaceApiSessionManager::create(transport_, loop_);
    NQFaceApiSessionManager::setManager(session_);
    helper().baseModel = NQFaceDataHelperModel();
    helper().baseModel.version = "1.0.0";
    helper().baseModel.deviceInfo = "di=X;dt=iOS";
    helper().baseModel.orderNo = "order-1";
    helper().baseModel.name = "张三";
    helper().baseModel.idType = "01";
    helper().baseModel.idNo = "110101199003070000";
    helper().csrfToken = "token-1";
  }
  // The session was built on this fixture's transport and loop, so the global manager must let go
  // of it before those members are destroyed.
  void TearDown() override { NQFaceApiSessionManager::setManager(nullptr); }

  static NQFaceDataHelper& helper() { return NQFaceDataHelper::sharedManager(); }

  // The result is captured by value and given to each request until the next call. An empty
  // optional withholds the answer, which leaves requests pending; the cancel tests depend on that.
  void answerWith(std::optional<HttpResult> result) {
    transport_.setResponder([result](const HttpRequest&) { return result; });
  }

  // The values hold a space, an ampersand, a hash, non-ASCII text, a plus, a slash and equals
  // signs, so a missing escape changes the decoded query. The map sorts by key, hence the order
  // seen in the URL comes from the helper and not from here.
  static std::map<std::string, std::string> loginQuery() {
    return {{"app_id", "app-1"}, {"version", "1.0.0"}, {"nonce", std::string(32, 'n')},
            {"user_id", "user 1&#用户"}, {"sign", "ab+/cd=="}};
  }

  NQFaceDataLoginRequestModel loginBody(int faceType) {
    NQFaceDataLoginRequestModel body;
    body.deviceInfo = helper().baseModel.deviceInfo;
    body.version = "1.0.0";
    body.orderNo = "order-1";
    body.name = "张三";
    body.idType = "01";
    body.idNo = "110101199003070000";
    body.compareType = faceType == 0 ? "middle" : "seniorFour";
    return body;
  }

  // The callbacks refer to a local, so the exchange has to end inside the drain, before the
  // return. With a withheld answer the reference would dangle; the cancel tests therefore own
  // their Ending and call startUpload or the helper directly.
  Ending login(int faceType) {
    Ending e;
    helper().loginOpenApiWithURLParamInfo(
        loginQuery(), faceType, loginBody(faceType),
        [&e](const std::string& a, const std::string& l) { e = {true, a + "|" + l, e.calls + 1}; },
        [&e](const std::string& c, const std::string& m) { e = {false, c + "|" + m, e.calls + 1}; });
    loop_.drain();
    return e;
  }

  // Type 0 asks for the active type, and any other value asks for the digits with type 1. As in
  // login, the drain must finish the exchange while the local is alive.
  Ending fetch(int faceType) {
    Ending e;
    auto ok = [&e](const std::string& m) { e = {true, m, e.calls + 1}; };
    auto fail = [&e](const std::string& c, const std::string& m) { e = {false, c + "|" + m, e.calls + 1}; };
    if (faceType == 0) helper().getActiveType(0, ok, fail);
    else helper().getReadlipsType(1, ok, fail);
    loop_.drain();
    return e;
  }

  // Only starts the upload and leaves the loop alone, so a test can queue several or cancel one
  // midway. The Ending must outlive the drain that delivers the callback. Both callbacks take four
  // values: code, message, sign and retry flag.
  void startUpload(Ending& e, int faceType, const platform::Image* image = nullptr, bool useSource = false,
                   const platform::Image* source = nullptr, bool hd = false) {
    helper().uploadImage(
        image, useSource, source, hd, faceType, "213", "1234", videoPath(),
        [&e](const std::string& a, const std::string& b, const std::string& c, const std::string& d) {
          e = {true, a + "|" + b + "|" + c + "|" + d, e.calls + 1};
        },
        [&e](const std::string& a, const std::string& b, const std::string& c, const std::string& d) {
          e = {false, a + "|" + b + "|" + c + "|" + d, e.calls + 1};
        });
  }

  Ending upload(int faceType) {
    Ending e;
    startUpload(e, faceType);
    loop_.drain();
    return e;
  }

  // Creates the file on first use and returns the same path afterwards, so the path a test
  // compares with is the one that was uploaded.
  std::string videoPath() {
    if (video_.empty()) {
      // A recording's name, in a folder of the test's own.
      video_ = records_.file("NQFaceRecord-1.mp4");
      // The stream is a temporary that closes at the end of this statement, so the bytes are on
      // disk before any upload opens the file.
      std::ofstream(video_, std::ios::binary) << "video-bytes";
    }
    return video_;
  }

  // The order of these members matters: the transport's initializer takes the loop, and reverse
  // destruction drops the fixture's session reference before the transport and the loop.
  platform::ManualLoop loop_;
  FakeTransport transport_{loop_};
  std::shared_ptr<NQFaceApiSessionManager> session_;
  test::TempDir records_{"mvs-face-records"};
  std::string video_;
};

// One row of a reply table: the raw body, the face type that was asked for, which callback must
// fire, and its values in the joined form of Ending.
struct ReplyCase {
  const char* reply;
  int faceType;
  bool success;
  const char* values;
};

// Success needs code 0, as text or number, then a token, then the material of the asked type;
// fields may sit at the top or inside "result". An active type may use only the digits 1 to 3, so
// "1230" is refused. Lips lose their spaces and must then be exactly four digits: "1 2 3 4"
// becomes "1234", while "123" and "12a4" fail. Without a token the service's own code and message
// pass through. A missing code or "-1" gives a fixed text and drops the message.
TEST_F(NQFaceClient, LoginReplyRules) {
  const ReplyCase cases[] = {
      {R"({"code":"0","result":{"csrfToken":"t","activeType":"312"}})", 0, true, "312|"},
      {R"({"code":"0","csrfToken":"t","lips":"1 2 3 4"})", 1, true, "|1234"},
      {R"({"code":0,"csrfToken":"t","lips":"0042"})", 1, true, "|0042"},
      {R"({"code":"0","msg":"no session"})", 0, false, "0|no session"},
      {R"({"code":"0","csrfToken":"t","activeType":"1230"})", 0, false, "-1|后台返回错误,后台没有返回活体检测类型数据"},
      {R"({"code":"0","csrfToken":"t"})", 0, false, "-1|后台返回错误,后台没有返回活体检测类型数据"},
      {R"({"code":"0","csrfToken":"t","lips":"123"})", 1, false, "-1|后台返回错误,后台没有返回唇语数据"},
      {R"({"code":"0","csrfToken":"t","lips":"12345"})", 1, false, "-1|后台返回错误,后台没有返回唇语数据"},
      {R"({"code":"0","csrfToken":"t","lips":"12a4"})", 1, false, "-1|后台返回错误,后台没有返回唇语数据"},
      {R"({"msg":"x"})", 0, false, "-1|登录出错,后台"},
      {R"({"code":"-1","msg":"x"})", 1, false, "-1|登录出错,后台"},
      {R"({"code":"4001","msg":"签名错误"})", 0, false, "4001|签名错误"},
      {R"({"code":"4002"})", 0, false, "4002|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // Set again for each row, because a token stored by an earlier successful row would make the
    // check on failed logins meaningless.
    helper().csrfToken = "old";
    answerWith(reply(c.reply));
    Ending e = login(c.faceType);
    EXPECT_EQ(e.calls, 1);
    EXPECT_EQ(e.success, c.success);
    EXPECT_EQ(e.values, c.values);
    // A failed login leaves the stored token alone.
    EXPECT_EQ(helper().csrfToken, c.success ? "t" : "old");
  }
}

// The fetches ignore the reply's code: "9" with a valid active type succeeds, and "0" without one
// fails. Digits follow the login's rule of four after removing spaces, and a JSON number such as
// 4321 is taken as text.
TEST_F(NQFaceClient, FetchesReadOnlyTheirMaterial) {
  const ReplyCase cases[] = {
      {R"({"code":"9","activeType":"231"})", 0, true, "231"},
      {R"({"result":{"activeType":"1"}})", 0, true, "1"},
      {R"({"code":"0","activeType":"1230"})", 0, false, "-1|获取活体检测失败"},
      {R"({"code":"0"})", 0, false, "-1|获取活体检测失败"},
      {R"({"code":"9","lips":" 9 8 7 6 "})", 1, true, "9876"},
      {R"({"code":"0","lips":"987"})", 1, false, "-1|获取唇语失败"},
      {R"({"code":"0","lips":"98765"})", 1, false, "-1|获取唇语失败"},
      {R"({"code":"0","lips":4321})", 1, true, "4321"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    answerWith(reply(c.reply));
    Ending e = fetch(c.faceType);
    EXPECT_EQ(e.calls, 1);
    EXPECT_EQ(e.success, c.success);
    EXPECT_EQ(e.values, c.values);
  }
  // The transport keeps the requests in sending order, so the first belongs to the first row, an
  // active type fetch, and the last to the final row, a digits fetch.
  const auto requests = transport_.requests();
  EXPECT_EQ(requests[0].url, "https://face.test/api/middle/getactivetype?version=1.0.0&csrfToken=token-1");
  // Comparing the whole text fixes the order of the keys as well as their values. No sequence
  // number appears, since no reply has supplied one yet.
  EXPECT_EQ(bodyText(requests[0]),
            R"({"csrfToken":"token-1","deviceInfo":"di=X;dt=iOS","orderNo":"order-1","name":"张三","idType":"01","idNo":"110101199003070000"})");
  EXPECT_EQ(requests.back().url, "https://face.test/api/senior/getlips4?version=1.0.0&csrfToken=token-1");
  EXPECT_EQ(bodyText(requests.back()), bodyText(requests[0]));
  EXPECT_EQ(requests[0].timeout, std::chrono::milliseconds(60000));
  EXPECT_EQ(requests[0].method, "POST");
}

// The success callback means that the service answered with code 0, not that the face matched:
// faceCode "2" still lands there, and a missing faceCode becomes "-1". Without faceMsg, "1" gets
// the pass text and other codes get hints that depend on the face type. A missing sign becomes
// empty and a missing retry becomes "1". A reply without a code fails with "-1" even when faceCode
// is "1".
TEST_F(NQFaceClient, UploadReplyRules) {
  const ReplyCase cases[] = {
      {R"({"code":"0","faceCode":"1","sign":"c2ln","retry":"0"})", 0, true, "1|人脸验证成功|c2ln|0"},
      {R"({"code":"0","result":{"faceCode":"1","faceMsg":"ok"}})", 0, true, "1|ok||1"},
      {R"({"code":"0","faceCode":"2"})", 0, true, "2|1.请确保光线充足;2.请确保人脸正对框内;3.请确保脸部无遮挡||1"},
      {R"({"code":"0"})", 1, true, "-1|1.请确保人脸正对框内;2.请确保大声正确跟读数字;3.请确保光线充足||1"},
      {R"({"code":"5","msg":"比对失败","sign":"s","retry":"0"})", 0, false, "5|比对失败|s|0"},
      {R"({"code":"5"})", 1, false, "5|服务处理失败,请稍候再试||1"},
      {R"({"faceCode":"1"})", 0, false, "-1|服务处理失败,请稍候再试||1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    answerWith(reply(c.reply));
    Ending e = upload(c.faceType);
    EXPECT_EQ(e.calls, 1);
    EXPECT_EQ(e.success, c.success);
    EXPECT_EQ(e.values, c.values);
    // The stored task has to be gone once the exchange ends, whichever callback fired.
    EXPECT_FALSE(helper().uploadTask.has_value());
  }
}

std::vector<std::string> partNames(const HttpRequest& r) {
  std::vector<std::string> names;
  for (const auto& p : r.form) names.push_back(p.name);
  return names;
}

// Returns the first part of that name, or null if there is none. The pointer reaches into the
// request's own form, so the request must stay alive while it is used.
const platform::FormPart* part(const HttpRequest& r, const std::string& name) {
  for (const auto& p : r.form)
    if (p.name == name) return &p;
  return nullptr;
}

// Three uploads differ in one respect each. With type 0 and a source image both photo groups are
// sent. With the source flag set but a null image the source parts are left out. With type 1 the
// active type and the best photo are left out although both were passed in.
TEST_F(NQFaceClient, UploadPartsAndOrder) {
  answerWith(reply(R"({"code":"0","faceCode":"1"})"));
  platform::Image best = platform::Image::filled(64, 48, 200, 100, 50);
  platform::Image source = platform::Image::filled(120, 90, 10, 20, 30);
  Ending e;
  startUpload(e, 0, &best, true, &source, true);
  startUpload(e, 0, &best, true, nullptr, false);
  startUpload(e, 1, &best, true, &source, false);
  loop_.drain();
  const auto requests = transport_.requests();
  // Stops the test here, because the checks below index all three requests.
  ASSERT_EQ(requests.size(), 3u);

  using Names = std::vector<std::string>;
  EXPECT_EQ(partNames(requests[0]), (Names{"csrfToken", "deviceInfo", "version", "orderNo", "name", "idType", "idNo",
                                           "activeType", "photoFile", "sourcePhotoType", "sourcePhotoStr", "videoFile"}));
  EXPECT_EQ(partNames(requests[1]), (Names{"csrfToken", "deviceInfo", "version", "orderNo", "name", "idType", "idNo",
                                           "activeType", "photoFile", "videoFile"}));
  EXPECT_EQ(partNames(requests[2]), (Names{"csrfToken", "deviceInfo", "version", "orderNo", "name", "idType", "idNo",
                                           "sourcePhotoType", "sourcePhotoStr", "videoFile"}));
  EXPECT_EQ(requests[0].url, "https://face.test/api/middle/facecompare");
  EXPECT_EQ(requests[2].url, "https://face.test/api/senior/facecompareFour");
  for (const auto& r : requests) {
    for (const auto& p : r.form) EXPECT_NE(p.name, "lips");
    // Type 1 has no active type part, so the fallback lets an absent part pass while a present one
    // must still hold the value given to startUpload.
    EXPECT_EQ(part(r, "activeType") ? bodyText(*part(r, "activeType")) : "213", "213");
  }

  const auto* photo = part(requests[0], "photoFile");
  EXPECT_EQ(photo->contentType, "image/jpg");
  // Searching backwards from position 0 can match only at the start, so a result of 0 means
  // "begins with". The text between prefix and extension is left open.
  EXPECT_EQ(photo->fileName.rfind("bestface-photoFile-", 0), 0u);
  EXPECT_EQ(photo->fileName.substr(photo->fileName.size() - 4), ".jpg");
  auto decodedBest = platform::Image::decode(photo->data);
  ASSERT_TRUE(decodedBest);
  // The two images have different widths, 64 and 120, so a swap of best and source photo would
  // show here.
  EXPECT_EQ(decodedBest->width(), 64);

  // The value follows the last argument of startUpload: true gave "2" in the first upload, false
  // gave "1" in the third.
  EXPECT_EQ(bodyText(*part(requests[0], "sourcePhotoType")), "2");
  EXPECT_EQ(bodyText(*part(requests[2], "sourcePhotoType")), "1");
  std::string lines = bodyText(*part(requests[0], "sourcePhotoStr"));
  // Makes sure there is a line break at all, so that the loop below really tests the wrapping.
  ASSERT_NE(lines.find("\r\n"), std::string::npos);
  std::string flat;
  size_t start = 0;
  // Each line that ends in a break must be exactly 64 characters, and only the last may be
  // shorter: 150 characters would come as 64, 64 and 22. The lines are joined without their breaks
  // so that the whole can be decoded.
  while (true) {
    size_t end = lines.find("\r\n", start);
    std::string line = lines.substr(start, end == std::string::npos ? std::string::npos : end - start);
    EXPECT_LE(line.size(), 64u);
    if (end != std::string::npos) {
      EXPECT_EQ(line.size(), 64u);
    }
    flat += line;
    if (end == std::string::npos) break;
    start = end + 2;
  }
  auto jpeg = platform::base64Decode(flat);
  ASSERT_TRUE(jpeg);
  auto decodedSource = platform::Image::decode(*jpeg);
  ASSERT_TRUE(decodedSource);
  EXPECT_EQ(decodedSource->width(), 120);

  const auto* videoPart = part(requests[0], "videoFile");
  // The recording travels as a path rather than as bytes in the part, and its file name is the
  // last component of that path.
  EXPECT_EQ(videoPart->filePath, videoPath());
  EXPECT_EQ(videoPart->fileName, std::filesystem::path(videoPath()).filename().string());
  EXPECT_EQ(videoPart->contentType, "video/mp4");
}

TEST_F(NQFaceClient, LoginQueryIsPercentEncodedAndBodyCarriesTheRecord) {
  answerWith(reply(R"({"code":"0","csrfToken":"t","activeType":"1"})"));
  login(0);
  const HttpRequest r = transport_.requests().back();
  const std::string prefix = "https://face.test/api/idap/v2/ssoLogin?";
  ASSERT_EQ(r.url.rfind(prefix, 0), 0u);
  std::string query = r.url.substr(prefix.size());
  EXPECT_EQ(query.find_first_of(" +/=#"), query.find("=")) << "only the separators may stand raw";
  // libcurl's own decoder gives back each value as the host handed it over.
  std::vector<std::pair<std::string, std::string>> decoded;
  size_t start = 0;
  // Splits at raw ampersands. Had the one inside the user id been left unescaped, it would cut the
  // item in two and the list would no longer match.
  while (start < query.size()) {
    size_t amp = query.find('&', start);
    std::string item = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    size_t eq = item.find('=');
    int length = 0;
    // This decoder leaves a plus sign as it is, so a space sent as "+" would come back wrong; it
    // has to be sent as %20. The length is returned separately, and the buffer belongs to libcurl
    // until curl_free, so the string copies it first.
    char* value = curl_easy_unescape(nullptr, item.c_str() + eq + 1, static_cast<int>(item.size() - eq - 1), &length);
    decoded.emplace_back(item.substr(0, eq), std::string(value, static_cast<size_t>(length)));
    curl_free(value);
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  // A vector of pairs and not a map, so the order of the parameters is checked along with the
  // values.
  std::vector<std::pair<std::string, std::string>> expected = {
      {"app_id", "app-1"}, {"version", "1.0.0"}, {"nonce", std::string(32, 'n')}, {"user_id", "user 1&#用户"},
      {"sign", "ab+/cd=="}};
  EXPECT_EQ(decoded, expected);
  EXPECT_EQ(bodyText(r),
            R"({"deviceInfo":"di=X;dt=iOS","version":"1.0.0","orderNo":"order-1","name":"张三","idType":"01","idNo":"110101199003070000","compareType":"middle"})");
  EXPECT_EQ(r.headers.front(), (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
}

// Follows the number through four exchanges: the login sends none and receives seq-1, the fetch
// sends seq-1 and receives seq-2 from inside "result", the upload sends seq-2 and receives an
// empty one, and the next login still sends seq-2.
TEST_F(NQFaceClient, SequenceNumberThreadsFromReplyToRequest) {
  answerWith(reply(R"({"code":"0","csrfToken":"t","activeType":"1","bizSeqNo":"seq-1"})"));
  login(0);
  // Before any number is known the key is absent, not present with an empty value.
  EXPECT_FALSE(NQJson::parse(bodyText(transport_.requests()[0])).contains("bizSeqNo"));
  answerWith(reply(R"({"code":"0","activeType":"2","result":{"bizSeqNo":"seq-2"}})"));
  fetch(0);
  EXPECT_EQ(NQJson::parse(bodyText(transport_.requests()[1]))["bizSeqNo"], "seq-1");
  // An empty number in a reply must not overwrite the stored one; the login further down proves
  // that seq-2 survived.
  answerWith(reply(R"({"code":"0","faceCode":"1","bizSeqNo":""})"));
  upload(0);
  const auto form = transport_.requests()[2].form;
  ASSERT_FALSE(form.empty());
  // In a multipart body the number goes ahead of the token and all other parts.
  EXPECT_EQ(form.front().name, "bizSeqNo");
  EXPECT_EQ(bodyText(form.front()), "seq-2");
  // A second verification starts with the number the first one ended on.
  helper().baseModel = NQFaceDataHelperModel();
  answerWith(reply(R"({"code":"0","csrfToken":"t","activeType":"1"})"));
  login(0);
  EXPECT_EQ(NQJson::parse(bodyText(transport_.requests()[3]))["bizSeqNo"], "seq-2");
  EXPECT_EQ(session_->bizSeqNo(), "seq-2");
}

// Every fault ends in the same code and text, whatever the body says. The bodies sent with the
// wrong type or status 500 would satisfy a login and an upload, so only the header or the status
// can be what makes those fail.
TEST_F(NQFaceClient, TransportFaultsEndInNetworkError) {
  HttpResult timedOut;
  timedOut.outcome = HttpOutcome::TimedOut;
  HttpResult refused;
  refused.outcome = HttpOutcome::NoConnection;
  HttpResult tls;
  tls.outcome = HttpOutcome::TlsFailure;
  const std::pair<const char*, HttpResult> faults[] = {
      {"time-out", timedOut},
      {"refused", refused},
      {"tls", tls},
      {"text/html", reply(R"({"code":"0","csrfToken":"t","activeType":"1","faceCode":"1"})", 200, "text/html")},
      {"http 500", reply(R"({"code":"0","csrfToken":"t","activeType":"1","faceCode":"1"})", 500)},
      {"not json", reply("<html>busy</html>")},
      {"json array", reply("[1,2]")},
      {"no content type", [] {
         // The reply helper always writes a content type, so the header has to be removed
         // afterwards.
         HttpResult r = reply(R"({"code":"0"})");
         r.headers.clear();
         return r;
       }()},
  };
  for (const auto& [label, result] : faults) {
    SCOPED_TRACE(label);
    answerWith(result);
    Ending e = login(0);
    EXPECT_EQ(e.calls, 1);
    EXPECT_FALSE(e.success);
    EXPECT_EQ(e.values, "-2|网络异常,请检查");
    EXPECT_EQ(fetch(1).values, "-2|网络异常,请检查");
    // An upload reports two more values than the other exchanges: an empty sign and retry "1",
    // which keeps another attempt possible.
    EXPECT_EQ(upload(0).values, "-2|网络异常,请检查||1");
  }
  // JSON with parameters in its content type is still JSON.
  answerWith(reply(R"({"activeType":"1"})", 200, "text/javascript; charset=utf-8"));
  EXPECT_TRUE(fetch(0).success);
}

TEST_F(NQFaceClient, CancelEndsEachOpenRequestOnceWithoutLateSuccess) {
  answerWith(std::nullopt);
  Ending up, active;
  startUpload(up, 0);
  helper().getActiveType(0, [&](const std::string&) { active = {true, "", active.calls + 1}; },
                         [&](const std::string& c, const std::string& m) { active = {false, c + "|" + m, active.calls + 1}; });
  ASSERT_EQ(transport_.pending().size(), 2u);
  ASSERT_TRUE(helper().uploadTask.has_value());
  helper().cancelALLRequest();
  // The task is dropped inside the cancel call itself, before the loop has run any callback.
  EXPECT_FALSE(helper().uploadTask.has_value());
  loop_.drain();
  // Replies that come after the cancel are ignored by the transport.
  for (auto id : {1u, 2u}) transport_.respond(id, 200, R"({"code":"0","faceCode":"1","activeType":"1"})",
                                              {{"Content-Type", "application/json"}});
  // A late callback could only run from the loop, so the counts mean something only after this
  // second drain.
  loop_.drain();
  EXPECT_EQ(up.calls, 1);
  EXPECT_EQ(up.values, "-2|网络异常,请检查||1");
  EXPECT_EQ(active.calls, 1);
  EXPECT_EQ(active.values, "-2|网络异常,请检查");
}

TEST_F(NQFaceClient, CancelBeatsAReplyAlreadyOnItsWay) {
  answerWith(std::nullopt);
  Ending up;
  startUpload(up, 0);
  ASSERT_EQ(transport_.pending().size(), 1u);
  // The reply's delivery is queued on the loop but has not run when the cancel comes.
  transport_.respond(transport_.pending().front(), 200, R"({"code":"0","faceCode":"1"})",
                     {{"Content-Type", "application/json"}});
  // The cancel has to stand between the reply and the drain. The queued reply is a passing one, so
  // a success here would show that it slipped through.
  helper().cancelALLRequest();
  loop_.drain();
  EXPECT_EQ(up.calls, 1);
  EXPECT_FALSE(up.success);
  EXPECT_EQ(up.values, "-2|网络异常,请检查||1");
}

// Runs successful exchanges and a failed one, since either path may log. After the first login the
// helper carries the new token, so both the old and the new one are searched for.
TEST_F(NQFaceClient, LogsHoldNoIdentityOrSecrets) {
  LogCapture log;
  answerWith(reply(R"({"code":"0","csrfToken":"secret-token","activeType":"1"})"));
  login(0);
  fetch(0);
  upload(0);
  answerWith(reply("nope", 500));
  login(1);
  // Shows that the capture does receive the client's lines; without it an empty log would pass
  // every check below.
  EXPECT_TRUE(log.contains("api/idap/v2/ssoLogin"));
  const std::string secrets[] = {"ab+/cd", std::string(32, 'n'), "secret-token", "token-1", "张三",
                                 "110101199003070000", "user 1", "app-1"};
  for (const auto& secret : secrets)
    EXPECT_FALSE(log.contains(secret)) << secret << "\n" << log.text();
}

// True when each character of the first string occurs in the second. Repeats and order do not
// matter, so "3121" fits "123", while the 0 in "1230" does not. An empty string on either side
// gives false.
TEST(NQFaceDataHelperText, SourceStringIsConsistOf) {
  EXPECT_TRUE(NQFaceDataHelper::sourceString("3121", "123"));
  EXPECT_FALSE(NQFaceDataHelper::sourceString("", "123"));
  EXPECT_FALSE(NQFaceDataHelper::sourceString("1230", "123"));
  EXPECT_FALSE(NQFaceDataHelper::sourceString("12", ""));
}

}  // namespace
}  // namespace mvs
