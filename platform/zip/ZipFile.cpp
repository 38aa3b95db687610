#include "platform/zip/ZipFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <algorithm>
#include <new>

#include "platform/rtl/SysUtils.h"
#include "platform/zip/EntryErrors.h"
#include "platform/zip/EntryFindings.h"
#include "platform/zip/ReadPool.h"
#include "platform/zip/WriteLease.h"
#include "platform/zip/ZipFormat.h"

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
  // Linux has no share mode that keeps others from writing; a read lease is granted only while
  // no process holds the file open for writing, and tells of every writer from then on. Where
  // leases are not permitted the open goes on: the file's status, asked after every read, then
  // tells of a writer instead.
  std::unique_ptr<TWriteLease> lease;
  if (TWriteLease::Take(fd, lease) == TWriteLease::TTake::WriterThere)
    RaiseOpenError(FileName, u"The file is open for writing in another process");
  guard.fd = -1;
  return std::make_unique<TFileSource>(fd, st, FullPath(FileName), std::move(lease));
}

// Parts of a large stored run go to the pool's threads besides the reading one; one of them
// checks entries in the background.
constexpr unsigned kPoolThreads = 3;
// A small deflated entry is read together with its local header, in one system call; the local
// extra field may differ from the directory's, hence the slack.
constexpr std::uint64_t kDataWithHeaderUpTo = 256 * 1024;
constexpr std::size_t kLocalExtraSlack = 256;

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
    FFindings = std::make_unique<TEntryFindings>();
    FPool = std::make_shared<TReadPool>(kPoolThreads);
  } catch (...) {
    Close();
    throw;
  }
  FMode = zmRead;
}

void TZipFile::Close() {
  // The pool's threads end here, each after the piece it reads; readers that outlive the
  // archive read on their own threads alone from now on.
  if (FPool) FPool->Stop();
  FPool.reset();
  FFindings.reset();
  FSource.reset();
  FMode = zmClosed;
  FCentralDirOffset = 0;
  FFileNames = std::make_shared<TZipFileNames>();
  FHeadersInOrder = true;
  FSortedOffsets.clear();
}

TZipHeader TZipFile::FileInfo(int Index) const {
  CheckIndex(Index);
  return Header(Index);
}

void TZipFile::CheckIndex(int Index) const {
  if (FMode == zmClosed) throw rtl::EZipException(u"File must be open");
  if (Index < 0 || static_cast<std::size_t>(Index) >= FFileNames->size())
    throw rtl::EZipException(rtl::Format(u"Zip entry index %d is out of range", {std::int64_t{Index}}));
}

// The local header and the data must lie before the central directory and must not run into
// the next entry's local header: overlapping entries are how some bombs repeat their data.
void TZipFile::LocateData(int Index, TEntryPlace& Place) const {
  const TZipHeader h = Header(Index);
  if (h.LocalHeaderOffset > FCentralDirOffset || FCentralDirOffset - h.LocalHeaderOffset < format::local::kLength)
    errors::Raise(errors::kDamagedHeader, Place.Name);
  std::size_t headLen = format::local::kLength;
  if (h.CompressionMethod == format::kMethodDeflate && h.CompressedSize <= kDataWithHeaderUpTo)
    headLen = static_cast<std::size_t>(std::min<std::uint64_t>(
        FCentralDirOffset - h.LocalHeaderOffset,
        format::local::kLength + FFileNames->Utf8(static_cast<std::size_t>(Index)).size() + kLocalExtraSlack + h.CompressedSize));
  std::uint8_t header[format::local::kLength];
  std::shared_ptr<rtl::TBytes> head;
  if (headLen > sizeof header) head = std::make_shared<rtl::TBytes>(headLen);
  std::uint8_t* const at = head ? head->data() : header;
  if (!FSource->ReadAt(at, headLen, h.LocalHeaderOffset) || format::ReadField(at, format::local::Signature) != format::local::kSignature) {
    if (!FSource->Unchanged()) errors::Raise(errors::kArchiveChanged, FSource->Name());
    errors::Raise(errors::kDamagedHeader, Place.Name);
  }
  Place.DataOffset = h.LocalHeaderOffset + format::local::kLength + format::ReadField(at, format::local::NameLength) +
                     format::ReadField(at, format::local::ExtraLength);
  Place.HeadOffset = h.LocalHeaderOffset;
  Place.Head = std::move(head);
  const std::uint64_t size = h.CompressedSize;
  if (Place.DataOffset > FCentralDirOffset || size > FCentralDirOffset - Place.DataOffset) errors::Raise(errors::kOutside, Place.Name);
  if (FHeadersInOrder) {
    const std::size_t next = static_cast<std::size_t>(Index) + 1;
    if (next < FFileNames->size() && Header(static_cast<int>(next)).LocalHeaderOffset < Place.DataOffset + size)
      errors::Raise(errors::kOverlaps, Place.Name);
  } else {
    const auto range = std::equal_range(FSortedOffsets.begin(), FSortedOffsets.end(), h.LocalHeaderOffset);
    if (range.second - range.first > 1 || (range.second != FSortedOffsets.end() && *range.second < Place.DataOffset + size))
      errors::Raise(errors::kOverlaps, Place.Name);
  }
}

std::unique_ptr<TZipEntryReader> TZipFile::OpenEntry(int Index) const {
  CheckIndex(Index);
  if (FSource->KnownChanged()) errors::Raise(errors::kArchiveChanged, FSource->Name());
  const TZipHeader h = Header(Index);
  TEntryPlace place{.CompressedSize = h.CompressedSize, .UncompressedSize = h.UncompressedSize, .CRC32 = h.CRC32,
                    .Method = h.CompressionMethod, .Flag = h.Flag, .Name = EntryName(Index), .Head = {}, .HeadOffset = 0};
  TZipEntryReader::CheckReadable(place);
  TEntryFindings::TOfEntry found = FFindings->Of(Index, h.CompressionMethod == format::kMethodDeflate, h.UncompressedSize);
  if (found.Verdict->Get() == evDamaged) errors::Raise(errors::kKnownDamaged, place.Name);
  if (found.DataOffset != 0) {
    place.DataOffset = found.DataOffset;  // the local header was read once and found sound
  } else {
    LocateData(Index, place);
    FFindings->Located(Index, place.DataOffset);
  }
  return std::make_unique<TZipEntryReader>(FSource, std::move(place), TEntryShared{std::move(found.Verdict), std::move(found.Points), FPool});
}

TEntryVerdict TZipFile::EntryVerdict(int Index) const {
  CheckIndex(Index);
  return FFindings->VerdictOf(Index);
}

rtl::TBytes TZipFile::Read(int Index) const {
  rtl::TBytes bytes;
  Read(Index, bytes);
  return bytes;
}

// A whole read is a reader read from the start to its end, which checks it there.
void TZipFile::Read(int Index, rtl::TBytes& Bytes) const {
  Bytes.clear();
  const std::unique_ptr<TZipEntryReader> reader = OpenEntry(Index);
  const std::uint64_t size = reader->Size();
  if (size > Bytes.max_size()) errors::Raise(errors::kTooLarge, reader->Name());
  try {
    Bytes.resize(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    errors::Raise(errors::kTooLarge, reader->Name());
  }
  try {
    reader->ReadAt(Bytes.data(), Bytes.size(), 0);
  } catch (...) {
    Bytes.clear();
    throw;
  }
}

}  // namespace zip
