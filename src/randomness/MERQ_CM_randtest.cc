// The randomness test entry points: one sequence tested fifteen ways, the judge, and the
// sample self test of the module's generator.

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "crypto_module/merq_cm_rand.h"
#include "crypto_module/module_internal.h"
#include "randomness/merq_randomness.h"
#include "randomness/randomness_internal.h"

namespace merq::rnd {

namespace {

constexpr uint64_t kSampleBytes = 125000;
constexpr uint64_t kMaxBytes = uint64_t{1} << 28;  // n = bytes * 8 must fit a signed 32-bit count

std::mutex& sourceLock() {
  static std::mutex m;
  return m;
}
SampleSource& sampleSource() {
  static SampleSource s;
  return s;
}
unsigned gThreads = 0;

uint32_t drawSample(const SampleSource& source, unsigned char* out, uint64_t len) {
  if (source) return source(out, len);
  return S_GenRandom(nullptr, 0, nullptr, 0, nullptr, 0, out, len);
}

}  // namespace

void setSampleSource(SampleSource source) {
  std::lock_guard<std::mutex> lock(sourceLock());
  sampleSource() = std::move(source);
}

void setSelfTestThreads(unsigned threads) { gThreads = threads; }

void runTests(const Bits& b, uint64_t mask, int blockFrequencyM, int linearComplexityM, SampleResult* out) {
  auto put = [&](int row, std::initializer_list<double> values) {
    SampleResult::Row& r = out->rows[row];
    r.count = 0;
    for (double v : values) r.v[r.count++] = v;
    r.stored = true;
  };
  // A work buffer that cannot be had leaves the test's row as it was.
  auto run = [&](int test, auto&& body) {
    if (((mask >> (test - 1)) & 1) == 0) return;
    try {
      body();
    } catch (const std::bad_alloc&) {
    }
  };
  double p[4];
  // Serial (m = 2, 5) and approximate entropy (m = 2, 5) all read the 6-bit window counts.
  std::vector<uint32_t> windows;
  auto windows6 = [&]() -> const std::vector<uint32_t>& {
    if (windows.empty()) windows = cyclicWindowCounts(b, 6);
    return windows;
  };
  run(1, [&] { put(1, {frequencyP(b)}); });
  run(2, [&] { put(2, {blockFrequencyP(b, blockFrequencyM)}); });
  run(3, [&] { put(3, {pokerP(b, 4), pokerP(b, 8)}); });
  run(4, [&] {
    calculateSerial(windows6(), 6, b.n, 2, &p[0], &p[1]);
    calculateSerial(windows6(), 6, b.n, 5, &p[2], &p[3]);
    put(4, {p[0], p[1], p[2], p[3]});
  });
  run(5, [&] { put(5, {runsP(b)}); });
  run(6, [&] { put(6, {runDistributeP(b)}); });
  run(7, [&] {
    if (longestRunP(b, &p[0])) put(7, {p[0]});
  });
  run(8, [&] { put(8, {binaryDerivationP(b, 3), binaryDerivationP(b, 7)}); });
  run(9, [&] {
    put(9, {autocorrelationP(b, 1), autocorrelationP(b, 2), autocorrelationP(b, 8), autocorrelationP(b, 16)});
  });
  run(10, [&] { put(10, {rankP(b)}); });
  run(11, [&] {
    cumulativeSumsP(b, &p[0], &p[1]);
    put(11, {p[0], p[1]});
  });
  run(12, [&] {
    calculateApproximateEntropy(windows6(), 6, b.n, 2, &p[0]);
    calculateApproximateEntropy(windows6(), 6, b.n, 5, &p[1]);
    put(12, {p[0], p[1]});
  });
  run(13, [&] {
    if (linearComplexityP(b, linearComplexityM, &p[0])) put(13, {p[0]});
  });
  run(14, [&] {
    if (universalP(b, &p[0])) put(14, {p[0]});
  });
  run(15, [&] {
    if (discreteFourierTransformP(b, &p[0])) put(15, {p[0]});
  });
}

void storeResult(const SampleResult& r) {
  for (int i = 1; i <= kTestCount; ++i) {
    const SampleResult::Row& row = r.rows[i];
    if (!row.stored) continue;
    storePValues(i, row.v, row.count);
  }
}

void judge(uint64_t flags[16]) {
  for (int i = 1; i <= kTestCount; ++i) {
    // A row no test has written holds no verdict.
    if (!pValueStored[i]) continue;
    for (int k = 0; k < pValueCount(i); ++k) {
      double p = pValue[i][k];
      // Also catches a value that is not a number.
      if (!(p >= 0.0 && p <= 1.0)) {
        MERQ_LOG2("MERQ_CM_GenRandom_SelfTest, p value out of range: ", testNames[i]);
        flags[i] = 0;
      }
      // An exact 0 is a failure too: it is what underflow and a failed prerequisite give.
      if (p < ALPHA) {
        MERQ_LOG2("MERQ_CM_GenRandom_SelfTest, p value is smaller than alpha: ", testNames[i]);
        flags[i] = 0;
      }
    }
  }
}

void PassCounts::add() {
  for (int t = 1; t <= kTestCount; ++t)
    for (int k = 0; k < pValueCount(t); ++k) {
      const double p = pValue[t][k];
      // The judge's rule: a value passes only inside [alpha, 1].
      value[t][k] += !pValueStored[t] || (p >= ALPHA && p <= 1.0);
    }
}

uint64_t PassCounts::smallest(int test) const {
  uint64_t least = value[test][0];
  for (int k = 1; k < pValueCount(test); ++k) least = std::min(least, value[test][k]);
  return least;
}

// ---- Self test ------------------------------------------------------------------------------

namespace {

// Draws and tests samples on several threads; the caller consumes them strictly in sample
// order, so the verdicts, the log and the pass counts are those of a sequential run.
class SamplePipeline {
 public:
  SamplePipeline(uint64_t count, unsigned threads, SampleSource source)
      : count_(count), source_(std::move(source)), slots_(2 * static_cast<size_t>(threads)) {
    buffers_.resize(threads);
    for (auto& b : buffers_) b.resize(kSampleBytes);
    try {
      for (unsigned t = 0; t < threads; ++t) workers_.emplace_back([this, t] { work(t); });
    } catch (...) {
      shutDown();
      throw;
    }
  }
  ~SamplePipeline() { shutDown(); }

  // Waits for sample i (taken in order) and hands out its status (from the generator, or from
  // testing when testFailed) and results.
  void take(uint64_t i, uint32_t* status, bool* testFailed, SampleResult* result) {
    std::unique_lock<std::mutex> lock(m_);
    Slot& s = slots_[i % slots_.size()];
    cv_.wait(lock, [&] { return s.ready && s.index == i; });
    *status = s.status;
    *testFailed = s.testFailed;
    *result = s.result;
    s.ready = false;
    consumed_ = i + 1;
    if (s.status != 0) stop_ = true;  // nothing after a failed sample is used
    lock.unlock();
    cv_.notify_all();
  }

 private:
  struct Slot {
    uint64_t index = 0;
    bool ready = false;
    uint32_t status = 0;
    bool testFailed = false;
    SampleResult result;
  };

  void shutDown() {
    {
      std::lock_guard<std::mutex> lock(m_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& w : workers_) w.join();
    workers_.clear();
  }

  void work(unsigned t) {
    unsigned char* buf = buffers_[t].data();
    for (;;) {
      uint64_t i;
      {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return stop_ || (next_ < count_ && next_ < consumed_ + slots_.size()); });
        if (stop_ || next_ >= count_) return;
        i = next_++;
      }
      uint32_t status = drawSample(source_, buf, kSampleBytes);
      SampleResult result;
      bool testFailed = false;
      if (status == 0) {
        try {
          Bits b = packBytes(buf, kSampleBytes);
          runTests(b, 0x7FFF, 100, 500, &result);
        } catch (const std::bad_alloc&) {
          status = MERQ_CM_ERR_MEMORY;
          testFailed = true;
        }
      }
      {
        std::lock_guard<std::mutex> lock(m_);
        Slot& s = slots_[i % slots_.size()];
        s.index = i;
        s.status = status;
        s.testFailed = testFailed;
        s.result = result;
        s.ready = true;
      }
      cv_.notify_all();
    }
  }

  const uint64_t count_;
  const SampleSource source_;
  std::vector<Slot> slots_;
  std::vector<std::vector<unsigned char>> buffers_;
  std::vector<std::thread> workers_;
  std::mutex m_;
  std::condition_variable cv_;
  uint64_t next_ = 0;
  uint64_t consumed_ = 0;
  bool stop_ = false;
};

}  // namespace

}  // namespace merq::rnd

using namespace merq::rnd;

extern "C" uint32_t MERQ_CM_Random_Test(uint64_t mask, const unsigned char* data, uint64_t bytes, uint64_t* results) {
  if (results == nullptr) {
    MERQ_LOG("MERQ_CM_Random_Test, input data error");
    return MERQ_CM_ERR_INPUT;
  }
  for (int i = 0; i < 16; ++i) results[i] = 1;
  // The bit count is a signed 32-bit number.
  if (bytes >= kMaxBytes || (data == nullptr && bytes != 0)) {
    MERQ_LOG("MERQ_CM_Random_Test, input data error");
    return MERQ_CM_ERR_INPUT;
  }
  const int n = static_cast<int>(bytes * 8);
  tp.n = n;
  tp.blockFrequencyBlockLength = 100;
  tp.linearComplexitySequenceLength = 500;

  uint32_t rv = MERQ_CM_OK;
  epsilon = static_cast<unsigned char*>(std::malloc(n > 0 ? static_cast<size_t>(n) : 1));
  if (epsilon == nullptr) {
    MERQ_LOG("MERQ_CM_Random_Test, malloc error");
    return MERQ_CM_ERR_MEMORY;
  }
  int zeros = 0, ones = 0, position = 0;
  int converted = convertToBits(data, n, n, &zeros, &ones, &position);
  if (converted != 1) {
    MERQ_LOG_RV("MERQ_CM_Random_Test, convertToBits rv = ", converted);
    rv = MERQ_CM_ERR_MEMORY;
  } else {
    try {
      Bits b = packBytes(data, static_cast<size_t>(bytes));
      SampleResult result;
      runTests(b, mask, tp.blockFrequencyBlockLength, tp.linearComplexitySequenceLength, &result);
      storeResult(result);
      judge(results);
    } catch (const std::bad_alloc&) {
      MERQ_LOG("MERQ_CM_Random_Test, malloc error");
      rv = MERQ_CM_ERR_MEMORY;
    }
  }
  std::free(epsilon);
  epsilon = nullptr;
  return rv;
}

extern "C" uint32_t MERQ_CM_GenRandom_SelfTest(uint64_t count, uint64_t /*reserved*/) {
  // The threshold has no value for no samples.
  if (count == 0) {
    MERQ_LOG("MERQ_CM_GenRandom_SelfTest, input data error");
    return MERQ_CM_ERR_INPUT;
  }
  uint64_t flags[16] = {};
  // Each p-value is counted on its own (see PassCounts): a test passes when every one of its
  // counts reaches the threshold, and its smallest count is the one printed.
  PassCounts counts;
  const double N = static_cast<double>(count);
  const int32_t threshold = static_cast<int32_t>((0.99 - 3 * std::sqrt(0.0099 / N)) * N + 1);
  std::printf("testNum=%d,passRate=%d\n", static_cast<int>(count), threshold);

  SampleSource source;
  {
    std::lock_guard<std::mutex> lock(sourceLock());
    source = sampleSource();
  }
  unsigned threads = gThreads != 0 ? gThreads : std::thread::hardware_concurrency();
  if (threads == 0) threads = 1;
  if (threads > count) threads = static_cast<unsigned>(count);

  tp.n = static_cast<int32_t>(kSampleBytes * 8);
  tp.blockFrequencyBlockLength = 100;
  tp.linearComplexitySequenceLength = 500;

  uint32_t rv = MERQ_CM_OK;
  try {
    SamplePipeline pipeline(count, threads, source);
    for (uint64_t i = 0; i < count; ++i) {
      uint32_t status;
      bool testFailed;
      SampleResult result;
      pipeline.take(i, &status, &testFailed, &result);
      if (status != MERQ_CM_OK) {
        if (testFailed) {
          MERQ_LOG_RV("MERQ_CM_SelfTest, MERQ_CM_Random_Test rv = ", status);
        } else {
          MERQ_LOG_RV("MERQ_CM_SelfTest, MERQ_CM_GenRandom rv = ", status);
        }
        return status;
      }
      for (int t = 0; t < 16; ++t) flags[t] = 1;
      storeResult(result);
      judge(flags);
      counts.add();
    }
  } catch (const std::bad_alloc&) {
    MERQ_LOG("MERQ_CM_GenRandom_SelfTest, malloc error");
    return MERQ_CM_ERR_MEMORY;
  } catch (const std::system_error&) {
    MERQ_LOG("MERQ_CM_GenRandom_SelfTest, malloc error");
    return MERQ_CM_ERR_MEMORY;
  }

  const uint64_t T = static_cast<uint64_t>(threshold > 0 ? threshold : 0);
  for (int t = 1; t <= kTestCount; ++t) {
    const uint64_t least = counts.smallest(t);
    std::printf("test %s: %d passed\n", testNames[t], static_cast<int>(least));
    if (least < T) {
      MERQ_LOG2("MERQ_CM_GenRandom_SelfTest, not passed: ", testNames[t]);
      rv = MERQ_CM_ERR_SELFTEST;
    }
  }
  return rv;
}
