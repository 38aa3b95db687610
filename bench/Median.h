#pragma once
// The middle of a set of samples, as the benchmarks report them.
#include <algorithm>
#include <vector>

namespace bench {

// The upper middle one of an even count; none when there are no samples.
inline double Median(std::vector<double> samples, double none = 0) {
  if (samples.empty()) return none;
  const auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), middle, samples.end());
  return *middle;
}

}  // namespace bench
