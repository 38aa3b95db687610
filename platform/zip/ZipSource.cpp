#include "platform/zip/ZipSource.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zip {

TFileSource::~TFileSource() { ::close(FFd); }

bool TFileSource::ReadAt(void* Buffer, std::size_t Count, std::uint64_t Offset) const {
  auto* p = static_cast<char*>(Buffer);
  while (Count > 0) {
    const ssize_t n = ::pread(FFd, p, Count, static_cast<off_t>(Offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    Count -= static_cast<std::size_t>(n);
    Offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool TMemorySource::ReadAt(void* Buffer, std::size_t Count, std::uint64_t Offset) const {
  if (Offset > FSize || Count > FSize - Offset) return false;
  if (Count > 0) std::memcpy(Buffer, FData + Offset, Count);
  return true;
}

}  // namespace zip
