// Reading a service reply: the memory and time the reply reader takes for the largest bodies it
// accepts (the densest shapes at the value bound, texts at the size bound, a signing task of
// files at the value bound) and for the dense bodies within the size bound that it refuses,
// beside nlohmann's parser alone on the same text. Every allocation of the program is counted,
// so each figure is the peak of bytes held while reading, the body itself left out.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http_transport.h"
#include "platform/json_reply.h"
#include "testsupport/bench_recorder.h"
#include "testsupport/bench_smoke.h"

namespace {

std::atomic<size_t> heldBytes{0};
std::atomic<size_t> peakBytes{0};

void* counted(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  const size_t held = heldBytes += malloc_usable_size(p);
  size_t peak = peakBytes.load();
  while (held > peak && !peakBytes.compare_exchange_weak(peak, held)) {
  }
  return p;
}

void uncounted(void* p) {
  if (!p) return;
  heldBytes -= malloc_usable_size(p);
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return counted(n); }
void* operator new[](size_t n) { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, size_t) noexcept { uncounted(p); }
void operator delete[](void* p, size_t) noexcept { uncounted(p); }

namespace {

using mvs::platform::kMaxReplyBytes;
using mvs::platform::kMaxReplyValues;

// A list of `count` copies of the element.
std::string listOf(const std::string& element, size_t count) {
  std::string body = "[";
  for (size_t i = 0; i < count; ++i) body += (i ? "," : "") + element;
  return body + "]";
}

// Copies of the element until the body is as long as the transport takes.
std::string listUpToTheSizeBound(const std::string& element) {
  std::string body = "[" + element;
  while (body.size() + element.size() + 2 <= kMaxReplyBytes) body += "," + element;
  return body + "]";
}

struct Shape {
  const char* name;
  std::string body;
};

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = [] {
    std::vector<Shape> s;
    // Accepted: the largest of each kind (the list is one of the values).
    const size_t elements = kMaxReplyValues - 1;
    s.push_back({"numbers at the value bound", listOf("0", elements)});
    s.push_back({"lists at the value bound", listOf("[]", elements)});
    s.push_back({"texts at the value bound", listOf(R"("")", elements)});
    s.push_back({"objects at the value bound", listOf("{}", elements)});
    std::string members = "{";  // a name and an empty object per member
    for (size_t i = 0; 2 * i + 3 <= kMaxReplyValues; ++i)
      members += (i ? ",\"" : "\"") + std::to_string(i) + "\":{}";
    s.push_back({"members at the value bound", members + "}"});
    const std::string file = R"({"id":123456,"hash":"3q2+7wBEi3Jk0ZP5k1Zp1V2yTq0p8sZ1x6yQhT3pWkU="})";
    s.push_back({"task files at the value bound", listOf(file, elements / 5)});  // five values a file
    const std::string longText = "\"" + std::string(kMaxReplyBytes - 64, 'x') + "\"";
    s.push_back({"one text at the size bound", R"({"code":"0","pad":)" + longText + "}"});
    // Refused: the dense shapes filling the size bound.
    s.push_back({"numbers at the size bound", listUpToTheSizeBound("0")});
    s.push_back({"objects at the size bound", listUpToTheSizeBound("{}")});
    return s;
  }();
  return all;
}

template <class Read>
void measure(benchmark::State& state, Read read) {
  const Shape& shape = shapes()[static_cast<size_t>(state.range(0))];
  state.SetLabel(shape.name);
  size_t peak = 0;
  bool accepted = false;
  for (auto _ : state) {
    const size_t before = heldBytes.load();
    peakBytes = before;
    {
      auto value = read(shape.body);
      accepted = value.has_value();
      benchmark::DoNotOptimize(value);
    }
    peak = std::max(peak, peakBytes.load() - before);
  }
  state.counters["body_MB"] = static_cast<double>(shape.body.size()) / (1 << 20);
  state.counters["peak_MB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["accepted"] = accepted;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * shape.body.size()));
}

void BM_ReplyReader(benchmark::State& state) {
  measure(state, [](const std::string& body) { return mvs::platform::parseReplyJson<nlohmann::json>(body); });
}

// The peer: the parser alone, no bounds.
void BM_ParserAlone(benchmark::State& state) {
  measure(state, [](const std::string& body) {
    auto value = nlohmann::json::parse(body, nullptr, false);
    return value.is_discarded() ? std::nullopt : std::optional<nlohmann::json>(std::move(value));
  });
}

void shapeArgs(benchmark::internal::Benchmark* b) {
  for (size_t i = 0; i < shapes().size(); ++i) b->Arg(static_cast<int64_t>(i));
  b->Iterations(mvs::test::benchCount(3))->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_ReplyReader)->Apply(shapeArgs);
BENCHMARK(BM_ParserAlone)->Apply(shapeArgs);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  mvs::test::BenchRecorder reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\ntime per body, reply reader vs the parser alone (ratio > 1: the reader is slower):\n");
  for (size_t i = 0; i < shapes().size(); ++i) {
    const auto* mine = reporter.find("BM_ReplyReader/" + std::to_string(i));
    const auto* peer = reporter.find("BM_ParserAlone/" + std::to_string(i));
    if (!mine || !peer || peer->secondsPerOp <= 0) continue;
    std::printf("  %-32s %8.1f ms vs %8.1f ms  ratio %.2f\n", shapes()[i].name, mine->secondsPerOp * 1e3,
                peer->secondsPerOp * 1e3, mine->secondsPerOp / peer->secondsPerOp);
  }
  benchmark::Shutdown();
  return 0;
}
