// Reading an entry: a stored entry's bytes where they lie, a deflated entry inflated from its
// start (or a restart point) up to the part's end; the CRC-32 and declared size checked when a
// read in order from the start reaches the end.
#include "platform/zip/ZipEntryReader.h"

#include <zlib.h>

#include <algorithm>
#include <optional>

#include "platform/rtl/Trace.h"
#include "platform/zip/Crc32.h"
#include "platform/zip/EntryErrors.h"
#include "platform/zip/ReadPool.h"
#include "platform/zip/RestartPoints.h"
#include "platform/zip/StoredRead.h"
#include "platform/zip/ZipFormat.h"

namespace zip {

using errors::Raise;

namespace {

// Deflate cannot expand past about 1032:1 (a 258-byte match in two bits); a declared size
// beyond that is a lie, refused before anything is allocated.
constexpr std::uint64_t kMaxDeflateRatio = 1032;
constexpr std::uint64_t kDeflateSlack = 64;
// What the inflater reads of the compressed data at a time, and inflates at a time: pieces
// still in the cache for their CRC-32, one trip through memory.
constexpr std::size_t kInputChunk = 256 * 1024;
constexpr std::size_t kOutputChunk = 256 * 1024;
constexpr std::size_t kSkipChunk = 64 * 1024;
// What the background check reads at a time, so that it stops soon when its archive closes.
constexpr std::size_t kCheckPiece = 256 * 1024;

void CheckStoredSize(const TEntryPlace& p) {
  if (p.CompressedSize != p.UncompressedSize) Raise(errors::kWrongSize, p.Name);
}

void CheckDeflateSize(const TEntryPlace& p) {
  if (p.UncompressedSize > p.CompressedSize * kMaxDeflateRatio + kDeflateSlack) Raise(errors::kImpossibleSize, p.Name);
}

}  // namespace

// What a read found when it completed the content: the CRC-32 of the whole.
struct TZipEntryReader::TCompletion {
  bool Whole = false;
  std::uint32_t Crc = 0;
};

// One row of the decompressor table: how a method's declared size is checked before anything
// is read, and how the reader reads a part of it.
struct TZipEntryReader::TMethod {
  std::uint16_t Method;
  void (*CheckDeclaredSize)(const TEntryPlace& Place);
  std::size_t (TZipEntryReader::*Read)(std::uint8_t* out, std::size_t n, std::uint64_t offset, TCompletion& done);
};

const TZipEntryReader::TMethod& TZipEntryReader::MethodFor(const TEntryPlace& Place) {
  static constexpr TMethod kDecompressors[] = {
      {format::kMethodStored, CheckStoredSize, &TZipEntryReader::ReadStored},
      {format::kMethodDeflate, CheckDeflateSize, &TZipEntryReader::ReadDeflated},
  };
  if (Place.Flag & (format::kFlagEncrypted | format::kFlagStrongEncryption)) Raise(errors::kEncrypted, Place.Name);
  for (const auto& d : kDecompressors)
    if (d.Method == Place.Method) return d;
  throw rtl::EZipException(rtl::Format(u"The zip entry \"%s\" uses compression method %d, which is not supported",
                                       {Place.Name, std::int64_t{Place.Method}}));
}

void TZipEntryReader::CheckReadable(const TEntryPlace& Place) { MethodFor(Place).CheckDeclaredSize(Place); }

// The inflater of a deflated entry and where it stands.
struct TZipEntryReader::TInflate {
  z_stream zs{};
  bool ready = false;
  std::unique_ptr<std::uint8_t[]> in;  // the compressed data as read, inSize bytes at a time
  std::size_t inSize = 0;
  rtl::TBytes scratch;         // where skipped output goes
  std::uint64_t readPos = 0;   // of the next compressed byte
  std::uint64_t produced = 0;  // uncompressed bytes so far
  std::uint32_t crc = 0;       // of those bytes
  bool ended = false;          // the deflate stream's end was reached
  TInflate() { ready = inflateInit2(&zs, -MAX_WBITS) == Z_OK; }
  ~TInflate() {
    if (ready) inflateEnd(&zs);
  }
  TInflatePosition Position() const { return {produced, readPos - zs.avail_in, crc}; }
};

TZipEntryReader::TZipEntryReader(std::shared_ptr<const TZipSource> Source, TEntryPlace Place, TEntryShared Shared)
    : FSource(std::move(Source)), FPlace(std::move(Place)), FMethod(MethodFor(FPlace)), FShared(std::move(Shared)) {}

TZipEntryReader::~TZipEntryReader() {
  if (FInOrder && FNext > 0 && FNext < FPlace.UncompressedSize) {
    try {
      StartCheck();
    } catch (...) {
      // No memory to ask for it: the entry stays to be checked by a later reader.
    }
  }
}

void TZipEntryReader::Unreadable() {
  if (!FSource->Unchanged()) Raise(errors::kArchiveChanged, FSource->Name());
  Raise(errors::kUnreadable, FPlace.Name);
}

void TZipEntryReader::Damaged(const char16_t* Message) {
  if (!FSource->Unchanged()) Raise(errors::kArchiveChanged, FSource->Name());  // the file's fault, not the entry's
  FShared.Verdict->Conclude(evDamaged);
  Raise(Message, FPlace.Name);
}

bool TZipEntryReader::InOrder(std::uint64_t offset, std::size_t n) {
  const bool inOrder = FInOrder && offset == FNext;
  if (!inOrder) {
    FInOrder = false;
    StartCheck();
  }
  FNext = offset + n;
  return inOrder;
}

// The entry read whole by a reader of its own on the archive's pool, which shares its verdict
// and restart points: its check at the end concludes the verdict.
void TZipEntryReader::StartCheck() {
  if (!FShared.Pool || FShared.Verdict->Get() != evUnknown || !FShared.Verdict->ClaimCheck()) return;
  FShared.Pool->Post([source = FSource, place = FPlace, verdict = FShared.Verdict, points = FShared.Points](const std::atomic<bool>& stopping) {
    try {
      // Far reads of the entry wait for the points this read leaves (RestartPoints.h).
      rtl::trace::Mark("entry.check.begin");
      std::optional<TRestartPoints::TLead> lead;
      if (points) lead.emplace(*points);
      TZipEntryReader reader(source, place, TEntryShared{verdict, points, nullptr});
      rtl::TBytes piece(kCheckPiece);
      std::uint64_t at = 0;
      do {
        at += reader.ReadAt(piece.data(), piece.size(), at);
        if (lead) lead->Reached(at);
      } while (at < reader.Size() && reader.Verdict() == evUnknown && !stopping.load(std::memory_order_acquire));
      if (rtl::trace::Enabled()) rtl::trace::Mark("entry.check.end", std::to_string(at));
    } catch (const std::exception&) {
      // Damage is concluded by the reader; a read that failed for another cause leaves the
      // verdict open.
    }
  });
}

std::size_t TZipEntryReader::ReadAt(void* Buffer, std::size_t Count, std::uint64_t Offset) {
  if (FSource->KnownChanged()) Raise(errors::kArchiveChanged, FSource->Name());
  if (FShared.Verdict->Get() == evDamaged) Raise(errors::kKnownDamaged, FPlace.Name);
  const std::uint64_t size = FPlace.UncompressedSize;
  const std::size_t n = Offset >= size ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(Count, size - Offset));
  TCompletion done;
  const std::size_t got = (this->*FMethod.Read)(static_cast<std::uint8_t*>(Buffer), n, Offset, done);
  // Asked after the bytes are read: a write that raced the read has changed the file's status.
  if (!FSource->Unchanged()) Raise(errors::kArchiveChanged, FSource->Name());
  // Every read that completes the content is checked, whatever was found before: the bytes may
  // have changed since.
  if (done.Whole) {
    if (done.Crc != FPlace.CRC32) Damaged(errors::kBadCrc);
    FShared.Verdict->Conclude(evIntact);
  }
  return got;
}

std::size_t TZipEntryReader::ReadStored(std::uint8_t* out, std::size_t n, std::uint64_t offset, TCompletion& done) {
  std::uint32_t crc = 0;
  if (n > 0 && !ReadStoredRun(*FSource, FPlace.DataOffset + offset, out, n, crc, FShared.Pool.get())) Unreadable();
  const std::lock_guard lock(FLock);
  if (!InOrder(offset, n)) return n;
  FCrc = n == 0 ? FCrc : static_cast<std::uint32_t>(crc32_combine64(FCrc, crc, static_cast<z_off64_t>(n)));
  done = {FNext == FPlace.UncompressedSize, FCrc};
  return n;
}

// The inflater at the start of the data: the compressed data from memory when the local
// header's read brought it along.
static void ResetToStart(z_stream& zs, const TEntryPlace& place, std::uint64_t& readPos) {
  inflateReset(&zs);
  zs.next_in = nullptr;
  zs.avail_in = 0;
  readPos = place.DataOffset;
  if (place.DataInHead()) {
    zs.next_in = const_cast<std::uint8_t*>(place.Head->data() + (place.DataOffset - place.HeadOffset));
    zs.avail_in = static_cast<uInt>(place.CompressedSize);
    readPos = place.DataOffset + place.CompressedSize;
  }
}

// Starts the inflate again from the last restart point at or before offset when that is nearer
// than where it stands; from the very start when it stands past offset and no point is nearer.
void TZipEntryReader::RestartNear(std::uint64_t offset) {
  if (!FInflate) {
    auto f = std::make_unique<TInflate>();
    if (!f->ready) Raise(errors::kNoInflater, FPlace.Name);
    ResetToStart(f->zs, FPlace, f->readPos);
    FInflate = std::move(f);
  }
  TInflate& f = *FInflate;
  const bool usable = f.produced <= offset;
  if (FShared.Points) {
    if (FShared.Points->AwaitLead(offset, usable ? f.produced : 0)) rtl::trace::Mark("entry.range.waited", std::to_string(offset));
    TInflatePosition at;
    switch (FShared.Points->RestoreNear(offset, usable ? f.produced : 0, f.zs, at)) {
      case TRestartPoints::TRestore::Restored:
        f.readPos = at.InputAt;
        f.produced = at.Produced;
        f.crc = at.Crc;
        f.ended = false;
        return;
      case TRestartPoints::TRestore::Fresh: break;  // its state is the start's now
      case TRestartPoints::TRestore::None:
        if (usable) return;
        break;
    }
  } else if (usable) {
    return;
  }
  ResetToStart(f.zs, FPlace, f.readPos);
  f.produced = 0;
  f.crc = 0;
  f.ended = false;
}

// The inflater's next piece of compressed data, once it has used up the last one.
void TZipEntryReader::Refill() {
  TInflate& f = *FInflate;
  z_stream& zs = f.zs;
  const std::uint64_t dataEnd = FPlace.DataOffset + FPlace.CompressedSize;
  if (zs.avail_in != 0 || f.readPos >= dataEnd) return;
  if (!f.in) {
    f.inSize = static_cast<std::size_t>(std::clamp<std::uint64_t>(FPlace.CompressedSize, 1, kInputChunk));
    f.in = std::make_unique_for_overwrite<std::uint8_t[]>(f.inSize);
  }
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(f.inSize, dataEnd - f.readPos));
  if (!FSource->ReadAt(f.in.get(), k, f.readPos)) Unreadable();
  f.readPos += k;
  zs.next_in = f.in.get();
  zs.avail_in = static_cast<uInt>(k);
}

// Inflates exactly n more bytes into out; the caller keeps produced + n within the declared size.
// With n 0 it inflates to the stream's end, which must give nothing more.
void TZipEntryReader::InflateInto(std::uint8_t* out, std::size_t n) {
  TInflate& f = *FInflate;
  z_stream& zs = f.zs;
  const std::uint64_t dataEnd = FPlace.DataOffset + FPlace.CompressedSize;
  std::uint8_t overflow = 0;
  const bool toEnd = n == 0;  // past the declared size: the stream must end, giving nothing
  for (std::size_t got = 0; toEnd ? !f.ended : got < n;) {
    if (f.ended) Damaged(errors::kWrongSize);
    Refill();
    const std::size_t piece = toEnd ? 1 : std::min(n - got, kOutputChunk);
    zs.next_out = toEnd ? &overflow : out + got;
    zs.avail_out = static_cast<uInt>(piece);
    // The piece that reaches the declared end asks for the stream's end: zlib then keeps no
    // window of it (32 KiB copied after every call otherwise, for a whole small entry most of
    // its cost beyond the inflate), and says Z_BUF_ERROR where the stream goes on.
    const bool last = !toEnd && f.produced + piece == FPlace.UncompressedSize;
    const uInt before = zs.avail_out;
    int ret = inflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
    if (last && ret == Z_BUF_ERROR && zs.avail_out == 0) ret = Z_OK;
    const std::size_t wrote = before - zs.avail_out;
    if (toEnd && wrote > 0) Damaged(errors::kWrongSize);
    f.crc = Crc32Update(f.crc, out + got, wrote);
    got += wrote;
    f.produced += wrote;
    if (ret == Z_STREAM_END) f.ended = true;
    else if (ret != Z_OK && !(ret == Z_BUF_ERROR && zs.avail_in == 0 && f.readPos < dataEnd)) Damaged(errors::kCorrupt);
  }
}

std::size_t TZipEntryReader::ReadDeflated(std::uint8_t* out, std::size_t n, std::uint64_t offset, TCompletion& done) {
  const std::lock_guard lock(FLock);
  const std::uint64_t size = FPlace.UncompressedSize;
  InOrder(offset, n);
  // A read of nothing at the end concludes only what is already at hand, never a whole inflate.
  if (n == 0 && !(offset == size && (size == 0 || (FInflate && FInflate->produced == size)))) return 0;
  try {
    RestartNear(offset);
    TInflate& f = *FInflate;
    const auto leavePoint = [&] {
      if (FShared.Points && !f.ended) FShared.Points->Leave(f.zs, f.Position());
    };
    while (f.produced < offset) {
      if (f.scratch.empty()) f.scratch.resize(kSkipChunk);
      InflateInto(f.scratch.data(), static_cast<std::size_t>(std::min<std::uint64_t>(kSkipChunk, offset - f.produced)));
      leavePoint();
    }
    if (n > 0) InflateInto(out, n);
    leavePoint();
    if (f.produced == size) {
      InflateInto(nullptr, 0);  // past the declared size the stream must end, giving nothing
      done = {true, f.crc};
    }
  } catch (...) {
    FInflate.reset();  // half way through a step: the next read starts over
    throw;
  }
  return n;
}

}  // namespace zip
