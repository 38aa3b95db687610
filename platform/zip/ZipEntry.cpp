// Reading one entry: its local header, then its data, stored or inflated, checked against the
// size and CRC-32 that the central directory declares.
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <new>

#include "platform/rtl/SysUtils.h"
#include "platform/zip/Crc32.h"
#include "platform/zip/ZipFile.h"
#include "platform/zip/ZipFormat.h"

namespace zip {

using namespace format;
using rtl::String;

namespace {

// Deflate cannot expand past about 1032:1 (a 258-byte match in two bits); a declared size
// beyond that is a lie, refused before anything is allocated.
constexpr std::uint64_t kMaxDeflateRatio = 1032;
constexpr std::uint64_t kDeflateSlack = 64;
constexpr std::size_t kInputChunk = 256 * 1024;
constexpr std::size_t kLocalExtraSlack = 256;

[[noreturn]] void RaiseEntry(const char16_t* fmt, const String& name) {
  throw rtl::EZipException(rtl::Format(fmt, {name}));
}

struct Inflater {
  z_stream zs{};
  bool ready = false;
  Inflater() { ready = inflateInit2(&zs, -MAX_WBITS) == Z_OK; }
  ~Inflater() {
    if (ready) inflateEnd(&zs);
  }
};

}  // namespace

rtl::TBytes TZipFile::Read(int Index) const {
  rtl::TBytes bytes;
  Read(Index, bytes);
  return bytes;
}

void TZipFile::Read(int Index, rtl::TBytes& Bytes) const {
  Bytes.clear();
  CheckIndex(Index);
  const TZipHeader& h = FHeaders[static_cast<std::size_t>(Index)];
  const String& name = EntryName(Index);

  if (h.Flag & (kFlagEncrypted | kFlagStrongEncryption)) RaiseEntry(u"The zip entry \"%s\" is encrypted, which is not supported", name);
  if (h.CompressionMethod != kMethodStored && h.CompressionMethod != kMethodDeflate)
    throw rtl::EZipException(rtl::Format(u"The zip entry \"%s\" uses compression method %d, which is not supported",
                                         {name, std::int64_t{h.CompressionMethod}}));

  // The local header and the data must lie before the central directory and must not run into
  // the next entry's local header: overlapping entries are how some bombs repeat their data.
  // A small deflated entry is read together with its local header, in one system call; the
  // local extra field may differ from the directory's, hence the slack.
  if (h.LocalHeaderOffset > FCentralDirOffset || FCentralDirOffset - h.LocalHeaderOffset < kLocalHeaderLen)
    RaiseEntry(u"The zip entry \"%s\" has a damaged local header", name);
  std::size_t headLen = kLocalHeaderLen;
  if (h.CompressionMethod == kMethodDeflate && h.CompressedSize <= kInputChunk)
    headLen = static_cast<std::size_t>(std::min<std::uint64_t>(FCentralDirOffset - h.LocalHeaderOffset,
                                                              kLocalHeaderLen + h.RawFileName.size() + kLocalExtraSlack + h.CompressedSize));
  rtl::TBytes head(headLen);
  if (!ReadAt(head.data(), head.size(), h.LocalHeaderOffset) || Le32(head.data()) != kLocalHeaderSig)
    RaiseEntry(u"The zip entry \"%s\" has a damaged local header", name);
  const std::uint8_t* lh = head.data();
  const std::uint64_t dataOffset = h.LocalHeaderOffset + kLocalHeaderLen + Le16(lh + 26) + Le16(lh + 28);
  if (dataOffset > FCentralDirOffset || h.CompressedSize > FCentralDirOffset - dataOffset)
    RaiseEntry(u"The zip entry \"%s\" lies outside the archive's data", name);
  const std::uint64_t dataEnd = dataOffset + h.CompressedSize;
  const auto range = std::equal_range(FSortedOffsets.begin(), FSortedOffsets.end(), h.LocalHeaderOffset);
  if (range.second - range.first > 1 || (range.second != FSortedOffsets.end() && *range.second < dataEnd))
    RaiseEntry(u"The zip entry \"%s\" overlaps another entry", name);

  if (h.CompressionMethod == kMethodStored) {
    if (h.CompressedSize != h.UncompressedSize)
      RaiseEntry(u"The zip entry \"%s\" does not have the size its directory record declares", name);
  } else if (h.UncompressedSize > h.CompressedSize * kMaxDeflateRatio + kDeflateSlack) {
    RaiseEntry(u"The zip entry \"%s\" declares a size its compressed data cannot produce", name);
  }
  if (h.UncompressedSize > Bytes.max_size()) RaiseEntry(u"The zip entry \"%s\" is too large to read into memory", name);
  try {
    Bytes.resize(static_cast<std::size_t>(h.UncompressedSize));
  } catch (const std::bad_alloc&) {
    RaiseEntry(u"The zip entry \"%s\" is too large to read into memory", name);
  }

  if (h.CompressionMethod == kMethodStored) {
    if (!ReadAt(Bytes.data(), Bytes.size(), dataOffset)) RaiseEntry(u"The zip entry \"%s\" cannot be read", name);
  } else {
    Inflater inf;
    if (!inf.ready) RaiseEntry(u"The zip entry \"%s\" cannot be inflated: out of memory", name);
    z_stream& zs = inf.zs;
    std::uint64_t readPos = dataOffset, produced = 0;
    rtl::TBytes in;
    if (dataEnd - h.LocalHeaderOffset <= head.size()) {  // all of it came with the header
      zs.next_in = head.data() + (dataOffset - h.LocalHeaderOffset);
      zs.avail_in = static_cast<uInt>(h.CompressedSize);
      readPos = dataEnd;
    } else {
      in.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kInputChunk, std::max<std::uint64_t>(h.CompressedSize, 1))));
    }
    std::uint8_t overflow = 0;  // where output beyond the declared size would land
    for (;;) {
      if (zs.avail_in == 0 && readPos < dataEnd) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), dataEnd - readPos));
        if (!ReadAt(in.data(), n, readPos)) RaiseEntry(u"The zip entry \"%s\" cannot be read", name);
        readPos += n;
        zs.next_in = in.data();
        zs.avail_in = static_cast<uInt>(n);
      }
      const bool full = produced == Bytes.size();
      zs.next_out = full ? &overflow : Bytes.data() + produced;
      zs.avail_out = full ? 1 : static_cast<uInt>(std::min<std::uint64_t>(Bytes.size() - produced, std::numeric_limits<uInt>::max()));
      const uInt before = zs.avail_out;
      const int ret = inflate(&zs, Z_NO_FLUSH);
      const uInt wrote = before - zs.avail_out;
      if (full && wrote > 0) RaiseEntry(u"The zip entry \"%s\" does not have the size its directory record declares", name);
      produced += wrote;
      if (ret == Z_STREAM_END) break;
      if (ret == Z_OK) continue;
      if (ret == Z_BUF_ERROR && zs.avail_in == 0 && readPos < dataEnd) continue;
      RaiseEntry(u"The zip entry \"%s\" has corrupt compressed data", name);
    }
    if (produced != Bytes.size()) RaiseEntry(u"The zip entry \"%s\" does not have the size its directory record declares", name);
  }
  if (Crc32Update(0, Bytes.data(), Bytes.size()) != h.CRC32) RaiseEntry(u"The zip entry \"%s\" fails its CRC-32 check", name);
}

}  // namespace zip
