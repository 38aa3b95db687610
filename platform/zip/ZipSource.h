#pragma once
// Where an archive's bytes come from: anything that can read a run of bytes at an offset, a
// file or memory alike.
#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/rtl/String.h"

namespace zip {

class TZipSource {
 public:
  virtual ~TZipSource() = default;
  virtual std::uint64_t Size() const = 0;
  // Reads exactly Count bytes at Offset; false when fewer are there or the read fails.
  virtual bool ReadAt(void* Buffer, std::size_t Count, std::uint64_t Offset) const = 0;
  // Whether the bytes are still those the source was opened on, asked after reading them: a
  // write under the source that raced a read is then seen. Once false, false for good.
  virtual bool Unchanged() const { return true; }
  // Whether Unchanged has said false already; asks nothing of the system.
  virtual bool KnownChanged() const { return false; }
  // What the source is called in messages: the file's full path.
  virtual rtl::String Name() const { return rtl::String(); }
};

class TWriteLease;

// An open file, closed with the source. Linux cannot keep other processes from writing to it: a
// writer is seen by the file's lease (WriteLease.h) where one could be taken, else by the file's
// status, which the kernel updates (its change and modification times, and its size when it
// grows or is cut) before it copies the written bytes in; asked after a read, either tells
// whether any write began before the read ended.
class TFileSource : public TZipSource {
 public:
  // Status: the file's as it was opened (fstat of Fd); Lease: the file's, or none.
  TFileSource(int Fd, const struct stat& Status, rtl::String Name, std::unique_ptr<TWriteLease> Lease);
  ~TFileSource() override;
  TFileSource(const TFileSource&) = delete;
  TFileSource& operator=(const TFileSource&) = delete;
  std::uint64_t Size() const override { return static_cast<std::uint64_t>(FStatus.st_size); }
  bool ReadAt(void* Buffer, std::size_t Count, std::uint64_t Offset) const override;
  bool Unchanged() const override;
  bool KnownChanged() const override;
  rtl::String Name() const override { return FName; }

 private:
  int FFd;
  struct stat FStatus;
  rtl::String FName;
  std::unique_ptr<TWriteLease> FLease;
  mutable std::atomic<bool> FChanged{false};
};

// Bytes in memory, borrowed: they must outlive the source.
class TMemorySource : public TZipSource {
 public:
  TMemorySource(const void* Data, std::size_t Size) : FData(static_cast<const std::uint8_t*>(Data)), FSize(Size) {}
  std::uint64_t Size() const override { return FSize; }
  bool ReadAt(void* Buffer, std::size_t Count, std::uint64_t Offset) const override;

 private:
  const std::uint8_t* FData;
  std::size_t FSize;
};

}  // namespace zip
