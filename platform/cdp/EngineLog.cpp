#include "platform/cdp/EngineLog.h"

#include <cstdio>

namespace cdp {

void ReportEngineError(std::string_view what) {
  std::fprintf(stderr, "quorvane: %.*s\n", static_cast<int>(what.size()), what.data());
}

}  // namespace cdp
