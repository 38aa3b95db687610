#pragma once
// A response body that reads its archive entry only when it is read, and only what is read (a
// range's bytes): for entries too large to copy into memory for every request. A whole answer
// for the page is still read through once into one buffer, since the engine takes a body in one
// message; a download that the engine side writes itself reads it a piece at a time.
#include <memory>
#include <mutex>

#include "platform/com/Stream.h"
#include "platform/zip/ZipEntryReader.h"

namespace server {

class TEntryStream : public com::TInterfacedObject<com::IStream, com::IReadFailure> {
 public:
  explicit TEntryStream(std::unique_ptr<zip::TZipEntryReader> Reader);
  // STG_E_READFAULT, with nothing read, when the entry is damaged or cannot be read, or its
  // archive was changed while shown.
  com::HRESULT Read(void* pv, com::ULONG cb, com::ULONG* pcbRead) override;
  // Any position from the start on, also past the end, where Read gives nothing.
  com::HRESULT Seek(std::int64_t dlibMove, com::DWORD dwOrigin, std::uint64_t* plibNewPosition) override;
  // The entry's uncompressed size.
  com::HRESULT Stat(com::STATSTG* pstatstg, com::DWORD grfStatFlag) override;
  // The archive's message for the failed read (the entry's damage, the archive's change).
  rtl::String WhyReadFailed() override;

 protected:
  ~TEntryStream() override;

 private:
  const std::unique_ptr<zip::TZipEntryReader> FReader;
  std::mutex FLock;  // the position, for a web view that reads from more than one thread
  std::uint64_t FPosition = 0;
  rtl::String FWhyFailed;
};

}  // namespace server
