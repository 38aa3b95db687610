#pragma once
// Record layouts of the ZIP format (APPNOTE 6.3), each named once, and a cursor that reads
// little-endian fields in order.
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace zip::format {

// One fixed-width field of a record: where it starts and how many bytes it takes.
struct TField {
  std::size_t Offset;
  std::size_t Width;
  constexpr std::size_t End() const { return Offset + Width; }
};

// Whether fields, in order, cover a record of length bytes without gap or overlap.
constexpr bool Tiles(std::initializer_list<TField> fields, std::size_t length) {
  std::size_t at = 0;
  for (const TField& f : fields) {
    if (f.Offset != at) return false;
    at = f.End();
  }
  return at == length;
}

// Local file header; the name and the local extra field follow, then the data.
namespace local {
constexpr std::uint32_t kSignature = 0x04034b50;
constexpr TField Signature{0, 4}, NeededVersion{4, 2}, Flag{6, 2}, Method{8, 2}, ModifiedDateTime{10, 4}, Crc32{14, 4},
    CompressedSize{18, 4}, UncompressedSize{22, 4}, NameLength{26, 2}, ExtraLength{28, 2};
constexpr std::size_t kLength = 30;
static_assert(Tiles({Signature, NeededVersion, Flag, Method, ModifiedDateTime, Crc32, CompressedSize, UncompressedSize,
                     NameLength, ExtraLength},
                    kLength));
}  // namespace local

// Central directory record; the name, the extra field and the comment follow.
namespace central {
constexpr std::uint32_t kSignature = 0x02014b50;
constexpr TField Signature{0, 4}, MadeByVersion{4, 2}, NeededVersion{6, 2}, Flag{8, 2}, Method{10, 2},
    ModifiedDateTime{12, 4}, Crc32{16, 4}, CompressedSize{20, 4}, UncompressedSize{24, 4}, NameLength{28, 2},
    ExtraLength{30, 2}, CommentLength{32, 2}, DiskStart{34, 2}, InternalAttributes{36, 2}, ExternalAttributes{38, 4},
    LocalHeaderOffset{42, 4};
constexpr std::size_t kLength = 46;
static_assert(Tiles({Signature, MadeByVersion, NeededVersion, Flag, Method, ModifiedDateTime, Crc32, CompressedSize,
                     UncompressedSize, NameLength, ExtraLength, CommentLength, DiskStart, InternalAttributes,
                     ExternalAttributes, LocalHeaderOffset},
                    kLength));
}  // namespace central

// End of central directory record; the archive comment follows.
namespace end {
constexpr std::uint32_t kSignature = 0x06054b50;
constexpr TField Signature{0, 4}, Disk{4, 2}, DirectoryDisk{6, 2}, DiskEntries{8, 2}, Entries{10, 2},
    DirectorySize{12, 4}, DirectoryOffset{16, 4}, CommentLength{20, 2};
constexpr std::size_t kLength = 22;
constexpr std::size_t kMaxCommentLength = 0xFFFF;
static_assert(Tiles({Signature, Disk, DirectoryDisk, DiskEntries, Entries, DirectorySize, DirectoryOffset, CommentLength},
                    kLength));
}  // namespace end

// ZIP64 end of central directory locator, right before the end record.
namespace zip64locator {
constexpr std::uint32_t kSignature = 0x07064b50;
constexpr TField Signature{0, 4}, EndDisk{4, 4}, EndOffset{8, 8}, Disks{16, 4};
constexpr std::size_t kLength = 20;
static_assert(Tiles({Signature, EndDisk, EndOffset, Disks}, kLength));
}  // namespace zip64locator

// ZIP64 end of central directory record (its fixed part).
namespace zip64end {
constexpr std::uint32_t kSignature = 0x06064b50;
constexpr TField Signature{0, 4}, RecordSize{4, 8}, MadeByVersion{12, 2}, NeededVersion{14, 2}, Disk{16, 4},
    DirectoryDisk{20, 4}, DiskEntries{24, 8}, Entries{32, 8}, DirectorySize{40, 8}, DirectoryOffset{48, 8};
constexpr std::size_t kLength = 56;
static_assert(Tiles({Signature, RecordSize, MadeByVersion, NeededVersion, Disk, DirectoryDisk, DiskEntries, Entries,
                     DirectorySize, DirectoryOffset},
                    kLength));
}  // namespace zip64end

// Extra fields: a 16-bit id and a 16-bit size before each one's data.
constexpr std::size_t kExtraHeaderLength = 4;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
// Info-ZIP Unicode path: version 1, the CRC-32 of the record's name, then that name in UTF-8.
constexpr std::uint16_t kUnicodePathExtraId = 0x7075;

constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagStrongEncryption = 0x0040;
constexpr std::uint16_t kFlagUtf8 = 0x0800;

constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflate = 8;

// The host in the upper byte of "version made by" whose names are the system's own bytes.
constexpr std::uint8_t kHostUnix = 3;
constexpr std::uint8_t kHostMacOsX = 19;

// Reads a record from its start, field after field; reading past the end gives zeros and
// marks the cursor failed, so that a caller checks once at the end.
class TFieldCursor {
 public:
  TFieldCursor(const std::uint8_t* data, std::size_t size) : FData(data), FSize(size) {}

  std::uint8_t U8() { return static_cast<std::uint8_t>(Take(1)); }
  std::uint16_t U16() { return static_cast<std::uint16_t>(Take(2)); }
  std::uint32_t U32() { return static_cast<std::uint32_t>(Take(4)); }
  std::uint64_t U64() { return Take(8); }
  // The field f, which must be the next one: the layout and the reading cannot drift apart.
  std::uint64_t Field(const TField& f) {
    assert(FPos == f.Offset);
    return Take(f.Width);
  }
  std::string_view Bytes(std::size_t n) {
    if (n > Left()) {
      Fail();
      return {};
    }
    const std::string_view s(reinterpret_cast<const char*>(FData + FPos), n);
    FPos += n;
    return s;
  }
  // A cursor over the next n bytes, which this one skips.
  TFieldCursor Sub(std::size_t n) {
    if (n > Left()) {
      Fail();
      return TFieldCursor(nullptr, 0);
    }
    const TFieldCursor sub(FData + FPos, n);
    FPos += n;
    return sub;
  }
  void Skip(std::size_t n) {
    if (n > Left()) Fail();
    else FPos += n;
  }

  std::size_t Left() const { return FSize - FPos; }
  std::size_t Position() const { return FPos; }
  bool Failed() const { return FFailed; }

 private:
  std::uint64_t Take(std::size_t width) {
    if (width > Left()) {
      Fail();
      return 0;
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(FData[FPos + i]) << (8 * i);
    FPos += width;
    return v;
  }
  void Fail() {
    FFailed = true;
    FPos = FSize;
  }

  const std::uint8_t* FData;
  std::size_t FSize;
  std::size_t FPos = 0;
  bool FFailed = false;
};

// A field of a record in memory whose length is known: a single field looked at alone, or the
// fixed part of each central directory record, which an open reads once for every entry.
inline std::uint64_t ReadField(const std::uint8_t* record, const TField& f) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < f.Width; ++i) v |= static_cast<std::uint64_t>(record[f.Offset + i]) << (8 * i);
  return v;
}

}  // namespace zip::format
