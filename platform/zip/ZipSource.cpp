#include "platform/zip/ZipSource.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/zip/WriteLease.h"

namespace zip {

TFileSource::TFileSource(int Fd, const struct stat& Status, rtl::String Name, std::unique_ptr<TWriteLease> Lease)
    : FFd(Fd), FStatus(Status), FName(std::move(Name)), FLease(std::move(Lease)) {}

TFileSource::~TFileSource() {
  FLease.reset();  // given up before the file is closed
  ::close(FFd);
}

bool TFileSource::KnownChanged() const { return FChanged.load(std::memory_order_acquire) || (FLease && FLease->Broken()); }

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

// The lease where there is one: no system call. Else one fstat of the open file, the cheapest
// sure way left (see bench_resolve). The path is not looked at: a file put in its place leaves
// the one we hold as it was.
bool TFileSource::Unchanged() const {
  if (FLease) return !FLease->Broken();
  if (FChanged.load(std::memory_order_acquire)) return false;
  struct stat now {};
  const bool same = ::fstat(FFd, &now) == 0 && now.st_size == FStatus.st_size && now.st_ino == FStatus.st_ino &&
                    now.st_dev == FStatus.st_dev && now.st_mtim.tv_sec == FStatus.st_mtim.tv_sec &&
                    now.st_mtim.tv_nsec == FStatus.st_mtim.tv_nsec && now.st_ctim.tv_sec == FStatus.st_ctim.tv_sec &&
                    now.st_ctim.tv_nsec == FStatus.st_ctim.tv_nsec;
  if (!same) FChanged.store(true, std::memory_order_release);
  return same;
}

bool TMemorySource::ReadAt(void* Buffer, std::size_t Count, std::uint64_t Offset) const {
  const std::uint64_t size = Size();
  if (Offset > size || Count > size - Offset) return false;
  if (Count > 0) std::memcpy(Buffer, FData + Offset, Count);
  return true;
}

}  // namespace zip
