#include "platform/zip/WriteLease.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace zip {

namespace {

// The leases held, by slot: a signal handler may touch nothing else. A slot's flag is static, so
// that a signal that comes as its lease is given up touches no freed memory.
constexpr int kSlots = 64;
struct TSlot {
  std::atomic<int> Fd{-1};
  std::atomic<bool> Broken{false};
};
TSlot gSlots[kSlots];

// A real-time signal of its own, with the file's descriptor in its information; SIGIO, the
// default, would end the program where nobody handles it.
int LeaseSignal() { return SIGRTMIN + 5; }

void OnLeaseBreak(int, siginfo_t* info, void*) {
  const int saved = errno;
  const int fd = info->si_fd;
  for (TSlot& s : gSlots)
    if (s.Fd.load(std::memory_order_acquire) == fd) s.Broken.store(true, std::memory_order_seq_cst);
  // Known now: the writer's open may go on.
  fcntl(fd, F_SETLEASE, F_UNLCK);
  errno = saved;
}

bool InstallHandler() {
  static const bool installed = [] {
    struct sigaction sa {};
    sa.sa_sigaction = OnLeaseBreak;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    return sigaction(LeaseSignal(), &sa, nullptr) == 0;
  }();
  return installed;
}

}  // namespace

TWriteLease::TTake TWriteLease::Take(int Fd, std::unique_ptr<TWriteLease>& Lease) {
  Lease.reset();
  if (!InstallHandler()) return TTake::NotPermitted;
  int slot = 0;
  for (; slot < kSlots; ++slot) {
    int free = -1;
    if (gSlots[slot].Fd.compare_exchange_strong(free, Fd, std::memory_order_acq_rel)) break;
  }
  if (slot == kSlots) return TTake::NotPermitted;
  gSlots[slot].Broken.store(false, std::memory_order_seq_cst);
  if (fcntl(Fd, F_SETSIG, LeaseSignal()) != 0 || fcntl(Fd, F_SETLEASE, F_RDLCK) != 0) {
    const int err = errno;
    gSlots[slot].Fd.store(-1, std::memory_order_release);
    return err == EAGAIN ? TTake::WriterThere : TTake::NotPermitted;
  }
  // The lease's signal goes to the thread that took it, and to nobody once that thread has ended
  // (the archive is opened on a thread of its own): the writer would then wait the kernel's whole
  // lease-break time and write unseen. The whole process takes it instead.
  if (fcntl(Fd, F_SETOWN, getpid()) != 0) {
    fcntl(Fd, F_SETLEASE, F_UNLCK);
    gSlots[slot].Fd.store(-1, std::memory_order_release);
    return TTake::NotPermitted;
  }
  Lease.reset(new TWriteLease(Fd, slot));
  return TTake::Taken;
}

TWriteLease::~TWriteLease() {
  fcntl(FFd, F_SETLEASE, F_UNLCK);
  gSlots[FSlot].Fd.store(-1, std::memory_order_release);
}

bool TWriteLease::Broken() const { return gSlots[FSlot].Broken.load(std::memory_order_seq_cst); }

}  // namespace zip
