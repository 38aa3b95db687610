#pragma once
// An xcb reply, freed as xcb wants when it goes out of scope; an atom looked up by name; and an
// event read as the kind its response type names.
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace x11 {

template <class T>
struct Freed {
  T* p;
  ~Freed() { std::free(p); }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// A WM_CLASS value, two NUL-terminated strings (instance and class): whether either is windowClass.
inline bool ClassListHas(std::string_view all, std::string_view windowClass) {
  for (std::size_t start = 0; start < all.size();) {
    const std::size_t end = std::min(all.find('\0', start), all.size());
    if (all.substr(start, end - start) == windowClass) return true;
    start = end + 1;
  }
  return false;
}

inline std::uint32_t InternAtom(xcb_connection_t* c, const char* name) {
  Freed<xcb_intern_atom_reply_t> r{xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr)};
  return r ? r->atom : static_cast<std::uint32_t>(XCB_ATOM_NONE);
}

template <class Event>
const Event& As(const xcb_generic_event_t* e) {
  return *reinterpret_cast<const Event*>(e);
}

}  // namespace x11
