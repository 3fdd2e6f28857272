// Replies a hostile or broken service may send, over real HTTPS from the loopback test service
// through libcurl: nesting a million deep, a body past the transport's bound and bodies with more
// values than the reader takes each end in one failure with the network codes (the main
// service's with its alert, the brokerage's without), and the process goes on.

#include <gtest/gtest.h>

#include "platform/base64.h"
#include "platform/http_transport.h"
#include "platform/json_reply.h"
#include "service/MERQNetworkManager.h"
#include "service/MERQQSNetworkManager.h"
#include "testsupport/reply_reading_transport.h"
#include "testsupport/test_service/pkcs7.h"
#include "testsupport/test_service/test_service.h"
#include "tests/service/loopback_client.h"

namespace mvs {
namespace {

using test::Fault;

// {"code": [[...]]}, a million lists deep.
std::string deeplyNested() {
  constexpr size_t kDepth = 1'000'000;
  return "{\"code\":" + std::string(kDepth, '[') + std::string(kDepth, ']') + "}";
}

// A success reply one byte longer than the transport takes.
std::string pastTheBound() {
  const std::string head = "{\"code\":\"0\",\"content\":{\"pkcs7data\":\"P\"},\"pad\":\"";
  const std::string tail = "\"}";
  return head + std::string(platform::kMaxReplyBytes + 1 - head.size() - tail.size(), 'x') + tail;
}

// The signature a PKCS#7 call sends, and the signed data that carries it.
const Bytes kSignature = {'s', 'i', 'g'};
const std::string& p7() {
  static const std::string value = test::service::signedDataCarrying(kSignature);
  return value;
}

// A success reply whose "pad" list holds copies of a one-value element, `values` values in all.
std::string padded(const std::string& element, size_t values) {
  constexpr size_t kHeadValues = 9;  // the object, three members with their names, the list
  std::string body = R"({"code":"0","content":{"pkcs7data":")" + p7() + R"("},"pad":[)";
  for (size_t i = kHeadValues; i < values; ++i) body += (i == kHeadValues ? "" : ",") + element;
  return body + "]}";
}

TEST(HostileReplies, DeepNestingAndOverlongBodiesEndInOneFailure) {
  test::TestService service;
  ASSERT_TRUE(service.start());
  test::LoopbackClient client(service.caPemPath(), "", service.appId(), service.appSecret(), std::nullopt);
  ServiceEnvironment::shared().testBaseURL = service.baseUrl();
  ServiceEnvironment::shared().brokerageTestBaseURL = service.brokerageBaseUrl();
  const std::string netTitle = "网络异常，请检查网络设置";

  struct Case {
    const char* name;
    std::string body;
    std::string failure;
  } cases[] = {
      {"a million deep", deeplyNested(), "fail:20001:网络异常，请检查网络设置"},
      {"past the bound", pastTheBound(), "fail:10000:网络异常，请检查网络设置"},
      {"numbers past the value bound", padded("0", platform::kMaxReplyValues + 1), "fail:20001:网络异常，请检查网络设置"},
      {"lists past the value bound", padded("[]", platform::kMaxReplyValues + 1), "fail:20001:网络异常，请检查网络设置"},
      {"texts past the value bound", padded(R"("")", platform::kMaxReplyValues + 1), "fail:20001:网络异常，请检查网络设置"},
      {"objects past the value bound", padded("{}", platform::kMaxReplyValues + 1), "fail:20001:网络异常，请检查网络设置"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t alertsBefore = client.alertTitles().size();
    service.scriptFault("/api/v1/p7/getPkcs7data", Fault::rawBody(c.body));
    int calls = 0;
    const std::string main = client.run([&](test::Finish f) {
      MERQNetworkManager::getPkcs7dataWithCertuuid(
          "C", "S", "H",
          [f, &calls](const std::string& p7) {
            ++calls;
            f("ok:" + p7);
          },
          [f, &calls](long code, const std::string& m) {
            ++calls;
            f("fail:" + std::to_string(code) + ":" + m);
          });
    });
    EXPECT_EQ(main, c.failure);
    EXPECT_EQ(calls, 1);
    auto alerts = client.alertTitles();
    EXPECT_EQ(std::vector<std::string>(alerts.begin() + static_cast<long>(alertsBefore), alerts.end()),
              std::vector<std::string>{netTitle});

    service.scriptFault("/signFromHash", Fault::rawBody(c.body));
    const std::string brokerage = client.run([](test::Finish f) {
      MERQQSNetworkManager::signFromHashWithAppId("A", "S", "V", [f](const std::string& t) { f("ok:" + t); },
                                                  test::LoopbackClient::fail(f));
    });
    EXPECT_EQ(brokerage, c.failure);
    EXPECT_EQ(client.alertTitles().size(), alertsBefore + 1);  // the brokerage shows none
  }
  // The client goes first, closing its kept connection, so the service stops without waiting it out.
}

// A large reply is read where the transport receives it: its reader runs once, on the
// transport's thread, and the loop thread, which runs the screens, only delivers what the reader
// made, with no body left to read again; for the main client and the brokerage alike.
TEST(HostileReplies, LargeRepliesAreReadOffTheLoop) {
  test::TestService service;
  ASSERT_TRUE(service.start());
  test::LoopbackClient client(service.caPemPath(), "", service.appId(), service.appSecret(), std::nullopt);
  ServiceEnvironment::shared().testBaseURL = service.baseUrl();
  ServiceEnvironment::shared().brokerageTestBaseURL = service.brokerageBaseUrl();
  test::ReplyReadingTransport reading(*client.transport, client.loop);
  ServiceEnvironment::shared().transport = &reading;
  const std::string body = padded(R"("a text of some thirty bytes..")", platform::kMaxReplyValues / 4);
  ASSERT_TRUE(platform::parseReplyJson<nlohmann::json>(body));  // within what a reply may hold

  struct Case {
    const char* name;
    const char* path;
    std::function<void(test::Finish)> call;
    std::string outcome;
  } cases[] = {
      {"main service", "/api/v1/p7/getPkcs7data",
       [](test::Finish f) {
         MERQNetworkManager::getPkcs7dataWithCertuuid("C", platform::base64Encode(kSignature), "H",
                                                      [f](const std::string& p7) { f("ok:" + p7); },
                                                      test::LoopbackClient::fail(f));
       },
       "ok:" + p7()},
      {"brokerage", "/signFromHash",
       [](test::Finish f) {
         MERQQSNetworkManager::signFromHashWithAppId("A", "S", "V", [f](const std::string& t) { f("ok:" + t); },
                                                     test::LoopbackClient::fail(f));
       },
       "ok:成功"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.scriptFault(c.path, Fault::rawBody(body));
    const int read = reading.repliesRead();
    EXPECT_EQ(client.run(c.call), c.outcome);
    EXPECT_EQ(reading.repliesRead(), read + 1);
    EXPECT_EQ(reading.repliesReadOnTheLoop(), 0);
  }
  ServiceEnvironment::shared().transport = client.transport.get();
}

}  // namespace
}  // namespace mvs
