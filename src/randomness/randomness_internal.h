// The randomness tests' shared state, the fifteen tests and their parameterised cores.
// Not installed.
#pragma once

#include <initializer_list>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "randomness/merq_stat_driver.h"

namespace merq::rnd {

// ---- Process-wide state, shared with the statistical test driver ---------------------------

inline constexpr int kTestCount = 15;     // tests 1 .. 15 of the entry points
inline constexpr int kPValueRows = 20;    // rows 1 .. 19; 16 .. 19 belong to the driver's tests
inline constexpr int kPValueCols = 148;   // the most any test stores
inline constexpr double ALPHA = 0.01;

// The parameter record the statistical test driver's host fills (merq_stat_driver.h).
using TestParameters = ::MERQ_TestParameters;

extern TestParameters tp;
// One byte (0 or 1) per bit; owned by whoever filled it.
extern unsigned char* epsilon;
extern double pValue[kPValueRows][kPValueCols];
// Whether a row has ever been written: a row no test has filled is not judged.
extern bool pValueStored[kPValueRows];
// Writes a test's p-values into its row and marks the row as written.
void storePValues(int row, const double* values, int count);
inline void storePValues(int row, std::initializer_list<double> values) {
  storePValues(row, values.begin(), static_cast<int>(values.size()));
}
extern char testNames[16][64];

// How many p-values test i (1 .. 15) stores.
int pValueCount(int test);

// Pass counts over many samples, one per p-value of each test. A sample's flag is 1 only when
// all of a test's p-values pass, so a test with four values would fail a good generator's
// samples about four times as often as the threshold allows; each value is counted on its own
// instead, and a test is judged on the smallest of its counts.
struct PassCounts {
  uint64_t value[kTestCount + 1][4] = {};
  // Counts the values of the p-value table as they stand (a row never written passes).
  void add();
  // The smallest count of test t's values.
  uint64_t smallest(int test) const;
};

// Appends bits of x (most significant first) to epsilon at position until bitsNeeded bits are
// there (returns 1) or xBitLength input bits are used (returns 0).
int convertToBits(const unsigned char* x, int xBitLength, int bitsNeeded, int* zeros, int* ones, int* position);

// ---- Packed bit sequences -------------------------------------------------------------------

// Bit i sits in word i / 64, most significant bit first; bits past n and two slack words are 0.
struct Bits {
  std::vector<uint64_t> w;
  int64_t n = 0;

  int bit(int64_t i) const { return static_cast<int>((w[static_cast<size_t>(i >> 6)] >> (63 - (i & 63))) & 1); }
  // The 64 bits from position pos on (pos <= n).
  uint64_t word64(int64_t pos) const {
    size_t q = static_cast<size_t>(pos >> 6);
    int r = static_cast<int>(pos & 63);
    return r == 0 ? w[q] : (w[q] << r) | (w[q + 1] >> (64 - r));
  }
  // The k bits (1 <= k <= 64) from position pos on, as a number.
  uint64_t take(int64_t pos, int k) const { return word64(pos) >> (64 - k); }
};

Bits packBytes(const unsigned char* data, size_t bytes);
Bits packEpsilon(int n);
// Packs one 0/1 byte per bit (for tests and tools).
Bits packBitBytes(const unsigned char* bits, size_t n);

// ---- The tests on a packed sequence (pure; safe from several threads) ----------------------

double frequencyP(const Bits& b);
double blockFrequencyP(const Bits& b, int M);
double pokerV(const Bits& b, int m);  // the statistic V for one m
double pokerP(const Bits& b, int m);
double psi2(const Bits& b, int m);
void calculateSerial(const Bits& b, int m, double* p1, double* p2);
double runsP(const Bits& b);
double runDistributeP(const Bits& b);
bool longestRunP(const Bits& b, double* p);  // false (nothing stored) for n < 128
double binaryDerivationP(const Bits& b, int k);
double autocorrelationV(const Bits& b, int d);
double autocorrelationP(const Bits& b, int d);
int computeRank(uint32_t rows[32]);  // rank over GF(2) of 32 rows, column j at bit 31 - j
double rankP(const Bits& b);
void cumulativeSumsP(const Bits& b, double* forward, double* backward);
void calculateApproximateEntropy(const Bits& b, int m, double* p);
int linearComplexity(const Bits& b, int64_t start, int M);  // Berlekamp-Massey on one block
bool linearComplexityP(const Bits& b, int M, double* p);
bool universalP(const Bits& b, double* p);  // L chosen by n
bool universalP(const Bits& b, int L, int Q, double* p);
bool discreteFourierTransformP(const Bits& b, double* p);

// Counts of the n cyclic k-bit windows (window i = bits i .. i + k - 1 modulo n), 1 <= k <= 24.
std::vector<uint32_t> cyclicWindowCounts(const Bits& b, int k);
// The counts of shorter windows from those of longer ones (a cyclic window's first bits are
// the shorter window at the same place).
std::vector<uint32_t> foldWindowCounts(std::vector<uint32_t> counts, int from, int to);
// The serial p-values for m, and the approximate entropy p-value for m, from the counts of
// k-bit windows of an n-bit sequence (k >= m, resp. k >= m + 1), so tests can share one count.
void calculateSerial(const std::vector<uint32_t>& counts, int k, int64_t n, int m, double* p1, double* p2);
void calculateApproximateEntropy(const std::vector<uint32_t>& counts, int k, int64_t n, int m, double* p);

// What tests 1 .. 15 store for one sequence: row i gets count values when stored.
struct SampleResult {
  struct Row {
    double v[4] = {0, 0, 0, 0};
    int count = 0;
    bool stored = false;
  };
  Row rows[kTestCount + 1];
};

// Runs the tests of mask (bit i - 1 = test i) on b with the entry points' parameters.
void runTests(const Bits& b, uint64_t mask, int blockFrequencyM, int linearComplexityM, SampleResult* out);
// Copies the stored rows of r into pValue.
void storeResult(const SampleResult& r);
// Judges rows 1 .. 15 of pValue into flags[1 .. 15] (flags must start at 1), logging each
// failure.
void judge(uint64_t flags[16]);

// ---- The tests on the shared sequence, storing into pValue ---------------------------------

void Frequency(int n);
void BlockFrequency(int M, int n);
void Poker(int n);
void Serial(int n);
void Runs(int n);
void RunDistribute(int n);
void LongestRunOfOnes(int n);
void BinaryDerivation(int n);
void Autocorrelation(int n);
void Rank(int n);
void CumulativeSums(int n);
void ApproximateEntropy(int n);
void LinearComplexity(int M, int n);
void Universal(int n);
void DiscreteFourierTransform(int n);

// ---- Sample self test ----------------------------------------------------------------------

// Where the self test draws its samples; empty restores the module's generator. The source is
// called from several threads at once. For tests.
using SampleSource = std::function<uint32_t(unsigned char* out, uint64_t len)>;
void setSampleSource(SampleSource source);
// How many threads the self test uses (0 = one per core). For tests and benchmarks.
void setSelfTestThreads(unsigned threads);

}  // namespace merq::rnd
