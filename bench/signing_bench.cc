// One two-party SM2 signing exchange (A1, B1, A2, B2, PKCS#7) through the signing endpoints over
// loopback HTTPS against the test service, beside the same exchange made by direct calls on the
// service simulator (the same client steps, the same verification and wrapping) in this program.
// Reports p50 of each and their ratio.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/MERQSignManager.h"
#include "crypto_module/MV_guomiSDK.h"
#include "platform/base64.h"
#include "platform/curl_transport.h"
#include "platform/keychain.h"
#include "platform/thread_loop.h"
#include "platform/user_defaults.h"
#include "service/MERQNetworkManager.h"
#include "service/ServiceEnvironment.h"
#include "testsupport/bench_recorder.h"
#include "testsupport/bench_smoke.h"
#include "testsupport/sm2_pki.h"
#include "testsupport/sm2_service_simulator.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_service/pkcs7.h"
#include "testsupport/test_service/test_service.h"

namespace {

using mvs::Bytes;
using mvs::MERQNetworkManager;
using mvs::MV_guomiSDK;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string kKeyId = "1700000000999";
const std::string kPin = "00135790";

std::string appId() { return MV_guomiSDK::sm2CertAppId(); }
std::string b64(const Bytes& b) { return mvs::platform::base64Encode(b); }
Bytes unb64(const std::string& s) { return mvs::platform::base64Decode(s).value_or(Bytes()); }

std::vector<double>& samples(const std::string& name) {
  static std::map<std::string, std::vector<double>> all;
  return all[name];
}

double p50(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

const Bytes kMessage = {'a', ' ', 'c', 'o', 'n', 't', 'r', 'a', 'c', 't'};

struct World {
  mvs::test::TempDir dir{"signing-bench"};
  mvs::platform::ThreadLoop loop;
  mvs::platform::UserDefaults defaults{dir.file("defaults.json")};
  mvs::platform::Keychain keychain{dir.file("keychain")};
  std::unique_ptr<mvs::MERQSignManager> manager;
  mvs::test::TestService service;
  std::unique_ptr<mvs::platform::CurlTransport> transport;
  std::string certUuid;
  bool ready = false;

  World() {
    MV_guomiSDK::initGuomiSDK();
    if (!service.start()) return;
    mvs::CoreEnvironment env;
    env.mainLoop = &loop;
    env.userDefaults = &defaults;
    env.keychain = &keychain;
    manager = std::make_unique<mvs::MERQSignManager>(env);
    manager->setApp_id(service.appId());
    manager->setApp_secret(service.appSecret());
    manager->setSelfSite(service.baseUrl());
    transport = std::make_unique<mvs::platform::CurlTransport>(
        loop, mvs::platform::CurlTransport::Options{service.caPemPath(), std::nullopt});
    mvs::ServiceEnvironment& s = mvs::ServiceEnvironment::shared();
    s.signManager = manager.get();
    s.transport = transport.get();
    s.hostShortVersion = "3.0";
    auto p1 = MV_guomiSDK::GenSM2PrivateKeySegment(kPin, kKeyId, appId(), appId());
    auto rec = p1 ? service.issueSm2Certificate("", unb64(*p1), kKeyId) : std::nullopt;
    if (!rec) return;
    certUuid = (*rec)["uuid"];
    ready = true;
  }
  ~World() {
    mvs::ServiceEnvironment::shared() = mvs::ServiceEnvironment{};
    transport.reset();
  }
};

World& world() {
  static World w;
  return w;
}

// The exchange through the endpoints, chained in their callbacks on the loop as an operation
// runs it; true when the PKCS#7 came back.
bool exchangeOverHttps(World& w) {
  std::promise<bool> done;
  auto finish = [&done](bool ok) { done.set_value(ok); };
  auto failed = [finish](long, const std::string&) { finish(false); };
  w.loop.post([&w, finish, failed] {
    MERQNetworkManager::sm2CalculateA1("V", w.certUuid, b64(kMessage), [&w, finish, failed](const json& a1) {
      const json& c = a1["content"];
      const json& h = c["signFileHashes"][0];
      auto step = MV_guomiSDK::SM2Sign_B1(kPin, kKeyId, appId(), appId(), h.value("signHash", ""), h.value("r1", ""),
                                          h.value("r2", ""));
      if (!step) return finish(false);
      auto b1 = std::make_shared<mvs::Sign_B1>(std::move(*step));  // secret: moved, never copied
      const std::string signNo = c.value("signNo", "");
      MERQNetworkManager::sm2CalculateA2(
          "V", w.certUuid, signNo, b1->strRAlpha, b1->strDS1, [&w, b1, signNo, finish, failed](const json& a2) {
            auto sig = MV_guomiSDK::SM2Sign_B2(kKeyId, kPin, appId(), appId(), b1->strK3,
                                               a2["content"].value("s1", ""), a2["content"].value("s2", ""), b1->strR);
            if (!sig) return finish(false);
            MERQNetworkManager::getPkcs7Sm2dataWithCertuuid(
                w.certUuid, *sig, signNo, [finish](const std::string& p7) { finish(!p7.empty()); }, failed);
          },
          failed);
    }, failed);
  });
  return done.get_future().get();
}

void BM_Sm2Exchange_Https(benchmark::State& state) {
  World& w = world();
  if (!w.ready) return state.SkipWithError("test service not ready");
  int failures = 0;
  auto& s = samples("https");
  for (auto _ : state) {
    auto t0 = Clock::now();
    failures += !exchangeOverHttps(w);
    s.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  if (failures) state.SkipWithError("exchanges failed");
}
BENCHMARK(BM_Sm2Exchange_Https)->Iterations(mvs::test::benchCount(200))->Unit(benchmark::kMillisecond)->UseRealTime();

// For information: one of the three requests alone (A1), a fresh TLS connection as every call.
void BM_A1Request_Https(benchmark::State& state) {
  World& w = world();
  if (!w.ready) return state.SkipWithError("test service not ready");
  int failures = 0;
  for (auto _ : state) {
    std::promise<bool> done;
    w.loop.post([&] {
      MERQNetworkManager::sm2CalculateA1(
          "V", w.certUuid, b64(kMessage), [&done](const json&) { done.set_value(true); },
          [&done](long, const std::string&) { done.set_value(false); });
    });
    failures += !done.get_future().get();
  }
  if (failures) state.SkipWithError("requests failed");
}
BENCHMARK(BM_A1Request_Https)->Iterations(mvs::test::benchCount(200))->Unit(benchmark::kMillisecond)->UseRealTime();

// The same work without the network: the simulator's A1 and A2, the same client steps, the
// signature verified and wrapped as the service does.
void BM_Sm2Exchange_Simulator(benchmark::State& state) {
  MV_guomiSDK::initGuomiSDK();
  mvs::test::Sm2ServiceSimulator sim;
  mvs::test::Sm2Ca ca("bench SM2 CA");
  auto p1 = MV_guomiSDK::GenSM2PrivateKeySegment(kPin, kKeyId, appId(), appId());
  auto cert = p1 ? sim.enrol(unb64(*p1)) : std::nullopt;
  if (!cert) return state.SkipWithError("enrolment failed");
  mvs::test::Sm2Identity signCert = ca.issueForPublicKey("bench", cert->publicKey);
  int failures = 0;
  auto& s = samples("simulator");
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto e = sim.messageDigest(cert->uuid, kMessage);
    auto a1 = e ? sim.calculateA1(cert->uuid, *e) : std::nullopt;
    auto b1 = a1 ? MV_guomiSDK::SM2Sign_B1(kPin, kKeyId, appId(), appId(), b64(a1->e), b64(a1->r1), b64(a1->r2))
                 : std::nullopt;
    auto a2 = b1 ? sim.calculateA2(cert->uuid, a1->signNo, unb64(b1->strRAlpha), unb64(b1->strDS1)) : std::nullopt;
    auto sig = a2 ? MV_guomiSDK::SM2Sign_B2(kKeyId, kPin, appId(), appId(), b1->strK3, b64(a2->s1), b64(a2->s2), b1->strR)
                  : std::nullopt;
    Bytes rs = sig ? unb64(*sig) : Bytes();
    bool ok = rs.size() == 64 && sim.verify(cert->uuid, a1->e, rs);
    Bytes p7 = ok ? mvs::test::service::withGmtContentTypes(mvs::test::service::signedData(
                        signCert.cert.get(), mvs::test::service::SignatureKind::kSm2Sm3, kMessage,
                        mvs::test::rsToDer(rs.data()), true))
                  : Bytes();
    failures += p7.empty();
    benchmark::DoNotOptimize(p7);
    s.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  if (failures) state.SkipWithError("exchanges failed");
}
BENCHMARK(BM_Sm2Exchange_Simulator)->Iterations(mvs::test::benchCount(200))->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  mvs::test::BenchRecorder reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double https = p50(samples("https")), direct = p50(samples("simulator"));
  if (https > 0 && direct > 0) {
    std::printf("\nSM2 signing exchange p50: endpoints over loopback HTTPS %.2f ms, simulator direct %.2f ms, ratio %.2f\n",
                https, direct, https / direct);
  }
  benchmark::Shutdown();
  return 0;
}
