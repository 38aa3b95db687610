#pragma once
// Memory of many megabytes that is filled once and kept (an archive's directory and its index)
// costs a page fault for every 4 KiB on first touch, most of the time it takes to fill it on a
// virtual machine; in 2 MiB pages it costs 512 times fewer.
#include <cstddef>

namespace rtl {

// Asks the system for large pages for the untouched memory [p, p + n), where it can give them;
// nothing else changes. Below a few large pages it asks nothing.
void PreferLargePages(void* p, std::size_t n);

}  // namespace rtl
