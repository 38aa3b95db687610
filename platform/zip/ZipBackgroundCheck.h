#pragma once
// The archive's own thread that reads entries whole to conclude their verdicts.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/zip/ZipEntryReader.h"

namespace zip {

// Reads the entries handed to it whole, one after another, each with a reader of its own that
// shares the entry's verdict: the reader's check in order concludes it. Stopped between two
// pieces, so that closing the archive waits for one piece at most.
class TBackgroundCheck {
 public:
  ~TBackgroundCheck() {
    {
      const std::lock_guard lock(FLock);
      FStop = true;
    }
    FWake.notify_all();
    if (FThread.joinable()) FThread.join();
  }
  void Add(std::unique_ptr<TZipEntryReader> Reader) {
    {
      const std::lock_guard lock(FLock);
      if (!FThread.joinable()) {
        try {
          FThread = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
          return;  // no thread to be had: the entry is checked by reads in order alone
        }
      }
      FQueue.push_back(std::move(Reader));
    }
    FWake.notify_all();
  }

 private:
  static constexpr std::size_t kPiece = 256 * 1024;
  void Run() {
    rtl::TBytes piece(kPiece);
    for (;;) {
      std::unique_ptr<TZipEntryReader> reader;
      {
        std::unique_lock lock(FLock);
        FWake.wait(lock, [&] { return FStop || !FQueue.empty(); });
        if (FStop) return;
        reader = std::move(FQueue.front());
        FQueue.erase(FQueue.begin());
      }
      try {
        std::uint64_t at = 0;
        do at += reader->ReadAt(piece.data(), piece.size(), at);
        while (at < reader->Size() && reader->Verdict() == evUnknown && !Stopping());
      } catch (const std::exception&) {
        // Damage is concluded by the reader; a read that failed for another cause leaves the
        // verdict open.
      }
    }
  }
  bool Stopping() {
    const std::lock_guard lock(FLock);
    return FStop;
  }

  std::mutex FLock;
  std::condition_variable FWake;
  bool FStop = false;
  std::vector<std::unique_ptr<TZipEntryReader>> FQueue;
  std::thread FThread;
};

}  // namespace zip
