// The face service client against the loopback face service over real HTTPS (libcurl, the
// service's test CA, verification on): every reply rule of the four exchanges, the upload forms
// as the service receives them, the sequence number threaded through a verification and into the
// next, transport faults and cancel.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include <opencv2/imgcodecs.hpp>

#include "face_verification/NQFaceConfigManager.h"
#include "face_verification/NQFaceDataHelper.h"
#include "face_verification/NQFaceEnvironment.h"
#include "platform/base64.h"
#include "platform/curl_transport.h"
#include "platform/log.h"
#include "platform/manual_loop.h"
#include "platform/thread_loop.h"
#include "testsupport/https_test_server.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_service/face_service.h"
#include "tests/platform/loop_ways.h"

namespace mvs {
namespace {

using nlohmann::json;
using test::FaceAnswer;
using test::Fault;
using namespace std::chrono_literals;

const char* const kApp = "face-app";
// The ending these tests expect from a transport fault, an unusable reply or a cancel: code -2 and
// its message. An upload also reports the retry flag and the sign, so its full text is this
// followed by "|1|".
const char* const kNetwork = "-2|网络异常,请检查";

// What one exchange ended in: "ok|values..." or "code|message...", and how many callbacks ran.
struct Ending {
  std::string text;
  // A second callback would overwrite text, so this count is what shows a request that answered
  // twice.
  int calls = 0;
  int successes = 0;
};

class NQFaceService : public ::testing::Test {
 protected:
  void SetUp() override {
    // If the service does not start, this fatal assertion leaves SetUp and gtest skips the test
    // body. TearDown still runs, with session_ and transport_ still null.
    ASSERT_TRUE(face_.start());
    face_.registerApp(kApp, "ticket-for-tests");
    NQFaceConfigManager::setBaseUrl(face_.baseUrl());
    // The session below is created on this transport, so the transport is made first and released
    // last in TearDown. Its options carry the service's test CA, without which the HTTPS handshake
    // could not be verified.
    transport_ = std::make_unique<platform::CurlTransport>(loop_, platform::CurlTransport::Options{face_.caPemPath(), {}});
    session_ = NQFaceApiSessionManager::create(*transport_, loop_);
    // Calls on the helper take no session argument; they go out through the manager installed
    // here. That is why setTimeout on session_ governs requests made through helper().
    NQFaceApiSessionManager::setManager(session_);
    resetHelper();
    video_ = dir_.file("NQFaceRecord-42.mp4");
    videoBytes_.resize(300000);
    // A computed pattern makes lost, shifted or converted bytes show when the upload is compared.
    // The cast keeps the low eight bits of the shifted product: i = 1 gives 2654435761 >> 13 =
    // 324027, which is stored as 187.
    for (size_t i = 0; i < videoBytes_.size(); ++i) videoBytes_[i] = static_cast<char>((i * 2654435761u) >> 13);
    // The temporary stream closes at the end of this statement, so the whole file is on disk
    // before a test uploads it. Binary mode keeps newline bytes in the pattern as they are.
    std::ofstream(video_, std::ios::binary) << videoBytes_;
  }
  void TearDown() override {
    face_.stop();
    // The installed manager is let go before session_, and session_ before transport_, so that
    // nothing is left pointing at a transport that has been destroyed.
    NQFaceApiSessionManager::setManager(nullptr);
    session_.reset();
    transport_.reset();
  }

  static NQFaceDataHelper& helper() { return NQFaceDataHelper::sharedManager(); }
  // The helper is shared by the whole process, so the model and the token of an earlier case would
  // otherwise carry over. The sequence number is not cleared by this, and the sequence test
  // depends on that.
  static void resetHelper() {
    auto& h = helper();
    h.baseModel = NQFaceDataHelperModel();
    h.baseModel.version = "1.0";
    h.baseModel.deviceInfo = "di=X;dt=iOS";
    // verifies() builds the signed text from the same literal, so the two must change together or
    // the signs in upload replies stop verifying.
    h.baseModel.orderNo = "order-9";
    h.baseModel.name = "王五";
    h.baseModel.idType = "01";
    h.baseModel.idNo = "110101199003070022";
    h.csrfToken.clear();
  }

  // Runs the loop on the test's own thread, where the callbacks are delivered, until done() holds
  // or the limit passes. It returns without a word when time runs out, so callers check the Ending
  // afterwards: a request that never answered leaves calls at 0 and the text empty.
  void runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
      loop_.drain();
      std::this_thread::sleep_for(2ms);
    }
    // One more drain after done() turns true runs work queued in the meantime, so a duplicate
    // callback already waiting is counted before the caller looks at calls.
    loop_.drain();
  }

  Ending login(int faceType, const std::string& userId = "user-1") {
    // A fresh nonce and sign for this login, because the service accepts a nonce once. Tests that
    // need to repeat or alter the query call loginWith directly.
    auto signed_ = face_.signLogin(kApp, userId, "1.0");
    std::map<std::string, std::string> query = {
        {"app_id", kApp}, {"version", "1.0"}, {"nonce", signed_->nonce}, {"user_id", userId}, {"sign", signed_->sign}};
    return loginWith(query, faceType);
  }
  Ending loginWith(const std::map<std::string, std::string>& query, int faceType) {
    // The body is copied from the helper's base model, so resetHelper decides what is sent. The
    // query is passed on as it stands, which lets a test send a used nonce or a wrong sign.
    NQFaceDataLoginRequestModel body;
    const auto& base = helper().baseModel;
    body.deviceInfo = base.deviceInfo;
    body.version = base.version;
    body.orderNo = base.orderNo;
    body.name = base.name;
    body.idType = base.idType;
    body.idNo = base.idNo;
    body.compareType = faceType == 0 ? "middle" : "seniorFour";
    Ending e;
    helper().loginOpenApiWithURLParamInfo(
        query, faceType, body,
        [&](const std::string& a, const std::string& l) { e.text = "ok|" + a + "|" + l, ++e.calls, ++e.successes; },
        [&](const std::string& c, const std::string& m) { e.text = c + "|" + m, ++e.calls; });
    runUntil([&] { return e.calls > 0; });
    return e;
  }
  Ending fetch(int faceType) {
    Ending e;
    auto ok = [&](const std::string& m) { e.text = "ok|" + m, ++e.calls, ++e.successes; };
    auto fail = [&](const std::string& c, const std::string& m) { e.text = c + "|" + m, ++e.calls; };
    // Type 0 asks for the actions and type 1 for the digits. Both need the token of an earlier
    // login, so callers log in first.
    if (faceType == 0) helper().getActiveType(0, ok, fail);
    else helper().getReadlipsType(1, ok, fail);
    runUntil([&] { return e.calls > 0; });
    return e;
  }
  // Upload ending: "ok|faceCode|faceMsg|retry|<signed or the sign>" or "code|msg|retry|sign".
  Ending upload(int faceType, bool useSource, bool withSource, bool runToEnd = true) {
    // The Ending is shared with the callbacks because upload may return before they run, when
    // runToEnd is false. The test then follows the same object through lastUpload_, while the
    // returned value is just a copy taken at that moment.
    auto e = std::make_shared<Ending>();
    lastUpload_ = e;
    // Signs differ from run to run, so a sign that verifies is written as the fixed word "signed",
    // which the expected texts can name. A missing sign stays empty, and a wrong one is printed
    // for the failure message.
    auto signText = [this](const std::string& faceCode, const std::string& sign) {
      if (sign.empty()) return std::string();
      return verifies(sign, faceCode) ? std::string("signed") : "bad sign " + sign;
    };
    helper().uploadImage(
        faceType == 0 ? &best_ : nullptr, useSource, withSource ? &source_ : nullptr, false, faceType,
        faceType == 0 ? "213" : "", faceType == 1 ? "1234" : "", video_,
        [e, signText](const std::string& f, const std::string& m, const std::string& s, const std::string& r) {
          e->text = "ok|" + f + "|" + m + "|" + r + "|" + signText(f, s), ++e->calls, ++e->successes;
        },
        [e](const std::string& c, const std::string& m, const std::string& s, const std::string& r) {
          // The callback receives the sign before the retry flag, but the text puts retry first.
          // The sign is written raw here and is not verified, so a refusal scripted with sign "s"
          // ends in "|0|s".
          e->text = c + "|" + m + "|" + r + "|" + s, ++e->calls;
        });
    if (runToEnd) runUntil([&] { return e->calls > 0; });
    return *e;
  }
  // The sign is the service's signature over orderNo, faceCode and the reply's bizSeqNo.
  bool verifies(const std::string& sign, const std::string& faceCode) const {
    auto sig = platform::base64Decode(sign);
    if (!sig) return false;
    // The last number issued belongs to the reply being checked only while no further exchange has
    // been made. The upload callback calls this before the test sends anything else, which keeps
    // that true.
    std::string message = test::FaceTestService::signedText("order-9", faceCode, face_.issuedSequenceNumbers().back());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // EVP_DigestVerify returns 0 for a mismatch and can return a negative value for other errors,
    // so success is tested as exactly 1. The key from X509_get0_pubkey still belongs to the
    // certificate and must not be freed here.
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(face_.signerCertificate())) == 1 &&
              EVP_DigestVerify(ctx, sig->data(), sig->size(), reinterpret_cast<const unsigned char*>(message.data()),
                               message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
  }
  static std::vector<std::string> names(const test::FaceUpload& u) {
    std::vector<std::string> out;
    for (const auto& p : u.parts) out.push_back(p.name);
    return out;
  }

  test::TempDir dir_{"face-service-client"};
  test::FaceTestService face_;
  // Declared before the transport and the session that are built on it, so it is destroyed after
  // them.
  platform::ManualLoop loop_;
  std::unique_ptr<platform::CurlTransport> transport_;
  std::shared_ptr<NQFaceApiSessionManager> session_;
  std::string video_, videoBytes_;
  // The two pictures differ in size, 48 by 48 against 240 by 180, so the size of a decoded upload
  // tells which of them arrived in which part.
  platform::Image best_ = platform::Image::filled(48, 48, 200, 150, 120);
  platform::Image source_ = platform::Image::filled(240, 180, 90, 60, 30);
  std::shared_ptr<Ending> lastUpload_;
};

FaceAnswer inResult() {
  FaceAnswer a;
  a.inResult = true;
  return a;
}

// A readable JSON reply under the wrong content type. The client is expected to judge it by the
// header and report a network error.
FaceAnswer asHtml(json set = json::object()) {
  FaceAnswer a = FaceAnswer::setting(std::move(set));
  a.contentType = "text/html";
  return a;
}

TEST_F(NQFaceService, EveryReplyRuleOverHttps) {
  // The digit at the end of a name is the face type. The action fetch belongs to type 0 and the
  // digit fetch to type 1.
  enum Exchange { kLogin0, kLogin1, kActions, kDigits, kUpload0, kUpload1 };
  const std::string middleAdvice = "1.请确保光线充足;2.请确保人脸正对框内;3.请确保脸部无遮挡";
  const std::string fourAdvice = "1.请确保人脸正对框内;2.请确保大声正确跟读数字;3.请确保光线充足";
  struct Case {
    const char* name;
    Exchange exchange;
    // With nullopt nothing is scripted and the service gives its normal answer. The expected text
    // follows the format of login(), fetch() or upload(), whichever the exchange uses.
    std::optional<FaceAnswer> answer;
    std::string expected;
  } cases[] = {
      {"login type 0", kLogin0, std::nullopt, "ok|231|"},
      {"login type 0, fields inside result", kLogin0, inResult(), "ok|231|"},
      {"login with a numeric code 0", kLogin0, FaceAnswer::setting({{"code", 0}}), "ok|231|"},
      {"code 0 without a token", kLogin0, FaceAnswer::removing({"csrfToken"}), "0|成功"},
      {"a null token", kLogin0, FaceAnswer::setting({{"csrfToken", nullptr}}), "0|成功"},
      {"actions 1230", kLogin0, FaceAnswer::setting({{"activeType", "1230"}}), "-1|后台返回错误,后台没有返回活体检测类型数据"},
      {"no actions", kLogin0, FaceAnswer::removing({"activeType"}), "-1|后台返回错误,后台没有返回活体检测类型数据"},
      {"code -1", kLogin0, FaceAnswer::setting({{"code", "-1"}, {"msg", "x"}}), "-1|登录出错,后台"},
      {"no code", kLogin0, FaceAnswer::removing({"code"}), "-1|登录出错,后台"},
      {"a refusal", kLogin0, FaceAnswer::setting({{"code", "4100"}, {"msg", "拒绝"}}), "4100|拒绝"},
      {"login type 1, digits with spaces", kLogin1, FaceAnswer::setting({{"lips", "1 2 3 4"}}), "ok||1234"},
      {"three digits", kLogin1, FaceAnswer::setting({{"lips", "123"}}), "-1|后台返回错误,后台没有返回唇语数据"},
      {"five digits", kLogin1, FaceAnswer::setting({{"lips", "12345"}}), "-1|后台返回错误,后台没有返回唇语数据"},
      {"login type 1, no digits", kLogin1, FaceAnswer::removing({"lips"}), "-1|后台返回错误,后台没有返回唇语数据"},
      {"action fetch", kActions, std::nullopt, "ok|231"},
      {"action fetch with an error code", kActions, FaceAnswer::setting({{"code", "500"}}), "ok|231"},
      {"action fetch 1230", kActions, FaceAnswer::setting({{"activeType", "1230"}}), "-1|获取活体检测失败"},
      {"action fetch inside result", kActions, inResult(), "ok|231"},
      {"digit fetch with spaces", kDigits, FaceAnswer::setting({{"lips", "1 2 3 4"}}), "ok|1234"},
      {"digit fetch, three digits", kDigits, FaceAnswer::setting({{"lips", "123"}}), "-1|获取唇语失败"},
      {"digit fetch, no digits", kDigits, FaceAnswer::setting({{"lips", nullptr}}), "-1|获取唇语失败"},
      {"matched", kUpload0, std::nullopt, "ok|1|比对通过|0|signed"},
      {"matched without a message", kUpload0, FaceAnswer::removing({"faceMsg"}), "ok|1|人脸验证成功|0|signed"},
      {"not matched, type 0", kUpload0, [] {
         // One factory sets fields and another removes them, so a case that needs both starts from
         // setting() and fills in remove by hand. Without faceMsg the client falls back to its own
         // advice, which depends on the face type.
         FaceAnswer a = FaceAnswer::setting({{"faceCode", "0"}, {"retry", "1"}});
         a.remove = {"faceMsg"};
         return a;
       }(), "ok|0|" + middleAdvice + "|1|signed"},
      {"not matched, type 1", kUpload1, [] {
         FaceAnswer a = FaceAnswer::setting({{"faceCode", "2"}});
         a.remove = {"faceMsg"};
         return a;
       }(), "ok|2|" + fourAdvice + "|0|signed"},
      {"no faceCode", kUpload0, FaceAnswer::removing({"faceCode", "faceMsg", "sign"}), "ok|-1|" + middleAdvice + "|0|"},
      {"no retry, no sign", kUpload0, FaceAnswer::removing({"retry", "sign"}), "ok|1|比对通过|1|"},
      {"refused", kUpload0, FaceAnswer::setting({{"code", "3001"}, {"msg", "活体失败"}, {"retry", "0"}, {"sign", "s"}}),
       "3001|活体失败|0|s"},
      {"refused without msg", kUpload0, [] {
         FaceAnswer a = FaceAnswer::setting({{"code", "3002"}});
         a.remove = {"msg", "retry"};
         return a;
       }(), "3002|服务处理失败,请稍候再试|1|"},
      {"upload inside result", kUpload1, inResult(), "ok|1|比对通过|0|signed"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetHelper();
    const bool uploading = c.exchange == kUpload0 || c.exchange == kUpload1;
    const int type = c.exchange == kLogin0 || c.exchange == kActions || c.exchange == kUpload0 ? 0 : 1;
    const char* path = c.exchange == kLogin0 || c.exchange == kLogin1 ? "api/idap/v2/ssoLogin"
                       : c.exchange == kActions                       ? "api/middle/getactivetype"
                       : c.exchange == kDigits                        ? "api/senior/getlips4"
                       : type == 0                                    ? "api/middle/facecompare"
                                                                      : "api/senior/facecompareFour";
    // The material the next login or fetch hands out (an upload leaves it waiting).
    face_.setNextMaterial(type == 0 ? "231" : "5678");
    // Fetches and uploads need the token of a login. This login runs before the answer is scripted
    // and uses up the material set above, so the material is set again for the exchange being
    // tested.
    if (c.exchange != kLogin0 && c.exchange != kLogin1) {
      ASSERT_EQ(login(type).successes, 1);
    }
    if (c.answer) face_.script(path, *c.answer);
    face_.setNextMaterial(type == 0 ? "231" : "5678");
    Ending e = c.exchange == kLogin0 || c.exchange == kLogin1 ? login(type)
               : uploading                                    ? upload(type, false, false)
                                                              : fetch(type);
    EXPECT_EQ(e.text, c.expected);
    EXPECT_EQ(e.calls, 1);
  }
}

TEST_F(NQFaceService, UploadFormsAsTheServiceReceivesThem) {
  struct Case {
    const char* name;
    int type;
    // The source parts are sent when the flag is set and an image is given. The second case sets
    // the flag without an image and expects both source parts to be absent, not empty.
    bool useSource, withSource;
    // Compared as a whole list, so the order of the parts, a missing part and a repeated one all
    // count. bizSeqNo leads because the login before the upload has already brought a number.
    std::vector<std::string> parts;
  } cases[] = {
      {"type 0 with a source photo", 0, true, true,
       {"bizSeqNo", "csrfToken", "deviceInfo", "version", "orderNo", "name", "idType", "idNo", "activeType", "photoFile",
        "sourcePhotoType", "sourcePhotoStr", "videoFile"}},
      {"type 0, source flag without an image", 0, true, false,
       {"bizSeqNo", "csrfToken", "deviceInfo", "version", "orderNo", "name", "idType", "idNo", "activeType", "photoFile",
        "videoFile"}},
      {"type 1", 1, true, true,
       {"bizSeqNo", "csrfToken", "deviceInfo", "version", "orderNo", "name", "idType", "idNo", "sourcePhotoType",
        "sourcePhotoStr", "videoFile"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(login(c.type).successes, 1);
    EXPECT_EQ(upload(c.type, c.useSource, c.withSource).text.substr(0, 5), "ok|1|");
    auto uploads = face_.uploads();
    ASSERT_FALSE(uploads.empty());
    const test::FaceUpload& u = uploads.back();
    EXPECT_EQ(u.path, c.type == 0 ? "/api/middle/facecompare" : "/api/senior/facecompareFour");
    EXPECT_EQ(names(u), c.parts);
    const auto* video = u.part("videoFile");
    ASSERT_NE(video, nullptr);
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both 300,000-byte strings on a
    // mismatch.
    EXPECT_TRUE(video->body == videoBytes_) << "the video changed on the way";
    EXPECT_EQ(video->filename, "NQFaceRecord-42.mp4");
    EXPECT_EQ(video->contentType, "video/mp4");
    EXPECT_EQ(u.part("name")->body, "王五");
    if (const auto* photo = u.part("photoFile")) {
      EXPECT_EQ(photo->contentType, "image/jpg");
      // rfind with position 0 matches at the start or not at all, so this checks the prefix and
      // leaves the rest of the name open.
      EXPECT_EQ(photo->filename.rfind("bestface-photoFile-", 0), 0u);
      cv::Mat m = cv::imdecode(std::vector<uchar>(photo->body.begin(), photo->body.end()), cv::IMREAD_COLOR);
      EXPECT_EQ(m.cols, 48);
    }
    if (const auto* str = u.part("sourcePhotoStr")) {
      EXPECT_EQ(u.part("sourcePhotoType")->body, "1");
      std::string flat;
      size_t lines = 0;
      // Walks the CRLF-separated base64 lines and joins them. For 130 characters the lines start
      // at 0, 66 and 132 and end at 64, 130 and 134; the next start, 136, lies past the end, so
      // the loop stops with three lines.
      for (size_t at = 0; at < str->body.size(); ++lines) {
        size_t end = std::min(str->body.find("\r\n", at), str->body.size());
        EXPECT_LE(end - at, 64u);
        // The first line feed after the start of a line must be the one in its own CRLF, and the
        // last line must have none. A bare line feed would otherwise slip into flat unnoticed.
        EXPECT_EQ(str->body.find('\n', at), end == str->body.size() ? std::string::npos : end + 1);
        flat += str->body.substr(at, end - at);
        at = end + 2;
      }
      EXPECT_GT(lines, 2u);
      auto jpeg = platform::base64Decode(flat);
      ASSERT_TRUE(jpeg);
      cv::Mat m = cv::imdecode(*jpeg, cv::IMREAD_COLOR);
      EXPECT_EQ(m.cols, 240);
      EXPECT_EQ(m.rows, 180);
    }
  }
}

TEST_F(NQFaceService, QueryValuesPassTheSignCheckPercentEncoded) {
  const std::string userId = "u 1&x=#用户";
  std::map<std::string, std::string> query;
  // Signs until one contains both '+' and '/'. A '+' sent unescaped in a query is commonly read as
  // a space, which would break the sign, and the user id adds a space, '&', '=', '#' and non-ASCII
  // text.
  for (int i = 0; i < 1000; ++i) {
    auto s = face_.signLogin(kApp, userId, "1.0");
    query = {{"app_id", kApp}, {"version", "1.0"}, {"nonce", s->nonce}, {"user_id", userId}, {"sign", s->sign}};
    if (s->sign.find('+') != std::string::npos && s->sign.find('/') != std::string::npos) break;
  }
  ASSERT_NE(query["sign"].find('+'), std::string::npos);
  face_.setNextMaterial("312");
  EXPECT_EQ(loginWith(query, 0).text, "ok|312|");
  // The same nonce cannot be used twice; a wrong sign is refused with the service's code.
  EXPECT_EQ(loginWith(query, 0).text.substr(0, 7), std::string(test::face_code::kNonceUsed) + "|");
  // The sign was made for another nonce, so it no longer matches. The made-up nonce has not been
  // used, so the service gets past that check and answers with the bad-sign code instead.
  query["nonce"] = std::string(32, 'z');
  EXPECT_EQ(loginWith(query, 0).text, std::string(test::face_code::kBadSign) + "|签名校验失败");
  EXPECT_TRUE(helper().csrfToken.size() == 32u);  // the failed logins left the token alone
}

TEST_F(NQFaceService, SequenceNumberThreadsThroughAndIntoTheNextVerification) {
  ASSERT_EQ(login(0).successes, 1);
  ASSERT_EQ(fetch(0).successes, 1);
  ASSERT_EQ(upload(0, false, false).successes, 1);
  resetHelper();  // a second verification in the same process
  ASSERT_EQ(login(1).successes, 1);
  ASSERT_EQ(fetch(1).successes, 1);

  auto log = face_.requestLog();
  auto issued = face_.issuedSequenceNumbers();
  ASSERT_EQ(log.size(), 5u);
  ASSERT_EQ(issued.size(), 5u);
  EXPECT_EQ(log[0].bizSeqNo, std::nullopt);
  // Request i must carry the number from reply i - 1. Request 3 is the login of the second
  // verification, so it must send the number that came with the upload, although resetHelper ran
  // in between.
  for (size_t i = 1; i < log.size(); ++i) {
    SCOPED_TRACE(log[i].path);
    EXPECT_EQ(log[i].bizSeqNo, issued[i - 1]);
  }
  EXPECT_EQ(face_.uploads()[0].parts[0].name, "bizSeqNo");
}

TEST_F(NQFaceService, TransportFaultsEndInMinusTwo) {
  ASSERT_EQ(login(0).successes, 1);
  struct Case {
    const char* name;
    FaceAnswer answer;
  } cases[] = {
      {"time-out", FaceAnswer::of(Fault::delayFor(3s))},
      {"JSON as text/html", asHtml()},
      {"HTTP 500", FaceAnswer::of(Fault::httpStatus(500))},
      {"dropped connection", FaceAnswer::of(Fault::closeConnection())},
      {"not JSON", FaceAnswer::of(Fault::htmlBody())},
      {"empty body", FaceAnswer::of(Fault::emptyBody())},
      {"nested a million deep",
       FaceAnswer::of(Fault::rawBody("{\"code\":" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}"))},
  };
  // Shorter than the 3 s delay in the first case. As each fetch must end within 2 s, that case can
  // pass only if the client gave up by itself and did not wait for the late answer.
  session_->setTimeout(300ms);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A scripted answer serves one request, so it is set again for each case, and the fetch at the
    // end of the test gets a normal reply.
    face_.script("api/middle/getactivetype", c.answer);
    auto t0 = std::chrono::steady_clock::now();
    Ending e = fetch(0);
    EXPECT_EQ(e.text, kNetwork);
    EXPECT_EQ(e.calls, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  }
  // A reply longer than the transport takes is dropped as it arrives, well before the time-out.
  session_->setTimeout(30s);
  // The wrapping adds 21 bytes to kMaxReplyBytes, just over the limit. The text is valid JSON with
  // code 0, so if it were accepted the fetch would report missing actions with -1, not the network
  // error.
  const std::string tooLong = "{\"code\":\"0\",\"pad\":\"" + std::string(platform::kMaxReplyBytes, 'x') + "\"}";
  face_.script("api/middle/getactivetype", FaceAnswer::of(Fault::rawBody(tooLong)));
  {
    LogCapture log;
    EXPECT_EQ(fetch(0).text, kNetwork);
    // The log tells the dropped reply from a time-out, which the callback text cannot do, as both
    // end in -2.
    EXPECT_TRUE(log.contains("getactivetype failed: failed")) << log.text();
  }
  session_->setTimeout(300ms);
  face_.script("api/middle/facecompare", FaceAnswer::of(Fault::httpStatus(502)));
  EXPECT_EQ(upload(0, false, false).text, std::string(kNetwork) + "|1|");
  face_.script("api/idap/v2/ssoLogin", FaceAnswer::of(Fault::closeConnection()));
  EXPECT_EQ(login(0).text, kNetwork);
  session_->setTimeout(30s);  // the short one was for the faults; a busy machine may take longer
  EXPECT_EQ(fetch(0).successes, 1);  // the session outlives the faults
}

TEST_F(NQFaceService, CancelDuringADelayedUploadEndsOnceWithoutALateSuccess) {
  ASSERT_EQ(login(0).successes, 1);
  face_.script("api/middle/facecompare", FaceAnswer::of(Fault::delayFor(600ms)));
  size_t before = face_.requestLog().size();
  upload(0, true, true, false);
  // Waits until the service has logged the upload, so the cancel meets a request that is under way
  // and not one still waiting to be sent.
  runUntil([&] { return face_.requestLog().size() > before; });
  ASSERT_EQ(face_.requestLog().size(), before + 1);  // the service holds the upload now
  helper().cancelALLRequest();
  runUntil([&] { return lastUpload_->calls > 0; });
  EXPECT_EQ(lastUpload_->text, std::string(kNetwork) + "|1|");
  // Past the delay: the reply the service still sends reaches no callback.
  auto end = std::chrono::steady_clock::now() + 1s;
  // One second outlasts the 600 ms delay, which began before the cancel. The loop has to keep
  // draining here, or a late reply would sit in the queue and the counts below would prove
  // nothing.
  while (std::chrono::steady_clock::now() < end) {
    loop_.drain();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(lastUpload_->calls, 1);
  EXPECT_EQ(lastUpload_->successes, 0);
  EXPECT_EQ(fetch(0).successes, 1);  // the session still works after a cancel
}

// The package's own transport serves the loop it runs on now: a host that ends its loop and sets
// another gets its answers on the new one, and nothing reaches the one that has gone.
TEST(NQFaceDefaultTransport, ServesTheLoopThePackageRunsOnNow) {
  // The environment is process-wide, so a copy is kept and put back at the end for the tests that
  // follow.
  const NQFaceEnvironment saved = NQFaceEnvironment::shared();
  platform::HttpRequest request;
  request.url = "https://127.0.0.1:" + std::to_string(test::closedLoopbackPort()) + "/api/middle/getactivetype";
  request.setBody("{}");
  // The outcome, "refused on the loop" when it came on the loop as a refused connection.
  auto send = [&](platform::ThreadLoop& loop) {
    // The loop is set before the transport is asked for, because the transport must serve
    // whichever loop is current at that point.
    NQFaceEnvironment::shared().mainLoop = &loop;
    // Shared with the callback, which runs after this lambda has returned. std::function also
    // needs a copyable callable, and a promise itself can only be moved.
    auto outcome = std::make_shared<std::promise<std::string>>();
    NQFaceEnvironment::shared().resolvedTransport()->send(request, [outcome, &loop](platform::HttpResult r) {
      std::string seen = platform::httpOutcomeName(r.outcome);
      outcome->set_value(seen + (loop.isLoopThread() ? " on the loop" : ""));
    });
    return outcome->get_future();
  };
  const std::string refused =
      std::string(platform::httpOutcomeName(platform::HttpOutcome::NoConnection)) + " on the loop";
  // The loop of the first round is destroyed when the round ends. A transport still tied to it
  // would leave the second round without its answer on the new loop.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto loop = std::make_unique<platform::ThreadLoop>();
    auto outcome = send(*loop);
    ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(outcome.get(), refused);
  }
  NQFaceEnvironment::shared() = saved;
}

// The package's own session follows the loop the package runs on now. A host that ends its loop
// and sets another, or runs a second one beside the first, has each request end, on the loop it
// was made on (a refused connection here, as the service's port is closed).
TEST(NQFaceDefaultTransport, EveryRequestEndsOnTheLoopThePackageRunsOnNow) {
  const NQFaceEnvironment saved = NQFaceEnvironment::shared();
  // A default environment and no installed manager make the package build its own transport and
  // session, which is what this test is about.
  NQFaceEnvironment::shared() = NQFaceEnvironment{};
  NQFaceApiSessionManager::setManager(nullptr);
  NQFaceConfigManager::setBaseUrl("https://127.0.0.1:" + std::to_string(test::closedLoopbackPort()));
  // How a material request made on `loop` ended: its failure code, and where it came.
  auto fetch = [](platform::ThreadLoop& loop) -> std::string {
    NQFaceEnvironment::shared().mainLoop = &loop;
    auto outcome = std::make_shared<std::promise<std::string>>();
    // The request is posted so that it is made on the loop itself. The failure callback then
    // records whether it came back on that same loop.
    loop.post([outcome, &loop] {
      NQFaceDataHelper::sharedManager().getActiveType(
          0, [outcome](const std::string&) { outcome->set_value("success"); },
          [outcome, &loop](const std::string& code, const std::string&) {
            outcome->set_value(code + (loop.isLoopThread() ? " on the loop" : " elsewhere"));
          });
    });
    auto ended = outcome->get_future();
    // A bounded wait turns a lost callback into a readable result instead of a hanging test.
    if (ended.wait_for(20s) != std::future_status::ready) return "never ended";
    return ended.get();
  };
  for (const test::LoopWay& way : test::kLoopWays) {
    SCOPED_TRACE(way.name);
    test::LoopPair<platform::ThreadLoop> loops;
    EXPECT_EQ(fetch(loops.first()), "-2 on the loop");
    EXPECT_EQ(fetch(loops.next(way.next)), "-2 on the loop");
  }
  NQFaceConfigManager::resetStoredBaseUrl();
  NQFaceEnvironment::shared() = saved;
}

}  // namespace
}  // namespace mvs
