// Opening an archive: find the end record (and its ZIP64 form), then walk the central directory.
#include <algorithm>
#include <limits>

#include "platform/zip/ZipFile.h"
#include "platform/zip/ZipFormat.h"

namespace zip {

using namespace format;

namespace {

[[noreturn]] void RaiseReadError() { throw rtl::EZipException(u"Error reading zip file"); }

struct EndRecord {
  std::uint64_t entries = 0;
  std::uint64_t dirSize = 0;
  std::uint64_t dirOffset = 0;
  std::uint64_t position = 0;  // where the directory must end: the end record or its ZIP64 form
};

// Applies the ZIP64 extended information extra field: it holds, in this order, the values whose
// 32-bit (or 16-bit) fields are saturated, and only those.
void ApplyZip64Extra(TZipHeader& h, const std::uint8_t* extra, std::size_t len, std::uint32_t diskStart) {
  bool needU = h.UncompressedSize == 0xFFFFFFFF, needC = h.CompressedSize == 0xFFFFFFFF;
  bool needO = h.LocalHeaderOffset == 0xFFFFFFFF;
  const bool needD = diskStart == 0xFFFF;
  for (std::size_t i = 0; i + 4 <= len;) {
    const std::uint16_t id = Le16(extra + i), size = Le16(extra + i + 2);
    i += 4;
    if (size > len - i) break;
    if (id == kZip64ExtraId) {
      const std::uint8_t* f = extra + i;
      std::size_t left = size;
      auto take = [&](bool need, std::uint64_t& value) {
        if (!need || left < 8) return need;
        value = Le64(f);
        f += 8;
        left -= 8;
        return false;
      };
      needU = take(needU, h.UncompressedSize);
      needC = take(needC, h.CompressedSize);
      needO = take(needO, h.LocalHeaderOffset);
      (void)needD;  // the disk number follows; single-disk archives only
      break;
    }
    i += size;
  }
  if (needU || needC || needO) RaiseReadError();
}

}  // namespace

void TZipFile::ReadDirectory() {
  if (FFileSize == 0) throw rtl::EZipException(u"Stream read error");
  if (FFileSize < kEndLen) RaiseReadError();

  // The end record lies in the last 22 bytes plus at most a 64 KiB comment.
  const std::uint64_t tailLen = std::min<std::uint64_t>(FFileSize, kEndLen + kMaxCommentLen);
  const std::uint64_t tailStart = FFileSize - tailLen;
  std::vector<std::uint8_t> tail(tailLen);
  if (!ReadAt(tail.data(), tail.size(), tailStart)) RaiseReadError();
  std::int64_t at = -1;
  for (std::int64_t i = static_cast<std::int64_t>(tailLen - kEndLen); i >= 0; --i) {
    const std::uint8_t* p = tail.data() + i;
    if (Le32(p) == kEndSig && static_cast<std::uint64_t>(i) + kEndLen + Le16(p + 20) <= tailLen) {
      at = i;
      break;
    }
  }
  if (at < 0) RaiseReadError();
  const std::uint8_t* e = tail.data() + at;
  EndRecord end;
  end.entries = Le16(e + 10);
  end.dirSize = Le32(e + 12);
  end.dirOffset = Le32(e + 16);
  end.position = tailStart + static_cast<std::uint64_t>(at);

  // A ZIP64 locator right before the end record points at the ZIP64 end record, whose values
  // replace the saturated 16- and 32-bit ones.
  if (end.position >= kZip64LocatorLen) {
    std::uint8_t loc[kZip64LocatorLen];
    if (!ReadAt(loc, sizeof loc, end.position - kZip64LocatorLen)) RaiseReadError();
    if (Le32(loc) == kZip64LocatorSig) {
      const std::uint64_t recOffset = Le64(loc + 8);
      std::uint8_t rec[kZip64EndLen];
      if (recOffset > end.position - kZip64LocatorLen || end.position - kZip64LocatorLen - recOffset < kZip64EndLen ||
          !ReadAt(rec, sizeof rec, recOffset) || Le32(rec) != kZip64EndSig)
        RaiseReadError();
      end.entries = Le64(rec + 32);
      end.dirSize = Le64(rec + 40);
      end.dirOffset = Le64(rec + 48);
      end.position = recOffset;
    }
  }

  if (end.dirOffset > end.position || end.dirSize > end.position - end.dirOffset) RaiseReadError();
  if (end.entries > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) RaiseReadError();
  std::vector<std::uint8_t> dir(end.dirSize);
  if (!ReadAt(dir.data(), dir.size(), end.dirOffset)) RaiseReadError();

  // Never trust the count for the allocation: a record takes at least 46 bytes.
  const std::size_t expected = static_cast<std::size_t>(std::min<std::uint64_t>(end.entries, dir.size() / kCentralHeaderLen + 1));
  FHeaders.reserve(expected);
  FFileNames.reserve(expected);
  std::size_t pos = 0;
  for (std::uint64_t n = 0; n < end.entries; ++n) {
    if (dir.size() - pos < 4 || Le32(dir.data() + pos) != kCentralHeaderSig)
      throw rtl::EZipException(u"Invalid Zip Central Header signature");
    if (dir.size() - pos < kCentralHeaderLen) RaiseReadError();
    const std::uint8_t* r = dir.data() + pos;
    TZipHeader h;
    h.MadeByVersion = Le16(r + 4);
    h.RequiredVersion = Le16(r + 6);
    h.Flag = Le16(r + 8);
    h.CompressionMethod = Le16(r + 10);
    h.ModifiedDateTime = Le32(r + 12);
    h.CRC32 = Le32(r + 16);
    h.CompressedSize = Le32(r + 20);
    h.UncompressedSize = Le32(r + 24);
    const std::size_t nameLen = Le16(r + 28), extraLen = Le16(r + 30), commentLen = Le16(r + 32);
    const std::uint32_t diskStart = Le16(r + 34);
    h.LocalHeaderOffset = Le32(r + 42);
    if (dir.size() - pos - kCentralHeaderLen < nameLen + extraLen + commentLen) RaiseReadError();
    const char* name = reinterpret_cast<const char*>(r + kCentralHeaderLen);
    h.RawFileName.assign(name, nameLen);
    ApplyZip64Extra(h, r + kCentralHeaderLen + nameLen, extraLen, diskStart);
    FFileNames.push_back((h.Flag & kFlagUtf8) ? rtl::Utf8ToString(h.RawFileName) : DecodeCp437(h.RawFileName));
    FHeaders.push_back(std::move(h));
    pos += kCentralHeaderLen + nameLen + extraLen + commentLen;
  }
  FCentralDirOffset = end.dirOffset;
  FSortedOffsets.reserve(FHeaders.size());
  for (const auto& h : FHeaders) FSortedOffsets.push_back(h.LocalHeaderOffset);
  std::sort(FSortedOffsets.begin(), FSortedOffsets.end());
}

}  // namespace zip
