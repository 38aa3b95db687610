#include "platform/zip/ReadPool.h"

#include <system_error>

namespace zip {

TReadPool::TReadPool(unsigned MaxThreads) : FMaxThreads(MaxThreads) {}

TReadPool::~TReadPool() { Stop(); }

void TReadPool::Stop() {
  std::vector<std::thread> threads;
  std::deque<TJob> dropped;
  {
    const std::lock_guard lock(FLock);
    FStopping.store(true, std::memory_order_release);
    threads.swap(FThreads);
    dropped.swap(FJobs);
  }
  FWork.notify_all();
  for (auto& t : threads) t.join();
  // dropped goes here, outside the lock: a job's captures may take time to let go.
}

// Under FLock: a thread more while there is more work than idle threads to take it.
void TReadPool::StartThreadsFor(std::size_t Work) {
  while (Work > FIdle && FThreads.size() < FMaxThreads) {
    try {
      FThreads.emplace_back([this] { Run(); });
    } catch (const std::system_error&) {
      return;  // no thread to be had: the callers read their parts themselves
    }
    ++FIdle;
  }
}

// Under FLock: takes the front batch's next part, and lets go of a batch with nothing left.
bool TReadPool::TakePart(TBatch*& Batch, unsigned& Index) {
  while (!FBatches.empty()) {
    TBatch* b = FBatches.front();
    if (b->Next < b->Count) {
      Batch = b;
      Index = b->Next++;
      if (b->Next == b->Count) FBatches.pop_front();
      return true;
    }
    FBatches.pop_front();
  }
  return false;
}

void TReadPool::RunParts(unsigned Count, const std::function<void(unsigned)>& Part) {
  if (Count == 0) return;
  TBatch batch{&Part, Count};
  std::unique_lock lock(FLock);
  if (Count > 1 && !FStopping.load(std::memory_order_relaxed)) {
    FBatches.push_back(&batch);
    StartThreadsFor(Count - 1);
    FWork.notify_all();
  }
  // The caller takes parts of its own batch alone: the front may be another caller's.
  while (batch.Next < batch.Count) {
    const unsigned i = batch.Next++;
    if (batch.Next == batch.Count) std::erase(FBatches, &batch);
    lock.unlock();
    Part(i);
    lock.lock();
    ++batch.Done;
  }
  FPartDone.wait(lock, [&] { return batch.Done == batch.Count; });
}

void TReadPool::Post(TJob Job) {
  {
    const std::lock_guard lock(FLock);
    if (FStopping.load(std::memory_order_relaxed)) return;
    FJobs.push_back(std::move(Job));
    StartThreadsFor(1);
  }
  FWork.notify_all();
}

void TReadPool::Run() {
  std::unique_lock lock(FLock);
  for (;;) {
    FWork.wait(lock, [&] {
      return FStopping.load(std::memory_order_relaxed) || !FBatches.empty() || (!FJobRunning && !FJobs.empty());
    });
    if (FStopping.load(std::memory_order_relaxed)) return;
    --FIdle;
    TBatch* batch = nullptr;
    unsigned index = 0;
    if (TakePart(batch, index)) {  // parts first: their caller waits for them
      lock.unlock();
      (*batch->Part)(index);
      lock.lock();
      ++batch->Done;
      FPartDone.notify_all();  // the pool's, not the batch's: the caller may be gone once it wakes
    } else if (!FJobRunning && !FJobs.empty()) {
      TJob job = std::move(FJobs.front());
      FJobs.pop_front();
      FJobRunning = true;
      lock.unlock();
      job(FStopping);
      job = nullptr;
      lock.lock();
      FJobRunning = false;
      if (!FJobs.empty()) FWork.notify_one();
    }
    ++FIdle;
  }
}

}  // namespace zip
