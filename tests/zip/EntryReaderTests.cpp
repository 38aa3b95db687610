// Reading parts of one entry: any offset of a stored or deflated entry gives the entry's own
// bytes, a reader outlives its archive, and damage is refused once it is seen.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "platform/rtl/Exceptions.h"
#include "platform/zip/ZipFile.h"
#include "platform/zip/ZipFormat.h"
#include "tests/support/TempDir.h"
#include "tests/support/VerdictWait.h"
#include "tests/support/ZipBuilder.h"

using namespace testsupport;
using zip::TZipFile;

namespace {

struct Method {
  const char* name;
  std::uint16_t method;
};
constexpr Method kMethods[] = {{"stored", 0}, {"deflated", 8}};

Bytes Slice(const Bytes& b, std::uint64_t at, std::size_t n) {
  if (at >= b.size()) return {};
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(b.size(), at + n)));
}

Bytes ReadPart(zip::TZipEntryReader& r, std::uint64_t at, std::size_t n) {
  Bytes out(n);
  out.resize(r.ReadAt(out.data(), n, at));
  return out;
}

class EntryReader : public ::testing::Test {
 protected:
  // An archive of a small entry, then data under method, then a small entry.
  void Open(const Bytes& data, std::uint16_t method, const std::function<void(ZipEntrySpec&)>& tweak = {}) {
    ZipEntrySpec e{.name = "big.bin", .data = data, .method = method};
    if (tweak) tweak(e);
    path = dir.File("a.zip");
    ZipBuilder().Add("before.txt", "before", 0).Add(std::move(e)).Add("after.txt", "after", 0).WriteTo(path);
    zip = std::make_unique<TZipFile>();
    zip->Open(rtl::Utf8ToString(path), zip::zmRead);
  }
  TempDir dir;
  std::string path;
  std::unique_ptr<TZipFile> zip;
};

}  // namespace

TEST_F(EntryReader, EveryPartIsTheEntrysOwnBytes) {
  const Bytes data = TextLike(700000, 5);
  struct Part { std::uint64_t at; std::size_t n; const char* what; } parts[] = {
      {0, 100, "the start"},
      {350000, 65536, "the middle, forward"},
      {420000, 1, "further forward"},
      {1000, 5000, "backward: inflated again from the start"},
      {1000, 5000, "the same part again"},
      {699990, 100, "cut at the end"},
      {700000, 10, "at the end: nothing"},
      {900000, 10, "past the end: nothing"},
      {0, 700000, "the whole entry in one read"},
  };
  for (const auto& m : kMethods) {
    Open(data, m.method);
    const auto reader = zip->OpenEntry(1);
    EXPECT_EQ(reader->Size(), data.size());
    for (const auto& p : parts) {
      EXPECT_EQ(ReadPart(*reader, p.at, p.n), Slice(data, p.at, p.n)) << m.name << ": " << p.what;
      EXPECT_EQ(ReadPart(*zip->OpenEntry(1), p.at, p.n), Slice(data, p.at, p.n)) << m.name << ", a fresh reader: " << p.what;
    }
    EXPECT_EQ(zip->EntryVerdict(1), zip::evIntact) << m.name;
  }
}

TEST_F(EntryReader, OutlivesItsArchiveAndReadsFromSeveralThreads) {
  const Bytes data = PseudoRandom(400000, 9);
  for (const auto& m : kMethods) {
    Open(data, m.method);
    std::shared_ptr<zip::TZipEntryReader> reader = zip->OpenEntry(1);
    zip.reset();  // the archive closed and freed
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (unsigned t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        std::mt19937 random(t);
        for (int i = 0; i < 40; ++i) {
          const std::uint64_t at = random() % data.size();
          const std::size_t n = random() % 40000;
          if (ReadPart(*reader, at, n) != Slice(data, at, n)) ++wrong;
        }
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, 0) << m.name;
  }
}

TEST_F(EntryReader, DamageIsRefusedBeforeTheLastBytesAndFromThenOn) {
  const Bytes data = TextLike(300000, 3);
  Bytes corrupt = Deflate(data);
  corrupt[corrupt.size() / 2] ^= 0x55;
  const std::uint32_t crc = Crc32(data);
  struct Case { const char* what; std::uint16_t method; std::function<void(ZipEntrySpec&)> tweak; } cases[] = {
      {"stored, wrong CRC-32", 0, [&](ZipEntrySpec& e) { e.crc = crc ^ 1; }},
      {"deflated, wrong CRC-32", 8, [&](ZipEntrySpec& e) { e.crc = crc ^ 1; }},
      {"deflated, damaged data", 8, [&](ZipEntrySpec& e) { e.rawData = corrupt; }},
      {"deflated, declared one byte short", 8, [&](ZipEntrySpec& e) { e.uncompressedSize = data.size() - 1; }},
      {"deflated, declared one byte long", 8, [&](ZipEntrySpec& e) { e.uncompressedSize = data.size() + 1; }},
  };
  for (const auto& c : cases) {
    Open(data, c.method, c.tweak);
    const auto reader = zip->OpenEntry(1);
    const std::uint64_t size = reader->Size();
    Bytes out(100000);
    bool refused = false;
    std::uint64_t at = 0;
    try {
      while (at < size) at += reader->ReadAt(out.data(), out.size(), at);
    } catch (const rtl::EZipException&) {
      refused = true;
    }
    EXPECT_TRUE(refused) << c.what;
    EXPECT_LT(at, size) << c.what << ": the last bytes were given out";
    EXPECT_EQ(zip->EntryVerdict(1), zip::evDamaged) << c.what;
    EXPECT_THROW(reader->ReadAt(out.data(), 10, 0), rtl::EZipException) << c.what << ": read again";
    EXPECT_THROW(zip->OpenEntry(1)->ReadAt(out.data(), 10, 0), rtl::EZipException) << c.what << ": another reader";
    EXPECT_EQ(ReadPart(*zip->OpenEntry(2), 0, 10), ToBytes("after")) << c.what << ": the next entry";
  }
}

TEST_F(EntryReader, AnEmptyEntryIsCheckedByAReadOfNothing) {
  for (const auto& m : kMethods) {
    Open({}, m.method, [](ZipEntrySpec& e) { e.crc = 1; });
    Bytes out(10);
    EXPECT_THROW(zip->OpenEntry(1)->ReadAt(out.data(), out.size(), 0), rtl::EZipException) << m.name;
    Open({}, m.method);
    EXPECT_EQ(zip->OpenEntry(1)->ReadAt(out.data(), out.size(), 0), 0u) << m.name;
    EXPECT_EQ(zip->EntryVerdict(1), zip::evIntact) << m.name;
  }
}

TEST_F(EntryReader, TheArchiveChecksAnEntryWholeThatIsReadOnlyInParts) {
  const Bytes data = PseudoRandom(3 << 20, 4);
  for (const auto& m : kMethods) {
    for (const bool damaged : {false, true}) {
      const std::string what = std::string(m.name) + (damaged ? ", damaged" : ", intact");
      Open(data, m.method, [&](ZipEntrySpec& e) {
        if (damaged) e.crc = Crc32(data) ^ 0x80;
      });
      const auto reader = zip->OpenEntry(1);
      EXPECT_EQ(ReadPart(*reader, 1 << 20, 1000), Slice(data, 1 << 20, 1000)) << what;  // before any verdict
      ASSERT_EQ(AwaitVerdict(*zip, 1), damaged ? zip::evDamaged : zip::evIntact) << what;
      Bytes out(1000);
      if (damaged) EXPECT_THROW(reader->ReadAt(out.data(), out.size(), 1 << 20), rtl::EZipException) << what;
      else EXPECT_EQ(ReadPart(*reader, 2 << 20, 1000), Slice(data, 2 << 20, 1000)) << what;
    }
  }
}

TEST_F(EntryReader, ALargeDeflatedEntryRestartsFromThePointsItsCheckLeft) {
  // 20 MiB: points every 4 MiB, left by the archive's own check, which a read out of order
  // starts; each part below is read by a fresh reader, which starts from the point before it.
  const Bytes data = TextLike(20 << 20, 8);
  Open(data, 8);
  EXPECT_EQ(ReadPart(*zip->OpenEntry(1), 1000, 10), Slice(data, 1000, 10));
  ASSERT_EQ(AwaitVerdict(*zip, 1), zip::evIntact);
  constexpr std::uint64_t MiB = 1 << 20;
  struct Part { std::uint64_t at; std::size_t n; } parts[] = {
      {0, 1000}, {4 * MiB - 10, 100}, {4 * MiB + 200000, 70000}, {9 * MiB, 3 * MiB}, {17 * MiB + 5, 65536},
      {20 * MiB - 65536, 65536}, {3 * MiB, 10 * MiB},
  };
  for (const auto& p : parts) EXPECT_EQ(ReadPart(*zip->OpenEntry(1), p.at, p.n), Slice(data, p.at, p.n)) << "at " << p.at;
  // One reader going back and forth between points.
  const auto reader = zip->OpenEntry(1);
  for (const auto& p : parts) EXPECT_EQ(ReadPart(*reader, p.at, p.n), Slice(data, p.at, p.n)) << "one reader, at " << p.at;
}

namespace {

// Counts the bytes read of one run of the archive, over bytes in memory.
class CountingSource : public zip::TZipSource {
 public:
  CountingSource(const Bytes& b, std::uint64_t from, std::uint64_t to) : FBytes(b), FFrom(from), FTo(to) {}
  std::uint64_t Size() const override { return FBytes.size(); }
  bool ReadAt(void* Buffer, std::size_t Count, std::uint64_t Offset) const override {
    const std::uint64_t a = std::max(Offset, FFrom), b = std::min(Offset + Count, FTo);
    if (a < b) FCounted += b - a;
    return zip::TMemorySource(FBytes.data(), FBytes.size()).ReadAt(Buffer, Count, Offset);
  }
  std::uint64_t Counted() const { return FCounted; }

 private:
  const Bytes& FBytes;
  const std::uint64_t FFrom, FTo;
  mutable std::atomic<std::uint64_t> FCounted{0};
};

}  // namespace

// A whole read in order is checked by its own CRC-32 and read once; an entry read out of order,
// or let go before its end, is read whole by the archive as well. The archive checks one entry
// at a time, in the order asked: once the last entry's verdict is in, every check asked before
// it has read what it reads.
TEST_F(EntryReader, OnlyAnEntryReadOutOfOrderOrLetGoBeforeItsEndIsCheckedInTheBackground) {
  const Bytes data = PseudoRandom(3 << 20, 6);
  struct Case {
    const char* what;
    std::function<void(zip::TZipEntryReader&)> read;
    bool checked;
  } cases[] = {
      {"read whole in pieces, in order", [&](zip::TZipEntryReader& r) { for (std::uint64_t at = 0; at < r.Size();) at += ReadPart(r, at, 100000).size(); }, false},
      {"read from the start, let go before the end", [&](zip::TZipEntryReader& r) { ReadPart(r, 0, 100000); }, true},
      {"read out of order", [&](zip::TZipEntryReader& r) { ReadPart(r, 1 << 20, 100000); }, true},
  };
  for (const auto& m : kMethods) {
    for (const auto& c : cases) {
      const std::string what = std::string(m.name) + ", " + c.what;
      ZipLayout lay;
      const Bytes archive = ZipBuilder().Add({.name = "e.bin", .data = data, .method = m.method}).Add({.name = "last.bin", .data = data, .method = 0}).Build(&lay);
      auto source = std::make_unique<CountingSource>(archive, lay.localHeaders[0], lay.localHeaders[1]);
      const CountingSource& counted = *source;
      const std::uint64_t once = lay.localHeaders[1] - lay.localHeaders[0] - zip::format::local::kLength - 5;
      TZipFile z;
      z.Open(std::move(source));
      c.read(*z.OpenEntry(0));
      ReadPart(*z.OpenEntry(1), 1 << 20, 10);  // the last entry, out of order
      ASSERT_EQ(AwaitVerdict(z, 1), zip::evIntact) << what;
      if (c.checked) {
        EXPECT_EQ(AwaitVerdict(z, 0), zip::evIntact) << what;
        EXPECT_GE(counted.Counted(), once + (m.method == 0 ? 100000 : 0)) << what << ": read whole by the archive as well";
      } else {
        EXPECT_EQ(z.EntryVerdict(0), zip::evIntact) << what;
        EXPECT_LE(counted.Counted(), once + zip::format::local::kLength + 5) << what << ": read more than once";
      }
    }
  }
}

// The archive's threads read parts of a large stored entry for its readers, and end when it
// closes while they read: every read still gives the entry's own bytes.
TEST_F(EntryReader, ReadersOfALargeStoredEntryReadOnWhileItsArchiveCloses) {
  const Bytes data = PseudoRandom((9 << 20) + 4321, 7);
  Open(data, 0);
  std::atomic<int> wrong{0}, started{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 3; ++t)
    threads.emplace_back([&, reader = std::shared_ptr<zip::TZipEntryReader>(zip->OpenEntry(1)), t] {
      std::mt19937 random(t);
      for (int i = 0; i < 6; ++i) {
        const std::uint64_t at = i % 2 ? 0 : random() % data.size();
        const std::size_t n = i % 2 ? data.size() : (8 << 20) + random() % (1 << 20);
        if (ReadPart(*reader, at, n) != Slice(data, at, n)) ++wrong;
        ++started;
      }
    });
  while (started < 3) std::this_thread::yield();
  zip.reset();  // closed and freed while the readers read
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

namespace {

// Bytes in memory whose reads on any thread but the one that made it (the archive's) take a
// millisecond each, so that its check of a large entry is still running when the test reads far
// into it; counts the bytes the making thread reads of one run.
class SlowCheckSource : public zip::TZipSource {
 public:
  SlowCheckSource(const Bytes& b, std::uint64_t from, std::uint64_t to) : FBytes(b), FFrom(from), FTo(to) {}
  std::uint64_t Size() const override { return FBytes.size(); }
  bool ReadAt(void* Buffer, std::size_t Count, std::uint64_t Offset) const override {
    if (std::this_thread::get_id() != FMaker) {
      FOthersRead = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else if (const std::uint64_t a = std::max(Offset, FFrom), b = std::min(Offset + Count, FTo); a < b) {
      FCounted += b - a;
    }
    return zip::TMemorySource(FBytes.data(), FBytes.size()).ReadAt(Buffer, Count, Offset);
  }
  bool OthersRead() const { return FOthersRead; }
  std::uint64_t Counted() const { return FCounted; }

 private:
  const Bytes& FBytes;
  const std::uint64_t FFrom, FTo;
  const std::thread::id FMaker = std::this_thread::get_id();
  mutable std::atomic<bool> FOthersRead{false};
  mutable std::atomic<std::uint64_t> FCounted{0};
};

}  // namespace

// A range near the end of a large deflated entry whose check is running from the start waits
// for the point the check leaves before it and inflates from there, rather than inflate all
// before it beside the check; and gets its bytes also when the archive closes while it waits.
TEST_F(EntryReader, AFarRangeOfALargeDeflatedEntryWaitsForThePointsItsRunningCheckLeaves) {
  const Bytes data = PseudoRandom(20 << 20, 9);  // points 4 MiB apart
  ZipLayout lay;
  const Bytes archive = ZipBuilder().Add({.name = "e.bin", .data = data, .method = 8}).Add("last.txt", "last", 0).Build(&lay);
  constexpr std::uint64_t kAt = (20 << 20) - 65536;
  for (const bool closes : {false, true}) {
    const std::string what = closes ? "the archive closes meanwhile" : "the check runs on";
    auto source = std::make_unique<SlowCheckSource>(archive, lay.localHeaders[0], lay.localHeaders[1]);
    const SlowCheckSource& slow = *source;
    auto z = std::make_unique<TZipFile>();
    z->Open(std::move(source));
    ReadPart(*z->OpenEntry(0), 0, 1000);  // let go before its end: the check starts
    while (!slow.OthersRead()) std::this_thread::yield();
    const std::uint64_t before = slow.Counted();
    std::shared_ptr<zip::TZipEntryReader> reader = z->OpenEntry(0);
    if (!closes) {
      EXPECT_EQ(ReadPart(*reader, kAt, 65536), Slice(data, kAt, 65536)) << what;
      EXPECT_LT(slow.Counted() - before, 8u << 20) << what << ": inflated from the start beside the check";
      EXPECT_EQ(AwaitVerdict(*z, 0), zip::evIntact) << what;
      continue;
    }
    Bytes got;
    std::thread far([&] { got = ReadPart(*reader, kAt, 65536); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    z.reset();
    far.join();
    EXPECT_EQ(got, Slice(data, kAt, 65536)) << what;
  }
}
