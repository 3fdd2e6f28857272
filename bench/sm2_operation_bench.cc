// The client's share of one two-party SM2 signature through the operation (request building and
// envelope signing, reply parsing, B1, B2, the check of the finished signature against the signing
// certificate, the check of the signed data), with the service's answers computed in process by
// Sm2ServiceSimulator, under a signing certificate of a test CA for the enrolled key, behind a
// transport that never touches the network. The time the service's side spends is taken out, so
// the figure is the client's alone. Beside it: one OpenSSL SM2 signature (SM3 with Z) in the same
// program. Reports both and their ratio.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "core/MERQSignManager.h"
#include "crypto_module/MV_guomiSDK.h"
#include "operations/MERQCreateSM2CertOperation.h"
#include "operations/OperationsEnvironment.h"
#include "platform/base64.h"
#include "platform/fixed_clock.h"
#include "platform/http_transport.h"
#include "platform/keychain.h"
#include "platform/main_loop.h"
#include "platform/manual_loop.h"
#include "platform/user_defaults.h"
#include "service/ServiceEnvironment.h"
#include "testsupport/bench_recorder.h"
#include "testsupport/bench_smoke.h"
#include "testsupport/sm2_pki.h"
#include "testsupport/sm2_service_simulator.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_service/pkcs7.h"

namespace {

using mvs::Bytes;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string kPin = "135790";
const std::string kKeyId = "1700000000777";

std::string b64(const Bytes& b) { return mvs::platform::base64Encode(b); }
Bytes unb64(const std::string& s) { return mvs::platform::base64Decode(s).value_or(Bytes()); }

// Answers the three signing requests from the simulator on the loop, as the service would, and
// adds up the time the simulator takes.
class SimulatorTransport : public mvs::platform::HttpTransport {
 public:
  SimulatorTransport(mvs::platform::MainLoop& loop, mvs::test::Sm2ServiceSimulator& sim, std::string uuid,
                     X509* signingCert)
      : loop_(loop), sim_(sim), uuid_(std::move(uuid)), signingCert_(signingCert) {}

  RequestId send(mvs::platform::HttpRequest request, Completion done) override {
    const auto start = Clock::now();
    json reply = answer(request);
    serviceTime += Clock::now() - start;
    mvs::platform::HttpResult r;
    r.outcome = mvs::platform::HttpOutcome::Completed;
    r.status = 200;
    const std::string body = reply.dump();
    r.body.assign(body.begin(), body.end());
    loop_.post([done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
    return ++id_;
  }
  void cancel(RequestId) override {}

  Clock::duration serviceTime{};

 private:
  json answer(const mvs::platform::HttpRequest& request) {
    json envelope = json::parse(request.body.begin(), request.body.end(), nullptr, false);
    Bytes dataText = unb64(envelope.value("data", ""));
    json data = json::parse(dataText.begin(), dataText.end(), nullptr, false);
    const std::string& url = request.url;
    auto ok = [](json content) { return json{{"code", "0"}, {"message", "成功"}, {"content", std::move(content)}}; };
    if (url.find("sm2CalculateA1") != std::string::npos) {
      Bytes message = unb64(data.value("dataBase64", ""));
      auto e = sim_.messageDigest(uuid_, message);
      auto a1 = sim_.calculateA1(uuid_, *e);
      signings_[a1->signNo] = {a1->e, message};
      return ok({{"signNo", a1->signNo},
                 {"signFileHashes", json::array({{{"signHash", b64(a1->e)}, {"r1", b64(a1->r1)}, {"r2", b64(a1->r2)}}})}});
    }
    if (url.find("sm2CalculateA2") != std::string::npos) {
      auto a2 = sim_.calculateA2(uuid_, data.value("signNo", ""), unb64(data.value("ralpha", "")),
                                 unb64(data.value("ds1", "")));
      if (!a2) return json{{"code", "1"}, {"message", "refused"}};
      return ok({{"s1", b64(a2->s1)}, {"s2", b64(a2->s2)}});
    }
    // The wrapping step: the signature checked and wrapped in signed data, as the service does.
    const std::string signNo = data.value("signNo", "");
    const Bytes signature = unb64(data.value("signature", ""));
    const Signing& signing = signings_[signNo];
    if (signature.size() != 64 || !sim_.verify(uuid_, signing.e, signature))
      return json{{"code", "1"}, {"message", "bad"}};
    namespace service = mvs::test::service;
    const Bytes p7 = service::withGmtContentTypes(service::signedData(
        signingCert_, service::SignatureKind::kSm2Sm3, signing.message, mvs::test::rsToDer(signature.data()), true));
    signings_.erase(signNo);
    return ok({{"pkcs7data", b64(p7)}});
  }

  struct Signing {
    Bytes e;
    Bytes message;
  };

  mvs::platform::MainLoop& loop_;
  mvs::test::Sm2ServiceSimulator& sim_;
  std::string uuid_;
  X509* signingCert_;
  std::map<std::string, Signing> signings_;
  RequestId id_ = 0;
};

struct Fixture {
  mvs::test::TempDir dir{"mvs-sm2-bench"};
  mvs::platform::ManualLoop loop;
  mvs::platform::FixedClock clock{1'700'000'000'000};
  mvs::platform::UserDefaults defaults{dir.file("defaults.json")};
  mvs::platform::Keychain keychain{dir.file("keychain")};
  std::unique_ptr<mvs::MERQSignManager> manager;
  mvs::test::Sm2ServiceSimulator sim;
  mvs::test::Sm2Ca ca{"mvs bench SM2 CA"};
  mvs::test::Sm2Identity signing;
  mvs::Certfile cert;
  std::unique_ptr<SimulatorTransport> transport;
  mvs::test::PkeyPtr opensslKey;

  Fixture() {
    mvs::MV_guomiSDK::initGuomiSDK();
    mvs::CoreEnvironment core;
    core.mainLoop = &loop;
    core.userDefaults = &defaults;
    core.keychain = &keychain;
    core.clock = &clock;
    manager = std::make_unique<mvs::MERQSignManager>(core);
    manager->setApp_id("bench-app");
    manager->setApp_secret("bench-secret");
    manager->setVoucherId("bench-voucher");
    const std::string appId = mvs::MV_guomiSDK::sm2CertAppId();
    auto segment = mvs::MV_guomiSDK::GenSM2PrivateKeySegment("00" + kPin, kKeyId, appId, appId);
    auto enrolled = sim.enrol(unb64(*segment));
    signing = ca.issueForPublicKey("mvs bench signer", enrolled->publicKey);
    cert.uuid = enrolled->uuid;
    cert.keyId = kKeyId;
    cert.signCert = b64(signing.der());
    transport = std::make_unique<SimulatorTransport>(loop, sim, cert.uuid, signing.cert.get());
    mvs::ServiceEnvironment& s = mvs::ServiceEnvironment::shared();
    s.signManager = manager.get();
    s.transport = transport.get();
    s.testBaseURL = "https://127.0.0.1:1";
    mvs::OperationsEnvironment& ops = mvs::OperationsEnvironment::shared();
    ops.signManager = manager.get();
    opensslKey = mvs::test::PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  }
};

Fixture& fx() {
  static Fixture f;
  return f;
}

// One whole exchange through the operation; the simulator's time is left out.
void BM_OperationSignature(benchmark::State& state) {
  Fixture& f = fx();
  const std::string hash = mvs::MERQCreateSM2CertOperation::base64StringFromText("contract summary");
  for (auto _ : state) {
    f.transport->serviceTime = {};
    bool done = false;
    const auto start = Clock::now();
    mvs::MERQCreateSM2CertOperation::SM2originHash(
        hash, kPin, f.cert, "", false, false, [&](const std::string&) { done = true; },
        [&](long code, const std::string& message) {
          state.SkipWithError(("signing failed " + std::to_string(code) + " " + message).c_str());
          done = true;
        });
    while (!done) f.loop.drain();
    const auto clientTime = Clock::now() - start - f.transport->serviceTime;
    state.SetIterationTime(std::chrono::duration<double>(clientTime).count());
  }
}

void BM_OpenSSLSignature(benchmark::State& state) {
  Fixture& f = fx();
  const std::string message = "contract summary";
  for (auto _ : state) {
    Bytes rs = mvs::test::sm2Sign(f.opensslKey.get(), Bytes(message.begin(), message.end()));
    if (rs.size() != 64) state.SkipWithError("sign failed");
    benchmark::DoNotOptimize(rs);
  }
}

BENCHMARK(BM_OperationSignature)->Iterations(mvs::test::benchCount(300))->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSSLSignature)->Iterations(mvs::test::benchCount(300))->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  mvs::test::BenchRecorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  const double client = recorder.msPerOp("BM_OperationSignature");
  const double openssl = recorder.msPerOp("BM_OpenSSLSignature");
  if (client > 0 && openssl > 0) {
    std::printf("client per two-party signature %.3f ms, OpenSSL SM2 signature %.3f ms, ratio %.2f (goal <= 4)\n",
                client, openssl, client / openssl);
  }
  benchmark::Shutdown();
  return 0;
}
