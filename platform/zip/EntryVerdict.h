#pragma once
// What is known of one entry's content as a whole: shared by the archive and every reader of
// the entry, so that once one of them has seen it damaged, every read refuses it.
#include <atomic>

namespace zip {

enum TEntryVerdict { evUnknown, evIntact, evDamaged };

class TVerdict {
 public:
  TEntryVerdict Get() const { return static_cast<TEntryVerdict>(FVerdict.load(std::memory_order_acquire)); }
  // The first conclusive verdict stays.
  void Conclude(TEntryVerdict Verdict) {
    int unknown = evUnknown;
    FVerdict.compare_exchange_strong(unknown, Verdict, std::memory_order_acq_rel);
  }
  // True for the one caller that may start the entry's whole read in the background.
  bool ClaimCheck() { return !FCheckClaimed.exchange(true, std::memory_order_acq_rel); }

 private:
  std::atomic<int> FVerdict{evUnknown};
  std::atomic<bool> FCheckClaimed{false};
};

}  // namespace zip
