#include "platform/rtl/LargePages.h"

#include <sys/mman.h>

#include <cstdint>

namespace rtl {

void PreferLargePages(void* p, std::size_t n) {
  constexpr std::uintptr_t kLarge = std::uintptr_t{2} << 20;
  if (!p || n < 4 * kLarge) return;
  // Only the large pages that lie wholly inside: the memory around belongs to others.
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + kLarge - 1) & ~(kLarge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(kLarge - 1);
#ifdef MADV_HUGEPAGE
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

}  // namespace rtl
