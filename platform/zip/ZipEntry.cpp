// Reading one entry: locate its data behind the local header, decompress it by its method,
// then check the size and CRC-32 that the central directory declares.
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <new>
#include <vector>

#include "platform/rtl/SysUtils.h"
#include "platform/zip/Crc32.h"
#include "platform/zip/StoredRead.h"
#include "platform/zip/ZipBackgroundCheck.h"
#include "platform/zip/ZipFile.h"
#include "platform/zip/ZipFormat.h"

namespace zip {

using namespace format;
using rtl::String;

// Where an entry's compressed data lies, and what of the archive around it has been read.
struct TEntryData {
  std::uint64_t Offset = 0;  // of the first byte of data
  std::uint64_t Size = 0;    // compressed
  // The bytes read from the local header on; for a small deflated entry they hold its data.
  rtl::TBytes Head;
  std::uint64_t HeadOffset = 0;
  bool InHead() const { return Offset + Size - HeadOffset <= Head.size(); }
  const std::uint8_t* FromHead() const { return Head.data() + (Offset - HeadOffset); }
};

namespace {

// Deflate cannot expand past about 1032:1 (a 258-byte match in two bits); a declared size
// beyond that is a lie, refused before anything is allocated.
constexpr std::uint64_t kMaxDeflateRatio = 1032;
constexpr std::uint64_t kDeflateSlack = 64;
constexpr std::size_t kInputChunk = 256 * 1024;
// Inflated in pieces that are still in the cache for their CRC-32: one trip through memory.
constexpr std::size_t kOutputChunk = 256 * 1024;
constexpr std::size_t kLocalExtraSlack = 256;

[[noreturn]] void RaiseEntry(const char16_t* fmt, const String& name) {
  throw rtl::EZipException(rtl::Format(fmt, {name}));
}
[[noreturn]] void RaiseWrongSize(const String& name) {
  RaiseEntry(u"The zip entry \"%s\" does not have the size its directory record declares", name);
}

// --- stored

void CheckStoredSize(const TZipHeader& h, const String& name) {
  if (h.CompressedSize != h.UncompressedSize) RaiseWrongSize(name);
}

std::uint64_t ReadStored(const TZipSource& source, const TEntryData& data, rtl::TBytes& out, std::uint32_t& crc, const String& name) {
  if (!ReadStoredRun(source, data.Offset, out.data(), out.size(), crc)) RaiseEntry(u"The zip entry \"%s\" cannot be read", name);
  return out.size();
}

// --- deflate

void CheckDeflateSize(const TZipHeader& h, const String& name) {
  if (h.UncompressedSize > h.CompressedSize * kMaxDeflateRatio + kDeflateSlack)
    RaiseEntry(u"The zip entry \"%s\" declares a size its compressed data cannot produce", name);
}

struct Inflater {
  z_stream zs{};
  bool ready = false;
  Inflater() { ready = inflateInit2(&zs, -MAX_WBITS) == Z_OK; }
  ~Inflater() {
    if (ready) inflateEnd(&zs);
  }
};

// Inflates into out, which has the declared size; output beyond it is an error at once.
std::uint64_t Inflate(const TZipSource& source, const TEntryData& data, rtl::TBytes& out, std::uint32_t& crc, const String& name) {
  Inflater inf;
  if (!inf.ready) RaiseEntry(u"The zip entry \"%s\" cannot be inflated: out of memory", name);
  z_stream& zs = inf.zs;
  const std::uint64_t dataEnd = data.Offset + data.Size;
  std::uint64_t readPos = data.Offset, produced = 0;
  rtl::TBytes in;
  if (data.InHead()) {
    zs.next_in = const_cast<std::uint8_t*>(data.FromHead());
    zs.avail_in = static_cast<uInt>(data.Size);
    readPos = dataEnd;
  } else {
    in.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kInputChunk, std::max<std::uint64_t>(data.Size, 1))));
  }
  std::uint8_t overflow = 0;  // where output beyond the declared size would land
  crc = 0;
  for (;;) {
    if (zs.avail_in == 0 && readPos < dataEnd) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), dataEnd - readPos));
      if (!source.ReadAt(in.data(), n, readPos)) RaiseEntry(u"The zip entry \"%s\" cannot be read", name);
      readPos += n;
      zs.next_in = in.data();
      zs.avail_in = static_cast<uInt>(n);
    }
    const bool full = produced == out.size();
    zs.next_out = full ? &overflow : out.data() + produced;
    zs.avail_out = full ? 1 : static_cast<uInt>(std::min<std::uint64_t>(out.size() - produced, kOutputChunk));
    const uInt before = zs.avail_out;
    const int ret = inflate(&zs, Z_NO_FLUSH);
    const uInt wrote = before - zs.avail_out;
    if (full && wrote > 0) RaiseWrongSize(name);
    crc = Crc32Update(crc, out.data() + produced, wrote);
    produced += wrote;
    if (ret == Z_STREAM_END) return produced;
    if (ret == Z_OK) continue;
    if (ret == Z_BUF_ERROR && zs.avail_in == 0 && readPos < dataEnd) continue;
    RaiseEntry(u"The zip entry \"%s\" has corrupt compressed data", name);
  }
}

// --- by method

struct TDecompressor {
  std::uint16_t Method;
  // Raises when the declared size cannot come from the compressed data; before any allocation.
  void (*CheckDeclaredSize)(const TZipHeader& h, const String& name);
  // Fills out, sized as declared, and gives how many bytes the data produced and their CRC-32.
  std::uint64_t (*Decompress)(const TZipSource& source, const TEntryData& data, rtl::TBytes& out, std::uint32_t& crc,
                              const String& name);
};

constexpr TDecompressor kDecompressors[] = {
    {kMethodStored, CheckStoredSize, ReadStored},
    {kMethodDeflate, CheckDeflateSize, Inflate},
};

const TDecompressor& DecompressorFor(const TZipHeader& h, const String& name) {
  if (h.Flag & (kFlagEncrypted | kFlagStrongEncryption)) RaiseEntry(u"The zip entry \"%s\" is encrypted, which is not supported", name);
  for (const auto& d : kDecompressors)
    if (d.Method == h.CompressionMethod) return d;
  throw rtl::EZipException(rtl::Format(u"The zip entry \"%s\" uses compression method %d, which is not supported",
                                       {name, std::int64_t{h.CompressionMethod}}));
}

void Allocate(const TZipHeader& h, rtl::TBytes& out, const String& name) {
  if (h.UncompressedSize > out.max_size()) RaiseEntry(u"The zip entry \"%s\" is too large to read into memory", name);
  try {
    out.resize(static_cast<std::size_t>(h.UncompressedSize));
  } catch (const std::bad_alloc&) {
    RaiseEntry(u"The zip entry \"%s\" is too large to read into memory", name);
  }
}

void CheckSizeAndCrc(const TZipHeader& h, std::uint64_t produced, std::uint32_t crc, const String& name) {
  if (produced != h.UncompressedSize) RaiseWrongSize(name);
  if (crc != h.CRC32) RaiseEntry(u"The zip entry \"%s\" fails its CRC-32 check", name);
}

}  // namespace

// The local header and the data must lie before the central directory and must not run into
// the next entry's local header: overlapping entries are how some bombs repeat their data. A
// small deflated entry is read together with its local header, in one system call; the local
// extra field may differ from the directory's, hence the slack.
TEntryData TZipFile::LocateData(int Index, const String& name) const {
  const TZipHeader& h = FHeaders[static_cast<std::size_t>(Index)];
  if (h.LocalHeaderOffset > FCentralDirOffset || FCentralDirOffset - h.LocalHeaderOffset < local::kLength)
    RaiseEntry(u"The zip entry \"%s\" has a damaged local header", name);
  TEntryData data;
  data.HeadOffset = h.LocalHeaderOffset;
  std::size_t headLen = local::kLength;
  if (h.CompressionMethod == kMethodDeflate && h.CompressedSize <= kInputChunk)
    headLen = static_cast<std::size_t>(std::min<std::uint64_t>(
        FCentralDirOffset - h.LocalHeaderOffset, local::kLength + FFileNames->Utf8(static_cast<std::size_t>(Index)).size() + kLocalExtraSlack + h.CompressedSize));
  data.Head.resize(headLen);
  if (!FSource->ReadAt(data.Head.data(), data.Head.size(), h.LocalHeaderOffset) ||
      ReadField(data.Head.data(), local::Signature) != local::kSignature)
    RaiseEntry(u"The zip entry \"%s\" has a damaged local header", name);
  data.Offset = h.LocalHeaderOffset + local::kLength + ReadField(data.Head.data(), local::NameLength) +
                ReadField(data.Head.data(), local::ExtraLength);
  data.Size = h.CompressedSize;
  if (data.Offset > FCentralDirOffset || data.Size > FCentralDirOffset - data.Offset)
    RaiseEntry(u"The zip entry \"%s\" lies outside the archive's data", name);
  if (FHeadersInOrder) {
    const std::size_t next = static_cast<std::size_t>(Index) + 1;
    if (next < FHeaders.size() && FHeaders[next].LocalHeaderOffset < data.Offset + data.Size)
      RaiseEntry(u"The zip entry \"%s\" overlaps another entry", name);
  } else {
    const auto range = std::equal_range(FSortedOffsets.begin(), FSortedOffsets.end(), h.LocalHeaderOffset);
    if (range.second - range.first > 1 || (range.second != FSortedOffsets.end() && *range.second < data.Offset + data.Size))
      RaiseEntry(u"The zip entry \"%s\" overlaps another entry", name);
  }
  return data;
}

rtl::TBytes TZipFile::Read(int Index) const {
  rtl::TBytes bytes;
  Read(Index, bytes);
  return bytes;
}

TEntryData TZipFile::Prepare(int Index, String& name) const {
  CheckIndex(Index);
  const TZipHeader& h = FHeaders[static_cast<std::size_t>(Index)];
  name = EntryName(Index);
  const TDecompressor& decompressor = DecompressorFor(h, name);
  TEntryData data = LocateData(Index, name);
  decompressor.CheckDeclaredSize(h, name);
  return data;
}

void TZipFile::Read(int Index, rtl::TBytes& Bytes) const {
  Bytes.clear();
  String name;
  const TEntryData data = Prepare(Index, name);
  const TZipHeader& h = FHeaders[static_cast<std::size_t>(Index)];
  const TDecompressor& decompressor = DecompressorFor(h, name);
  Allocate(h, Bytes, name);
  std::uint32_t crc = 0;
  const std::uint64_t produced = decompressor.Decompress(*FSource, data, Bytes, crc, name);
  CheckSizeAndCrc(h, produced, crc, name);
}

}  // namespace zip

namespace zip {

std::shared_ptr<TEntryCheck> TZipFile::CheckOf(int Index) const {
  const std::lock_guard lock(FChecksLock);
  auto& check = FChecks[Index];
  if (!check) check = std::make_shared<TEntryCheck>();
  return check;
}

std::unique_ptr<TZipEntryReader> TZipFile::OpenEntry(int Index) const {
  String name;
  const TEntryData data = Prepare(Index, name);
  const TZipHeader& h = FHeaders[static_cast<std::size_t>(Index)];
  const TEntryPlace place{data.Offset, h.CompressedSize, h.UncompressedSize, h.CRC32, h.CompressionMethod, name};
  const std::shared_ptr<TEntryCheck> check = CheckOf(Index);
  if (check->Verdict() == evDamaged) RaiseEntry(u"The zip entry \"%s\" is damaged: it failed its check", name);
  {
    const std::lock_guard lock(FChecksLock);
    if (check->Verdict() == evUnknown && !check->Checking()) {
      check->SetChecking();
      if (!FBackgroundCheck) FBackgroundCheck = std::make_unique<TBackgroundCheck>();
      FBackgroundCheck->Add(std::make_unique<TZipEntryReader>(FSource, place, check));
    }
  }
  return std::make_unique<TZipEntryReader>(FSource, place, check);
}

TEntryVerdict TZipFile::EntryVerdict(int Index) const {
  CheckIndex(Index);
  const std::lock_guard lock(FChecksLock);
  const auto it = FChecks.find(Index);
  return it == FChecks.end() ? evUnknown : it->second->Verdict();
}

}  // namespace zip
