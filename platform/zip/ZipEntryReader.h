#pragma once
// One entry's uncompressed content read at any offset, for as long as its reader lives: a range
// costs its own bytes (a stored entry) or the bytes up to its end (a deflated one), never the
// whole entry read into memory. Every read of an entry goes through a reader: a whole read is
// a reader read from the start to its end, which checks the content's CRC-32 and size there.
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/String.h"
#include "platform/zip/EntryVerdict.h"
#include "platform/zip/ZipSource.h"

namespace zip {

class TReadPool;
class TRestartPoints;

// Where an entry's data lies and what its directory record declares of it: a copy, so that a
// reader needs nothing of the archive object.
struct TEntryPlace {
  std::uint64_t DataOffset = 0;
  std::uint64_t CompressedSize = 0;
  std::uint64_t UncompressedSize = 0;
  std::uint32_t CRC32 = 0;
  std::uint16_t Method = 0;
  std::uint16_t Flag = 0;
  rtl::String Name;  // for the messages
  // The bytes read from the local header on, at HeadOffset; they hold a small deflated entry's
  // compressed data, read together with the header.
  std::shared_ptr<const rtl::TBytes> Head;
  std::uint64_t HeadOffset = 0;
  bool DataInHead() const { return Head && DataOffset + CompressedSize - HeadOffset <= Head->size(); }
};

// What the readers of one entry share with each other and with its archive.
struct TEntryShared {
  std::shared_ptr<TVerdict> Verdict;
  std::shared_ptr<TRestartPoints> Points;  // a large deflated entry's; else none
  // The archive's threads: for a large stored run's parts, and for the background check of an
  // entry read out of order. None for the check's own reader.
  std::shared_ptr<TReadPool> Pool;
};

class TZipEntryReader {
 public:
  // Raises EZipException for an entry whose method, encryption or declared size cannot be read,
  // before anything of it is read.
  static void CheckReadable(const TEntryPlace& Place);

  TZipEntryReader(std::shared_ptr<const TZipSource> Source, TEntryPlace Place, TEntryShared Shared);
  // A reader that read the entry in order from its start but let it go before the end leaves it
  // to the background check, as one read out of order does.
  ~TZipEntryReader();
  TZipEntryReader(const TZipEntryReader&) = delete;
  TZipEntryReader& operator=(const TZipEntryReader&) = delete;

  std::uint64_t Size() const { return FPlace.UncompressedSize; }
  const rtl::String& Name() const { return FPlace.Name; }
  TEntryVerdict Verdict() const { return FShared.Verdict->Get(); }

  // Copies up to Count bytes of the content from Offset into Buffer and gives how many; fewer
  // only at the end. Raises EZipException when the entry is known to be damaged, when its data
  // cannot be read or inflated, when its archive's file was changed since it was opened, and when
  // a read that completes the content in order from the start finds it failing its CRC-32 or
  // declared size (on every such read, whatever was found before): those last bytes are never
  // given out. A read that does not go on where the reader's last one ended starts the entry's
  // check in the background, once, unless its verdict is known; a read of a large deflated entry
  // far past its points while that check runs ahead waits for the point the check leaves before
  // it. Safe to call from several threads at once.
  std::size_t ReadAt(void* Buffer, std::size_t Count, std::uint64_t Offset);

 private:
  struct TMethod;
  struct TInflate;
  struct TCompletion;
  static const TMethod& MethodFor(const TEntryPlace& Place);
  std::size_t ReadStored(std::uint8_t* out, std::size_t n, std::uint64_t offset, TCompletion& done);
  std::size_t ReadDeflated(std::uint8_t* out, std::size_t n, std::uint64_t offset, TCompletion& done);
  void RestartNear(std::uint64_t offset);
  void Refill();
  void InflateInto(std::uint8_t* out, std::size_t n);
  // Under FLock: notes where a read began and ended; true when it went on from the last one.
  bool InOrder(std::uint64_t offset, std::size_t n);
  void StartCheck();
  [[noreturn]] void Unreadable();
  [[noreturn]] void Damaged(const char16_t* Message);

  const std::shared_ptr<const TZipSource> FSource;
  const TEntryPlace FPlace;
  const TMethod& FMethod;
  const TEntryShared FShared;
  std::mutex FLock;
  // Where the last read ended, and whether every read so far went on from the one before,
  // from the start.
  std::uint64_t FNext = 0;
  bool FInOrder = true;
  // A stored entry: the CRC-32 of the bytes given out in order from the start, up to FNext.
  std::uint32_t FCrc = 0;
  // A deflated entry: the inflater of the last read, kept for the next one that starts at or
  // after where it stopped (a media element's forward reads); a read elsewhere starts it again
  // from the entry's nearest restart point before it, or from the start.
  std::unique_ptr<TInflate> FInflate;
};

}  // namespace zip
