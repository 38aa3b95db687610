#include "platform/rtl/EngineLog.h"

#include <cstdio>

namespace rtl {

void ReportEngineError(std::string_view what) {
  std::fprintf(stderr, "quorvane: %.*s\n", static_cast<int>(what.size()), what.data());
}

}  // namespace rtl
