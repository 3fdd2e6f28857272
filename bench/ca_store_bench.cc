// One loopback HTTPS request on a new connection through the transport with the default trust
// (the system's own certificates) beside one with the same certificates given as one CA file,
// taken in turns, and, for information, a request on a kept connection. The test CA is added to
// what the system trusts for this process only, through a private copy of the system's bundle
// (see testsupport/private_trust.h); where that cannot be made, the comparison is skipped.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "platform/curl_transport.h"
#include "platform/thread_loop.h"
#include "testsupport/bench_recorder.h"
#include "testsupport/bench_smoke.h"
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

// One request through the transport; true when it was answered.
bool request(CurlTransport& transport, const World& w) {
  mvs::platform::HttpRequest r;
  r.url = w.server->url("/echo");
  r.headers = {{"Content-Type", "application/json"}};
  r.setBody(R"({"code":"0"})");
  std::promise<bool> done;
  transport.send(std::move(r), [&](mvs::platform::HttpResult result) {
    done.set_value(result.outcome == mvs::platform::HttpOutcome::Completed && result.status == 200);
  });
  return done.get_future().get();
}

double medianMs(std::vector<double> v) {
  if (v.empty()) return -1;
  std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Medians of the interleaved new-connection requests, for the summary.
double gSystemMs = -1, gFileMs = -1;

// A request on a new connection with the system's trust and one with the same certificates as
// one CA file, taken in turns (each first in every other round), so a busy machine weighs on
// both alike.
void BM_NewConnection(benchmark::State& state) {
  World& w = World::get();
  if (!w.trustSkip.empty()) {
    state.SkipWithError(w.trustSkip.c_str());
    return;
  }
  CurlTransport::Options fresh;
  fresh.reuseIdleLimit = std::chrono::seconds(0);  // a new connection for every request
  CurlTransport::Options file = fresh;
  file.caFile = w.dir.file("ca.pem");
  CurlTransport system(w.loop, fresh), own(w.loop, file);
  // Each reads its certificates and makes its first TLS session here.
  if (!request(system, w) || !request(own, w)) {
    state.SkipWithError("the first requests failed");
    return;
  }
  std::vector<double> systemMs, fileMs;
  int failures = 0;
  bool systemFirst = true;
  auto timed = [&](CurlTransport& t, std::vector<double>& into) {
    auto start = std::chrono::steady_clock::now();
    failures += !request(t, w);
    into.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  };
  for (auto _ : state) {
    if (systemFirst) {
      timed(system, systemMs);
      timed(own, fileMs);
    } else {
      timed(own, fileMs);
      timed(system, systemMs);
    }
    systemFirst = !systemFirst;
  }
  if (failures) {
    state.SkipWithError("requests failed");
    return;
  }
  gSystemMs = medianMs(systemMs);
  gFileMs = medianMs(fileMs);
  state.counters["system_ms"] = gSystemMs;
  state.counters["ca_file_ms"] = gFileMs;
}
BENCHMARK(BM_NewConnection)->Iterations(mvs::test::benchCount(60))->UseRealTime()->Unit(benchmark::kMillisecond);

// For information: a request on a kept connection.
void BM_KeptConnection(benchmark::State& state) {
  World& w = World::get();
  CurlTransport::Options options;
  options.caFile = w.dir.file("ca.pem");
  CurlTransport transport(w.loop, options);
  if (!request(transport, w)) {
    state.SkipWithError("the first request failed");
    return;
  }
  int failures = 0;
  for (auto _ : state) failures += !request(transport, w);
  if (failures) state.SkipWithError("requests failed");
}
BENCHMARK(BM_KeptConnection)->Iterations(mvs::test::benchCount(60))->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  World::get();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  mvs::test::BenchRecorder reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (gSystemMs > 0 && gFileMs > 0)
    std::printf("\nnew connection, the system's trust vs one CA file (medians of 60, in turns): %.2f ms vs %.2f ms, "
                "ratio %.2f\n",
                gSystemMs, gFileMs, gSystemMs / gFileMs);
  const double kept = reporter.msPerOp("BM_KeptConnection");
  if (kept > 0) std::printf("kept connection: %.2f ms\n", kept);
  benchmark::Shutdown();
  return 0;
}
