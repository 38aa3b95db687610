#pragma once
// The engine layer's one way of telling about a failure that no caller can act on: a line on
// the standard error stream. Failures that a user must see go up as reports instead.
#include <string_view>

namespace rtl {

void ReportEngineError(std::string_view what);

}  // namespace rtl
