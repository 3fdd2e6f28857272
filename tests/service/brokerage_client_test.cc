// The brokerage service client over the scriptable transport: its envelope and base URLs, no
// alerts, the decoding of the hash reply's "data", and the replies that leave nothing to sign.

#include <gtest/gtest.h>

#include <map>

#include "core/MERQKeyChainStoreInstance.h"
#include "service/MERQQSNetworkClient.h"
#include "service/MERQQSNetworkManager.h"
#include "tests/service/service_test_env.h"
#include "testsupport/keychain_items.h"

namespace mvs {
namespace {

using O = nlohmann::ordered_json;
using J = nlohmann::json;
using test::ServiceTestEnv;
using QS = MERQQSNetworkManager;

// Sends the brokerage hash and signature requests over a scripted transport and checks both what
// leaves and what the caller hears. A typical client test builds a BrokerageEnv, calls hash() or
// sign(), scripts the reply with answer() or fail(), and compares the strings collected in `got`.
// Addresses and brokerage settings live in process-wide objects, so the environment fills them in
// before a request is made. The decoding tests at the end call the helpers directly, with no
// request involved.
constexpr const char* kQsTest = "https://qs-test.example.cn";
constexpr const char* kQsProduction = "https://qs.example.cn";

// Settings are reset both on entry and on exit, because MERQQSSettings::shared() outlives a test:
// a client ID set in one test would otherwise add a member to the envelope of the next.
struct BrokerageEnv : ServiceTestEnv {
  BrokerageEnv() {
    ServiceEnvironment& e = ServiceEnvironment::shared();
    e.brokerageTestBaseURL = kQsTest;
    e.brokerageProductionBaseURL = kQsProduction;
    MERQQSSettings::shared() = MERQQSSettings{};
  }
  ~BrokerageEnv() { MERQQSSettings::shared() = MERQQSSettings{}; }

  // Outcomes in the order they arrive, as "hash:<session>|<hash>", "sign:<text>" or
  // "fail:<code>:<message>". Comparing the whole vector also proves that no second callback came.
  std::vector<std::string> got;
  // The block captures `this`, as do those in hash() and sign(), so the environment has to outlive
  // any request still waiting for its reply.
  MERQFailureBlock failed() {
    return [this](long code, const std::string& m) { got.push_back("fail:" + std::to_string(code) + ":" + m); };
  }
  void hash() {
    QS::getPdfHashByIdWithAppId(
        "APP", "PDF1", "POS", "STAMP", "CERT",
        [this](const std::string& s, const std::string& h) { got.push_back("hash:" + s + "|" + h); }, failed());
  }
  void sign() {
    QS::signFromHashWithAppId("APP", "S1", "SIG", [this](const std::string& t) { got.push_back("sign:" + t); },
                              failed());
  }
};

std::string b64(const std::string& s) { return platform::base64Encode(s); }

// The device identifier goes in the headers and, for a hash, in the data too: while the keychain
// holds it but cannot give it now, neither request leaves and the caller hears why.
TEST(BrokerageClient, AKeychainThatCannotBeReadNowSendsNothingAndSaysWhy) {
  BrokerageEnv env;
  // Reading the identifier first makes sure the keychain item exists, so the case below is
  // "present but unreadable" and not "absent".
  const auto udid = MERQKeyChainStoreInstance::device_udid(env.core.keychain, env.core.uuids);
  ASSERT_TRUE(udid);
  {
    test::UnreadableKeychainItem unreadable(env.core.keychain, MERQKeyChainStoreInstance::kKeychainUDIDKey);
    env.hash();
    env.sign();
    // Gives anything queued on the loop its chance to run before the test concludes that nothing
    // was sent.
    env.core.loop.drain();
  }
  EXPECT_TRUE(env.transport.requests().empty());
  EXPECT_EQ(env.got, (std::vector<std::string>{"fail:50006:钥匙串暂时无法读取，请稍后重试",
                                               "fail:50006:钥匙串暂时无法读取，请稍后重试"}));
  // With the guard out of scope the item reads again, and the same identifier must come back: a
  // temporary failure must not lead to a new one being made.
  env.hash();
  EXPECT_EQ(O::parse(ServiceTestEnv::dataTextOf(env.last()))["medium"], *udid);
}

TEST(BrokerageClient, EnvelopeAndHeaders) {
  // Without a client ID the envelope drops the "clientId" member altogether; it does not send it
  // empty or null.
  for (bool withClient : {false, true}) {
    BrokerageEnv env;
    if (withClient) MERQQSSettings::shared().clientId = "CL1";
    env.hash();
    const auto r = env.last();
    EXPECT_EQ(r.url, std::string(kQsTest) + "/getPdfHashById");
    EXPECT_EQ(r.method, "POST");
    // ordered_json keeps members in the order of the text, so the key lists below check the order
    // as well as the names.
    const O envelope = ServiceTestEnv::envelopeOf(r);
    std::vector<std::string> keys;
    for (auto it = envelope.begin(); it != envelope.end(); ++it) keys.push_back(it.key());
    const std::vector<std::string> expected =
        withClient ? std::vector<std::string>{"timestamp", "clientId", "clientType", "tranSeq", "isEnc", "data", "signInfo"}
                   : std::vector<std::string>{"timestamp", "clientType", "tranSeq", "isEnc", "data", "signInfo"};
    EXPECT_EQ(keys, expected);
    EXPECT_TRUE(envelope["timestamp"].is_string());
    // The envelope carries milliseconds as text, unlike getTimestamp(), which gives whole seconds.
    EXPECT_EQ(envelope["timestamp"], std::to_string(env.core.clock.nowMillis()));
    if (withClient) {
      EXPECT_EQ(envelope["clientId"], "CL1");
    }
    EXPECT_EQ(envelope["clientType"], "1");
    EXPECT_EQ(envelope["tranSeq"], "");
    EXPECT_EQ(envelope["isEnc"], false);
    EXPECT_TRUE(envelope["isEnc"].is_boolean());
    EXPECT_EQ(envelope["signInfo"], "");
    const O data = O::parse(ServiceTestEnv::dataTextOf(r));
    std::vector<std::string> members;
    for (auto it = data.begin(); it != data.end(); ++it) members.push_back(it.key());
    EXPECT_EQ(members, (std::vector<std::string>{"appId", "pdfId", "signPosition", "stampImg", "signCert",
                                                 "mobileName", "medium"}));
    EXPECT_FALSE(data["medium"].get<std::string>().empty());
    // Looking up a header that was not sent yields "" from the map, so a missing header shows up
    // as a failed comparison.
    std::map<std::string, std::string> headers(r.headers.begin(), r.headers.end());
    EXPECT_EQ(headers["Content-Type"], "application/json");
    EXPECT_EQ(headers["mediumType"], "2");
    EXPECT_EQ(headers["medium"], data["medium"]);
    EXPECT_EQ(headers["phoneModel"], "iPhone7Plus");
    EXPECT_EQ(data["mobileName"], headers["phoneModel"]);
    // rfind with start position 0 can match only at the very beginning, which makes this a prefix
    // test.
    EXPECT_EQ(headers["sysVersion"].rfind("SDK_", 0), 0u);
  }
}

TEST(BrokerageClient, PhotosAreIgnored) {
  BrokerageEnv env;
  const O a = MERQQSNetworkClient::handleParameters(O{{"k", "v"}}, std::string("PHOTO"), std::string("FACE"));
  const O b = MERQQSNetworkClient::handleParameters(O{{"k", "v"}}, std::nullopt, std::nullopt);
  EXPECT_EQ(a.dump(), b.dump());
  EXPECT_FALSE(a.contains("attachment"));
}

TEST(BrokerageClient, BaseURL) {
  // An empty `site` means no own site is set. The last case sets both an own site and the public
  // flag, and the own site wins.
  struct Case {
    const char* site;
    bool isPublic;
    const char* base;
  } cases[] = {{"", false, kQsTest}, {"", true, kQsProduction}, {"https://own.example.cn", true, "https://own.example.cn"}};
  for (const Case& c : cases) {
    BrokerageEnv env;
    env.manager.setIsPublicSite(c.isPublic);
    if (*c.site) {
      ASSERT_TRUE(env.manager.setSelfSite(c.site));
    }
    env.sign();
    EXPECT_EQ(env.last().url, std::string(c.base) + "/signFromHash");
    // Comparing the dumped text fixes the member order too: appId, sessionId, signValue.
    EXPECT_EQ(O::parse(ServiceTestEnv::dataTextOf(env.last())).dump(),
              (O{{"appId", "APP"}, {"sessionId", "S1"}, {"signValue", "SIG"}}).dump());
  }
}

// Unsigned requests stay off anything but HTTPS.
TEST(BrokerageClient, PlainAddressRefused) {
  BrokerageEnv env;
  // Replaces the HTTPS address set by the constructor, so it has to come after `env` is built and
  // before sign().
  ServiceEnvironment::shared().brokerageTestBaseURL = "http://qs.example.cn";
  env.sign();
  env.core.loop.drain();
  EXPECT_TRUE(env.transport.requests().empty());
  EXPECT_EQ(env.got, std::vector<std::string>{"fail:10000:服务地址无效，请检查设置"});
}

TEST(BrokerageClient, TimeOutWithoutAlert) {
  BrokerageEnv env;
  env.hash();
  env.fail(platform::HttpOutcome::TimedOut);
  EXPECT_EQ(env.got, std::vector<std::string>{"fail:1001:请求超时，请检查网络设置"});
  // The timeout reaches the caller only through the failure block; nothing is recorded as an
  // event.
  EXPECT_TRUE(env.events.empty());
}

TEST(BrokerageClient, ServiceFailureConverted) {
  BrokerageEnv env;
  env.sign();
  // Success is the code "0" exactly, so "0000" counts as a failure even with HTTP status 200. The
  // reply has no message, and the caller still gets a readable one.
  env.answer(200, R"({"code":"0000"})");
  EXPECT_EQ(env.got, std::vector<std::string>{"fail:10000:网络错误"});
}

TEST(BrokerageClient, SignatureAnswersSuccess) {
  BrokerageEnv env;
  env.sign();
  // The code in the body decides, not the HTTP status: 500 with code "0" is a success. The
  // unreadable "data" does no harm, and the caller gets a fixed text.
  env.answer(500, R"({"code":"0","data":"????","content":null})");
  EXPECT_EQ(env.got, std::vector<std::string>{"sign:成功"});
}

TEST(BrokerageClient, HashReply) {
  const std::string payload = R"({"sessionId":"S9","signHash":"H9","x":1})";
  const std::string encoded = b64(payload);
  // Breaks the Base64 text as a line-wrapping encoder might. The 40-byte payload encodes to 56
  // characters, split here into 8, 10 and 38 with CRLF and LF between them.
  std::string wrapped = encoded.substr(0, 8) + "\r\n" + encoded.substr(8, 10) + "\n" + encoded.substr(18);
  const std::string kBad = "fail:10000:数据返回异常，请重试";
  // Only a top-level "data" string that decodes to a JSON object with a text sessionId and a
  // non-empty text signHash is accepted. Extra members such as "x" are ignored. The other shapes,
  // including "data" nested under "content", end in the same message.
  struct Case {
    std::string reply;
    std::string expected;
  } cases[] = {
      {J{{"code", "0"}, {"data", encoded}}.dump(), "hash:S9|H9"},
      {J{{"code", "0"}, {"data", wrapped}}.dump(), "hash:S9|H9"},
      {J{{"code", "0"}, {"content", {{"data", encoded}}}}.dump(), kBad},
      {R"({"code":"0"})", kBad},
      {J{{"code", "0"}, {"data", "!!!"}}.dump(), kBad},
      {J{{"code", "0"}, {"data", b64("[1,2]")}}.dump(), kBad},
      {J{{"code", "0"}, {"data", b64(R"({"sessionId":"S9"})")}}.dump(), kBad},
      {J{{"code", "0"}, {"data", b64(R"({"sessionId":"S9","signHash":""})")}}.dump(), kBad},
      {J{{"code", "0"}, {"data", b64(R"({"sessionId":7,"signHash":"H"})")}}.dump(), kBad},
      {J{{"code", "0"}, {"data", 12}}.dump(), kBad},
  };
  for (const Case& c : cases) {
    // A fresh environment per case keeps `got` down to this reply's outcome.
    BrokerageEnv env;
    env.hash();
    env.answer(200, c.reply);
    EXPECT_EQ(env.got, std::vector<std::string>{c.expected}) << c.reply;
  }
}

TEST(BrokerageDecoding, Dencode) {
  // Characters outside the Base64 alphabet are skipped before decoding: "ey*Jh IjoiY-iJ9!" shrinks
  // to "eyJhIjoiYiJ9". The "-" is dropped, not read as the URL-safe form of "+". Eleven characters
  // without padding fail, as do bytes that are not valid UTF-8, such as an encoded surrogate.
  // Empty input gives empty text, not a failure, and the decoded text need not be JSON.
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"eyJhIjoiYiJ9", R"({"a":"b"})"},
      {"eyJh\nIjoi\r\nYiJ9", R"({"a":"b"})"},
      {"ey*Jh IjoiY-iJ9!", R"({"a":"b"})"},
      {b64("签名"), "签名"},
      {"", ""},
      {"eyJhIjoiYiJ", std::nullopt},   // padding missing
      {"/w==", std::nullopt},          // 0xFF is no UTF-8
      {b64("\xC0\xAF"), std::nullopt}, // overlong form
      {b64("\xED\xA0\x80"), std::nullopt},
      {"bm90IGpzb24=", "not json"},
  };
  for (const Case& c : cases) EXPECT_EQ(QS::dencode(c.in), c.out) << c.in;
}

TEST(BrokerageDecoding, ConvertJsonStringToDict) {
  // The argument is a JSON string whose text is parsed a second time. A value that is already an
  // object is refused, as the last check shows.
  EXPECT_EQ(QS::convertjsonStringToDict(J(R"({"a":1})")), J({{"a", 1}}));
  EXPECT_EQ(QS::convertjsonStringToDict(J("not json")), std::nullopt);
  EXPECT_EQ(QS::convertjsonStringToDict(J(5)), std::nullopt);
  EXPECT_EQ(QS::convertjsonStringToDict(J({{"a", 1}})), std::nullopt);
}

TEST(BrokerageDecoding, WholeSeconds) {
  BrokerageEnv env;
  // Integer division drops the milliseconds, so 1999 ms would give "1".
  EXPECT_EQ(QS::getTimestamp(), std::to_string(env.core.clock.nowMillis() / 1000));
  EXPECT_TRUE(QS::getcommonParams().empty());
}

}  // namespace
}  // namespace mvs
