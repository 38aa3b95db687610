#include "platform/zip/ZipFile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/rtl/SysUtils.h"
#include "platform/zip/ZipBackgroundCheck.h"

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

// What a file that is no regular file is, for the open error; empty for a regular file.
String NotARegularFile(mode_t mode) {
  if (S_ISREG(mode)) return String();
  if (S_ISDIR(mode)) return SystemErrorText(EISDIR);
  if (S_ISFIFO(mode)) return u"The file is a named pipe, not a regular file";
  if (S_ISSOCK(mode)) return u"The file is a socket, not a regular file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return u"The file is a device, not a regular file";
  return u"Not a regular file";
}

// Opens FileName as the archive's file, or raises EFOpenError. A pipe, socket or device under
// the name is refused before it is opened, since opening one may wait for a writer for ever;
// the open does not block either, should one take the file's place meanwhile, and the open
// file is checked again.
std::unique_ptr<TFileSource> OpenArchiveFile(const String& FileName) {
  const std::string path = rtl::StringToUtf8(FileName);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (const String reason = NotARegularFile(st.st_mode); !reason.empty()) RaiseOpenError(FileName, reason);
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) RaiseOpenError(FileName, SystemErrorText(errno));
  struct Guard {
    int fd;
    ~Guard() {
      if (fd >= 0) ::close(fd);
    }
  } guard{fd};
  if (fstat(fd, &st) != 0) RaiseOpenError(FileName, SystemErrorText(errno));
  if (const String reason = NotARegularFile(st.st_mode); !reason.empty()) RaiseOpenError(FileName, reason);
  if (HeldOpenForWriting(fd)) RaiseOpenError(FileName, u"The file is open for writing in another process");
  guard.fd = -1;
  return std::make_unique<TFileSource>(fd, static_cast<std::uint64_t>(st.st_size));
}

}  // namespace

TZipFile::TZipFile() : FFileNames(std::make_shared<TZipFileNames>()) {}
TZipFile::~TZipFile() { Close(); }

void TZipFile::Open(const String& FileName, TZipMode OpenMode) {
  if (OpenMode != zmRead)
    throw rtl::EZipException(u"Only reading is supported: a zip file can be opened with zmRead alone");
  Close();
  Open(OpenArchiveFile(FileName));
}

void TZipFile::Open(std::unique_ptr<TZipSource> Source) {
  Close();
  FSource = std::move(Source);
  try {
    ReadDirectory();
  } catch (...) {
    Close();
    throw;
  }
  FMode = zmRead;
}

void TZipFile::Close() {
  FBackgroundCheck.reset();
  FSource.reset();
  FMode = zmClosed;
  FCentralDirOffset = 0;
  FHeaders.clear();
  FHeaders.shrink_to_fit();
  FFileNames = std::make_shared<TZipFileNames>();
  FHeadersInOrder = true;
  FSortedOffsets.clear();
  const std::lock_guard lock(FChecksLock);
  FChecks.clear();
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

}  // namespace zip
