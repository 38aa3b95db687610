#include "platform/rtl/Trace.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

namespace rtl::trace {

namespace {

const char* Setting() {
  static const char* const value = std::getenv("QUORVANE_TRACE");
  return value && *value ? value : nullptr;
}

std::mutex& Lock() {
  static std::mutex m;
  return m;
}

std::vector<Record>& Kept() {
  static std::vector<Record> records;
  return records;
}

}  // namespace

bool Enabled() {
  static const bool on = Setting() != nullptr;
  return on;
}

void Mark(std::string_view what, std::string_view detail) {
  if (!Enabled()) return;
  const std::int64_t us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  static const bool print = std::strcmp(Setting(), "stderr") == 0;
  if (print)
    std::fprintf(stderr, "quorvane-trace %lld %.*s %.*s\n", static_cast<long long>(us), static_cast<int>(what.size()), what.data(),
                 static_cast<int>(detail.size()), detail.data());
  const std::lock_guard<std::mutex> hold(Lock());
  Kept().push_back({us, std::string(what), std::string(detail)});
}

std::vector<Record> Take() {
  const std::lock_guard<std::mutex> hold(Lock());
  return std::exchange(Kept(), {});
}

}  // namespace rtl::trace
