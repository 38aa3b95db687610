#pragma once
// An event handler: an object bound to one of its member functions, or none. Two handlers are
// equal when they bind the same object to the same function, so a handler can be saved,
// replaced, compared and put back.
#include <utility>

namespace rtl {

template <class... Args>
class TMethod {
 public:
  TMethod() = default;

  template <auto Member, class T>
  static TMethod Of(T* Object) {
    TMethod m;
    m.FObject = Object;
    m.FThunk = [](void* o, Args... a) { (static_cast<T*>(o)->*Member)(std::forward<Args>(a)...); };
    return m;
  }

  explicit operator bool() const { return FThunk != nullptr; }
  void operator()(Args... a) const { FThunk(FObject, std::forward<Args>(a)...); }
  bool operator==(const TMethod& o) const { return FObject == o.FObject && FThunk == o.FThunk; }
  void* Object() const { return FObject; }

 private:
  void* FObject = nullptr;
  void (*FThunk)(void*, Args...) = nullptr;  // one per bound member function
};

}  // namespace rtl
