#include "server/EntryStream.h"

#include <limits>
#include <new>

#include "platform/rtl/Exceptions.h"

namespace server {

TEntryStream::TEntryStream(std::unique_ptr<zip::TZipEntryReader> Reader) : FReader(std::move(Reader)) {}

TEntryStream::~TEntryStream() = default;

com::HRESULT TEntryStream::Read(void* pv, com::ULONG cb, com::ULONG* pcbRead) {
  if (pcbRead) *pcbRead = 0;
  if (!pv) return com::STG_E_INVALIDPOINTER;
  const std::lock_guard lock(FLock);
  std::size_t n = 0;
  try {
    n = FReader->ReadAt(pv, cb, FPosition);
  } catch (const rtl::EZipException& e) {
    FWhyFailed = e.Message();
    return com::STG_E_READFAULT;
  } catch (const std::bad_alloc&) {
    return com::E_OUTOFMEMORY;
  }
  FPosition += n;
  if (pcbRead) *pcbRead = static_cast<com::ULONG>(n);
  return n < cb ? com::S_FALSE : com::S_OK;
}

rtl::String TEntryStream::WhyReadFailed() {
  const std::lock_guard lock(FLock);
  return FWhyFailed;
}

com::HRESULT TEntryStream::Seek(std::int64_t dlibMove, com::DWORD dwOrigin, std::uint64_t* plibNewPosition) {
  const std::lock_guard lock(FLock);
  std::uint64_t base;
  switch (dwOrigin) {
    case com::STREAM_SEEK_SET: base = 0; break;
    case com::STREAM_SEEK_CUR: base = FPosition; break;
    case com::STREAM_SEEK_END: base = FReader->Size(); break;
    default: return com::STG_E_INVALIDFUNCTION;
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (dlibMove < 0 ? base < static_cast<std::uint64_t>(-(dlibMove + 1)) + 1 : kMax - base < static_cast<std::uint64_t>(dlibMove))
    return com::STG_E_INVALIDFUNCTION;
  FPosition = dlibMove < 0 ? base - (static_cast<std::uint64_t>(-(dlibMove + 1)) + 1) : base + static_cast<std::uint64_t>(dlibMove);
  if (plibNewPosition) *plibNewPosition = FPosition;
  return com::S_OK;
}

com::HRESULT TEntryStream::Stat(com::STATSTG* pstatstg, com::DWORD) {
  if (!pstatstg) return com::STG_E_INVALIDPOINTER;
  pstatstg->cbSize = FReader->Size();
  return com::S_OK;
}

}  // namespace server
