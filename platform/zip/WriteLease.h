#pragma once
// A read lease held on the archive's open file for as long as it is shown. Linux cannot keep
// other processes from writing to a file, but it tells a lease holder when one opens the file
// for writing or cuts it, and holds that open back until the holder gives the lease up: the
// lease's signal marks the file changed and gives the lease up at once, so the mark is there
// before the writer can write a byte. Asking whether it came is one atomic load, where asking
// the file's status costs a system call on every read.
#include <memory>

namespace zip {

class TWriteLease {
 public:
  enum class TTake { Taken, WriterThere, NotPermitted };
  // Takes a lease on Fd (an open regular file of ours); WriterThere when another process holds
  // it open for writing now, NotPermitted where leases are not (a file of another owner, some
  // file systems, no slot left), with Lease left empty in both cases.
  static TTake Take(int Fd, std::unique_ptr<TWriteLease>& Lease);
  // Gives the lease up; before Fd is closed.
  ~TWriteLease();
  TWriteLease(const TWriteLease&) = delete;
  TWriteLease& operator=(const TWriteLease&) = delete;

  // Whether a writer has come since the lease was taken.
  bool Broken() const;

 private:
  TWriteLease(int Fd, int Slot) : FFd(Fd), FSlot(Slot) {}
  int FFd;
  int FSlot;
};

}  // namespace zip
