// Replies that must not turn into a wrong success, through the settings manager's entries, the
// service port and the real client, each answered as the service might: a phone lookup that
// answers "0" without a voucher, an organisation voucher reply without one, sign-hash lists of
// the wrong shape or length, and OCR replies that carry photo fields.

#include <gtest/gtest.h>

#include <map>

#include "service/MERQNetworkManager.h"
#include "service/MERQServiceClient.h"
#include "tests/service/service_test_env.h"

namespace mvs {
namespace {

using test::ServiceTestEnv;

// The service clients with the library's port, each path answered with a fixed body; the paths
// asked for are kept in order.
struct Replies : ServiceTestEnv {
  explicit Replies(std::map<std::string, std::string> bodies) {
    manager.setService(std::make_shared<MERQServiceClient>());
    transport.setResponder([this, bodies = std::move(bodies)](const platform::HttpRequest& r) {
      const std::string path = r.url.substr(std::string(test::kTestBase).size());
      asked.push_back(path);
      platform::HttpResult result;
      result.outcome = platform::HttpOutcome::Completed;
      result.status = 200;
      auto it = bodies.find(path);
      const std::string body = it == bodies.end() ? R"({"code":"404","message":"no answer"})" : it->second;
      result.body.assign(body.begin(), body.end());
      return std::optional<platform::HttpResult>(result);
    });
  }
  MERQFailureBlock failure() {
    return [this](long code, const std::string& m) { got.push_back("fail:" + std::to_string(code) + ":" + m); };
  }
  std::vector<std::string> asked;
  std::vector<std::string> got;
};

constexpr const char* kLookup = "/api/v1/cert/getVoucherId";
constexpr const char* kPrepare = "/api/v1/cert/prepareWithBizNo";
constexpr const char* kUnreadable = "fail:10000:数据返回异常，请重试";

// Any success answer to the phone lookup means the number is bound: 10007, and no new voucher
// is asked for. Only a failed lookup goes on to prepare one.
TEST(ReplyMends, PhoneLookupAnsweredZeroMeansBound) {
  const std::string bound = "fail:10007:当前手机号已存在凭证号,请勿重复生成";
  const std::string prepared = R"({"code":"0","content":{"voucherId":"V-new"}})";
  struct Case {
    const char* name;
    std::string lookup;
    std::string outcome;
    std::vector<std::string> asked;
  } cases[] = {
      {"voucher named", R"({"code":"0","content":{"voucherId":"V-1"}})", bound, {kLookup}},
      {"no content", R"({"code":"0"})", bound, {kLookup}},
      {"empty voucher", R"({"code":"0","content":{"voucherId":""}})", bound, {kLookup}},
      {"voucher an object", R"({"code":0,"content":{"voucherId":{"a":1}}})", bound, {kLookup}},
      {"not bound", R"({"code":"200010","message":"未绑定"})", "ok:V-new", {kLookup, kPrepare}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Replies env({{kLookup, c.lookup}, {kPrepare, prepared}});
    env.manager.getVoucherId(
        "BIZ-1", std::string("13800000000"), [&](const std::string& v) { env.got.push_back("ok:" + v); },
        env.failure());
    env.core.loop.drain();
    EXPECT_EQ(env.got, std::vector<std::string>{c.outcome});
    EXPECT_EQ(env.asked, c.asked);
  }
}

// An organisation voucher reply of code "0" must name the voucher as a text of an identifier's shape.
TEST(ReplyMends, OrganisationVoucherMustBeNamed) {
  struct Case {
    const char* name;
    std::string reply;
    std::string outcome;
  } cases[] = {
      {"text", R"({"code":"0","content":{"voucherId":"V-org"}})", "ok:V-org"},
      {"number", R"({"code":"0","content":{"voucherId":42}})", kUnreadable},
      {"minus one", R"({"code":"0","content":{"voucherId":-1}})", kUnreadable},
      {"overlong", R"({"code":"0","content":{"voucherId":")" + std::string(300, 'A') + R"("}})", kUnreadable},
      {"no content", R"({"code":"0"})", kUnreadable},
      {"no voucher", R"({"code":"0","content":{}})", kUnreadable},
      {"empty voucher", R"({"code":"0","content":{"voucherId":""}})", kUnreadable},
      {"voucher a list", R"({"code":"0","content":{"voucherId":["V"]}})", kUnreadable},
      {"content a text", R"({"code":"0","content":"V-org"})", kUnreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Replies env({{"/api/v1/certOrg/getVoucherId", c.reply}});
    env.manager.getOrgVoucherId(
        "13800000000", "BIZ-ORG", [&](const std::string& v) { env.got.push_back("ok:" + v); }, env.failure());
    env.core.loop.drain();
    EXPECT_EQ(env.got, std::vector<std::string>{c.outcome});
  }
}

// The sign hashes of two texts: one object per text, in a list, or the call fails.
TEST(ReplyMends, SignHashesOnePackPerText) {
  // The Base64 forms of "first text" and "second text", as sent.
  const std::string one = R"({"asn1Pack":"P1","hash":"Zmlyc3QgdGV4dA==","signNo":""})";
  const std::string two = R"({"asn1Pack":"P2","hash":"c2Vjb25kIHRleHQ=","signNo":""})";
  struct Case {
    const char* name;
    std::string content;
    std::string outcome;
  } cases[] = {
      {"one each", "[" + one + "," + two + "]", "ok:P1,P2"},
      {"content an object", one, kUnreadable},
      {"no content", "null", kUnreadable},
      {"content a text", R"("P1,P2")", kUnreadable},
      {"an element no object", "[" + one + ",7]", kUnreadable},
      {"an element a list", "[" + one + ",[" + two + "]]", kUnreadable},
      {"fewer packs", "[" + one + "]", kUnreadable},
      {"none", "[]", kUnreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Replies env({{"/api/v1/asn1/getSignHashDatas", R"({"code":"0","content":)" + c.content + "}"}});
    env.manager.getSignHashWithFiles(
        {"first text", "second text"},
        [&](const std::vector<std::string>& packs) {
          std::string joined;
          for (const auto& p : packs) joined += (joined.empty() ? "" : ",") + p;
          env.got.push_back("ok:" + joined);
        },
        env.failure());
    env.core.loop.drain();
    EXPECT_EQ(env.got, std::vector<std::string>{c.outcome});
  }
}

// The photos of a recognised card are the ones the capture screen sent, never fields of the
// service's reply.
TEST(ReplyMends, CardPhotosNeverComeFromTheReply) {
  const std::string reply =
      R"({"code":"0","content":{"name":"张三","certid":"110101199003070022","facePhotoBase64":"RkFDRQ==",)"
      R"("backPhotoBase64":"QkFDSw=="}})";
  using Call = std::function<void(std::function<void(const MERQUserInfo&)>)>;
  struct Case {
    const char* name;
    std::string path;
    Call call;
  } cases[] = {
      {"with partner", "/api/v1/identifypartner/ocr4ID",
       [](auto done) { MERQNetworkManager::partnerIdentifyIDCardType(0, "UEhPVE8=", done, nullptr); }},
      {"without partner", "/api/v1/identify/ocr4ID",
       [](auto done) { MERQNetworkManager::identifyIDCardType(0, "UID", "UEhPVE8=", done, nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Replies env(std::map<std::string, std::string>{{c.path, reply}});
    std::optional<MERQUserInfo> got;
    c.call([&](const MERQUserInfo& info) { got = info; });
    env.core.loop.drain();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->name, "张三");
    EXPECT_EQ(got->certid, "110101199003070022");
    EXPECT_EQ(got->facePhotoBase64, "");
    EXPECT_EQ(got->backPhotoBase64, "");
  }
}

}  // namespace
}  // namespace mvs
