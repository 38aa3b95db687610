#pragma once
// One entry's uncompressed content read at any offset, for as long as its reader lives: a range
// costs its own bytes (a stored entry) or the bytes up to its end (a deflated one), never the
// whole entry read into memory.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/rtl/String.h"
#include "platform/zip/ZipSource.h"

namespace zip {

enum TEntryVerdict { evUnknown, evIntact, evDamaged };

struct TRestartPoints;

// What is known of one entry's content as a whole, shared by the archive and every reader of
// the entry: once one of them has seen it damaged, every read refuses it; and, for a large
// deflated entry, the points its inflate can start again from, which the first reader to inflate
// past them leaves for the others.
class TEntryCheck {
 public:
  TEntryCheck();
  ~TEntryCheck();
  TEntryCheck(const TEntryCheck&) = delete;
  TEntryCheck& operator=(const TEntryCheck&) = delete;

  TEntryVerdict Verdict() const { return static_cast<TEntryVerdict>(FVerdict.load(std::memory_order_acquire)); }
  // The first conclusive verdict stays.
  void Conclude(TEntryVerdict Verdict) {
    int unknown = evUnknown;
    FVerdict.compare_exchange_strong(unknown, Verdict, std::memory_order_acq_rel);
  }
  // Whether a whole read of the entry has been asked for in the background already; the
  // archive sets it under its own lock.
  bool Checking() const { return FChecking.load(std::memory_order_acquire); }
  void SetChecking() { FChecking.store(true, std::memory_order_release); }
  // The restart points; the reader alone knows what they hold.
  TRestartPoints& Points() { return *FPoints; }

 private:
  std::atomic<int> FVerdict{evUnknown};
  std::atomic<bool> FChecking{false};
  const std::unique_ptr<TRestartPoints> FPoints;
};

// Where an entry's data lies and what its directory record declares of it: a copy, so that a
// reader needs nothing of the archive object.
struct TEntryPlace {
  std::uint64_t DataOffset = 0;
  std::uint64_t CompressedSize = 0;
  std::uint64_t UncompressedSize = 0;
  std::uint32_t CRC32 = 0;
  std::uint16_t Method = 0;
  rtl::String Name;  // for the messages
};

class TZipEntryReader {
 public:
  TZipEntryReader(std::shared_ptr<const TZipSource> Source, TEntryPlace Place, std::shared_ptr<TEntryCheck> Check);
  ~TZipEntryReader();
  TZipEntryReader(const TZipEntryReader&) = delete;
  TZipEntryReader& operator=(const TZipEntryReader&) = delete;

  std::uint64_t Size() const { return FPlace.UncompressedSize; }
  const rtl::String& Name() const { return FPlace.Name; }
  TEntryVerdict Verdict() const { return FCheck->Verdict(); }

  // Copies up to Count bytes of the content from Offset into Buffer and gives how many; fewer
  // only at the end. Raises EZipException when the entry is known to be damaged, when its data
  // cannot be read or inflated, and when a read that completes the content in order finds it
  // failing its CRC-32 or declared size: those last bytes are never given out. Safe to call
  // from several threads at once.
  std::size_t ReadAt(void* Buffer, std::size_t Count, std::uint64_t Offset);

 private:
  struct TInflate;
  std::size_t ReadStored(std::uint8_t* out, std::size_t n, std::uint64_t offset);
  std::size_t ReadDeflated(std::uint8_t* out, std::size_t n, std::uint64_t offset);
  void Restart();
  void RestartNear(std::uint64_t offset);
  void LeavePoint();
  void Refill();
  std::size_t InflateInto(std::uint8_t* out, std::size_t n);
  void InflateToEnd();
  [[noreturn]] void Damaged(const char16_t* Message);

  const std::shared_ptr<const TZipSource> FSource;
  const TEntryPlace FPlace;
  const std::shared_ptr<TEntryCheck> FCheck;
  std::mutex FLock;
  // A stored entry: the CRC-32 of the bytes given out in order from the start, up to FInOrder.
  std::uint64_t FInOrder = 0;
  std::uint32_t FCrc = 0;
  // A deflated entry: the inflater of the last read, kept for the next one that starts at or
  // after where it stopped (a media element's forward reads); a read elsewhere starts it again
  // from the entry's nearest restart point before it, or from the start.
  std::unique_ptr<TInflate> FInflate;
};

}  // namespace zip
