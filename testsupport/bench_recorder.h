// A console reporter that also keeps each benchmark's figures, so a benchmark program can print
// its module-versus-peer ratios after the run. Header-only: only benchmark programs link
// Google Benchmark.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/paths.h"

namespace mvs::test {

// The committed bundles stand in for the host's main bundle unless MVS_RESOURCE_ROOT names one.
inline void useCommittedResourcesUnlessNamed() {
  if (!std::getenv("MVS_RESOURCE_ROOT"))
    platform::setResourceRoot((std::filesystem::path(__FILE__).parent_path().parent_path() / "resources").string());
}

class BenchRecorder : public benchmark::ConsoleReporter {
 public:
  struct Figures {
    double itemsPerSecond = 0;
    double bytesPerSecond = 0;
    double secondsPerOp = 0;  // from the item rate where there is one, else real time per iteration
    double cpuSecondsPerOp = 0;  // CPU time per iteration: on a busy machine it stays near the idle figure
  };

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const bool mean = r.run_type == Run::RT_Aggregate && r.aggregate_name == "mean";
      if (r.run_type == Run::RT_Aggregate && !mean) continue;
      Figures f;
      if (auto it = r.counters.find("items_per_second"); it != r.counters.end()) f.itemsPerSecond = it->second.value;
      if (auto it = r.counters.find("bytes_per_second"); it != r.counters.end()) f.bytesPerSecond = it->second.value;
      f.secondsPerOp = f.itemsPerSecond > 0 ? 1.0 / f.itemsPerSecond
                                            : r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
      f.cpuSecondsPerOp = r.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
      // With repetitions the mean stands for the benchmark; a single run is its own figure. A row
      // is also found without its least time and count, which a smoke run changes.
      const std::string row =
          r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args);
      for (const std::string& key : {r.run_name.str(), r.run_name.function_name, row}) {
        if (mean) {
          figures_[key] = f;
          means_.insert(key);
        } else if (!means_.count(key)) {
          figures_[key] = f;
        }
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // By full name ("BM_X/iterations:30", "BM_Y/manual_time"), function name ("BM_X") or function
  // name and arguments ("BM_Z/3"); null when the benchmark did not run.
  const Figures* find(const std::string& name) const {
    auto it = figures_.find(name);
    return it == figures_.end() ? nullptr : &it->second;
  }

  // Milliseconds per operation; -1 when the benchmark did not run.
  double msPerOp(const std::string& name) const {
    const Figures* f = find(name);
    return f ? f->secondsPerOp * 1e3 : -1.0;
  }

  // CPU milliseconds per iteration; -1 when the benchmark did not run.
  double cpuMsPerOp(const std::string& name) const {
    const Figures* f = find(name);
    return f ? f->cpuSecondsPerOp * 1e3 : -1.0;
  }

  const std::map<std::string, Figures>& all() const { return figures_; }

 private:
  std::map<std::string, Figures> figures_;
  std::set<std::string> means_;
};

}  // namespace mvs::test
