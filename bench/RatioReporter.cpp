/*
 * Runs the benchmarks through a console reporter that also stores their times and "ratio" counters
 * by name, then looks up each requested ratio in those maps and prints it beside its target. The
 * table is built after the run, since it needs the complete maps.
 */
#include "bench/RatioReporter.h"

#include <cstdio>
#include <map>

namespace bench {

namespace {

class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> medians;  // real time per iteration, ns
  std::map<std::string, double> means;
  std::map<std::string, double> inTurn;  // the "ratio" counters
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      // Times arrive in each benchmark's own unit; scaling to ns lets cases with different units
      // be divided: 2 ms becomes 2e6.
      const double t = r.GetAdjustedRealTime() * (r.time_unit == benchmark::kMillisecond ? 1e6 : r.time_unit == benchmark::kMicrosecond ? 1e3 : 1);
      // Built from name and args alone, so the key lacks suffixes such as "/repeats:5" and matches
      // the registered name.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") medians[r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args)] = t;
      if (r.run_type == Run::RT_Iteration) means[r.benchmark_name()] = t;
      if (const auto it = r.counters.find("ratio"); it != r.counters.end() && (r.run_type == Run::RT_Iteration || r.aggregate_name == "median"))
        inTurn[r.run_name.function_name] = it->second;
    }
  }
  double Get(const std::string& name) const {
    if (auto it = medians.find(name); it != medians.end()) return it->second;
    if (auto it = means.find(name); it != means.end()) return it->second;
    // Zero stands for "no result", which the caller tests before dividing.
    return 0;
  }
};

}  // namespace

int RunAndReport(int argc, char** argv, const std::vector<Ratio>& ratios) {
  benchmark::Initialize(&argc, argv);
  Collector c;
  benchmark::RunSpecifiedBenchmarks(&c);
  benchmark::Shutdown();
  std::printf("\n%-44s %10s %8s\n", "ratio (measured / baseline)", "ratio", "target");
  int missed = 0;
  for (const auto& r : ratios) {
    const auto inTurn = c.inTurn.find(r.measured);
    const double m = c.Get(r.measured), b = c.Get(r.baseline);
    // With no baseline only the counter matters; otherwise both times must be nonzero.
    if (r.baseline.empty() ? inTurn == c.inTurn.end() : m == 0 || b == 0) {
      std::printf("%-44s %10s\n", r.label.c_str(), "not run");
      continue;
    }
    const double ratio = r.baseline.empty() ? inTurn->second : m / b;
    if (r.target > 0) {
      // Equality passes: 3e6 ns over 2e6 ns meets a target of 1.5.
      const bool ok = ratio <= r.target;
      missed += !ok;
      std::printf("%-44s %10.3f %8.2f %s\n", r.label.c_str(), ratio, r.target, ok ? "met" : "MISSED");
    } else {
      std::printf("%-44s %10.3f %8s\n", r.label.c_str(), ratio, "-");
    }
  }
  std::printf("%d target(s) missed\n", missed);
  return 0;
}

}  // namespace bench
