#pragma once
// Streams: the COM IStream that a web view reads bodies from, the in-memory stream, and the
// adapter that exposes one as the other.
#include <cstdint>
#include <memory>

#include "platform/com/Unknown.h"
#include "platform/rtl/String.h"

namespace com {

enum : DWORD { STREAM_SEEK_SET = 0, STREAM_SEEK_CUR = 1, STREAM_SEEK_END = 2 };
enum : DWORD { STATFLAG_DEFAULT = 0, STATFLAG_NONAME = 1 };

struct STATSTG {
  std::uint64_t cbSize = 0;
};

struct IStream : IUnknown {
  // Copies up to cb bytes from the current position; S_FALSE when fewer than cb were left.
  virtual HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) = 0;
  virtual HRESULT Seek(std::int64_t dlibMove, DWORD dwOrigin, std::uint64_t* plibNewPosition) = 0;
  virtual HRESULT Stat(STATSTG* pstatstg, DWORD grfStatFlag) = 0;
};

// A stream whose rest lies in memory in one piece lends it out in place of a copy.
struct IContiguousStream : IUnknown {
  // The bytes from the current position to the end; nullptr when they do not lie in one piece.
  // Valid while the stream lives and is not written.
  virtual const std::uint8_t* ViewRest(std::size_t& size) = 0;
};

// A stream whose read failed can say why, in the user's words (a damaged entry's own message).
struct IReadFailure : IUnknown {
  // Why the last read failed; empty when none did or there is nothing more to say than that.
  virtual rtl::String WhyReadFailed() = 0;
};

// The interface I of an object when it offers it, nullptr otherwise (no reference is added).
template <class I, class From>
I* Supports(From* object) {
  return dynamic_cast<I*>(object);
}

// Why the last read of stream failed, in its own words; empty where it cannot say.
inline rtl::String WhyReadFailed(IUnknown* stream) {
  auto* failure = Supports<IReadFailure>(stream);
  return failure ? failure->WhyReadFailed() : rtl::String();
}

class TStream {
 public:
  virtual ~TStream() = default;
  virtual std::size_t Read(void* Buffer, std::size_t Count) = 0;
  virtual std::int64_t Seek(std::int64_t Offset, DWORD Origin) = 0;  // -1 when refused
  virtual std::uint64_t Size() const = 0;
  // All Size() bytes in one piece, when the stream holds them so; nullptr otherwise.
  virtual const std::uint8_t* Contiguous() const { return nullptr; }
};

class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(rtl::TBytes Bytes) : FBytes(std::move(Bytes)) {}
  std::size_t Read(void* Buffer, std::size_t Count) override;
  std::int64_t Seek(std::int64_t Offset, DWORD Origin) override;
  std::uint64_t Size() const override { return FBytes.size(); }
  const std::uint8_t* Contiguous() const override { return FBytes.data(); }
  std::uint64_t Position() const { return FPosition; }
  const rtl::TBytes& Memory() const { return FBytes; }

 private:
  rtl::TBytes FBytes;
  std::uint64_t FPosition = 0;
};

enum TStreamOwnership { soReference, soOwned };

// Exposes a TStream as an IStream; with soOwned it frees the stream when its last reference is
// released. Its count is atomic: a web view may release it from any thread.
class TStreamAdapter : public TInterfacedObject<IStream, IContiguousStream> {
 public:
  TStreamAdapter(TStream* Stream, TStreamOwnership Ownership);
  HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override;
  HRESULT Seek(std::int64_t dlibMove, DWORD dwOrigin, std::uint64_t* plibNewPosition) override;
  HRESULT Stat(STATSTG* pstatstg, DWORD grfStatFlag) override;
  const std::uint8_t* ViewRest(std::size_t& size) override;
  TStream* Stream() const { return FStream; }

 protected:
  ~TStreamAdapter() override;

 private:
  TStream* FStream;
  TStreamOwnership FOwnership;
};

// Reads a stream from its current position to its end.
rtl::TBytes ReadAll(IStream* stream);

}  // namespace com
