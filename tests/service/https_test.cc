// The client over real HTTPS on loopback, TLS verified against a test CA. The service side here
// is a small simulator that checks each envelope independently: it recomputes the signature from
// the strings it received with OpenSSL and reads the multipart upload with a lenient parser.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <random>
#include <thread>

#include "core/MERQSignManager.h"
#include "platform/base64.h"
#include "platform/curl_transport.h"
#include "platform/keychain.h"
#include "platform/thread_loop.h"
#include "platform/user_defaults.h"
#include "service/MERQFacenetwork.h"
#include "service/MERQNetworkClient.h"
#include "service/MERQNetworkManager.h"
#include "testsupport/https_test_server.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_pki.h"
#include "tests/service/loopback_client.h"

namespace mvs {
namespace {

using namespace std::chrono_literals;

// Lowercase hex of the SHA-256 digest. EVP_Digest reports the digest's length in n, so 32 bytes
// come out as 64 characters; each byte is written through a three-character buffer, two digits and
// the terminating zero.
std::string sha256Hex(const std::string& text) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  char two[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", md[i]);
    out += two;
  }
  return out;
}

// The service's check of an envelope's members: the signature over the strings as received.
bool envelopeVerifies(const std::map<std::string, std::string>& m, const std::string& secret) {
  // These must be present before the at() calls below, which throw on a missing key. "attachment"
  // is required although it takes no part in the signed text; "data" is left out of this list
  // because an envelope may come without it.
  for (const char* key : {"timestamp", "app_id", "attachment", "bussNo", "signInfo"})
    if (!m.count(key)) return false;
  // The order of the names is part of the signature: app_id, bussNo, data if there is one,
  // timestamp, and the secret last. With app_id "a", bussNo "b", timestamp "1", secret "s" and no
  // data, the hashed text is "app_id=a&bussNo=b&timestamp=1&app_secret=s".
  std::string text = "app_id=" + m.at("app_id") + "&bussNo=" + m.at("bussNo");
  if (m.count("data")) text += "&data=" + m.at("data");
  text += "&timestamp=" + m.at("timestamp") + "&app_secret=" + secret;
  return sha256Hex(text) == m.at("signInfo");
}

// Parses without exceptions: text that is not a JSON object gives an empty map, which
// envelopeVerifies then turns down for its missing keys. Members that are not strings are dropped,
// so a timestamp sent as a number counts as missing.
std::map<std::string, std::string> membersOfJson(const std::string& body) {
  std::map<std::string, std::string> m;
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return m;
  for (auto it = j.begin(); it != j.end(); ++it)
    if (it->is_string()) m[it.key()] = it->get<std::string>();
  return m;
}

// Members are destroyed in reverse order, so the client, declared last, goes while the server it
// talks to still exists. The route handlers hold a pointer to this object, and the counters are
// atomic because the handlers run on the server's threads.
struct HttpsEnv {
  test::TempDir dir{"mvs-service-https"};
  test::TestCa ca{"Service Test CA"};
  test::HttpsTestServer server{ca.issueServer()};
  std::mutex mutex;
  std::atomic<int> verified{0}, refused{0};
  std::string received, sysVersion;
  std::unique_ptr<test::LoopbackClient> client;

  explicit HttpsEnv(std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    const std::string caFile = dir.file("ca.pem");
    EXPECT_TRUE(ca.writeCertPem(caFile));
    // Writes the refusal itself when the check fails, so a handler that gets false just returns
    // and leaves the response alone.
    auto verify = [this](const std::map<std::string, std::string>& m, httplib::Response& res) {
      if (envelopeVerifies(m, "loopSecret")) {
        ++verified;
        return true;
      }
      ++refused;
      res.set_content(R"({"code":"401","message":"签名错误"})", "application/json");
      return false;
    };
    server.http().Post("/api/v1/cert/getVoucherId", [verify](const httplib::Request& req, httplib::Response& res) {
      if (verify(membersOfJson(req.body), res)) res.set_content(R"({"code":"0","content":{"voucherId":"V1"}})", "application/json");
    });
    // The upload is read part by part as the server's multipart reader delivers it. That reader
    // does not read a disposition line that carries the content type, so the file part comes
    // without a name; the byte-exact test covers that line itself.
    server.http().Post("/api/v1/facePlug/storeVideo", [this, verify](const httplib::Request& req, httplib::Response& res,
                                                                      const httplib::ContentReader& reader) {
      std::map<std::string, std::string> m;
      std::string file, current;
      bool isFile = false;
      // The first callback runs once at the start of each part and sets where its bytes go; the
      // second may run several times for one part, so it appends rather than assigns.
      const bool read = reader(
          [&](const httplib::MultipartFormData& part) {
            current = part.name;
            isFile = part.name.empty() || part.name == "file";
            return true;
          },
          [&](const char* data, size_t n) {
            (isFile ? file : m[current]).append(data, n);
            return true;
          });
      // The check has to wait for the whole upload, since the map is complete only after the last
      // part. An upload that breaks off is counted neither as verified nor as refused.
      if (!read || !verify(m, res)) return;
      std::lock_guard<std::mutex> lock(mutex);
      received = std::move(file);
      sysVersion = req.get_header_value("sysVersion");
      res.set_content(R"({"code":"0"})", "application/json");
    });
    // Sleeps well past the 300 ms limit the time-out case sets, and then answers with success, so
    // a client that ignored its limit would report no failure.
    server.http().Post("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(800ms);
      res.set_content(R"({"code":"0"})", "application/json");
    });
    server.http().Post("/empty", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
    server.http().Post("/html", [](const httplib::Request&, httplib::Response& res) {
      res.status = 502;
      res.set_content("<html><body>Bad Gateway</body></html>", "text/html");
    });
    EXPECT_TRUE(server.start());
    // The secret must be the one the verify lambda hashes with; with another, each checked request
    // would be refused.
    client = std::make_unique<test::LoopbackClient>(caFile, server.url(""), "loopApp", "loopSecret", timeout);
    client->manager->setVoucherId("V-loop");
  }

  // Runs one call on the client's loop and waits for its outcome. A success gives the reply's JSON
  // as it is, while a failure is wrapped, as in {"failure":{"code":10000}}, so a test can tell the
  // two apart.
  nlohmann::json post(const std::string& path, const MERQNetworkClient::Params& params) {
    const std::string out = client->run([&](test::Finish f) {
      MERQNetworkClient::create()->sessionPOST(
          path, params, [f](const nlohmann::json& r) { f(r.dump()); },
          [f](const nlohmann::json& failure) { f(nlohmann::json{{"failure", failure}}.dump()); });
    });
    return nlohmann::json::parse(out, nullptr, false);
  }
};

// The three parameter sets cover plain ASCII, non-ASCII text beside a number, and no parameters at
// all. A count of exactly three also shows that no request was sent twice.
TEST(Https, EnvelopesPassTheServiceCheck) {
  HttpsEnv env;
  for (const auto& params : {MERQNetworkClient::Params{{"phoneNo", "13800000000"}},
                             MERQNetworkClient::Params{{"phoneNo", "张三\u00e9"}, {"n", 1}},
                             MERQNetworkClient::Params::object()}) {
    EXPECT_EQ(env.post("/api/v1/cert/getVoucherId", params)["content"]["voucherId"], "V1");
  }
  EXPECT_EQ(env.verified, 3);
  EXPECT_EQ(env.refused, 0);
  EXPECT_TRUE(env.client->alertTitles().empty());
}

// The check the service runs is worth trusting: a "data" changed after signing fails it.
TEST(Https, ChangedDataFailsTheCheck) {
  HttpsEnv env;
  auto e = MERQNetworkClient::handleParameters(MERQNetworkClient::Params{{"voucherId", "V1"}}, std::nullopt,
                                               std::nullopt);
  std::map<std::string, std::string> m;
  for (auto it = e.begin(); it != e.end(); ++it) m[it.key()] = it.value().get<std::string>();
  EXPECT_TRUE(envelopeVerifies(m, "loopSecret"));
  // signInfo still covers the V1 data, so putting V2 in its place must break the match.
  m["data"] = platform::base64Encode(std::string("{\n  \"voucherId\" : \"V2\"\n}"));
  EXPECT_FALSE(envelopeVerifies(m, "loopSecret"));
  // With "data" gone the check leaves "&data=" out of its text, which gives another hash: the
  // optional member cannot be dropped unnoticed either.
  m.erase("data");
  EXPECT_FALSE(envelopeVerifies(m, "loopSecret"));
}

TEST(Https, VideoArrivesByteIdentical) {
  HttpsEnv env;
  std::string video(5 * 1024 * 1024, '\0');
  // The fixed seed gives the same bytes on each run, so a mismatch can be reproduced.
  std::mt19937 rng(5);
  for (char& ch : video) ch = static_cast<char>(rng());
  const std::string path = env.client->dir.file("NQFaceRecord-1.mp4");
  ASSERT_TRUE(test::writeFile(path, video));
  std::promise<std::string> done;
  // The blocks capture locals by reference, which holds because the test waits on the promise
  // before leaving the scope.
  env.client->loop.post([&] {
    MERQFacenetwork::facePlugStoreVideo(
        "S1", path, [&] { done.set_value("success"); },
        [&](long code, const std::string& m) { done.set_value(std::to_string(code) + m); });
  });
  EXPECT_EQ(done.get_future().get(), "success");
  EXPECT_EQ(env.verified, 1);
  std::lock_guard<std::mutex> lock(env.mutex);
  EXPECT_EQ(env.sysVersion, "3.0");
  // The sizes must agree before the next line, where std::mismatch reads as many bytes of the
  // received file as the video has.
  ASSERT_EQ(env.received.size(), video.size());
  // Compared as a bool so that a failure prints the offset of the first differing byte and not two
  // 5 MiB strings.
  EXPECT_TRUE(env.received == video) << std::mismatch(video.begin(), video.end(), env.received.begin()).first - video.begin();
}

TEST(Https, FailuresMapToTheirCodes) {
  struct Case {
    const char* name;
    std::string site;  // empty: the test server
    const char* path;
    long code;
    const char* alert;
  } cases[] = {
      {"time-out", "", "/slow", 1001, "请求超时，请检查网络设置"},
      {"refused port", "https://127.0.0.1:1", "/api/v1/cert/getVoucherId", 10000, "网络异常，请检查网络设置"},
      {"empty body", "", "/empty", 20001, "网络异常，请检查网络设置"},
      {"html", "", "/html", 20001, "网络异常，请检查网络设置"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh environment for each case starts with no alerts, so the list below must hold exactly
    // the one this case raised.
    HttpsEnv env(300ms);
    if (!c.site.empty()) env.client->manager->setSelfSite(c.site);
    // Taken after the set-up, so making certificates and starting the server do not count towards
    // the five seconds.
    const auto start = std::chrono::steady_clock::now();
    const auto r = env.post(c.path, MERQNetworkClient::Params::object());
    EXPECT_EQ(r["failure"]["code"], c.code) << r.dump();
    EXPECT_EQ(env.client->alertTitles(), std::vector<std::string>{c.alert});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

// A server certificate from another CA is refused, never sent to.
TEST(Https, UntrustedServerIsRefused) {
  HttpsEnv env;
  test::TestCa other{"Other CA"};
  test::HttpsTestServer impostor{other.issueServer()};
  // The impostor would answer with success, so the expected failure can come only from the client
  // turning down its certificate.
  impostor.http().Post("/api/v1/cert/getVoucherId", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"code":"0"})", "application/json");
  });
  ASSERT_TRUE(impostor.start());
  env.client->manager->setSelfSite(impostor.url(""));
  const auto r = env.post("/api/v1/cert/getVoucherId", MERQNetworkClient::Params::object());
  EXPECT_EQ(r["failure"]["code"], 10000);
}

}  // namespace
}  // namespace mvs
