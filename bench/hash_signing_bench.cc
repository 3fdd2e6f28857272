// Signing a list of original hashes (1, 10, 100) through the operation, with the service's
// replies given at once by a scripted transport, beside the key-store calls the operation makes
// per hash (checkPin + encryptWithPrivateKeyWithCertID) and one OpenSSL RSA-2048 signature.
// Prints the cost per hash, the ratio to the key-store pair, and the longest main-loop task
// (the stall a screen would feel) while signing 100.
//
// The replies are those the service gives: the certificate a test CA issued for the key, and the
// signed data wrapped around each signature the device sent. They are made once per list (the
// signatures come out the same every time) before the timing starts, so the figures stay the
// client's own.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "core/MERQCertRecordStore.h"
#include "core/MERQSignManager.h"
#include "operations/MERQOriginSignOperation.h"
#include "operations/OperationsEnvironment.h"
#include "platform/base64.h"
#include "platform/fake_transport.h"
#include "platform/keychain.h"
#include "platform/openssl_ptr.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"
#include "rsa_keystore/MERQSdk.h"
#include "service/ServiceEnvironment.h"
#include "testsupport/bench_recorder.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_pki.h"
#include "testsupport/test_service/certificates.h"
#include "testsupport/test_service/pkcs7.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPin = "135790";
constexpr const char* kCertID = "1700000000777";
constexpr const char* kUuid = "bench-cert-uuid";

// A main loop that runs one task at a time and keeps the longest one.
class TimingLoop : public mvs::platform::MainLoop {
 public:
  bool cancel(mvs::platform::TimerId) override { return false; }
  bool isLoopThread() const override { return true; }
  void drain() {
    while (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      const auto start = Clock::now();
      task();
      longest = std::max(longest, Clock::now() - start);
    }
  }
  Clock::duration longest{};

 protected:
  void queue(mvs::platform::Task task) override { tasks_.push_back(std::move(task)); }
  mvs::platform::TimerId queueAfter(mvs::platform::Duration, mvs::platform::Task task) override {
    tasks_.push_back(std::move(task));
    return ++timers_;
  }

 private:
  std::deque<mvs::platform::Task> tasks_;
  mvs::platform::TimerId timers_ = 0;
};

namespace service = mvs::test::service;
using nlohmann::json;

// The service's side: the key's certificate, and each list's signed data, kept by the list sent.
class Service {
 public:
  explicit Service(EVP_PKEY* key) : cert_(service::issueCertificate(key, "mvs bench signer", ca_.identity())) {}

  std::string replyFor(const mvs::platform::HttpRequest& r) {
    if (r.url.find("getCertInfo") != std::string::npos)
      return json{{"code", "0"},
                  {"message", "ok"},
                  {"content",
                   {{"uuid", kUuid},
                    {"id", 1},
                    {"certStatus", 1},
                    {"certType", "RSA"},
                    {"signCert", mvs::platform::base64Encode(service::certificateDer(cert_.get()))}}}}
          .dump();
    const json envelope = json::parse(r.body.begin(), r.body.end(), nullptr, false);
    const auto data = mvs::platform::base64Decode(envelope.is_object() ? envelope.value("data", "") : "");
    const json params = data ? json::parse(data->begin(), data->end(), nullptr, false) : json();
    const std::string list = params.is_object() ? params.value("signDataList", "") : "";
    auto [kept, made] = lists_.try_emplace(list);
    if (made) kept->second = wrapped(list);
    return kept->second;
  }

 private:
  // Each signature of the list wrapped in detached signed data over its hash.
  std::string wrapped(const std::string& list) {
    json content = json::array();
    for (const json& e : json::parse(list, nullptr, false)) {
      const auto hash = mvs::platform::base64Decode(e.value("summary", ""));
      const auto signature = mvs::platform::base64Decode(e.value("signature", ""));
      if (!hash || !signature) return R"({"code":"1","message":"unreadable list"})";
      const mvs::Bytes p7 = service::signedData(cert_.get(), service::SignatureKind::kRsaSha256, *hash, *signature, false);
      content.push_back({{"signNo", e.value("signNo", "")}, {"p7", mvs::platform::base64Encode(p7)}});
    }
    return json{{"code", "0"}, {"message", "ok"}, {"content", content}}.dump();
  }

  mvs::test::TestCa ca_{"mvs bench CA"};
  mvs::test::X509Ptr cert_;
  std::map<std::string, std::string> lists_;
};

struct World {
  mvs::test::TempDir dir{"hash-signing-bench"};
  TimingLoop loop;
  mvs::platform::UserDefaults defaults{dir.file("defaults.json")};
  mvs::platform::Keychain keychain{dir.file("keychain")};
  mvs::platform::FakeTransport transport{loop};
  std::unique_ptr<mvs::MERQSignManager> manager;
  mvs::OperationsEnvironment env;
  std::unique_ptr<Service> service;

  World() {
    mvs::platform::setDataRoot(dir.path());
    mvs::CoreEnvironment core;
    core.mainLoop = &loop;
    core.userDefaults = &defaults;
    core.keychain = &keychain;
    manager = std::make_unique<mvs::MERQSignManager>(core);
    manager->setApp_id("benchApp");
    manager->setApp_secret("benchSecret");
    manager->setVoucherId("V-bench");
    mvs::ServiceEnvironment& s = mvs::ServiceEnvironment::shared();
    s.signManager = manager.get();
    s.transport = &transport;
    s.testBaseURL = "https://bench.example.cn";
    transport.setResponder([this](const mvs::platform::HttpRequest& r) -> std::optional<mvs::platform::HttpResult> {
      mvs::platform::HttpResult result;
      result.outcome = mvs::platform::HttpOutcome::Completed;
      result.status = 200;
      const std::string body = service->replyFor(r);
      result.body.assign(body.begin(), body.end());
      return result;
    });
    env.signManager = manager.get();
    mvs::MERQSdk::createRSAKeyWithPassword(kPin, kCertID, true);
    const auto pub = mvs::MERQSdk::publicKeyOfRSAKeyWithPassword(kPin, kCertID);
    mvs::test::PkeyPtr key = pub ? service::parsePkcs1RsaPublicKey(*pub) : nullptr;
    if (!key) std::abort();
    service = std::make_unique<Service>(key.get());
    mvs::MERQCertRecordStore(defaults).save(mvs::MERQCertKind::RSA, kUuid, kCertID, 1);
  }
  static World& get() {
    static World w;
    return w;
  }
};

std::vector<std::string> hashes(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(mvs::platform::base64Encode("digest " + std::to_string(i)));
  return out;
}

// Signs the manager's list once; empty when every hash came back wrapped, else why not.
std::string signList(World& w, size_t size) {
  std::string failed = "no outcome";
  mvs::MERQOriginSignOperation::SignMutipleOperationWithPin(
      kPin, false,
      [&](const mvs::MERQOriginSignOperation::ResultList& l) {
        failed = l.size() == size ? "" : std::to_string(l.size()) + " of " + std::to_string(size) + " signed";
      },
      [&](long code, const std::string& message) { failed = std::to_string(code) + " " + message; }, w.env);
  w.loop.drain();
  return failed;
}

void BM_ListSigning(benchmark::State& state) {
  World& w = World::get();
  const size_t size = static_cast<size_t>(state.range(0));
  w.manager->setOriginHashs(hashes(size));
  // The service's side makes this list's replies now, outside the timing.
  if (const std::string failed = signList(w, size); !failed.empty())
    return state.SkipWithError(("the list was not signed: " + failed).c_str());
  w.loop.longest = {};
  for (auto _ : state) {
    if (const std::string failed = signList(w, size); !failed.empty())
      return state.SkipWithError(("the list was not signed: " + failed).c_str());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["longest_task_ms"] = std::chrono::duration<double, std::milli>(w.loop.longest).count();
}
BENCHMARK(BM_ListSigning)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_KeyStorePair(benchmark::State& state) {
  World::get();
  const auto list = hashes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    for (const auto& h : list) {
      bool right = mvs::MERQSdk::checkPin(kPin, kCertID);
      auto sig = mvs::MERQSdk::encryptWithPrivateKeyWithCertID(kCertID, *mvs::platform::base64Decode(h), kPin);
      benchmark::DoNotOptimize(right);
      benchmark::DoNotOptimize(sig);
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_KeyStorePair)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_OpenSslRsa2048(benchmark::State& state) {
  mvs::OpenSslPtr<EVP_PKEY, EVP_PKEY_free> key(EVP_RSA_gen(2048));
  const std::string m = "digest 0";
  std::vector<unsigned char> sig(256);
  for (auto _ : state) {
    mvs::OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
    size_t len = sig.size();
    EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get());
    EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(m.data()), m.size());
    benchmark::DoNotOptimize(sig.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenSslRsa2048)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  mvs::test::BenchRecorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  const double openssl = recorder.msPerOp("BM_OpenSslRsa2048");
  for (int n : {1, 10, 100}) {
    const std::string arg = "/" + std::to_string(n);
    const double ours = recorder.msPerOp("BM_ListSigning" + arg);
    const double pair = recorder.msPerOp("BM_KeyStorePair" + arg);
    if (ours > 0 && pair > 0)
      std::printf("list of %3d: %.3f ms per hash, key-store pair %.3f ms, ratio %.3f, OpenSSL RSA-2048 %.3f ms\n", n,
                  ours, pair, ours / pair, openssl);
  }
  benchmark::Shutdown();
  return 0;
}
