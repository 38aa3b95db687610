#pragma once
// UTF-16 strings as the system's texts are held, and their conversion at the edges.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/LargePages.h"

namespace rtl {

using String = std::u16string;

// A byte buffer whose elements are not zeroed on resize: entries are read straight into it. One
// of many megabytes (a whole large body) is asked for large pages before it is filled: its
// first touch then faults once per 2 MiB, not once per 4 KiB.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind { using other = DefaultInitAllocator<U>; };
  using std::allocator<T>::allocator;
  T* allocate(std::size_t n) {
    T* p = std::allocator<T>::allocate(n);
    PreferLargePages(p, n * sizeof(T));
    return p;
  }
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) { ::new (static_cast<void*>(p)) U; }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) { ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...); }
};
using TBytes = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

// Invalid UTF-8 becomes U+FFFD, one for each maximal ill-formed subsequence.
String Utf8ToString(std::string_view utf8);
// Decodes utf8 into out as Utf8ToString does; false when it held an invalid sequence.
bool TryUtf8ToString(std::string_view utf8, String& out);
// Unpaired surrogates become U+FFFD.
std::string StringToUtf8(std::u16string_view s);
// Appends the UTF-8 form of one UTF-16 code unit; a lone surrogate is encoded as its three bytes.
void AppendCodeUnitUtf8(std::string& out, char16_t unit);

}  // namespace rtl
