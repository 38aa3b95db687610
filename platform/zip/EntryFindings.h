#pragma once
// What the readers of an archive have found of its entries, kept for the archive's life: each
// entry's verdict, and a large deflated entry's restart points, for every reader of the entry.
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/zip/EntryVerdict.h"
#include "platform/zip/RestartPoints.h"

namespace zip {

class TEntryFindings {
 public:
  struct TOfEntry {
    std::shared_ptr<TVerdict> Verdict;
    std::shared_ptr<TRestartPoints> Points;
    // Where its data begins once its local header has been read and found sound; 0 before.
    std::uint64_t DataOffset = 0;
  };
  // The entry's findings, made when first asked for; restart points for a deflated entry large
  // enough to want them.
  TOfEntry Of(int Index, bool Deflated, std::uint64_t Size) {
    const std::lock_guard lock(FLock);
    TOfEntry& e = FEntries[Index];
    if (!e.Verdict) {
      e.Verdict = std::make_shared<TVerdict>();
      if (Deflated && TRestartPoints::Wanted(Size)) e.Points = std::make_shared<TRestartPoints>(Size);
    }
    return e;
  }
  void Located(int Index, std::uint64_t DataOffset) {
    const std::lock_guard lock(FLock);
    FEntries[Index].DataOffset = DataOffset;
  }
  TEntryVerdict VerdictOf(int Index) const {
    const std::lock_guard lock(FLock);
    const auto it = FEntries.find(Index);
    return it == FEntries.end() ? evUnknown : it->second.Verdict->Get();
  }

 private:
  mutable std::mutex FLock;
  std::unordered_map<int, TOfEntry> FEntries;
};

}  // namespace zip
