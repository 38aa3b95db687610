#pragma once
// Runs the registered benchmarks and prints, for each pair, the ratio of the measured case to
// its baseline from the same run: "name/case" against "name/baseline", or the ratio that a case
// measured against its baseline itself.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace bench {

struct Ratio {
  std::string label;
  std::string measured;   // benchmark name of the case
  std::string baseline;   // benchmark name of its baseline; empty: the case measured both sides
                          // in turn (InTurn.h) and gives the ratio as its counter "ratio"
  double target = 0;      // 0: no target
};

// Runs every benchmark, then prints one line a ratio; returns main's exit code.
int RunAndReport(int argc, char** argv, const std::vector<Ratio>& ratios);

}  // namespace bench
