#pragma once
// How a web view matches a request against a filter, for the test double of the control: "*"
// stands for any run of characters, everything else for itself.
#include <string_view>

namespace testsupport {

bool MatchesFilter(std::u16string_view filter, std::u16string_view uri);

}  // namespace testsupport
