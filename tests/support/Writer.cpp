#include "tests/support/Writer.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

WriterProcess::WriterProcess(const std::string& path) {
  int ready[2], done[2];
  if (pipe(ready) != 0) return;
  if (pipe(done) != 0) {
    close(ready[0]);
    close(ready[1]);
    return;
  }
  FChild = fork();
  if (FChild == 0) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    char c = fd >= 0 ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(done[0], &c, 1);  // until the parent lets go
    _exit(0);
  }
  close(ready[1]);
  close(done[0]);
  FDone = done[1];
  char c = 0;
  FHolding = FChild > 0 && read(ready[0], &c, 1) == 1 && c == 'y';
  close(ready[0]);
}

WriterProcess::~WriterProcess() {
  if (FDone >= 0) {
    (void)!write(FDone, "x", 1);
    close(FDone);
  }
  if (FChild > 0) waitpid(FChild, nullptr, 0);
}

bool LeasesPermitted(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  const bool ok = fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
  if (ok) fcntl(fd, F_SETLEASE, F_UNLCK);
  close(fd);
  return ok;
}

}  // namespace testsupport
