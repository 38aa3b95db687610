// Opening an archive: find the end record (and its ZIP64 form), then walk the central directory.
#include <algorithm>
#include <limits>

#include "platform/rtl/LargePages.h"
#include "platform/rtl/SysUtils.h"
#include "platform/zip/ZipFile.h"
#include "platform/zip/ZipFormat.h"
#include "platform/zip/ZipNames.h"

namespace zip {

using namespace format;

namespace {

[[noreturn]] void RaiseReadError() { throw rtl::EZipException(u"Error reading zip file"); }

struct TDirectoryEnd {
  std::uint64_t entries = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;  // where the directory must end: the end record or its ZIP64 form
};

// The end record lies in the last 22 bytes plus at most a 64 KiB comment; the last candidate
// whose comment fits is taken.
TDirectoryEnd FindEnd(const TZipSource& source) {
  const std::uint64_t size = source.Size();
  const std::uint64_t tailLen = std::min<std::uint64_t>(size, end::kLength + end::kMaxCommentLength);
  const std::uint64_t tailStart = size - tailLen;
  std::vector<std::uint8_t> tail(tailLen);
  if (!source.ReadAt(tail.data(), tail.size(), tailStart)) RaiseReadError();
  for (std::int64_t i = static_cast<std::int64_t>(tailLen - end::kLength); i >= 0; --i) {
    const std::uint8_t* p = tail.data() + i;
    if (ReadField(p, end::Signature) != end::kSignature ||
        static_cast<std::uint64_t>(i) + end::kLength + ReadField(p, end::CommentLength) > tailLen)
      continue;
    TFieldCursor c(p, end::kLength);
    c.Field(end::Signature);
    c.Field(end::Disk);
    c.Field(end::DirectoryDisk);
    c.Field(end::DiskEntries);
    TDirectoryEnd e;
    e.entries = c.Field(end::Entries);
    e.size = c.Field(end::DirectorySize);
    e.offset = c.Field(end::DirectoryOffset);
    e.limit = tailStart + static_cast<std::uint64_t>(i);
    return e;
  }
  RaiseReadError();
}

// A ZIP64 locator right before the end record points at the ZIP64 end record, whose values
// replace the saturated 16- and 32-bit ones.
void ApplyZip64End(const TZipSource& source, TDirectoryEnd& e) {
  if (e.limit < zip64locator::kLength) return;
  const std::uint64_t locatorAt = e.limit - zip64locator::kLength;
  std::uint8_t locator[zip64locator::kLength];
  if (!source.ReadAt(locator, sizeof locator, locatorAt)) RaiseReadError();
  TFieldCursor l(locator, sizeof locator);
  if (l.Field(zip64locator::Signature) != zip64locator::kSignature) return;
  l.Field(zip64locator::EndDisk);
  const std::uint64_t recordAt = l.Field(zip64locator::EndOffset);
  std::uint8_t record[zip64end::kLength];
  if (recordAt > locatorAt || locatorAt - recordAt < zip64end::kLength || !source.ReadAt(record, sizeof record, recordAt))
    RaiseReadError();
  TFieldCursor r(record, sizeof record);
  if (r.Field(zip64end::Signature) != zip64end::kSignature) RaiseReadError();
  r.Skip(zip64end::Entries.Offset - r.Position());  // size, versions, disks
  e.entries = r.Field(zip64end::Entries);
  e.size = r.Field(zip64end::DirectorySize);
  e.offset = r.Field(zip64end::DirectoryOffset);
  e.limit = recordAt;
}

constexpr std::uint64_t kSaturated32 = 0xFFFFFFFF;

// The ZIP64 extended information extra field holds, in this order, the values whose 32-bit
// fields are saturated, and only those.
void ApplyZip64Extra(TZipHeader& h, TFieldCursor extra) {
  bool needU = h.UncompressedSize == kSaturated32, needC = h.CompressedSize == kSaturated32;
  bool needO = h.LocalHeaderOffset == kSaturated32;
  if (!needU && !needC && !needO) return;
  while (extra.Left() >= kExtraHeaderLength) {
    const std::uint16_t id = extra.U16(), size = extra.U16();
    TFieldCursor field = extra.Sub(size);
    if (extra.Failed()) break;
    if (id != kZip64ExtraId) continue;
    auto take = [&](bool need, std::uint64_t& value) {
      if (!need || field.Left() < 8) return need;
      value = field.U64();
      return false;
    };
    needU = take(needU, h.UncompressedSize);
    needC = take(needC, h.CompressedSize);
    needO = take(needO, h.LocalHeaderOffset);
    break;  // the disk number would follow; single-disk archives only
  }
  if (needU || needC || needO) RaiseReadError();
}

// The record at r, whose fixed part, name, extra field and comment lie within the directory,
// with its ZIP64 values applied.
TZipHeader ReadRecord(const std::uint8_t* r) {
  TZipHeader h;
  h.MadeByVersion = static_cast<std::uint16_t>(ReadField(r, central::MadeByVersion));
  h.RequiredVersion = static_cast<std::uint16_t>(ReadField(r, central::NeededVersion));
  h.Flag = static_cast<std::uint16_t>(ReadField(r, central::Flag));
  h.CompressionMethod = static_cast<std::uint16_t>(ReadField(r, central::Method));
  h.ModifiedDateTime = static_cast<std::uint32_t>(ReadField(r, central::ModifiedDateTime));
  h.CRC32 = static_cast<std::uint32_t>(ReadField(r, central::Crc32));
  h.CompressedSize = ReadField(r, central::CompressedSize);
  h.UncompressedSize = ReadField(r, central::UncompressedSize);
  h.LocalHeaderOffset = ReadField(r, central::LocalHeaderOffset);
  const std::size_t nameLen = ReadField(r, central::NameLength);
  ApplyZip64Extra(h, TFieldCursor(r + central::kLength + nameLen, ReadField(r, central::ExtraLength)));
  return h;
}

// The largest central directory that is read: it is held in memory for the archive's life, the
// entries' names being views into it, so it must fit beside the program and the browser. A GiB
// holds some nine million records with names of sixty bytes, many times the largest sites that
// are packed; what declares more is refused before anything is allocated, and a machine that
// cannot spare even that much is told so too, not left to run out of memory.
constexpr std::uint64_t kMaxDirectorySize = 1ull << 30;
// What is read of it at a time: well within the cache beside what the walk writes.
constexpr std::size_t kDirectoryPiece = 256 * 1024;

[[noreturn]] void RaiseDirectoryTooLarge(std::uint64_t size) {
  throw rtl::EZipException(rtl::Format(
      u"The zip file's central directory takes %d bytes, more than the %d bytes (1 GiB) that can be held in memory",
      {static_cast<std::int64_t>(size), static_cast<std::int64_t>(kMaxDirectorySize)}));
}

}  // namespace

void TZipFile::ReadDirectory() {
  const TZipSource& source = *FSource;
  if (source.Size() == 0) throw rtl::EZipException(u"Stream read error");
  if (source.Size() < end::kLength) RaiseReadError();
  TDirectoryEnd e = FindEnd(source);
  ApplyZip64End(source, e);

  if (e.offset > e.limit || e.size > e.limit - e.offset) RaiseReadError();
  if (e.entries > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) RaiseReadError();
  if (e.size > kMaxDirectorySize) RaiseDirectoryTooLarge(e.size);
  auto names = std::make_shared<TZipFileNames>();
  try {
    names->FDirectory = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(e.size));
    rtl::PreferLargePages(names->FDirectory.get(), static_cast<std::size_t>(e.size));
  } catch (const std::bad_alloc&) {
    RaiseDirectoryTooLarge(e.size);
  }
  std::uint8_t* const dir = names->FDirectory.get();
  const std::size_t dirSize = static_cast<std::size_t>(e.size);
  // The directory is read a piece at a time, each piece's records walked while it is still in
  // the cache: a large one read whole first would come back from memory for the walk.
  std::size_t read = 0;
  const auto readUpTo = [&](std::size_t end) {
    end = std::min(end, dirSize);
    while (read < end) {
      const std::size_t k = std::min(kDirectoryPiece, dirSize - read);
      if (!source.ReadAt(dir + read, k, e.offset + read)) RaiseReadError();
      read += k;
    }
  };

  // Never trust the count for the allocation: a record takes at least 46 bytes.
  const std::size_t expected = static_cast<std::size_t>(std::min<std::uint64_t>(e.entries, e.size / central::kLength + 1));
  names->FNames.reserve(expected);
  rtl::PreferLargePages(names->FNames.data(), names->FNames.capacity() * sizeof(names->FNames[0]));
  std::string decoded;
  std::uint64_t lastOffset = 0;
  // Each record is checked whole and its name placed; the rest of it is read from the directory
  // when an entry is asked for (Header). The fixed part is read in place once its 46 bytes are
  // known to be there: a million records make the per-field checks of a cursor a good part of
  // the whole walk.
  std::size_t at = 0;
  for (std::uint64_t n = 0; n < e.entries; ++n) {
    if (at + central::kLength > read) readUpTo(at + central::kLength);
    const std::uint8_t* const r = dir + at;
    const std::size_t left = dirSize - at;
    if (left < central::Signature.Width || ReadField(r, central::Signature) != central::kSignature)
      throw rtl::EZipException(u"Invalid Zip Central Header signature");
    if (left < central::kLength) RaiseReadError();
    const std::size_t nameLen = ReadField(r, central::NameLength);
    const std::size_t extraLen = ReadField(r, central::ExtraLength);
    const std::size_t commentLen = ReadField(r, central::CommentLength);
    if (left - central::kLength < nameLen + extraLen + commentLen) RaiseReadError();
    const std::size_t recordEnd = at + central::kLength + nameLen + extraLen + commentLen;
    if (recordEnd > read) readUpTo(recordEnd);
    const std::string_view raw(reinterpret_cast<const char*>(r + central::kLength), nameLen);
    const std::string_view extra(raw.data() + nameLen, extraLen);
    std::uint64_t offset = ReadField(r, central::LocalHeaderOffset);
    if (offset == kSaturated32 || ReadField(r, central::CompressedSize) == kSaturated32 ||
        ReadField(r, central::UncompressedSize) == kSaturated32)
      offset = ReadRecord(r).LocalHeaderOffset;  // its ZIP64 field must hold what is saturated
    const std::string_view name = EntryNameUtf8(static_cast<std::uint16_t>(ReadField(r, central::Flag)),
                                                static_cast<std::uint16_t>(ReadField(r, central::MadeByVersion)), raw, extra, decoded);
    names->Add(static_cast<std::uint32_t>(at), name);
    at = recordEnd;
    if (n > 0 && offset <= lastOffset) FHeadersInOrder = false;
    lastOffset = offset;
  }
  readUpTo(dirSize);  // whatever follows the records is read too, as it always was
  FCentralDirOffset = e.offset;
  FFileNames = std::move(names);
  if (!FHeadersInOrder) {
    FSortedOffsets.reserve(FFileNames->size());
    for (std::size_t i = 0; i < FFileNames->size(); ++i) FSortedOffsets.push_back(Header(static_cast<int>(i)).LocalHeaderOffset);
    std::sort(FSortedOffsets.begin(), FSortedOffsets.end());
  }
}

TZipHeader TZipFile::Header(int Index) const { return ReadRecord(FFileNames->Record(static_cast<std::size_t>(Index))); }

}  // namespace zip
