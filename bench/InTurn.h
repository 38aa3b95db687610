#pragma once
// Two sides of a ratio measured in turn, round after round, in one benchmark. The machine is
// shared: load that comes and goes then falls on both sides of a round alike, where samples of
// one side taken after all of the other's each see a different machine.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "bench/Median.h"

namespace bench {

// Each iteration of State is one round: Measured and Baseline, each Times times in a row (so
// that a side short beside the clock finds its own data in the caches), the one that goes first
// changing every round. State's time is the measured side's, once (register it with
// UseManualTime); its counters are "ratio", the median of the rounds' ratios (a round's two
// sides see nearly the same machine, and the median leaves out the rounds where a burst of
// other work fell on one side only), and "baseline_ms", the baseline's median, once.
template <class TMeasured, class TBaseline>
void InTurn(benchmark::State& State, int Times, TMeasured&& Measured, TBaseline&& Baseline) {
  using Clock = std::chrono::steady_clock;
  const auto seconds = [Times](auto&& side) {
    const auto start = Clock::now();
    for (int i = 0; i < Times; ++i) side();
    return std::chrono::duration<double>(Clock::now() - start).count() / Times;
  };
  std::vector<double> ratios, baseline;
  bool measuredFirst = false;
  for (auto _ : State) {
    double m, b;
    if (measuredFirst) {
      m = seconds(Measured);
      b = seconds(Baseline);
    } else {
      b = seconds(Baseline);
      m = seconds(Measured);
    }
    measuredFirst = !measuredFirst;
    State.SetIterationTime(m);
    ratios.push_back(m / b);
    baseline.push_back(b);
  }
  State.counters["ratio"] = Median(ratios);
  State.counters["baseline_ms"] = Median(baseline) * 1e3;
}

}  // namespace bench
