#pragma once
// An xcb reply, freed as xcb wants when it goes out of scope.
#include <cstdlib>

namespace chromium {

template <class T>
struct Freed {
  T* p;
  ~Freed() { std::free(p); }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

}  // namespace chromium
