// The main service's request envelope for a request carrying a 400 kB photo: built and signed
// by the client, beside the same primitive work done directly (EVP SHA-256 of the signing text,
// Base64 of the parameters, JSON dumps of the attachment and the envelope). For information,
// one loopback HTTPS request through the client (a new connection each time).

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/evp.h>

#include <cstdio>
#include <future>
#include <random>
#include <string>

#include "core/MERQCommonFunction.h"
#include "platform/base64.h"
#include "platform/curl_transport.h"
#include "platform/fixed_clock.h"
#include "platform/keychain.h"
#include "platform/random_uuid_source.h"
#include "platform/thread_loop.h"
#include "platform/user_defaults.h"
#include "service/MERQNetworkClient.h"
#include "testsupport/bench_recorder.h"
#include "testsupport/bench_smoke.h"
#include "testsupport/https_test_server.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_pki.h"

namespace {

using mvs::MERQNetworkClient;

std::string photoText() {
  std::mt19937 rng(7);
  mvs::Bytes jpeg(300 * 1024);
  for (auto& b : jpeg) b = static_cast<uint8_t>(rng());
  return mvs::platform::base64Encode(jpeg);  // 400 kB of Base64
}

struct World {
  mvs::test::TempDir dir{"service-bench"};
  mvs::platform::ThreadLoop loop;
  mvs::platform::UserDefaults defaults{dir.file("defaults.json")};
  mvs::platform::Keychain keychain{dir.file("keychain")};
  mvs::platform::FixedClock clock{1700000000000};
  mvs::platform::RandomUuidSource uuids;
  std::unique_ptr<mvs::MERQSignManager> manager;
  std::string photo = photoText();

  World() {
    mvs::CoreEnvironment env;
    env.mainLoop = &loop;
    env.userDefaults = &defaults;
    env.keychain = &keychain;
    env.clock = &clock;
    env.uuidSource = &uuids;
    manager = std::make_unique<mvs::MERQSignManager>(env);
    manager->setApp_id("benchApp");
    manager->setApp_secret("benchSecret");
    manager->setVoucherId("V123");
    mvs::ServiceEnvironment::shared().signManager = manager.get();
    mvs::ServiceEnvironment::shared().testBaseURL = "https://bench.example.cn";
  }
  static World& get() {
    static World w;
    return w;
  }
};

MERQNetworkClient::Params params() { return MERQNetworkClient::Params{{"voucherId", "V123"}, {"type", 0}}; }

void BM_Envelope_Client(benchmark::State& state) {
  World& w = World::get();
  size_t bytes = 0;
  for (auto _ : state) {
    auto envelope = MERQNetworkClient::handleParameters(params(), w.photo, std::nullopt);
    auto body = mvs::MERQCommonFunction::objectToJSONString(envelope);
    bytes += body->size();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Envelope_Client)->Unit(benchmark::kMicrosecond);

std::string sha256Hex(const std::string& text) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

std::string base64(const std::string& s) {
  std::string out(4 * ((s.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                  static_cast<int>(s.size()));
  return out;
}

void BM_Envelope_Peer(benchmark::State& state) {
  World& w = World::get();
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string data = base64(params().dump(2));
    nlohmann::json photo = nlohmann::json::object();
    photo["photo"] = w.photo;
    std::string attachment = photo.dump(2);
    const std::string ts = "1700000000000", buss = "0f8fad5b-d9cb-469f-a165-70867728950e";
    nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
    envelope["timestamp"] = ts;
    envelope["app_id"] = "benchApp";
    envelope["data"] = data;
    envelope["attachment"] = std::move(attachment);
    envelope["bussNo"] = buss;
    envelope["signInfo"] = sha256Hex("app_id=benchApp&bussNo=" + buss + "&data=" + data + "&timestamp=" + ts +
                                     "&app_secret=benchSecret");
    std::string body = envelope.dump(2);
    bytes += body.size();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Envelope_Peer)->Unit(benchmark::kMicrosecond);

void BM_Https_ClientRequest(benchmark::State& state) {
  World& w = World::get();
  mvs::test::TempDir dir{"service-bench-https"};
  mvs::test::TestCa ca{"Bench CA"};
  mvs::test::HttpsTestServer server{ca.issueServer()};
  const std::string caFile = dir.file("ca.pem");
  ca.writeCertPem(caFile);
  server.http().Post("/api/v1/cert/getVoucherId", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"code":"0","content":{"voucherId":"V1"}})", "application/json");
  });
  if (!server.start()) {
    state.SkipWithError("server did not start");
    return;
  }
  mvs::platform::CurlTransport transport(w.loop, {caFile, std::nullopt});
  mvs::ServiceEnvironment::shared().transport = &transport;
  w.manager->setSelfSite(server.url(""));
  int failures = 0;
  for (auto _ : state) {
    std::promise<bool> done;
    MERQNetworkClient::create()->sessionPOST(
        "/api/v1/cert/getVoucherId", MERQNetworkClient::Params{{"phoneNo", "13800000000"}},
        [&](const nlohmann::json&) { done.set_value(true); }, [&](const nlohmann::json&) { done.set_value(false); });
    failures += !done.get_future().get();
  }
  mvs::ServiceEnvironment::shared().transport = nullptr;
  w.manager->setSelfSite("");
  if (failures) state.SkipWithError("requests failed");
}
BENCHMARK(BM_Https_ClientRequest)->Iterations(mvs::test::benchCount(200))->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  mvs::test::BenchRecorder reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto *a = reporter.find("BM_Envelope_Client"), *b = reporter.find("BM_Envelope_Peer");
  if (a && b && b->secondsPerOp > 0) {
    std::printf("\nenvelope with a 400 kB photo, client vs primitives: %.1f us vs %.1f us, ratio %.2f\n",
                a->secondsPerOp * 1e6, b->secondsPerOp * 1e6, a->secondsPerOp / b->secondsPerOp);
  }
  if (const auto* h = reporter.find("BM_Https_ClientRequest")) {
    std::printf("one loopback HTTPS request through the client (new connection): %.2f ms\n", h->secondsPerOp * 1e3);
  }
  benchmark::Shutdown();
  return 0;
}
