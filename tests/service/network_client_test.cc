// The main-service transport: the signature against published golden vectors, the envelope
// and headers, the outcome mapping (as a pure function and through the loop), the byte-exact
// multipart body, and the requests that must never leave.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <regex>
#include <set>

#include "platform/json_reply.h"
#include "platform/keychain_flow.h"
#include "platform/log.h"
#include "service/Encrpty.h"
#include "service/MERQFacenetwork.h"
#include "service/MERQNetworkClient.h"
#include "core/MERQKeyChainStoreInstance.h"
#include "platform/random_uuid_source.h"
#include "tests/service/service_test_env.h"
#include "testsupport/keychain_items.h"
#include "testsupport/temp_dir.h"

namespace mvs {
namespace {

using platform::HttpOutcome;
using platform::HttpResult;
using test::ServiceTestEnv;
using Params = MERQNetworkClient::Params;

constexpr const char* kGoldenBussNo = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr int64_t kGoldenTime = 1700000000000;

// OpenSSL's SHA-256, fed in uneven pieces, as hex.
std::string opensslSha256(const std::string& text) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (size_t at = 0; at < text.size(); at += 7) EVP_DigestUpdate(ctx, text.data() + at, std::min<size_t>(7, text.size() - at));
  unsigned char md[32];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  char hex[65];
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", md[i]);
  return hex;
}

TEST(Signature, GoldenVectors) {
  struct Case {
    std::optional<std::string> data;
    const char* expected;
  } cases[] = {
      {"ewogICJ2b3VjaGVySWQiIDogIlYxMjMiCn0=", "da6fc81f05e3f713e20cd429f36f178934537066074e32d342ae8524a6cdd266"},
      {std::nullopt, "622bcdd2d04ea57b9e09c86b1425ff50c343c64bd094d2c8f90e653467e2bf16"},
      {"", "3739ab6043833c3b53edc759683bc331ffa38a65356f0de315ff530729495cb2"},
  };
  for (const Case& c : cases) {
    const std::string text =
        MERQNetworkClient::signingText("demoApp", kGoldenBussNo, c.data, "1700000000000", "demoSecret");
    EXPECT_EQ(Encrpty::getSha256String(text), c.expected) << text;
  }
}

// The whole envelope reproduces the vectors: the parameters' JSON text, its Base64, the
// members as sent and the empty "data" of parameters that cannot be written.
TEST(Signature, EnvelopesReproduceGoldenVectors) {
  struct Case {
    std::optional<Params> params;
    const char* data;  // nullptr: no member
    const char* signInfo;
  } cases[] = {
      {Params{{"voucherId", "V123"}}, "ewogICJ2b3VjaGVySWQiIDogIlYxMjMiCn0=",
       "da6fc81f05e3f713e20cd429f36f178934537066074e32d342ae8524a6cdd266"},
      {std::nullopt, nullptr, "622bcdd2d04ea57b9e09c86b1425ff50c343c64bd094d2c8f90e653467e2bf16"},
      {Params{{"name", "\xff\xfe"}}, "", "3739ab6043833c3b53edc759683bc331ffa38a65356f0de315ff530729495cb2"},
  };
  for (const Case& c : cases) {
    ServiceTestEnv env;
    env.core.clock.set(kGoldenTime);
    env.core.uuids.push(kGoldenBussNo);
    const Params e = MERQNetworkClient::handleParameters(c.params, std::nullopt, std::nullopt);
    EXPECT_EQ(e["timestamp"], "1700000000000");
    EXPECT_EQ(e["app_id"], "demoApp");
    EXPECT_EQ(e["bussNo"], kGoldenBussNo);
    EXPECT_EQ(e.contains("data"), c.data != nullptr);
    if (c.data) {
      EXPECT_EQ(e["data"], c.data);
    }
    EXPECT_EQ(e["signInfo"], c.signInfo);
  }
}

TEST(Signature, Sha256MatchesOpenSSL) {
  std::mt19937 rng(20);
  std::vector<std::string> texts = {"", "abc", "证书生成超时，请检查网络设置", std::string(1000, '\0')};
  for (int i = 0; i < 40; ++i) {
    std::string t(rng() % 600, '\0');
    for (char& ch : t) ch = static_cast<char>(rng());
    texts.push_back(t);
  }
  for (const std::string& t : texts) EXPECT_EQ(Encrpty::getSha256String(t), opensslSha256(t));
}

TEST(Envelope, MembersDataAndAttachment) {
  struct Case {
    const char* name;
    std::optional<Params> params;
    std::optional<std::string> photo, second;
    std::optional<std::string> dataText;  // nullopt: no "data"
    std::string attachment;
  } cases[] = {
      {"no parameters", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "{\n  \"photo\" : \"\"\n}"},
      {"empty object", Params::object(), std::nullopt, std::nullopt, "{}", "{\n  \"photo\" : \"\"\n}"},
      {"photo", Params::object(), "P", std::nullopt, "{}", "{\n  \"photo\" : \"P\"\n}"},
      {"photo, empty second", Params::object(), "P", "", "{}", "{\n  \"photo\" : \"P\"\n}"},
      {"two photos", Params::object(), "P", "F", "{}", "{\n  \"p1\" : \"P\",\n  \"p2\" : \"F\"\n}"},
      {"second photo only", Params::object(), std::nullopt, "F", "{}", "{\n  \"p1\" : \"\",\n  \"p2\" : \"F\"\n}"},
      {"nested values", Params{{"b", 1}, {"a", Params::array({"x", 2.5})}}, std::nullopt, std::nullopt,
       "{\n  \"b\" : 1,\n  \"a\" : [\n    \"x\",\n    2.5\n  ]\n}", "{\n  \"photo\" : \"\"\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceTestEnv env;
    const Params e = MERQNetworkClient::handleParameters(c.params, c.photo, c.second);
    std::vector<std::string> keys;
    for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
    std::vector<std::string> expectedKeys = {"timestamp", "app_id", "attachment", "bussNo", "signInfo"};
    if (c.dataText) expectedKeys.insert(expectedKeys.begin() + 2, "data");
    EXPECT_EQ(keys, expectedKeys);
    EXPECT_EQ(e["attachment"], c.attachment);
    std::optional<std::string> data;
    if (c.dataText) {
      EXPECT_EQ(e["data"], platform::base64Encode(*c.dataText));
      data = e["data"].get<std::string>();
    }
    // The attachment is outside the signature.
    EXPECT_EQ(e["signInfo"], Encrpty::getSha256String(MERQNetworkClient::signingText(
                                 "demoApp", e["bussNo"], data, e["timestamp"], "demoSecret")));
  }
}

TEST(Envelope, BussNoIsFreshLowerCaseUuid) {
  ServiceTestEnv env;
  platform::RandomUuidSource random;
  ServiceEnvironment::shared().uuidSource = &random;
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string b = MERQNetworkClient::handleParameters(Params::object(), std::nullopt, std::nullopt)["bussNo"];
    EXPECT_TRUE(std::regex_match(b, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << b;
    seen.insert(b);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Request, UrlHeadersTimeoutAndBody) {
  ServiceTestEnv env;
  const int64_t built = env.core.clock.nowMillis();
  MERQNetworkClient::create()->sessionPOST("/api/v1/x", Params{{"k", "v"}}, nullptr, nullptr);
  env.core.loop.advance(std::chrono::seconds(5));  // sent later: the timestamp stays the build time
  const auto r = env.last();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, std::string(test::kTestBase) + "/api/v1/x");
  EXPECT_EQ(r.timeout, std::chrono::milliseconds(30000));
  ASSERT_EQ(r.headers.size(), 5u);
  const std::string udid = r.headers[1].second;
  EXPECT_TRUE(std::regex_match(udid, std::regex("[0-9A-F]{32}"))) << udid;
  EXPECT_EQ(udid, MERQKeyChainStoreInstance::device_udid(env.core.keychain, env.core.uuids).value());
  const platform::HttpHeaders expected = {{"Content-Type", "application/json"},
                                          {"medium", udid},
                                          {"mediumType", "2"},
                                          {"sysVersion", "SDK_v1.3.20200402"},
                                          {"phoneModel", "iPhone7Plus"}};
  EXPECT_EQ(r.headers, expected);
  const auto e = ServiceTestEnv::envelopeOf(r);
  EXPECT_EQ(e["timestamp"], std::to_string(built));
  // The body is the envelope's pretty text, members in order.
  const std::string body(r.body.begin(), r.body.end());
  EXPECT_EQ(body.rfind("{\n  \"timestamp\" : \"", 0), 0u) << body;
}

TEST(Request, BaseUrlChoice) {
  struct Case {
    const char* site;
    bool isPublic;
    std::string url;
  } cases[] = {
      {"", false, std::string(test::kTestBase) + "/p"},
      {"", true, std::string(test::kProductionBase) + "/p"},
      {"https://own.example.cn/", false, "https://own.example.cn//p"},
      {"http://127.0.0.1:8443", true, "http://127.0.0.1:8443/p"},
  };
  for (const Case& c : cases) {
    ServiceTestEnv env;
    ASSERT_TRUE(env.manager.setSelfSite(c.site));
    env.manager.setIsPublicSite(c.isPublic);
    MERQNetworkClient::create()->sessionPOST("/p", Params::object(), nullptr, nullptr);
    EXPECT_EQ(env.last().url, c.url);
  }
}

// Nothing leaves while the address is unusable: a refused site, no base URL, or a built-in one
// that is not https.
TEST(Request, UnusableAddressFailsClosed) {
  struct Case {
    const char* name;
    std::function<void(ServiceTestEnv&)> setup;
    const char* logged;
  } cases[] = {
      {"refused site", [](ServiceTestEnv& e) { e.manager.setSelfSite("http://evil.example.cn"); },
       "http://evil.example.cn"},
      {"no base URL", [](ServiceTestEnv&) { ServiceEnvironment::shared().testBaseURL.clear(); },
       "no service address"},
      {"plain http built in", [](ServiceTestEnv&) { ServiceEnvironment::shared().testBaseURL = "http://test.example.cn"; },
       "http://test.example.cn"},
      // An address is logged without its user information, where a password may sit.
      {"refused site with a password",
       [](ServiceTestEnv& e) { e.manager.setSelfSite("http://alice:pa55word@evil.example.cn/api"); },
       "\"http://evil.example.cn/api\""},
      {"refused scheme with a password", [](ServiceTestEnv& e) { e.manager.setSelfSite("ftp://pa55word@evil.example.cn"); },
       "\"ftp://evil.example.cn\""},
      {"built-in address with a password",
       [](ServiceTestEnv&) { ServiceEnvironment::shared().testBaseURL = "http://alice:pa55word@test.example.cn"; },
       "\"http://test.example.cn\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceTestEnv env;
    c.setup(env);
    LogCapture log;
    bool success = false;
    nlohmann::json failure;
    MERQNetworkClient::create()->sessionPOST(
        "/api/v1/cert/getVoucherId", Params::object(), [&](const nlohmann::json&) { success = true; },
        [&](const nlohmann::json& f) { failure = f; });
    EXPECT_TRUE(env.transport.requests().empty());
    EXPECT_TRUE(failure.is_null());  // delivered on the loop, not inside the call
    env.core.loop.drain();
    EXPECT_FALSE(success);
    EXPECT_EQ(failure, (nlohmann::json{{"code", 10000}, {"message", "服务地址无效，请检查设置"}}));
    EXPECT_TRUE(log.contains(c.logged)) << log.text();
    EXPECT_FALSE(log.contains("pa55word") || log.contains("alice")) << log.text();
    EXPECT_TRUE(env.events.empty());  // no alert
  }
}

// A device identifier the keychain holds but cannot give now: no request goes without it (the
// service would refuse its envelope); the caller hears why, and the next request, once the
// keychain reads again, carries the identifier the device had.
TEST(Request, AKeychainThatCannotBeReadNowSendsNothingAndSaysWhy) {
  test::TempDir dir;
  const std::string video = dir.file("video.mp4");
  ASSERT_TRUE(test::writeFile(video, "video"));
  struct Case {
    const char* name;
    std::function<void(nlohmann::json& failure)> send;
  } cases[] = {
      {"a request",
       [](nlohmann::json& failure) {
         MERQNetworkClient::create()->sessionPOST("/p", Params::object(), nullptr,
                                                  [&](const nlohmann::json& f) { failure = f; });
       }},
      {"an upload",
       [&video](nlohmann::json& failure) {
         MERQNetworkClient::create()->sessionUpload("/u", Params::object(), std::nullopt, video, nullptr,
                                                    [&](const nlohmann::json& f) { failure = f; });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceTestEnv env;
    const auto udid = MERQKeyChainStoreInstance::device_udid(env.core.keychain, env.core.uuids);
    ASSERT_TRUE(udid);
    nlohmann::json failure;
    {
      test::UnreadableKeychainItem unreadable(env.core.keychain, MERQKeyChainStoreInstance::kKeychainUDIDKey);
      c.send(failure);
      env.core.loop.drain();
    }
    EXPECT_TRUE(env.transport.requests().empty());
    EXPECT_EQ(failure, (nlohmann::json{{"code", 50006}, {"message", "钥匙串暂时无法读取，请稍后重试"}}));

    c.send(failure);
    EXPECT_EQ(env.last().headers[1], (std::pair<std::string, std::string>("medium", *udid)));
  }
}

// A request goes on in the flow that made it (the keyring's unlock prompt asks once per flow):
// its callbacks see that flow, on success, on failure and on a local failure, so a request made
// from a callback is the same flow's; a request made outside every flow starts one of its own.
TEST(Request, ARequestsCallbacksGoOnInTheFlowThatMadeIt) {
  ServiceTestEnv env;
  using platform::KeychainFlow;
  std::vector<std::shared_ptr<KeychainFlow>> seen;
  auto record = [&](const nlohmann::json&) { seen.push_back(KeychainFlow::current()); };
  auto flow = std::make_shared<KeychainFlow>();
  {
    const KeychainFlow::Scope scope(flow);
    MERQNetworkClient::create()->sessionPOST(
        "/p", Params::object(),
        [&](const nlohmann::json& reply) {
          record(reply);
          MERQNetworkClient::create()->sessionPOST("/q", Params::object(), nullptr, record);
        },
        nullptr);
  }
  EXPECT_EQ(KeychainFlow::current(), nullptr);
  env.answer(200, R"({"code":"0"})");
  env.answer(200, R"({"code":"1"})");
  {
    test::UnreadableKeychainItem unreadable(env.core.keychain, MERQKeyChainStoreInstance::kKeychainUDIDKey);
    const KeychainFlow::Scope scope(flow);
    MERQNetworkClient::create()->sessionPOST("/r", Params::object(), nullptr, record);
  }
  env.core.loop.drain();
  EXPECT_EQ(seen, (std::vector<std::shared_ptr<KeychainFlow>>{flow, flow, flow}));

  MERQNetworkClient::create()->sessionPOST("/s", Params::object(), record, nullptr);
  env.answer(200, R"({"code":"0"})");
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_NE(seen[3], nullptr);
  EXPECT_NE(seen[3], flow);
}

struct OutcomeRow {
  const char* name;
  HttpResult result;
  bool success;
  nlohmann::json delivered;
  std::optional<std::string> alert;
};

HttpResult completed(long status, const std::string& body) {
  HttpResult r;
  r.outcome = HttpOutcome::Completed;
  r.status = status;
  r.body.assign(body.begin(), body.end());
  return r;
}

HttpResult failedWith(HttpOutcome o) {
  HttpResult r;
  r.outcome = o;
  return r;
}

using nlohmann::json;
constexpr size_t kMaxDepth = platform::kMaxReplyDepth;

// {"code": [[...]]} whose lists and object together nest `depth` deep.
std::string nested(size_t depth) {
  return "{\"code\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

std::vector<OutcomeRow> outcomeRows() {
  const nlohmann::json timeout = {{"code", 1001}, {"message", "请求超时，请检查网络设置"}};
  const nlohmann::json offline = {{"code", 1003}, {"message", "网络异常,请检查网络设置"}};
  const nlohmann::json noData = {{"code", 10000}, {"message", "网络异常，请检查网络设置"}};
  const nlohmann::json notJson = {{"code", 20001}, {"message", "网络异常，请检查网络设置"}};
  const std::string netTitle = "网络异常，请检查网络设置";
  return {
      {"timed out", failedWith(HttpOutcome::TimedOut), false, timeout, "请求超时，请检查网络设置"},
      {"offline", failedWith(HttpOutcome::Offline), false, offline, "网络未连接, 请连接后重试"},
      {"no connection", failedWith(HttpOutcome::NoConnection), false, noData, netTitle},
      {"tls failure", failedWith(HttpOutcome::TlsFailure), false, noData, netTitle},
      {"failed", failedWith(HttpOutcome::Failed), false, noData, netTitle},
      {"cancelled", failedWith(HttpOutcome::Cancelled), false, noData, netTitle},
      {"200 code text 0", completed(200, R"({"code":"0","content":{"a":1}})"), true,
       {{"code", "0"}, {"content", {{"a", 1}}}}, std::nullopt},
      {"500 code number 0", completed(500, R"({"code":0})"), true, {{"code", 0}}, std::nullopt},
      {"200 service failure", completed(200, R"({"code":"7","message":"m"})"), false,
       {{"code", "7"}, {"message", "m"}}, std::nullopt},
      {"code 00", completed(200, R"({"code":"00"})"), false, {{"code", "00"}}, std::nullopt},
      {"no code", completed(200, R"({"message":"m"})"), false, {{"message", "m"}}, std::nullopt},
      {"empty body", completed(200, ""), false, notJson, netTitle},
      {"html", completed(502, "<html><body>Bad Gateway</body></html>"), false, notJson, netTitle},
      {"list", completed(200, "[]"), false, notJson, netTitle},
      {"text", completed(200, "\"x\""), false, notJson, netTitle},
      {"null", completed(200, "null"), false, notJson, netTitle},
      {"not UTF-8", completed(200, "{\"code\":\"\xff\"}"), false, notJson, netTitle},
      // Read only in the expected shape: a structured code is no code, and it is never written out.
      {"code a list", completed(200, R"({"code":["0"]})"), false, {{"code", {"0"}}}, std::nullopt},
      {"code an object", completed(200, R"({"code":{"0":0}})"), false, {{"code", {{"0", 0}}}}, std::nullopt},
      {"brackets in texts", completed(200, R"({"code":"0","m":"[[[[{{{{\"[[[["})"), true,
       {{"code", "0"}, {"m", "[[[[{{{{\"[[[["}}, std::nullopt},
      {"nested to the limit", completed(200, nested(kMaxDepth)), false, json::parse(nested(kMaxDepth)),
       std::nullopt},
      {"nested past the limit", completed(200, nested(kMaxDepth + 1)), false, notJson, netTitle},
      {"nested a million deep", completed(200, nested(1000000)), false, notJson, netTitle},
  };
}

TEST(Outcome, PureMapping) {
  for (const OutcomeRow& row : outcomeRows()) {
    SCOPED_TRACE(row.name);
    const auto o = MERQNetworkClient::requestResultHandler(row.result);
    EXPECT_EQ(o.success, row.success);
    EXPECT_EQ(o.reply, row.delivered);
    EXPECT_EQ(o.alertTitle, row.alert);
    // Only no network, a host not reached and a failed handshake say the request never left; a
    // time-out, a cancel or a connection that failed otherwise may have delivered it.
    const HttpOutcome out = row.result.outcome;
    EXPECT_EQ(o.mayHaveReached,
              out != HttpOutcome::Offline && out != HttpOutcome::NoConnection && out != HttpOutcome::TlsFailure);
  }
}

// Through the loop: one task per outcome; the failure callback runs before the alert; a
// missing failure callback still leaves the alert.
TEST(Outcome, DeliveredOnceOnTheLoopFailureBeforeAlert) {
  for (const OutcomeRow& row : outcomeRows()) {
    for (bool withFailure : {true, false}) {
      SCOPED_TRACE(std::string(row.name) + (withFailure ? "" : ", no failure callback"));
      ServiceTestEnv env;
      MERQNetworkClient::FailureCallback failure;
      if (withFailure) failure = [&](const nlohmann::json& f) { env.events.push_back("failure:" + f.dump()); };
      MERQNetworkClient::create()->sessionPOST(
          "/p", Params::object(), [&](const nlohmann::json& r) { env.events.push_back("success:" + r.dump()); },
          failure);
      env.transport.complete(env.transport.pending().front(), row.result);
      EXPECT_EQ(env.core.loop.drain(), 1u);
      std::vector<std::string> expected;
      if (row.success) expected.push_back("success:" + row.delivered.dump());
      if (!row.success && withFailure) expected.push_back("failure:" + row.delivered.dump());
      if (row.alert) expected.push_back("alert:" + *row.alert + "||确定");
      EXPECT_EQ(env.events, expected);
    }
  }
}

// The request object lives until its outcome is delivered, though nobody else holds it.
TEST(Outcome, ClientKeptAliveUntilDelivery) {
  ServiceTestEnv env;
  std::weak_ptr<MERQNetworkClient> weak;
  {
    auto client = MERQNetworkClient::create();
    weak = client;
    client->sessionPOST("/p", Params::object(), nullptr, nullptr);
  }
  EXPECT_FALSE(weak.expired());
  env.answer(200, R"({"code":"0"})");
  EXPECT_TRUE(weak.expired());
}

// The video upload's body, byte for byte, beside headers that carry the host's version.
TEST(Upload, BodyByteExact) {
  ServiceTestEnv env;
  test::TempDir dir;
  const std::string file = dir.file("NQ video.mp4");
  const std::string video("\x00\x01\r\n--sf5$sd#djkslajs\xff", 23);
  ASSERT_TRUE(test::writeFile(file, video));
  env.core.uuids.push(kGoldenBussNo);
  MERQFacenetwork::facePlugStoreVideo("S1", "file://" + file, nullptr, nullptr);
  const auto r = env.last();
  const std::string expected =
      "--sf5$sd#djkslajs\r\nContent-Disposition: form-data; name=\"timestamp\"\r\n\r\n1709280000000\r\n"
      "--sf5$sd#djkslajs\r\nContent-Disposition: form-data; name=\"app_id\"\r\n\r\ndemoApp\r\n"
      "--sf5$sd#djkslajs\r\nContent-Disposition: form-data; name=\"data\"\r\n\r\n"
      "ewogICJzdG9yZVV1aWQiIDogIlMxIiwKICAidm91Y2hlcklkIiA6ICJWLWNvcmUiCn0=\r\n"
      "--sf5$sd#djkslajs\r\nContent-Disposition: form-data; name=\"attachment\"\r\n\r\n{\n  \"photo\" : \"\"\n}\r\n"
      "--sf5$sd#djkslajs\r\nContent-Disposition: form-data; name=\"bussNo\"\r\n\r\n"
      "0f8fad5b-d9cb-469f-a165-70867728950e\r\n"
      "--sf5$sd#djkslajs\r\nContent-Disposition: form-data; name=\"signInfo\"\r\n\r\n"
      "35d35977a4956848bfff2871a6d4eb58c212f392a5a8a3e5a2b1d02437573c53\r\n"
      "--sf5$sd#djkslajs\r\nContent-Disposition: form-data; name=\"file\"; filename=\"NQ video.mp4\";"
      "Content-Type=application/octet-stream\r\n\r\n" +
      video + "\r\n--sf5$sd#djkslajs--\r\n";
  EXPECT_EQ(std::string(r.body.begin(), r.body.end()), expected);
  EXPECT_TRUE(r.form.empty());
  EXPECT_EQ(r.url, std::string(test::kTestBase) + "/api/v1/facePlug/storeVideo");
  ASSERT_EQ(r.headers.size(), 6u);
  EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{
                              "Content-Type", "multipart/form-data; charset=utf-8;boundary=sf5$sd#djkslajs"}));
  EXPECT_EQ(r.headers[1].first, "medium");
  EXPECT_EQ(r.headers[2], (std::pair<std::string, std::string>{"mediumType", "2"}));
  EXPECT_EQ(r.headers[3], (std::pair<std::string, std::string>{"sysVersion", "2.5.1"}));
  EXPECT_EQ(r.headers[4], (std::pair<std::string, std::string>{"phoneModel", "iPhone7Plus"}));
  EXPECT_EQ(r.headers[5], (std::pair<std::string, std::string>{"Content-Length", std::to_string(expected.size())}));
}

TEST(Upload, UnreadableFileFailsLocally) {
  ServiceTestEnv env;
  test::TempDir dir;
  for (const std::string& file : {dir.file("missing.mp4"), dir.path()}) {
    LogCapture log;
    std::vector<std::string> got;
    MERQFacenetwork::facePlugStoreVideo(
        "S1", file, [&] { got.push_back("success"); },
        [&](long code, const std::string& m) { got.push_back(std::to_string(code) + m); });
    env.core.loop.drain();
    EXPECT_TRUE(env.transport.requests().empty());
    EXPECT_EQ(got, std::vector<std::string>{"10000网络异常，请检查网络设置"});
    EXPECT_TRUE(log.contains("cannot be read"));
  }
}

// The log names path, outcome and code; never the secret, the signing text, photos or codes.
TEST(Logging, NoSecretsInTheLog) {
  ServiceTestEnv env;
  env.manager.setApp_secret("S3cr3tValue");
  LogCapture log;
  MERQNetworkClient::create()->sessionPOST("/api/v1/cert/validatorSMSCodePartner", "PHOTOBASE64",
                                           Params{{"code", "987654"}}, nullptr, nullptr);
  env.answer(200, R"({"code":"4","message":"bad"})");
  MERQNetworkClient::create()->sessionPOST("/api/v1/x", Params::object(), nullptr, nullptr);
  env.fail(HttpOutcome::TimedOut);
  const std::string text = log.text();
  EXPECT_TRUE(log.contains("/api/v1/cert/validatorSMSCodePartner")) << text;
  EXPECT_TRUE(log.contains("code 4")) << text;
  EXPECT_TRUE(log.contains("code 1001")) << text;
  for (const char* secret : {"S3cr3tValue", "app_secret", "PHOTOBASE64", "987654"})
    EXPECT_FALSE(log.contains(secret)) << secret << " in " << text;
}

}  // namespace
}  // namespace mvs
