#pragma once
// The points a large deflated entry's inflate can start again from, so that a range costs the
// inflate from the point before it, not from the entry's start. The first reader to inflate past
// a point leaves it for every other reader of the entry.
#include <zlib.h>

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

 private:
  static constexpr std::uint64_t kFrom = 16ull << 20;
  static constexpr std::uint64_t kMinInterval = 4ull << 20;
  static constexpr std::uint64_t kMaxPoints = 128;
  struct TPoint;

  const std::uint64_t FInterval;
  mutable std::mutex FLock;
  std::vector<std::unique_ptr<TPoint>> FPoints;  // the k-th lies at or just past (k + 1) * interval
};

}  // namespace zip
