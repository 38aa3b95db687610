#pragma once
// The points a large deflated entry's inflate can start again from, so that a range costs the
// inflate from the point before it, not from the entry's start. The first reader to inflate past
// a point leaves it for every other reader of the entry; a reader far ahead of every point waits
// for those that the entry's whole read from the start leaves, rather than inflate the same bytes
// beside it.
#include <zlib.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace zip {

// Where an inflate stands: its state, how much it has produced, where in the compressed data it
// reads next, and the CRC-32 of what it has produced.
struct TInflatePosition {
  std::uint64_t Produced = 0;
  std::uint64_t InputAt = 0;
  std::uint32_t Crc = 0;
};

class TRestartPoints {
 public:
  // At most 128 points, each the inflater's state with its 32 KiB window (some 44 KB), at least
  // 4 MiB apart, for entries from 16 MiB on. For 1 GiB that is 8 MiB apart in 5.6 MB, and a
  // range inflates 4 MiB on average in place of half the entry.
  static bool Wanted(std::uint64_t EntrySize) { return EntrySize >= kFrom; }
  explicit TRestartPoints(std::uint64_t EntrySize);
  ~TRestartPoints();
  TRestartPoints(const TRestartPoints&) = delete;
  TRestartPoints& operator=(const TRestartPoints&) = delete;

  // Leaves a copy of Stream's state when At has just passed the next multiple of the interval
  // and nobody has left a point there yet; with no memory for it, none.
  void Leave(z_stream& Stream, const TInflatePosition& At);
  // Puts into Stream (an initialised inflater) the state of the last point at or before Offset
  // that lies past After, and gives its position: Restored; None, with Stream as it was, when
  // there is no such point; Fresh when there was no memory for the copy and Stream is a new
  // inflater (std::bad_alloc when not even that can be had).
  enum class TRestore { None, Restored, Fresh };
  TRestore RestoreNear(std::uint64_t Offset, std::uint64_t After, z_stream& Stream, TInflatePosition& At) const;

  // The inflate that reads the entry from its start on ahead of the others (the archive's check
  // of it), while it lives: it tells where it stands after each of its reads, once the points
  // up to there are left.
  class TLead {
   public:
    explicit TLead(TRestartPoints& Points);
    ~TLead();
    TLead(const TLead&) = delete;
    TLead& operator=(const TLead&) = delete;
    void Reached(std::uint64_t Produced);

   private:
    TRestartPoints& FPoints;
  };
  // For a reader that would inflate towards Offset from From (where its own inflater stands, or
  // 0): when a lead stands at or past where the reader would start and the last point before
  // Offset is still to be left, waits until the lead has passed that point or ended, and says
  // whether it waited. A reader whose inflater stands within the last interval before Offset
  // never waits.
  bool AwaitLead(std::uint64_t Offset, std::uint64_t From);

 private:
  static constexpr std::uint64_t kFrom = 16ull << 20;
  static constexpr std::uint64_t kMinInterval = 4ull << 20;
  static constexpr std::uint64_t kMaxPoints = 128;
  struct TPoint;

  const std::uint64_t FInterval;
  mutable std::mutex FLock;
  std::vector<std::unique_ptr<TPoint>> FPoints;  // the k-th lies at or just past (k + 1) * interval
  bool FLeading = false;
  std::uint64_t FLeadAt = 0;
  std::condition_variable FLeadMoved;
};

}  // namespace zip
