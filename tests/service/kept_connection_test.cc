// Bytes a broken service, proxy or balancer writes on a connection after its reply never become
// a later call's reply: through the main client with its default connection keeping, over
// HTTPS from a server that writes them once the first call has its outcome.

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "platform/base64.h"
#include "service/MERQNetworkManager.h"
#include "testsupport/raw_tls_server.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_pki.h"
#include "testsupport/test_service/pkcs7.h"
#include "tests/service/loopback_client.h"

namespace mvs {
namespace {

using nlohmann::json;
using test::RawTlsServer;

// The certificate identifier a PKCS#7 request names.
std::string certOf(const std::string& request) {
  json envelope = json::parse(RawTlsServer::bodyOf(request), nullptr, false);
  auto data = platform::base64Decode(envelope.is_object() ? envelope.value("data", "") : "");
  json params = data ? json::parse(data->begin(), data->end(), nullptr, false) : json();
  return params.is_object() ? params.value("certuuid", "") : "";
}

// The signature every call sends, and the signed data the server wraps it in for a certificate.
const Bytes kSignature = {'s', 'i', 'g'};
std::string p7For(const std::string& cert) { return test::service::signedDataCarrying(kSignature, "P7-for-" + cert); }

std::string p7Body(const std::string& cert) {
  return json{{"code", "0"}, {"message", "成功"}, {"content", {{"pkcs7data", p7For(cert)}}}}.dump();
}

TEST(KeptConnections, ALaterCallNeverReadsWhatWasSentForAnEarlierOne) {
  test::TestCa ca("Kept Connection CA");
  test::TempDir dir("kept-connection");
  ASSERT_TRUE(ca.writeCertPem(dir.file("ca.pem")));
  const std::string netTitle = "网络异常，请检查网络设置";

  struct Case {
    const char* name;
    // The first reply, and what the server writes on its connection once the call has ended.
    std::string first;
    std::string later;
    std::string firstOutcome;
    std::vector<std::string> firstAlerts;
  };
  const std::string bodyA = p7Body("A");
  const size_t cut = bodyA.size() - 8;
  const Case cases[] = {
      {"the answer repeated", RawTlsServer::jsonResponse(bodyA), RawTlsServer::jsonResponse(bodyA), "ok:" + p7For("A"), {}},
      {"other bytes after an exact-length reply", RawTlsServer::jsonResponse(bodyA),
       RawTlsServer::jsonResponse(R"({"code":"9","message":"stray"})"), "ok:" + p7For("A"), {}},
      {"a Content-Length shorter than the body",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(cut) + "\r\n\r\n" + bodyA.substr(0, cut),
       bodyA.substr(cut), "fail:20001:" + netTitle, {netTitle}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> firstEnded, laterWritten;
    RawTlsServer server(ca.issueServer(), [&](RawTlsServer::Connection& conn) {
      std::string request = conn.readRequest();
      if (conn.index() == 0 && !request.empty()) {
        conn.write(c.first);
        firstEnded.get_future().wait();
        conn.write(c.later);
        laterWritten.set_value();
        request = conn.readRequest();
      }
      for (; !request.empty(); request = conn.readRequest())
        conn.write(RawTlsServer::jsonResponse(p7Body(certOf(request))));
    });
    test::LoopbackClient client(dir.file("ca.pem"), server.url(""), "app", "secret", std::nullopt);
    auto call = [&](const std::string& cert) {
      return client.run([cert](test::Finish f) {
        MERQNetworkManager::getPkcs7dataWithCertuuid(cert, platform::base64Encode(kSignature), "H",
                                                     [f](const std::string& p7) { f("ok:" + p7); },
                                                     test::LoopbackClient::fail(f));
      });
    };
    EXPECT_EQ(call("A"), c.firstOutcome);
    firstEnded.set_value();
    ASSERT_EQ(laterWritten.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(call("B"), "ok:" + p7For("B"));
    EXPECT_EQ(client.alertTitles(), c.firstAlerts);
  }
}

}  // namespace
}  // namespace mvs
