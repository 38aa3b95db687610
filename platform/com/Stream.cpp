#include "platform/com/Stream.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace com {

std::size_t TMemoryStream::Read(void* Buffer, std::size_t Count) {
  if (FPosition >= FBytes.size()) return 0;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(Count, FBytes.size() - FPosition));
  std::memcpy(Buffer, FBytes.data() + FPosition, n);
  FPosition += n;
  return n;
}

std::int64_t TMemoryStream::Seek(std::int64_t Offset, DWORD Origin) {
  std::int64_t base;
  switch (Origin) {
    case STREAM_SEEK_SET: base = 0; break;
    case STREAM_SEEK_CUR: base = static_cast<std::int64_t>(FPosition); break;
    case STREAM_SEEK_END: base = static_cast<std::int64_t>(FBytes.size()); break;
    default: return -1;
  }
  if ((Offset < 0 && base + Offset < 0) || (Offset > 0 && base > std::numeric_limits<std::int64_t>::max() - Offset)) return -1;
  FPosition = static_cast<std::uint64_t>(base + Offset);
  return base + Offset;
}

TStreamAdapter::TStreamAdapter(TStream* Stream, TStreamOwnership Ownership) : FStream(Stream), FOwnership(Ownership) {}

TStreamAdapter::~TStreamAdapter() {
  if (FOwnership == soOwned) delete FStream;
}

HRESULT TStreamAdapter::Read(void* pv, ULONG cb, ULONG* pcbRead) {
  if (!pv) return STG_E_INVALIDPOINTER;
  const std::size_t n = FStream->Read(pv, cb);
  if (pcbRead) *pcbRead = static_cast<ULONG>(n);
  return n < cb ? S_FALSE : S_OK;
}

HRESULT TStreamAdapter::Seek(std::int64_t dlibMove, DWORD dwOrigin, std::uint64_t* plibNewPosition) {
  const std::int64_t pos = FStream->Seek(dlibMove, dwOrigin);
  if (pos < 0) return STG_E_INVALIDFUNCTION;
  if (plibNewPosition) *plibNewPosition = static_cast<std::uint64_t>(pos);
  return S_OK;
}

HRESULT TStreamAdapter::Stat(STATSTG* pstatstg, DWORD) {
  if (!pstatstg) return STG_E_INVALIDPOINTER;
  pstatstg->cbSize = FStream->Size();
  return S_OK;
}

const std::uint8_t* TStreamAdapter::ViewRest(std::size_t& size) {
  const std::uint8_t* data = FStream->Contiguous();
  const std::int64_t pos = FStream->Seek(0, STREAM_SEEK_CUR);
  if (!data || pos < 0) return nullptr;
  const std::uint64_t total = FStream->Size(), at = std::min<std::uint64_t>(static_cast<std::uint64_t>(pos), total);
  size = static_cast<std::size_t>(total - at);
  return data + at;
}

rtl::TBytes ReadAll(IStream* stream) {
  rtl::TBytes out;
  STATSTG st;
  std::uint64_t pos = 0;
  if (SUCCEEDED(stream->Stat(&st, STATFLAG_NONAME)) && SUCCEEDED(stream->Seek(0, STREAM_SEEK_CUR, &pos)) && st.cbSize > pos)
    out.resize(static_cast<std::size_t>(st.cbSize - pos));  // the expected rest, read straight into place
  std::size_t used = 0;
  while (used < out.size()) {
    ULONG got = 0;
    const HRESULT hr = stream->Read(out.data() + used, static_cast<ULONG>(std::min<std::size_t>(out.size() - used, 1u << 30)), &got);
    used += got;
    if (FAILED(hr) || got == 0) break;
  }
  out.resize(used);
  // Whatever a stream holds beyond what it said.
  std::uint8_t buf[16 * 1024];
  for (;;) {
    ULONG got = 0;
    const HRESULT hr = stream->Read(buf, sizeof buf, &got);
    out.insert(out.end(), buf, buf + got);
    if (FAILED(hr) || got == 0) break;
  }
  return out;
}

}  // namespace com
