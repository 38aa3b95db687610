// Opens arbitrary bytes as an archive and reads every entry: nothing may crash, hang or
// allocate without bound; the only way out is an exception of the reader's own.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/zip/ZipFile.h"

namespace {

std::string ScratchPath() {
  return "/dev/shm/quorvane-fuzz-" + std::to_string(getpid()) + ".zip";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = ScratchPath();
  // A file of its own per input: the reader takes a path and refuses one open for writing.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  const bool written = ::write(fd, data, size) == static_cast<ssize_t>(size);
  ::close(fd);
  if (!written) return 0;
  zip::TZipFile z;
  try {
    z.Open(rtl::Utf8ToString(path), zip::zmRead);
  } catch (const rtl::Exception&) {
    return 0;
  }
  for (int i = 0; i < z.FileCount(); ++i) {
    try {
      (void)z.Read(i);
    } catch (const rtl::EZipException&) {
    }
  }
  return 0;
}
