/*
 * Keeps copies of zlib inflate states from points along one entry, so that a reader can resume
 * near its offset. Leave fills a slot once and RestoreNear copies one back, while AwaitLead blocks
 * until the lead's progress or end wakes it. One mutex guards both the slots and the lead's
 * progress.
 */
#include "platform/zip/RestartPoints.h"

#include <algorithm>
#include <new>

namespace zip {

// Held by pointer because zlib's state points back at its z_stream, so growing FPoints must not
// move it.
struct TRestartPoints::TPoint {
  z_stream Stream{};
  TInflatePosition At;
  ~TPoint() { inflateEnd(&Stream); }
};

TRestartPoints::TRestartPoints(std::uint64_t EntrySize)
    : FInterval(std::max(kMinInterval, (EntrySize + kMaxPoints - 1) / kMaxPoints)) {}

TRestartPoints::~TRestartPoints() = default;

void TRestartPoints::Leave(z_stream& Stream, const TInflatePosition& At) {
  if (At.Produced < FInterval) return;
  // With a 4 MiB interval, 9 MiB produced gives slot 1, the one for 8 MiB; slots passed over stay
  // null.
  const std::size_t k = static_cast<std::size_t>(At.Produced / FInterval - 1);
  const std::lock_guard lock(FLock);
  if (FPoints.size() <= k) FPoints.resize(k + 1);
  if (FPoints[k]) return;
  auto point = std::make_unique<TPoint>();
  if (inflateCopy(&point->Stream, &Stream) != Z_OK) return;
  point->At = At;
  FPoints[k] = std::move(point);
}

TRestartPoints::TRestore TRestartPoints::RestoreNear(std::uint64_t Offset, std::uint64_t After, z_stream& Stream, TInflatePosition& At) const {
  const std::lock_guard lock(FLock);
  for (std::size_t k = std::min<std::size_t>(FPoints.size(), static_cast<std::size_t>(Offset / FInterval)); k-- > 0;) {
    const TPoint* p = FPoints[k].get();
    if (!p || p->At.Produced > Offset) continue;
    // Lower slots hold earlier positions, so none of them can lie past After either.
    if (p->At.Produced <= After) return TRestore::None;
    // The copy goes straight into Stream: zlib's state points back at its own stream.
    inflateEnd(&Stream);
    if (inflateCopy(&Stream, const_cast<z_stream*>(&p->Stream)) != Z_OK) {
      // The old state is already gone; At is not written here, so the caller must restart its
      // position itself.
      Stream = z_stream{};
      if (inflateInit2(&Stream, -MAX_WBITS) != Z_OK) throw std::bad_alloc();
      return TRestore::Fresh;
    }
    // The copied pointer refers to the input of the reader that left the point; input resumes from
    // At.InputAt.
    Stream.next_in = nullptr;
    Stream.avail_in = 0;
    At = p->At;
    return TRestore::Restored;
  }
  return TRestore::None;
}

TRestartPoints::TLead::TLead(TRestartPoints& Points) : FPoints(Points) {
  const std::lock_guard lock(FPoints.FLock);
  FPoints.FLeading = true;
  FPoints.FLeadAt = 0;
}

TRestartPoints::TLead::~TLead() {
  {
    const std::lock_guard lock(FPoints.FLock);
    FPoints.FLeading = false;
  }
  FPoints.FLeadMoved.notify_all();
}

// Call after Leave, so that a woken reader finds the point.
void TRestartPoints::TLead::Reached(std::uint64_t Produced) {
  {
    const std::lock_guard lock(FPoints.FLock);
    FPoints.FLeadAt = Produced;
  }
  FPoints.FLeadMoved.notify_all();
}

bool TRestartPoints::AwaitLead(std::uint64_t Offset, std::uint64_t From) {
  // The last point at or before Offset lies at or just past this.
  const std::uint64_t last = Offset / FInterval * FInterval;
  if (last == 0) return false;
  std::unique_lock lock(FLock);
  std::uint64_t from = From;
  for (std::size_t k = std::min<std::size_t>(FPoints.size(), static_cast<std::size_t>(Offset / FInterval)); k-- > 0;) {
    if (const TPoint* p = FPoints[k].get(); p && p->At.Produced <= Offset) {
      from = std::max(from, p->At.Produced);
      break;
    }
  }
  // A lead behind the reader's start would reach the point later than the reader itself.
  if (from >= last || !FLeading || FLeadAt < from) return false;
  // With a 4 MiB interval and Offset 10 MiB, last is 8 MiB. Waiting releases FLock, which Leave
  // and Reached need; the lead may also end short of last.
  FLeadMoved.wait(lock, [&] { return !FLeading || FLeadAt >= last; });
  return true;
}

}  // namespace zip
