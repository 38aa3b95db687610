#include "tests/support/FilterMatch.h"

namespace testsupport {

bool MatchesFilter(std::u16string_view f, std::u16string_view s) {
  // Greedy wildcard match with one backtrack point: linear in practice, never exponential.
  std::size_t fi = 0, si = 0, star = std::u16string_view::npos, mark = 0;
  while (si < s.size()) {
    if (fi < f.size() && f[fi] == u'*') {
      star = fi++;
      mark = si;
    } else if (fi < f.size() && f[fi] == s[si]) {
      ++fi;
      ++si;
    } else if (star != std::u16string_view::npos) {
      fi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (fi < f.size() && f[fi] == u'*') ++fi;
  return fi == f.size();
}

}  // namespace testsupport
