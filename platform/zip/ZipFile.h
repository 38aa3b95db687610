#pragma once
// The read side of a ZIP archive: the central directory, the entry names, and one entry's
// whole content or a reader of any part of it, stored or deflated, from a file or from any other
// source of bytes.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/String.h"
#include "platform/zip/ZipEntryReader.h"
#include "platform/zip/ZipNames.h"
#include "platform/zip/ZipSource.h"

namespace zip {

enum TZipMode { zmClosed, zmRead, zmReadWrite, zmWrite };

class TEntryFindings;
class TReadPool;

// One central directory record, ZIP64 values already applied.
struct TZipHeader {
  std::uint16_t MadeByVersion = 0;
  std::uint16_t RequiredVersion = 0;
  std::uint16_t Flag = 0;
  std::uint16_t CompressionMethod = 0;
  std::uint32_t ModifiedDateTime = 0;
  std::uint32_t CRC32 = 0;
  std::uint64_t CompressedSize = 0;
  std::uint64_t UncompressedSize = 0;
  std::uint64_t LocalHeaderOffset = 0;
};

class TZipFile {
 public:
  TZipFile();
  ~TZipFile();
  TZipFile(const TZipFile&) = delete;
  TZipFile& operator=(const TZipFile&) = delete;

  // Opens FileName for reading and reads its central directory. Only zmRead is built, and
  // only a regular file that no other process holds open for writing is opened; on any failure
  // the file is let go and Mode stays zmClosed.
  void Open(const rtl::String& FileName, TZipMode OpenMode);
  // Reads the archive in Source, which the reader keeps until Close; Mode becomes zmRead. On
  // failure the source is let go and Mode stays zmClosed.
  void Open(std::unique_ptr<TZipSource> Source);
  void Close();

  TZipMode Mode() const { return FMode; }
  // The full path of the archive's file while it is open from one; empty for another source.
  rtl::String FileName() const { return FSource ? FSource->Name() : rtl::String(); }
  int FileCount() const { return static_cast<int>(FFileNames->size()); }
  // One name per central directory record, in its order. UTF-8 where the record says so;
  // otherwise the Unicode path extra field when it belongs to the name as stored, or UTF-8 when
  // the archive was made on Unix or macOS and the bytes are UTF-8 (as Info-ZIP's zip writes
  // them); code page 437 for the rest. Empty while the archive is closed.
  const TZipFileNames& FileNames() const { return *FFileNames; }
  // The same names, for an index that keeps them beyond the archive's Close.
  std::shared_ptr<const TZipFileNames> SharedFileNames() const { return FFileNames; }
  // The central directory record of the entry at Index, read from the directory on each call.
  TZipHeader FileInfo(int Index) const;

  // The whole uncompressed content of the entry at Index, checked against its CRC-32 and
  // declared size; raises EZipException when it cannot be read.
  void Read(int Index, rtl::TBytes& Bytes) const;
  rtl::TBytes Read(int Index) const;
  // A reader of the entry at Index, which stays valid after the archive is closed or freed;
  // Read is one of them read whole. Raises EZipException, as Read does, for an entry that cannot
  // be read at all (its local header, method, encryption or declared size), for one found
  // damaged before, and for any entry once the archive's file is known to have changed, before
  // any of its content is read. An entry that a reader reads out of order while its verdict is
  // not known is read whole once on the archive's threads, so that damage is found even when no
  // reader reads the entry to its end; the archive stops that check when it is closed.
  std::unique_ptr<TZipEntryReader> OpenEntry(int Index) const;
  // What the readers of the entry at Index have found of its content as a whole so far.
  TEntryVerdict EntryVerdict(int Index) const;

 private:
  void ReadDirectory();
  void CheckIndex(int Index) const;
  // The record of the entry at Index, whose index is known to be in range.
  TZipHeader Header(int Index) const;
  // Where the data of the entry at Index lies, or EZipException: behind its local header, within
  // the archive's data, overlapping no other entry.
  void LocateData(int Index, TEntryPlace& Place) const;
  rtl::String EntryName(int Index) const { return (*FFileNames)[static_cast<std::size_t>(Index)]; }

  std::shared_ptr<const TZipSource> FSource;
  TZipMode FMode = zmClosed;
  std::uint64_t FCentralDirOffset = 0;
  // The names, and the directory their records are read from when asked for.
  std::shared_ptr<TZipFileNames> FFileNames;
  // Whether the local headers lie in the order of their records, each after the one before, as
  // every archiver writes them; the next entry's header is then the next record's. Otherwise the
  // local header offsets sorted, to find overlaps.
  bool FHeadersInOrder = true;
  std::vector<std::uint64_t> FSortedOffsets;
  std::unique_ptr<TEntryFindings> FFindings;
  // The archive's threads (see ReadPool.h): made when it opens, ended when it closes.
  std::shared_ptr<TReadPool> FPool;
};

// Code page 437, the whole table; the names of records from DOS and Windows without the UTF-8
// flag.
rtl::String DecodeCp437(std::string_view bytes);

}  // namespace zip
