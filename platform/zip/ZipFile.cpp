#include "platform/zip/ZipFile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/rtl/SysUtils.h"

namespace zip {

using rtl::String;

namespace {

String SystemErrorText(int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  String s = rtl::Utf8ToString(text);
  while (!s.empty() && (s.back() == u' ' || s.back() == u'\r' || s.back() == u'\n' || s.back() == u'.')) s.pop_back();
  return s;
}

String FullPath(const String& FileName) {
  std::error_code ec;
  const std::filesystem::path p(rtl::StringToUtf8(FileName));
  auto abs = std::filesystem::absolute(p, ec);
  if (ec) return FileName;
  return rtl::Utf8ToString(abs.lexically_normal().string());
}

[[noreturn]] void RaiseOpenError(const String& FileName, const String& reason) {
  throw rtl::EFOpenError(rtl::Format(u"Cannot open file \"%s\". %s", {FullPath(FileName), reason}));
}

// Linux has no share mode that keeps others from writing. A read lease is granted only while
// no process holds the file open for writing, so asking for one tells whether a writer is
// there now; it is dropped at once, since holding it would stall the next writer and bring a
// lease-break signal. Where leases are not permitted (a file of another owner, some file
// systems) the open goes on: the CRC check of every entry still keeps bytes changed under us
// from being served.
bool HeldOpenForWriting(int fd) {
  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGIO, &ignore, &saved);  // a writer racing us would break the lease with SIGIO
  const int r = fcntl(fd, F_SETLEASE, F_RDLCK);
  const int err = errno;
  if (r == 0) fcntl(fd, F_SETLEASE, F_UNLCK);
  sigaction(SIGIO, &saved, nullptr);
  return r != 0 && err == EAGAIN;
}

}  // namespace

TZipFile::~TZipFile() { Close(); }

void TZipFile::Open(const String& FileName, TZipMode OpenMode) {
  if (OpenMode != zmRead)
    throw rtl::EZipException(u"Only reading is supported: a zip file can be opened with zmRead alone");
  Close();
  const std::string path = rtl::StringToUtf8(FileName);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) RaiseOpenError(FileName, SystemErrorText(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    RaiseOpenError(FileName, SystemErrorText(err));
  }
  if (HeldOpenForWriting(fd)) {
    ::close(fd);
    RaiseOpenError(FileName, u"The file is open for writing in another process");
  }
  FFd = fd;
  FFileSize = static_cast<std::uint64_t>(st.st_size);
  try {
    ReadDirectory();
  } catch (...) {
    Close();
    throw;
  }
  FMode = OpenMode;
}

void TZipFile::Close() {
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
  FMode = zmClosed;
  FFileSize = 0;
  FCentralDirOffset = 0;
  FHeaders.clear();
  FFileNames.clear();
  FSortedOffsets.clear();
}

const TZipHeader& TZipFile::FileInfo(int Index) const {
  CheckIndex(Index);
  return FHeaders[static_cast<std::size_t>(Index)];
}

void TZipFile::CheckIndex(int Index) const {
  if (FMode == zmClosed) throw rtl::EZipException(u"File must be open");
  if (Index < 0 || static_cast<std::size_t>(Index) >= FHeaders.size())
    throw rtl::EZipException(rtl::Format(u"Zip entry index %d is out of range", {std::int64_t{Index}}));
}

bool TZipFile::ReadAt(void* buf, std::size_t len, std::uint64_t offset) const {
  auto* p = static_cast<char*>(buf);
  while (len > 0) {
    const ssize_t n = ::pread(FFd, p, len, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace zip
