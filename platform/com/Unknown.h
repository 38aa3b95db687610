#pragma once
// Reference-counted interfaces: the base of every interface a web view hands across, an object
// that counts atomically, and a smart pointer that holds one reference.
#include <atomic>
#include <cstdlib>
#include <utility>

#include "platform/com/HResult.h"

namespace com {

struct IUnknown {
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;  // freed by Release alone
};

// Implements the counting; the object deletes itself when the last reference goes, from
// whichever thread releases it.
template <class... Interfaces>
class TInterfacedObject : public Interfaces... {
 public:
  ULONG AddRef() override { return FRefCount.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG Release() override {
    const ULONG left = FRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~TInterfacedObject() = default;

 private:
  std::atomic<ULONG> FRefCount{0};
};

template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Takes a new reference to p.
  explicit ComPtr(T* p) : FPtr(p) { if (FPtr) FPtr->AddRef(); }
  ComPtr(const ComPtr& o) : ComPtr(o.FPtr) {}
  ComPtr(ComPtr&& o) noexcept : FPtr(std::exchange(o.FPtr, nullptr)) {}
  ~ComPtr() { Reset(); }
  ComPtr& operator=(ComPtr o) noexcept { std::swap(FPtr, o.FPtr); return *this; }

  T* get() const { return FPtr; }
  T* operator->() const { return FPtr; }
  explicit operator bool() const { return FPtr != nullptr; }
  // For an out argument that hands over a reference: releases what was held first.
  T** put() { Reset(); return &FPtr; }
  void Reset() { if (auto* p = std::exchange(FPtr, nullptr)) p->Release(); }
  T* Detach() { return std::exchange(FPtr, nullptr); }

 private:
  T* FPtr = nullptr;
};

// Memory handed between the web view and its callers: an out string is allocated by the callee
// with CoTaskMemAlloc and freed by the caller with CoTaskMemFree.
inline void* CoTaskMemAlloc(std::size_t cb) { return std::malloc(cb == 0 ? 1 : cb); }
inline void CoTaskMemFree(void* pv) { std::free(pv); }

}  // namespace com
