// MERQ_CM_Random_Test and MERQ_CM_GenRandom_SelfTest: flags, the judge and its log lines, the
// stored p-values, refused inputs, and the self test's threshold, counts and status.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "crypto_module/merq_cm.h"
#include "crypto_module/rand_internal.h"
#include "expansions.h"
#include "platform/paths.h"
#include "randomness/merq_randomness.h"
#include "randomness/randomness_internal.h"
#include "testsupport/temp_dir.h"

namespace {

using namespace merq::rnd;

std::string logPath() { return mvs::platform::dataRoot() + "/MERQ_CM_err.log"; }
std::string moduleLog() { return mvs::test::readFile(logPath()); }
size_t countOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

class RandomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh process: nothing stored.
    std::memset(pValue, 0, sizeof pValue);
    std::fill(std::begin(pValueStored), std::end(pValueStored), false);
    ::unlink(logPath().c_str());
    setSampleSource({});
    setSelfTestThreads(0);
  }
  void TearDown() override {
    setSampleSource({});
    setSelfTestThreads(0);
    merq::cm::setRandomSourcesForTest({}, {});
  }
  uint64_t flags[16];
};

std::vector<unsigned char> eBytes() {
  static std::vector<unsigned char> bytes = mvs::test::expansion(mvs::test::Constant::E, 1000000);
  return bytes;
}

TEST_F(RandomTest, MaskZeroInAFreshProcessPassesEverything) {
  unsigned char data[16] = {};
  EXPECT_EQ(MERQ_CM_Random_Test(0, data, sizeof data, flags), 0u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(flags[i], 1u) << i;
  EXPECT_EQ(moduleLog(), "");
}

TEST_F(RandomTest, EStoresThePublishedValuesInTheirRows) {
  std::vector<unsigned char> e = eBytes();
  ASSERT_EQ(MERQ_CM_Random_Test(0x7FFF, e.data(), e.size(), flags), 0u);
  EXPECT_NEAR(pValue[1][0], 0.953749, 1e-6);
  EXPECT_NEAR(pValue[3][0], 0.656094, 1e-6);
  EXPECT_NEAR(pValue[3][1], 0.023947, 1e-6);
  EXPECT_NEAR(pValue[5][0], 0.561917, 1e-6);
  EXPECT_NEAR(pValue[6][0], 0.815631, 1e-6);
  EXPECT_NEAR(pValue[7][0], 0.718945, 1e-6);
  EXPECT_NEAR(pValue[8][0], 0.417365, 1e-6);
  EXPECT_NEAR(pValue[8][1], 0.760365, 1e-6);
  EXPECT_NEAR(pValue[9][0], 0.561914, 1e-6);
  EXPECT_NEAR(pValue[9][3], 0.912409, 1e-6);
  EXPECT_NEAR(pValue[10][0], 0.306156, 1e-6);
  EXPECT_NEAR(pValue[11][0], 0.669887, 2e-6);
  EXPECT_NEAR(pValue[11][1], 0.724266, 2e-6);
  EXPECT_NEAR(pValue[13][0], 0.826335, 1e-6);
  EXPECT_NEAR(pValue[14][0], 0.282568, 1e-6);
  EXPECT_NEAR(pValue[15][0], 0.847187, 1e-6);
  // Rows 2, 4 and 12 use the entry's own parameters (M = 100; m = 2 and 5).
  Bits b = packBytes(e.data(), e.size());
  EXPECT_EQ(pValue[2][0], blockFrequencyP(b, 100));
  double p[2];
  calculateSerial(b, 5, &p[0], &p[1]);
  EXPECT_EQ(pValue[4][2], p[0]);
  EXPECT_EQ(pValue[4][3], p[1]);
  calculateApproximateEntropy(b, 2, &p[0]);
  EXPECT_EQ(pValue[12][0], p[0]);
  for (int i = 1; i <= 15; ++i) EXPECT_EQ(flags[i], 1u) << testNames[i];
  EXPECT_EQ(tp.n, 1000000);
  EXPECT_EQ(epsilon, nullptr);
}

TEST_F(RandomTest, AllOnesFailsFrequencyRunsAndSerial) {
  std::vector<unsigned char> ones(125000, 0xFF);
  testing::internal::CaptureStdout();
  ASSERT_EQ(MERQ_CM_Random_Test(0x7FFF, ones.data(), ones.size(), flags), 0u);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("igamc: UNDERFLOW\n"), std::string::npos);
  // Underflow and the runs prerequisite give exactly 0, which is a failure.
  EXPECT_EQ(pValue[1][0], 0.0);
  EXPECT_EQ(pValue[5][0], 0.0);
  EXPECT_EQ(flags[1], 0u);
  EXPECT_EQ(flags[4], 0u);
  EXPECT_EQ(flags[5], 0u);
  std::string log = moduleLog();
  EXPECT_NE(log.find("# MERQ_CM_GenRandom_SelfTest, p value is smaller than alpha:  1-Frequency\n"), std::string::npos);
  EXPECT_NE(log.find("File MERQ_CM_randtest; Line "), std::string::npos);
}

TEST_F(RandomTest, UnselectedTestsKeepTheVerdictOfTheirLastRun) {
  std::vector<unsigned char> ones(125000, 0xFF);
  testing::internal::CaptureStdout();
  MERQ_CM_Random_Test(0x7FFF, ones.data(), ones.size(), flags);
  testing::internal::GetCapturedStdout();
  uint64_t before[16];
  std::copy(flags, flags + 16, before);

  std::vector<unsigned char> e = eBytes();
  ASSERT_EQ(MERQ_CM_Random_Test(0x0001, e.data(), e.size(), flags), 0u);
  EXPECT_EQ(flags[1], 1u);
  for (int i = 2; i <= 15; ++i) EXPECT_EQ(flags[i], before[i]) << testNames[i];
}

TEST_F(RandomTest, JudgeOutcomes) {
  struct Case {
    double p;
    uint64_t flag;
    size_t outOfRange, belowAlpha;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const Case& c : {Case{0.5, 1, 0, 0}, Case{0.01, 1, 0, 0}, Case{1.0, 1, 0, 0}, Case{0.0099, 0, 0, 1},
                        Case{0.0, 0, 0, 1}, Case{-0.5, 0, 1, 1}, Case{1.5, 0, 1, 0}, Case{nan, 0, 1, 0}}) {
    ::unlink(logPath().c_str());
    pValue[14][0] = c.p;
    pValueStored[14] = true;
    ASSERT_EQ(MERQ_CM_Random_Test(0, reinterpret_cast<const unsigned char*>("x"), 1, flags), 0u);
    EXPECT_EQ(flags[14], c.flag) << c.p;
    std::string log = moduleLog();
    EXPECT_EQ(countOf(log, "MERQ_CM_GenRandom_SelfTest, p value out of range:  14-Universal\n"), c.outOfRange) << c.p;
    EXPECT_EQ(countOf(log, "MERQ_CM_GenRandom_SelfTest, p value is smaller than alpha:  14-Universal\n"), c.belowAlpha)
        << c.p;
  }
  // Every stored value of a row is judged: the fourth autocorrelation value alone fails test 9.
  pValue[14][0] = 0.5;
  pValueStored[9] = true;
  pValue[9][0] = pValue[9][1] = pValue[9][2] = 0.5;
  pValue[9][3] = 0.001;
  MERQ_CM_Random_Test(0, reinterpret_cast<const unsigned char*>("x"), 1, flags);
  EXPECT_EQ(flags[9], 0u);
}

TEST_F(RandomTest, RefusedInputsLeaveEveryFlagSet) {
  unsigned char one = 0;
  // No bits.
  EXPECT_EQ(MERQ_CM_Random_Test(0x7FFF, &one, 0, flags), MERQ_CM_ERR_MEMORY);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(flags[i], 1u);
  EXPECT_NE(moduleLog().find("# MERQ_CM_Random_Test, convertToBits rv = 0:0x0\n"), std::string::npos);
  // A bit count past a signed 32-bit number is refused before anything is read.
  EXPECT_EQ(MERQ_CM_Random_Test(0x7FFF, &one, uint64_t{1} << 28, flags), MERQ_CM_ERR_INPUT);
  EXPECT_EQ(MERQ_CM_Random_Test(0x7FFF, &one, ~uint64_t{0}, flags), MERQ_CM_ERR_INPUT);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(flags[i], 1u);
  EXPECT_EQ(MERQ_CM_Random_Test(0x7FFF, nullptr, 10, flags), MERQ_CM_ERR_INPUT);
  EXPECT_EQ(MERQ_CM_Random_Test(0x7FFF, &one, 1, nullptr), MERQ_CM_ERR_INPUT);
  EXPECT_EQ(countOf(moduleLog(), "# MERQ_CM_Random_Test, input data error\n"), 4u);
}

TEST_F(RandomTest, ShortSequencesStoreWhatTheirTestsCan) {
  // 16 bytes = 128 bits: longest run (M = 8) stores; rank stores an exact 0 and linear
  // complexity (no whole block) a NaN, both failures; universal stores nothing.
  unsigned char data[16];
  std::mt19937 rng(2);
  for (auto& c : data) c = static_cast<unsigned char>(rng());
  ASSERT_EQ(MERQ_CM_Random_Test(0x7FFF, data, sizeof data, flags), 0u);
  EXPECT_TRUE(pValueStored[7]);
  EXPECT_EQ(pValue[10][0], 0.0);
  EXPECT_EQ(flags[10], 0u);
  EXPECT_TRUE(std::isnan(pValue[13][0]));
  EXPECT_EQ(flags[13], 0u);
  EXPECT_FALSE(pValueStored[14]);
  EXPECT_EQ(flags[14], 1u);
}

// ---- Self test ------------------------------------------------------------------------------

TEST_F(RandomTest, SelfTestThresholdAndGeneratorFailure) {
  setSampleSource([](unsigned char*, uint64_t) { return uint32_t{MERQ_CM_ERR_RANDOM}; });
  for (auto [count, line] : {std::pair<uint64_t, const char*>{1000, "testNum=1000,passRate=981\n"},
                             std::pair<uint64_t, const char*>{1, "testNum=1,passRate=1\n"}}) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(MERQ_CM_GenRandom_SelfTest(count, 0), MERQ_CM_ERR_RANDOM);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), line);
  }
  EXPECT_EQ(countOf(moduleLog(), "# MERQ_CM_SelfTest, MERQ_CM_GenRandom rv = 16777222:0x1000006\n"), 2u);
  EXPECT_EQ(MERQ_CM_GenRandom_SelfTest(0, 0), MERQ_CM_ERR_INPUT);
}

TEST_F(RandomTest, SelfTestBelowThresholdFails) {
  setSampleSource([](unsigned char* out, uint64_t len) {
    std::memset(out, 0xFF, len);
    return uint32_t{0};
  });
  setSelfTestThreads(2);
  testing::internal::CaptureStdout();
  EXPECT_EQ(MERQ_CM_GenRandom_SelfTest(3, 0), MERQ_CM_ERR_SELFTEST);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("testNum=3,passRate=3\n"), std::string::npos);
  EXPECT_NE(out.find("test 1-Frequency: 0 passed\n"), std::string::npos);
  EXPECT_NE(out.find("test 15-FFT: "), std::string::npos);
  EXPECT_NE(moduleLog().find("# MERQ_CM_GenRandom_SelfTest, not passed:  1-Frequency\n"), std::string::npos);
}

// Samples from a counter: each call gets the next sample, whichever thread asks.
SampleSource counterSource(std::atomic<uint32_t>* next) {
  return [next](unsigned char* out, uint64_t len) {
    uint32_t k = (*next)++;
    std::mt19937_64 rng(k);
    for (uint64_t i = 0; i < len; ++i) out[i] = static_cast<unsigned char>(rng() >> 56);
    if (k % 3 == 1) std::memset(out, 0, len / 2);  // a third of them fail some tests
    return uint32_t{0};
  };
}

TEST_F(RandomTest, SelfTestCountsDoNotDependOnTheThreads) {
  std::string outputs[2];
  uint32_t status[2];
  for (int run = 0; run < 2; ++run) {
    std::atomic<uint32_t> next{0};
    setSampleSource(counterSource(&next));
    setSelfTestThreads(run == 0 ? 1 : 4);
    testing::internal::CaptureStdout();
    status[run] = MERQ_CM_GenRandom_SelfTest(6, 0);
    outputs[run] = testing::internal::GetCapturedStdout();
    EXPECT_EQ(next.load(), 6u);
  }
  EXPECT_EQ(status[0], MERQ_CM_ERR_SELFTEST);
  EXPECT_EQ(status[0], status[1]);
  EXPECT_EQ(outputs[0], outputs[1]);
  EXPECT_NE(outputs[0].find("test 1-Frequency: 4 passed\n"), std::string::npos);
}

// Samples from fixed seeds: seed 0 passes every test; seeds 112 and 123 fail only the second
// autocorrelation value (d = 2), 152 and 188 too, 1079 only the third and 1013 only the fourth.
SampleSource seededSource(std::vector<uint64_t> failing, std::atomic<uint32_t>* next) {
  return [failing, next](unsigned char* out, uint64_t len) {
    uint32_t k = (*next)++;
    std::mt19937_64 rng(k < failing.size() ? failing[k] : 0);
    for (uint64_t i = 0; i < len; ++i) out[i] = static_cast<unsigned char>(rng() >> 56);
    return uint32_t{0};
  };
}

TEST_F(RandomTest, SelfTestVerdictCountsEachPValue) {
  // 100 samples: threshold 97. Four samples each failing a different autocorrelation value
  // leave four samples without the test's flag, but each value at 99 or 98 passes: the test
  // passes, printed with its smallest count.
  std::atomic<uint32_t> next{0};
  setSampleSource(seededSource({112, 123, 1079, 1013}, &next));
  testing::internal::CaptureStdout();
  EXPECT_EQ(MERQ_CM_GenRandom_SelfTest(100, 0), 0u);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("testNum=100,passRate=97\n"), std::string::npos);
  EXPECT_NE(out.find("test 9-Autocorrelation: 98 passed\n"), std::string::npos);
  EXPECT_NE(out.find("test 8-BinaryDerivation: 100 passed\n"), std::string::npos);
  EXPECT_EQ(countOf(moduleLog(), "not passed"), 0u);

  // Four samples failing the same value: that value is at 96.
  next = 0;
  setSampleSource(seededSource({112, 123, 152, 188}, &next));
  testing::internal::CaptureStdout();
  EXPECT_EQ(MERQ_CM_GenRandom_SelfTest(100, 0), MERQ_CM_ERR_SELFTEST);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("test 9-Autocorrelation: 96 passed\n"), std::string::npos);
  EXPECT_EQ(countOf(moduleLog(), "# MERQ_CM_GenRandom_SelfTest, not passed:  9-Autocorrelation\n"), 1u);
  EXPECT_EQ(countOf(moduleLog(), "not passed"), 1u);
}

// The module's own generator over 1000 samples (fewer under the sanitizers), its fresh entropy
// drawn from a fixed seed so that the run repeats: every test passes, those with two and four
// p-values included, and each printed count reaches the threshold.
TEST_F(RandomTest, SelfTestPassesTheModuleGeneratorOnEveryTest) {
#ifdef MVS_SANITIZER_BUILD
  constexpr uint64_t kSamples = 200;
  constexpr int kThreshold = 194;
#else
  constexpr uint64_t kSamples = 1000;
  constexpr int kThreshold = 981;
#endif
  // Called under the generator's own lock, so one engine serves every thread.
  std::mt19937_64 entropy(53);
  merq::cm::setRandomSourcesForTest(
      [&entropy](uint8_t* out, size_t len) {
        for (size_t i = 0; i < len; ++i) out[i] = static_cast<uint8_t>(entropy() >> 56);
        return true;
      },
      [](uint8_t tv[16]) { std::memset(tv, 0, 16); });
  testing::internal::CaptureStdout();
  EXPECT_EQ(MERQ_CM_GenRandom_SelfTest(kSamples, 0), 0u);
  const std::string out = testing::internal::GetCapturedStdout();
  merq::cm::setRandomSourcesForTest({}, {});
  EXPECT_EQ(out.rfind("testNum=" + std::to_string(kSamples) + ",passRate=" + std::to_string(kThreshold) + "\n", 0), 0u);
  EXPECT_EQ(countOf(moduleLog(), "not passed"), 0u) << out;
  int tests = 0;
  for (size_t at = out.find("test "); at != std::string::npos; at = out.find("test ", at + 1)) {
    const size_t colon = out.find(": ", at);
    const int count = std::atoi(out.c_str() + colon + 2);
    EXPECT_GE(count, kThreshold) << out.substr(at, out.find('\n', at) - at);
    EXPECT_LE(count, static_cast<int>(kSamples));
    ++tests;
  }
  EXPECT_EQ(tests, 15);
}

TEST_F(RandomTest, SelfTestOnTheModuleGenerator) {
  testing::internal::CaptureStdout();
  uint32_t rv = MERQ_CM_GenRandom_SelfTest(3, 0);
  std::string out = testing::internal::GetCapturedStdout();
  // Three good samples pass every test only most of the time; the status says which.
  EXPECT_TRUE(rv == 0 || rv == MERQ_CM_ERR_SELFTEST) << rv;
  EXPECT_EQ(countOf(out, " passed\n"), 15u);
  EXPECT_EQ(out.rfind("testNum=3,passRate=3\n", 0), 0u);
  EXPECT_EQ(countOf(moduleLog(), "not passed") == 0, rv == 0);
  EXPECT_EQ(moduleLog().find("MERQ_CM_GenRandom rv"), std::string::npos);
}

}  // namespace
