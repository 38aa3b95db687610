// Reading part of one entry: a stored entry's bytes where they lie, a deflated entry inflated
// from its start up to the part's end by the inflater this reader keeps.
#include "platform/zip/ZipEntryReader.h"

#include <zlib.h>

#include <algorithm>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/SysUtils.h"
#include "platform/zip/Crc32.h"
#include "platform/zip/StoredRead.h"
#include "platform/zip/ZipFormat.h"

namespace zip {

namespace {

// What the inflater reads of the compressed data at a time.
constexpr std::size_t kInputChunk = 256 * 1024;
constexpr std::size_t kSkipChunk = 64 * 1024;
// A deflated entry from this size on keeps points to restart its inflate from, so that a range
// costs the inflate from the point before it, not from the start: at most 128 of them, each the
// inflater's state with its 32 KiB window (some 44 KB), at least 4 MiB apart. For 1 GiB that is
// 8 MiB apart in 5.6 MB, and a range inflates 4 MiB on average in place of half the entry.
constexpr std::uint64_t kPointsFrom = 16ull << 20;
constexpr std::uint64_t kMinPointInterval = 4ull << 20;
constexpr std::uint64_t kMaxPoints = 128;

[[noreturn]] void Raise(const char16_t* fmt, const rtl::String& name) { throw rtl::EZipException(rtl::Format(fmt, {name})); }

constexpr const char16_t* kWrongSize = u"The zip entry \"%s\" does not have the size its directory record declares";
constexpr const char16_t* kCorrupt = u"The zip entry \"%s\" has corrupt compressed data";
constexpr const char16_t* kBadCrc = u"The zip entry \"%s\" fails its CRC-32 check";
constexpr const char16_t* kKnownDamaged = u"The zip entry \"%s\" is damaged: it failed its check";
constexpr const char16_t* kUnreadable = u"The zip entry \"%s\" cannot be read";

}  // namespace

// The inflater's whole state after some output, and where in the compressed data it stood.
struct TRestartPoint {
  z_stream zs{};
  std::uint64_t produced = 0;
  std::uint64_t inputAt = 0;
  std::uint32_t crc = 0;
  ~TRestartPoint() { inflateEnd(&zs); }
};

struct TRestartPoints {
  std::mutex lock;
  std::vector<std::unique_ptr<TRestartPoint>> points;  // the k-th lies at or just past (k + 1) * interval
};

TEntryCheck::TEntryCheck() : FPoints(std::make_unique<TRestartPoints>()) {}
TEntryCheck::~TEntryCheck() = default;

namespace {

std::uint64_t PointInterval(std::uint64_t size) {
  return std::max(kMinPointInterval, (size + kMaxPoints - 1) / kMaxPoints);
}

}  // namespace

struct TZipEntryReader::TInflate {
  z_stream zs{};
  bool ready = false;
  rtl::TBytes in;
  rtl::TBytes scratch;         // where skipped output goes
  std::uint64_t readPos = 0;   // of the next compressed byte
  std::uint64_t produced = 0;  // uncompressed bytes so far
  std::uint32_t crc = 0;       // of those bytes
  bool ended = false;          // the deflate stream's end was reached
  TInflate() { ready = inflateInit2(&zs, -MAX_WBITS) == Z_OK; }
  ~TInflate() {
    if (ready) inflateEnd(&zs);
  }
};

TZipEntryReader::TZipEntryReader(std::shared_ptr<const TZipSource> Source, TEntryPlace Place, std::shared_ptr<TEntryCheck> Check)
    : FSource(std::move(Source)), FPlace(std::move(Place)), FCheck(Check ? std::move(Check) : std::make_shared<TEntryCheck>()) {}

TZipEntryReader::~TZipEntryReader() = default;

void TZipEntryReader::Damaged(const char16_t* Message) {
  FCheck->Conclude(evDamaged);
  Raise(Message, FPlace.Name);
}

std::size_t TZipEntryReader::ReadAt(void* Buffer, std::size_t Count, std::uint64_t Offset) {
  if (FCheck->Verdict() == evDamaged) Raise(kKnownDamaged, FPlace.Name);
  const std::uint64_t size = FPlace.UncompressedSize;
  const std::size_t n = Offset >= size ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(Count, size - Offset));
  auto* out = static_cast<std::uint8_t*>(Buffer);
  return FPlace.Method == format::kMethodStored ? ReadStored(out, n, Offset) : ReadDeflated(out, n, Offset);
}

std::size_t TZipEntryReader::ReadStored(std::uint8_t* out, std::size_t n, std::uint64_t offset) {
  std::uint32_t crc = 0;
  if (n > 0 && !ReadStoredRun(*FSource, FPlace.DataOffset + offset, out, n, crc)) Raise(kUnreadable, FPlace.Name);
  {
    const std::lock_guard lock(FLock);
    if (n > 0 && offset == FInOrder) {
      FCrc = static_cast<std::uint32_t>(crc32_combine64(FCrc, crc, static_cast<z_off64_t>(n)));
      FInOrder += n;
    }
  }
  if (offset + n == FPlace.UncompressedSize) {
    const std::lock_guard lock(FLock);
    if (FInOrder == FPlace.UncompressedSize) {
      if (FCrc != FPlace.CRC32) Damaged(kBadCrc);
      FCheck->Conclude(evIntact);
    }
  }
  return n;
}

void TZipEntryReader::Restart() {
  if (!FInflate) {
    FInflate = std::make_unique<TInflate>();
    if (!FInflate->ready) {
      FInflate.reset();
      Raise(u"The zip entry \"%s\" cannot be inflated: out of memory", FPlace.Name);
    }
    FInflate->in.resize(static_cast<std::size_t>(std::clamp<std::uint64_t>(FPlace.CompressedSize, 1, kInputChunk)));
  } else {
    inflateReset(&FInflate->zs);
  }
  TInflate& f = *FInflate;
  f.zs.avail_in = 0;
  f.readPos = FPlace.DataOffset;
  f.produced = 0;
  f.crc = 0;
  f.ended = false;
}

// Inflates exactly n more bytes into out; the caller keeps produced + n within the declared size.
// The inflater's next piece of compressed data, once it has used up the last one.
void TZipEntryReader::Refill() {
  TInflate& f = *FInflate;
  z_stream& zs = f.zs;
  const std::uint64_t dataEnd = FPlace.DataOffset + FPlace.CompressedSize;
  if (zs.avail_in != 0 || f.readPos >= dataEnd) return;
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(f.in.size(), dataEnd - f.readPos));
  if (!FSource->ReadAt(f.in.data(), k, f.readPos)) Raise(kUnreadable, FPlace.Name);
  f.readPos += k;
  zs.next_in = f.in.data();
  zs.avail_in = static_cast<uInt>(k);
}

std::size_t TZipEntryReader::InflateInto(std::uint8_t* out, std::size_t n) {
  TInflate& f = *FInflate;
  z_stream& zs = f.zs;
  const std::uint64_t dataEnd = FPlace.DataOffset + FPlace.CompressedSize;
  std::size_t got = 0;
  while (got < n) {
    if (f.ended) Damaged(kWrongSize);
    Refill();
    zs.next_out = out + got;
    zs.avail_out = static_cast<uInt>(std::min<std::size_t>(n - got, 1u << 30));
    const uInt before = zs.avail_out;
    const int ret = inflate(&zs, Z_NO_FLUSH);
    const std::size_t wrote = before - zs.avail_out;
    f.crc = Crc32Update(f.crc, out + got, wrote);
    got += wrote;
    f.produced += wrote;
    if (ret == Z_STREAM_END) f.ended = true;
    else if (ret == Z_OK) continue;
    else if (!(ret == Z_BUF_ERROR && zs.avail_in == 0 && f.readPos < dataEnd)) Damaged(kCorrupt);
  }
  return got;
}

// Past the declared size the deflate stream must end, with nothing more to give, and the whole
// content must match its CRC-32.
void TZipEntryReader::InflateToEnd() {
  TInflate& f = *FInflate;
  z_stream& zs = f.zs;
  const std::uint64_t dataEnd = FPlace.DataOffset + FPlace.CompressedSize;
  std::uint8_t overflow = 0;
  while (!f.ended) {
    Refill();
    zs.next_out = &overflow;
    zs.avail_out = 1;
    const int ret = inflate(&zs, Z_NO_FLUSH);
    if (zs.avail_out == 0) Damaged(kWrongSize);
    if (ret == Z_STREAM_END) f.ended = true;
    else if (ret == Z_OK) continue;
    else if (!(ret == Z_BUF_ERROR && zs.avail_in == 0 && f.readPos < dataEnd)) Damaged(kCorrupt);
  }
  if (f.crc != FPlace.CRC32) Damaged(kBadCrc);
  FCheck->Conclude(evIntact);
}

// Leaves a point where this reader's inflate stands when it has just passed the next multiple
// of the interval and nobody has left one there yet.
void TZipEntryReader::LeavePoint() {
  const TInflate& f = *FInflate;
  if (FPlace.UncompressedSize < kPointsFrom || f.ended) return;
  const std::uint64_t interval = PointInterval(FPlace.UncompressedSize);
  if (f.produced < interval) return;
  const std::size_t k = static_cast<std::size_t>(f.produced / interval - 1);
  TRestartPoints& points = FCheck->Points();
  const std::lock_guard lock(points.lock);
  if (points.points.size() <= k) points.points.resize(k + 1);
  if (points.points[k]) return;
  auto point = std::make_unique<TRestartPoint>();
  if (inflateCopy(&point->zs, const_cast<z_stream*>(&f.zs)) != Z_OK) return;  // no memory: no point
  point->produced = f.produced;
  point->inputAt = f.readPos - f.zs.avail_in;
  point->crc = f.crc;
  points.points[k] = std::move(point);
}

// Starts the inflate again from the last point at or before offset when that is nearer than
// where it stands; from the very start when it stands past offset and no point is nearer.
void TZipEntryReader::RestartNear(std::uint64_t offset) {
  const bool usable = FInflate && FInflate->produced <= offset;
  if (FPlace.UncompressedSize >= kPointsFrom) {
    const std::uint64_t interval = PointInterval(FPlace.UncompressedSize);
    TRestartPoints& points = FCheck->Points();
    const std::lock_guard lock(points.lock);
    for (std::size_t k = std::min<std::size_t>(points.points.size(), static_cast<std::size_t>(offset / interval)); k-- > 0;) {
      const TRestartPoint* p = points.points[k].get();
      if (!p || p->produced > offset) continue;
      if (usable && p->produced <= FInflate->produced) break;  // where it stands is nearer
      if (!FInflate) Restart();
      TInflate& f = *FInflate;
      inflateEnd(&f.zs);
      if (inflateCopy(&f.zs, const_cast<z_stream*>(&p->zs)) != Z_OK) {
        f.ready = false;
        FInflate.reset();
        break;
      }
      f.zs.next_in = nullptr;
      f.zs.avail_in = 0;
      f.readPos = p->inputAt;
      f.produced = p->produced;
      f.crc = p->crc;
      f.ended = false;
      return;
    }
  }
  if (!FInflate || FInflate->produced > offset) Restart();
}

std::size_t TZipEntryReader::ReadDeflated(std::uint8_t* out, std::size_t n, std::uint64_t offset) {
  const std::lock_guard lock(FLock);
  const std::uint64_t size = FPlace.UncompressedSize;
  // A read of nothing at the end concludes only what is already at hand, never a whole inflate.
  if (n == 0 && !(offset == size && (size == 0 || (FInflate && FInflate->produced == size)))) return 0;
  try {
    RestartNear(offset);
    TInflate& f = *FInflate;
    while (f.produced < offset) {
      if (f.scratch.empty()) f.scratch.resize(kSkipChunk);
      InflateInto(f.scratch.data(), static_cast<std::size_t>(std::min<std::uint64_t>(kSkipChunk, offset - f.produced)));
      LeavePoint();
    }
    InflateInto(out, n);
    LeavePoint();
    if (f.produced == size && !(f.ended && FCheck->Verdict() == evIntact)) InflateToEnd();
  } catch (...) {
    FInflate.reset();  // half way through a step: the next read starts over
    throw;
  }
  return n;
}

}  // namespace zip
