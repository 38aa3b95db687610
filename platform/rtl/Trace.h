#pragma once
// Timestamps of a request's way through the program, to tell where its time goes. Kept only when
// QUORVANE_TRACE is set in the environment; otherwise a mark costs one test of a flag read once.
// Marks are kept in memory until Take(); with QUORVANE_TRACE=stderr each is also printed.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rtl::trace {

struct Record {
  std::int64_t us;     // wall clock, microseconds since the epoch: comparable with a page's clock
  std::string what;    // the step
  std::string detail;  // what it concerns: a URL, a request, a count
};

bool Enabled();
void Mark(std::string_view what, std::string_view detail = {});
// The marks kept so far, in order; they are dropped here.
std::vector<Record> Take();

}  // namespace rtl::trace
