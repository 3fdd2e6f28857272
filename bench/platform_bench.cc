// The platform's main loop and HTTP transport. ThreadLoop post-to-run latency and throughput
// beside a bare mutex-and-condition-variable queue; 1000 sequential HTTPS requests on loopback
// through CurlTransport (a new connection and full handshake for each) beside a bare libcurl
// loop that reuses one connection. The ratios printed at the end are what the loop's extras
// and the per-request session cost.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "platform/curl_transport.h"
#include "platform/thread_loop.h"
#include "testsupport/bench_recorder.h"
#include "testsupport/bench_smoke.h"
#include "testsupport/https_test_server.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_pki.h"

namespace {

using Clock = std::chrono::steady_clock;
using mvs::platform::ThreadLoop;

// The peer of ThreadLoop: the least a loop thread can be.
class BareQueue {
 public:
  BareQueue() : thread_([this] { run(); }) {}
  ~BareQueue() {
    {
      std::lock_guard<std::mutex> lock(m_);
      // Set under the mutex so that the worker cannot test the condition, miss the change and then
      // go to sleep for good.
      stop_ = true;
    }
    cv_.notify_one();
    // The worker uses the other members, so it must have ended before they are destroyed.
    thread_.join();
  }
  void post(std::function<void()> f) {
    {
      std::lock_guard<std::mutex> lock(m_);
      q_.push_back(std::move(f));
    }
    // Notified after the lock is released, so the woken worker does not run straight into a mutex
    // still held here.
    cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !q_.empty(); });
      // Stop wins over waiting work: tasks still queued are dropped without being run. The
      // benchmarks wait for their tasks before the queue goes out of scope.
      if (stop_) return;
      auto f = std::move(q_.front());
      q_.pop_front();
      // The task runs without the lock, so it may post again itself and other threads can post
      // meanwhile. The lock is taken back before the queue is looked at again.
      lock.unlock();
      f();
      lock.lock();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  bool stop_ = false;
  // Declared last because members are initialised in this order: the thread starts at once in
  // run() and needs the mutex, condition, queue and flag to exist.
  std::thread thread_;
};

// Time from post() on this thread to the task starting on the loop thread.
template <typename Loop>
void postToRun(benchmark::State& state) {
  Loop loop;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    Clock::time_point ran;
    auto posted = Clock::now();
    loop.post([&] {
      ran = Clock::now();
      // The release store pairs with the acquire load below, so the time written to ran is visible
      // once done reads true. It must stay the task's last step, as the poster may then leave the
      // scope that holds both variables.
      done.store(true, std::memory_order_release);
    });
    // Spins until the task has run. The time this thread takes to notice is not measured, because
    // the interval ends at ran.
    while (!done.load(std::memory_order_acquire)) {
    }
    // Only this interval is reported, which needs UseManualTime() at the registration.
    state.SetIterationTime(std::chrono::duration<double>(ran - posted).count());
  }
}
void BM_PostToRun_ThreadLoop(benchmark::State& s) { postToRun<ThreadLoop>(s); }
void BM_PostToRun_BareQueue(benchmark::State& s) { postToRun<BareQueue>(s); }
BENCHMARK(BM_PostToRun_ThreadLoop)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PostToRun_BareQueue)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Tasks per second: a burst of 10000 posts, timed until the last has run.
template <typename Loop>
void throughput(benchmark::State& state) {
  constexpr int kBurst = 10000;
  Loop loop;
  for (auto _ : state) {
    std::atomic<int> count{0};
    std::promise<void> last;
    for (int i = 0; i < kBurst; ++i)
      loop.post([&] {
        // fetch_add returns the old count, so adding 1 gives 10000 for exactly one task, the last
        // to run. Relaxed order is enough for counting; the promise does the signalling.
        if (count.fetch_add(1, std::memory_order_relaxed) + 1 == kBurst) last.set_value();
      });
    // Also keeps count and last alive while queued tasks still refer to them.
    last.get_future().wait();
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
void BM_Throughput_ThreadLoop(benchmark::State& s) { throughput<ThreadLoop>(s); }
void BM_Throughput_BareQueue(benchmark::State& s) { throughput<BareQueue>(s); }
BENCHMARK(BM_Throughput_ThreadLoop)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Throughput_BareQueue)->UseRealTime()->Unit(benchmark::kMillisecond);

// One loopback HTTPS server for both request benchmarks.
struct Server {
  // The order of the members matters: the identity is issued by ca, the server is given the
  // identity, and caFile lies in dir.
  mvs::test::TempDir dir{"platform-bench"};
  mvs::test::TestCa ca{"Bench CA"};
  mvs::test::TestIdentity identity = ca.issueServer();
  mvs::test::HttpsTestServer server{identity};
  std::string caFile = dir.file("ca.pem");
  const std::string body = R"({"timestamp":"1585812345678","app_id":"bench","data":"e30="})";
  Server() {
    // Written before a client can see caFile, since both benchmarks verify the server against it.
    ca.writeCertPem(caFile);
    server.http().Post("/api", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("{\"code\":\"0\",\"size\":" + std::to_string(req.body.size()) + "}", "application/json");
    });
    // Only reported here; the requests then fail and each benchmark marks itself as skipped.
    if (!server.start()) std::fprintf(stderr, "bench server did not start\n");
  }
  static Server& get() {
    static Server s;
    return s;
  }
};

void BM_Https_CurlTransport(benchmark::State& state) {
  Server& srv = Server::get();
  // Declared before the transport, which refers to it, so that it is destroyed after it.
  ThreadLoop loop;
  mvs::platform::CurlTransport transport(loop, {srv.caFile, std::nullopt});
  int failures = 0;
  for (auto _ : state) {
    mvs::platform::HttpRequest r;
    r.url = srv.server.url("/api");
    r.headers = {{"Content-Type", "application/json"}};
    r.setBody(srv.body);
    std::promise<mvs::platform::HttpResult> p;
    // The callback holds p by reference. Waiting for the result below keeps p alive and lets the
    // next request start only after this one has been answered.
    transport.send(std::move(r), [&p](mvs::platform::HttpResult res) { p.set_value(std::move(res)); });
    auto res = p.get_future().get();
    // Each request adds 0 or 1. The status is looked at only when the request completed.
    failures += res.outcome != mvs::platform::HttpOutcome::Completed || res.status != 200;
  }
  if (failures) state.SkipWithError("requests failed");
}
BENCHMARK(BM_Https_CurlTransport)->Iterations(mvs::test::benchCount(1000))->Unit(benchmark::kMicrosecond);

void BM_Https_BareCurlReuse(benchmark::State& state) {
  Server& srv = Server::get();
  // One handle for all requests lets libcurl keep the connection open, so the handshake is paid
  // once and not per request.
  CURL* e = curl_easy_init();
  std::string url = srv.server.url("/api");
  std::string reply;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_CAINFO, srv.caFile.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  // Makes the request a POST. libcurl keeps only the pointer, so the body must outlive the
  // requests; it belongs to the static Server.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, srv.body.c_str());
  // The unary plus turns the lambda into a plain function pointer, which a variadic call like this
  // needs. Returning any count other than s * n would make libcurl abort the transfer.
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* out) {
    static_cast<std::string*>(out)->append(d, s * n);
    return s * n;
  });
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &reply);
  int failures = 0;
  for (auto _ : state) {
    // Empties the text but normally keeps its memory, so replies neither pile up nor need a new
    // allocation each time.
    reply.clear();
    long status = 0;
    failures += curl_easy_perform(e) != CURLE_OK;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    // A request without any answer leaves the status at 0 and is counted twice; only whether the
    // sum is zero matters.
    failures += status != 200;
  }
  long connects = 0;
  curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &connects);  // of the last request: 0 when reused
  state.counters["last_request_new_connections"] = static_cast<double>(connects);
  // libcurl does not copy the header list, so it may be freed only after the last request.
  curl_slist_free_all(headers);
  curl_easy_cleanup(e);
  if (failures) state.SkipWithError("requests failed");
}
BENCHMARK(BM_Https_BareCurlReuse)->Iterations(mvs::test::benchCount(1000))->Unit(benchmark::kMicrosecond);


}  // namespace

int main(int argc, char** argv) {
  // Done once, before any other thread runs or a handle is created.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  mvs::test::BenchRecorder reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto line = [&](const char* what, const char* mine, const char* peer, double scale, const char* unit) {
    const auto *a = reporter.find(mine), *b = reporter.find(peer);
    // Benchmarks left out by a filter are not found, and a peer time of zero cannot be divided by;
    // the line is then omitted.
    if (!a || !b || b->secondsPerOp <= 0) return;
    std::printf("  %-40s %10.3f %s vs %10.3f %s  ratio %.2f\n", what, a->secondsPerOp * scale, unit,
                b->secondsPerOp * scale, unit, a->secondsPerOp / b->secondsPerOp);
  };
  std::printf("\ncost per operation, platform vs peer (ratio > 1: the platform is slower):\n");
  // The endings are added by the library: /manual_time for UseManualTime() and /real_time for
  // UseRealTime(). The factor turns seconds into the printed unit, so 0.000005 s times 1e6 shows
  // as 5 us.
  line("post-to-run latency", "BM_PostToRun_ThreadLoop/manual_time", "BM_PostToRun_BareQueue/manual_time", 1e6, "us");
  line("time per task in a burst", "BM_Throughput_ThreadLoop/real_time", "BM_Throughput_BareQueue/real_time", 1e9, "ns");
  line("HTTPS request (new session vs reused)", "BM_Https_CurlTransport", "BM_Https_BareCurlReuse", 1e3, "ms");
  benchmark::Shutdown();
  return 0;
}
