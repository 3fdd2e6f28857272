// One loopback HTTPS request on a new connection through the transport with the default trust
// (the system's own certificates) beside the same with the same certificates given as one CA
// file, and, for information, a request on a kept connection. The test CA is added to what the
// system trusts for this process only, through a private copy of the system's bundle (see
// testsupport/private_trust.h); where that cannot be made, the default-trust row is skipped.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include "platform/curl_transport.h"
#include "platform/thread_loop.h"
#include "testsupport/bench_recorder.h"
#include "testsupport/https_test_server.h"
#include "testsupport/private_trust.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_pki.h"

namespace {

using mvs::platform::CurlTransport;

struct World {
  mvs::test::TempDir dir{"ca-store-bench"};
  mvs::test::TestCa ca{"CA Store Bench CA"};
  // Made before any thread, so that the whole process sees the copy.
  mvs::test::PrivateSystemTrust trust;
  std::string trustSkip;
  mvs::platform::ThreadLoop loop;
  std::unique_ptr<mvs::test::HttpsTestServer> server;

  World() {
    if (!trust.ok()) {
      trustSkip = "no private copy of the system's trust: " + trust.reason();
    } else if (!trust.setBundle(ca.certPem())) {
      trustSkip = "the test CA could not be added to the private bundle";
    }
    ca.writeCertPem(dir.file("ca.pem"));
    server = std::make_unique<mvs::test::HttpsTestServer>(ca.issueServer());
    server->http().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body, "application/json");
    });
    server->start();
  }
  static World& get() {
    static World w;
    return w;
  }
};

enum Trust { kDefaultTrust, kCaFile, kCaFileKept };

void BM_Request(benchmark::State& state) {
  World& w = World::get();
  const auto kind = static_cast<Trust>(state.range(0));
  if (kind == kDefaultTrust && !w.trustSkip.empty()) {
    state.SkipWithError(w.trustSkip.c_str());
    return;
  }
  CurlTransport::Options options;
  if (kind != kDefaultTrust) options.caFile = w.dir.file("ca.pem");
  if (kind != kCaFileKept) options.reuseIdleLimit = std::chrono::seconds(0);  // a new connection each time
  CurlTransport transport(w.loop, options);
  auto send = [&] {
    mvs::platform::HttpRequest r;
    r.url = w.server->url("/echo");
    r.headers = {{"Content-Type", "application/json"}};
    r.setBody(R"({"code":"0"})");
    std::promise<bool> done;
    transport.send(std::move(r), [&](mvs::platform::HttpResult result) {
      done.set_value(result.outcome == mvs::platform::HttpOutcome::Completed && result.status == 200);
    });
    return done.get_future().get();
  };
  // The first request opens the first connection (and, kept, the one reused).
  if (!send()) {
    state.SkipWithError("the request failed");
    return;
  }
  int failures = 0;
  for (auto _ : state) failures += !send();
  if (failures) state.SkipWithError("requests failed");
}
BENCHMARK(BM_Request)
    ->Arg(kDefaultTrust)
    ->Arg(kCaFile)
    ->Arg(kCaFileKept)
    ->ArgName("trust")
    ->Iterations(20)
    ->Repetitions(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  World::get();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  mvs::test::BenchRecorder reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ms = [&](Trust t) {
    return reporter.msPerOp("BM_Request/trust:" + std::to_string(t) + "/iterations:20/repeats:5/real_time");
  };
  const double system = ms(kDefaultTrust), file = ms(kCaFile), kept = ms(kCaFileKept);
  std::printf("\none loopback HTTPS request (trust 0: the system's, 1: one CA file, 2: one CA file, kept connection)\n");
  if (system > 0 && file > 0)
    std::printf("new connection, the system's trust vs one CA file: %.2f ms vs %.2f ms, ratio %.2f\n", system, file,
                system / file);
  if (kept > 0) std::printf("kept connection: %.2f ms\n", kept);
  benchmark::Shutdown();
  return 0;
}
