// The four tests of NIST SP 800-22 that GM/T 0005 lacks: non-overlapping and overlapping
// template matching, random excursions and its variant. They read epsilon and store p-values
// in rows 16 to 19.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "randomness/driver_internal.h"
#include "randomness/numerics_internal.h"

namespace merq::rnd {

namespace {

constexpr int kMaxTemplates = kPValueCols;  // 148

}  // namespace

int templateCount(int m) {
  static const int counts[22] = {0,    0,    2,     4,     6,     12,    20,     40,     74,     148,    284,
                                 568,  1116, 2232,  4424,  8848,  17622, 35244,  70340,  140680, 281076, 562152};
  return m >= 0 && m <= 21 ? counts[m] : 0;
}

std::vector<uint32_t> aperiodicTemplates(int m) {
  std::vector<uint32_t> out;
  if (m < 1 || m > 24) return out;
  const uint32_t limit = uint32_t{1} << m;
  for (uint32_t v = 0; v < limit; ++v) {
    bool periodic = false;
    // Shifted by k the template matches itself when its first m - k bits equal its last m - k.
    for (int k = 1; k < m && !periodic; ++k) periodic = (v >> k) == (v & ((uint32_t{1} << (m - k)) - 1));
    if (!periodic) out.push_back(v);
  }
  return out;
}

std::string templateFile(int m) {
  if (templateCount(m) == 0) return {};
  const std::string dir = mvs::platform::dataRoot() + "/templates";
  const std::string path = dir + "/template" + std::to_string(m);
  // What a writer that was stopped left beside the file goes, whoever wrote the file since.
  mvs::platform::removeStaleTemporaries(path);
  if (::access(path.c_str(), R_OK) == 0) return path;
  if (!mvs::platform::makeDirs(dir)) return {};
  std::vector<uint32_t> templates = aperiodicTemplates(m);
  if (static_cast<int>(templates.size()) != templateCount(m)) return {};
  std::string content;
  std::string line(static_cast<size_t>(2 * m), ' ');
  line.back() = '\n';
  content.reserve(templates.size() * line.size());
  for (uint32_t v : templates) {
    for (int i = 0; i < m; ++i) line[static_cast<size_t>(2 * i)] = static_cast<char>('0' + ((v >> (m - 1 - i)) & 1));
    content += line;
  }
  // A reader never sees half a file.
  if (!mvs::platform::writeFileAtomically(path, content, 0644)) return {};
  return path;
}

void NonOverlappingTemplateMatchings(int m, int n) {
  const int T = templateCount(m);
  if (T == 0 || epsilon == nullptr || n <= 0) return;
  const int N = 8;
  const int M = n / N;
  const double lambda = (M - m + 1) / std::pow(2.0, m);
  if (lambda <= 0) return;
  const double varWj = M * (1.0 / std::pow(2.0, m) - (2.0 * m - 1.0) / std::pow(2.0, 2.0 * m));
  const int skip = T >= kMaxTemplates ? T / kMaxTemplates : 1;
  const int used = std::min(kMaxTemplates, T / skip);

  const std::string path = templateFile(m);
  if (path.empty()) return;
  FILE* fp = std::fopen(path.c_str(), "r");
  if (fp == nullptr) return;
  std::vector<uint32_t> templates;
  bool complete = true;
  for (int j = 0; j < used && complete; ++j) {
    uint32_t v = 0;
    for (int k = 0; k < m; ++k) {
      int bit;
      if (std::fscanf(fp, "%d", &bit) != 1) {
        complete = false;
        break;
      }
      v = (v << 1) | (bit != 0 ? 1u : 0u);
    }
    templates.push_back(v);
    if (skip > 1) std::fseek(fp, static_cast<long>(skip - 1) * 2 * m, SEEK_CUR);
  }
  std::fclose(fp);
  if (!complete) return;

  try {
    // Every window of each block is tallied by value once; a template's count is a look-up.
    const uint32_t mask = (uint32_t{1} << m) - 1;
    std::vector<uint32_t> hist(size_t{1} << m);
    std::vector<double> chi2(static_cast<size_t>(used), 0.0);
    for (int i = 0; i < N; ++i) {
      std::fill(hist.begin(), hist.end(), 0u);
      const unsigned char* block = epsilon + static_cast<size_t>(i) * static_cast<size_t>(M);
      uint32_t window = 0;
      for (int j = 0; j < M; ++j) {
        window = ((window << 1) | block[j]) & mask;
        if (j >= m - 1) ++hist[window];
      }
      for (int t = 0; t < used; ++t) {
        const double d = hist[templates[static_cast<size_t>(t)]] - lambda;
        chi2[static_cast<size_t>(t)] += d * d / varWj;
      }
    }
    std::vector<double> p(static_cast<size_t>(used));
    for (int t = 0; t < used; ++t) p[static_cast<size_t>(t)] = cephes_igamc(N / 2.0, chi2[static_cast<size_t>(t)] / 2.0);
    storePValues(16, p.data(), used);
  } catch (const std::bad_alloc&) {
  }
}

double Pr(int u, double eta) {
  if (u == 0) return std::exp(-eta);
  double sum = 0.0;
  for (int l = 1; l <= u; ++l)
    sum += std::exp(-eta - u * std::log(2.0) + l * std::log(eta) - cephes_lgam(l + 1) + cephes_lgam(u) - cephes_lgam(l) -
                    cephes_lgam(u - l + 1));
  return sum;
}

void OverlappingTemplateMatchings(int m, int n) {
  const int M = 1032;
  const int K = 5;
  const int N = n / M;
  // No blocks leave nothing to divide by.
  if (epsilon == nullptr || N <= 0 || m <= 0 || m > M) return;
  const double lambda = (M - m + 1) / std::pow(2.0, m);
  const double eta = lambda / 2.0;
  double pi[K + 1];
  double sum = 0.0;
  for (int u = 0; u < K; ++u) {
    pi[u] = Pr(u, eta);
    sum += pi[u];
  }
  pi[K] = 1 - sum;
  long nu[K + 1] = {0, 0, 0, 0, 0, 0};
  for (int i = 0; i < N; ++i) {
    const unsigned char* block = epsilon + static_cast<size_t>(i) * M;
    int run = 0, W = 0;
    for (int j = 0; j < M; ++j) {
      run = block[j] ? run + 1 : 0;
      if (run >= m) ++W;  // the window of m ones ending here
    }
    ++nu[W <= 4 ? W : K];
  }
  double chi2 = 0.0;
  for (int u = 0; u <= K; ++u) {
    const double expected = N * pi[u];
    chi2 += (nu[u] - expected) * (nu[u] - expected) / expected;
  }
  const double p = cephes_igamc(K / 2.0, chi2 / 2.0);
  storePValues(17, &p, 1);
}

namespace {

// The number of cycles of the walk: its returns to 0, plus the unfinished last one.
long cycleCount(int n) {
  long J = 0;
  int S = 0;
  for (int k = 0; k < n; ++k) {
    S += 2 * epsilon[k] - 1;
    if (S == 0) ++J;
  }
  if (S != 0) ++J;
  return J;
}

}  // namespace

void RandomExcursions(int n) {
  if (epsilon == nullptr || n <= 0) return;
  static const double pi[5][6] = {
      {0.0, 0.0, 0.0, 0.0, 0.0, 0.0},
      {0.5000000000, 0.25000000000, 0.12500000000, 0.06250000000, 0.03125000000, 0.0312500000},
      {0.7500000000, 0.06250000000, 0.04687500000, 0.03515625000, 0.02636718750, 0.0791015625},
      {0.8333333333, 0.02777777778, 0.02314814815, 0.01929012346, 0.01607510288, 0.0803755143},
      {0.8750000000, 0.01562500000, 0.01367187500, 0.01196289063, 0.01046752930, 0.0732727051}};
  static const int stateX[8] = {-4, -3, -2, -1, 1, 2, 3, 4};
  const long J = cycleCount(n);
  if (J > std::max(1000, n / 100) || J < std::max(0.005 * std::sqrt(static_cast<double>(n)), 500.0)) return;

  double nu[6][8] = {};
  int counter[8] = {};
  auto closeCycle = [&] {
    for (int i = 0; i < 8; ++i) {
      nu[counter[i] <= 4 ? counter[i] : 5][i] += 1;
      counter[i] = 0;
    }
  };
  int S = 0;
  for (int k = 0; k < n; ++k) {
    S += 2 * epsilon[k] - 1;
    if (S == 0) {
      closeCycle();
    } else if (S >= -4 && S <= 4) {
      ++counter[S < 0 ? S + 4 : S + 3];
    }
  }
  if (S != 0) closeCycle();

  double p[8];
  for (int i = 0; i < 8; ++i) {
    const int x = std::abs(stateX[i]);
    double chi2 = 0.0;
    for (int k = 0; k < 6; ++k) {
      const double expected = J * pi[x][k];
      chi2 += (nu[k][i] - expected) * (nu[k][i] - expected) / expected;
    }
    p[i] = cephes_igamc(2.5, chi2 / 2.0);
  }
  storePValues(18, p, 8);
}

void RandomExcursionsVariant(int n) {
  if (epsilon == nullptr || n <= 0) return;
  const long J = cycleCount(n);
  const int constraint = static_cast<int>(std::max(0.005 * std::sqrt(static_cast<double>(n)), 500.0));
  double p[18] = {};
  if (J >= constraint) {
    long count[19] = {};  // visits of -9 .. 9
    int S = 0;
    for (int k = 0; k < n; ++k) {
      S += 2 * epsilon[k] - 1;
      if (S >= -9 && S <= 9) ++count[S + 9];
    }
    int i = 0;
    for (int x = -9; x <= 9; ++x) {
      if (x == 0) continue;
      const double xi = static_cast<double>(count[x + 9]);
      p[i++] = std::erfc(std::fabs(xi - J) / std::sqrt(2.0 * J * (4.0 * std::abs(x) - 2)));
    }
  }
  storePValues(19, p, 18);
}

}  // namespace merq::rnd
