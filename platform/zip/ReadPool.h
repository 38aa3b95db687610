#pragma once
// The archive's own threads for reading: the parts of a large stored run read at once, and the
// whole reads that check entries in the background. An archive makes one when it opens and
// ends its threads when it closes (TZipFile::Close, waiting for the part or piece each is on);
// its readers keep the object, so that one that outlives the archive still reads, on its own
// thread alone. A thread of the pool touches nothing but what a part or a job holds: the
// caller's buffer while the caller waits for its parts, and a check's own reader.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zip {

class TReadPool {
 public:
  // Threads are started as work comes, up to MaxThreads.
  explicit TReadPool(unsigned MaxThreads);
  ~TReadPool();
  TReadPool(const TReadPool&) = delete;
  TReadPool& operator=(const TReadPool&) = delete;

  // Runs Part(0) to Part(Count - 1) and returns once all have run: on the pool's threads and on
  // the caller's, which takes every part that no thread has started, so that the parts are done
  // also when the pool has no thread to spare or has been stopped.
  void RunParts(unsigned Count, const std::function<void(unsigned)>& Part);
  // Runs Job on a thread of the pool, one such job at a time in the order posted; Job is told
  // whether the pool is stopping, to end between two of its pieces. Dropped once the pool has
  // stopped.
  using TJob = std::function<void(const std::atomic<bool>& Stopping)>;
  void Post(TJob Job);
  // Ends the threads, each after the part or piece it is on; queued jobs are dropped. Never
  // called from a thread of the pool.
  void Stop();

 private:
  struct TBatch {
    const std::function<void(unsigned)>* Part;
    unsigned Count;
    unsigned Next = 0;  // the next part to take
    unsigned Done = 0;
  };
  void Run();
  void StartThreadsFor(std::size_t Work);
  bool TakePart(TBatch*& Batch, unsigned& Index);

  const unsigned FMaxThreads;
  std::mutex FLock;
  std::condition_variable FWork, FPartDone;
  std::deque<TBatch*> FBatches;  // those with parts left to take
  std::deque<TJob> FJobs;
  bool FJobRunning = false;
  unsigned FIdle = 0;
  std::atomic<bool> FStopping{false};
  std::vector<std::thread> FThreads;
};

}  // namespace zip
