#pragma once
// Where an archive's bytes come from: anything that can read a run of bytes at an offset, a
// file or memory alike.
#include <cstddef>
#include <cstdint>

namespace zip {

class TZipSource {
 public:
  virtual ~TZipSource() = default;
  virtual std::uint64_t Size() const = 0;
  // Reads exactly Count bytes at Offset; false when fewer are there or the read fails.
  virtual bool ReadAt(void* Buffer, std::size_t Count, std::uint64_t Offset) const = 0;
};

// An open file, closed with the source.
class TFileSource : public TZipSource {
 public:
  TFileSource(int Fd, std::uint64_t Size) : FFd(Fd), FSize(Size) {}
  ~TFileSource() override;
  TFileSource(const TFileSource&) = delete;
  TFileSource& operator=(const TFileSource&) = delete;
  std::uint64_t Size() const override { return FSize; }
  bool ReadAt(void* Buffer, std::size_t Count, std::uint64_t Offset) const override;

 private:
  int FFd;
  std::uint64_t FSize;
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
