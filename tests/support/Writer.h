#pragma once
// Another process that holds a file open for writing while this object lives, as a user's
// editor would; and whether this system can tell that it does.
#include <string>
#include <sys/types.h>

namespace testsupport {

class WriterProcess {
 public:
  explicit WriterProcess(const std::string& path);
  ~WriterProcess();
  WriterProcess(const WriterProcess&) = delete;
  WriterProcess& operator=(const WriterProcess&) = delete;
  bool Holding() const { return FHolding; }

 private:
  pid_t FChild = -1;
  int FDone = -1;
  bool FHolding = false;
};

// Whether file leases, by which a writer elsewhere is told, are permitted for path.
bool LeasesPermitted(const std::string& path);

}  // namespace testsupport
