// Reading one entry through the archive reader, against the bare work on the same bytes: a raw
// zlib inflate of them in memory for deflated entries, for stored ones a pread of them from the
// same file (in the page cache, as the reader finds it) into a fresh buffer. And a 64 KiB range
// of a 1 GiB entry, as a request for it is read, against a whole 64 KiB entry.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <map>
#include <memory>

#include "bench/InTurn.h"
#include "bench/RatioReporter.h"
#include "platform/zip/Crc32.h"
#include "platform/zip/ZipFile.h"
#include "platform/zip/ZipFormat.h"
#include "tests/support/TempDir.h"
#include "tests/support/ZipBuilder.h"

using namespace testsupport;

namespace {

constexpr std::size_t kSizes[] = {1 << 10, 64 << 10, 1 << 20, 32 << 20};
const char* SizeName(std::size_t n) { return n == (1 << 10) ? "1KiB" : n == (64 << 10) ? "64KiB" : n == (1 << 20) ? "1MiB" : "32MiB"; }

struct Fixture {
  TempDir dir;
  zip::TZipFile zip;
  std::map<std::pair<std::size_t, int>, int> index;  // (size, method) -> entry
  std::map<std::pair<std::size_t, int>, Bytes> raw;  // the stored form of each entry's data
  std::map<std::pair<std::size_t, int>, std::size_t> plainSize;
  std::map<std::pair<std::size_t, int>, std::uint64_t> dataOffset;  // in the archive's file
  int fd = -1;
  Fixture() {
    ZipBuilder b;
    int i = 0;
    for (auto size : kSizes) {
      for (int method : {0, 8}) {
        Bytes data = method == 8 ? TextLike(size, unsigned(size)) : PseudoRandom(size, unsigned(size));
        raw[{size, method}] = method == 8 ? Deflate(data) : data;
        plainSize[{size, method}] = data.size();
        b.Add({.name = std::string(SizeName(size)) + (method ? ".deflate" : ".stored"), .data = std::move(data), .method = std::uint16_t(method)});
        index[{size, method}] = i++;
      }
    }
    const std::string path = dir.File("bench.zip");
    ZipLayout layout;
    b.WriteTo(path, &layout);
    for (const auto& [key, entry] : index)
      dataOffset[key] = layout.localHeaders[static_cast<std::size_t>(entry)] + zip::format::local::kLength +
                        (std::string(SizeName(key.first)) + (key.second ? ".deflate" : ".stored")).size();
    zip.Open(rtl::Utf8ToString(path), zip::zmRead);
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~Fixture() { ::close(fd); }
};

Fixture& F() {
  static Fixture f;
  return f;
}

constexpr std::uint64_t kBig = 1ull << 30;
constexpr std::size_t kBlock = 1 << 20;
constexpr std::size_t kRange = 64 << 10;

// One archive with a 1 GiB entry stored and one deflated, written once in a folder of its own.
// Each is one MiB of content repeated: the stored one's is random, the deflated one's reads like
// a site's text and is deflated once as a block of its own (a full flush, so that the copies
// follow one another as one stream), which keeps building it to a second or two; the file
// takes some 1.3 GB for the run.
struct BigFixture {
  TempDir dir;
  zip::TZipFile zip;
  int stored = 0, deflated = 1;
  BigFixture() {
    const Bytes random = PseudoRandom(kBlock, 11), text = TextLike(kBlock, 12);
    auto repeatCrc = [](const Bytes& block) {
      std::uint32_t crc = 0;
      for (std::uint64_t at = 0; at < kBig; at += block.size()) crc = zip::Crc32Update(crc, block.data(), block.size());
      return crc;
    };
    ZipEntrySpec s{.name = "big.stored", .data = {}, .method = 0, .crc = repeatCrc(random), .uncompressedSize = kBig, .compressedSize = kBig};
    s.rawData.emplace();
    s.rawData->reserve(kBig);
    for (std::uint64_t at = 0; at < kBig; at += kBlock) s.rawData->insert(s.rawData->end(), random.begin(), random.end());
    Bytes flushed = FullFlushed(text);
    ZipEntrySpec d{.name = "big.deflated", .data = {}, .method = 8, .crc = repeatCrc(text), .uncompressedSize = kBig};
    d.rawData.emplace();
    d.rawData->reserve(flushed.size() * (kBig / kBlock) + 2);
    for (std::uint64_t at = 0; at < kBig; at += kBlock) d.rawData->insert(d.rawData->end(), flushed.begin(), flushed.end());
    d.rawData->push_back(0x03);  // an empty final block with fixed codes
    d.rawData->push_back(0x00);
    d.compressedSize = d.rawData->size();
    const std::string path = dir.File("big.zip");
    ZipBuilder().Add(std::move(s)).Add(std::move(d)).WriteTo(path);
    zip.Open(rtl::Utf8ToString(path), zip::zmRead);
    // The archive's own check of each entry runs once, as in a session (a range read starts
    // it); not in the figures.
    for (int i : {stored, deflated}) {
      std::uint8_t byte = 0;
      zip.OpenEntry(i)->ReadAt(&byte, 1, 1);
      while (zip.EntryVerdict(i) == zip::evUnknown) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (zip.EntryVerdict(i) != zip::evIntact) std::abort();
    }
  }
  static Bytes FullFlushed(const Bytes& data) {
    z_stream zs{};
    if (deflateInit2(&zs, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    Bytes out(deflateBound(&zs, data.size()) + 64);
    zs.next_in = const_cast<Bytef*>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    if (deflate(&zs, Z_FULL_FLUSH) != Z_OK || zs.avail_in != 0) std::abort();
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
  }
};

BigFixture& Big() {
  static BigFixture f;
  return f;
}

// The first far read of a large deflated entry, as a video's index at its end is first read: a
// fresh archive, the element's first piece at the start, a pause, then a range at 99% of a
// 300 MiB entry deflated as zip leaves a video (a percent smaller), against the bare inflate of
// the bytes before it from memory, in turn.
constexpr std::uint64_t kVideo = 300ull << 20;
constexpr std::size_t kPiece = 128 << 10;

struct VideoFixture {
  TempDir dir;
  std::string path;
  Bytes compressed;  // the entry's deflate stream
  VideoFixture() {
    // Random bytes a few in a hundred of them zero: deflate codes them in Huffman blocks of
    // literals, as it does a video's.
    Bytes block = PseudoRandom(kBlock, 21);
    for (std::size_t i = 0; i < block.size(); i += 29) block[i] = 0;
    const Bytes flushed = BigFixture::FullFlushed(block);
    std::uint32_t crc = 0;
    for (std::uint64_t at = 0; at < kVideo; at += kBlock) crc = zip::Crc32Update(crc, block.data(), block.size());
    compressed.reserve(flushed.size() * (kVideo / kBlock) + 2);
    for (std::uint64_t at = 0; at < kVideo; at += kBlock) compressed.insert(compressed.end(), flushed.begin(), flushed.end());
    compressed.push_back(0x03);
    compressed.push_back(0x00);
    ZipEntrySpec v{.name = "video.webm", .data = {}, .method = 8, .crc = crc, .uncompressedSize = kVideo};
    v.rawData = compressed;
    v.compressedSize = compressed.size();
    path = dir.File("video.zip");
    ZipBuilder().Add(std::move(v)).WriteTo(path);
  }
};

VideoFixture& Video() {
  static VideoFixture f;
  return f;
}

// The bare inflate from memory of the bytes before the range, into a reused buffer: the least
// one inflate from the start costs.
double BareInflateTo(std::uint64_t at) {
  const auto start = std::chrono::steady_clock::now();
  static rtl::TBytes out(kBlock);
  const Bytes& in = Video().compressed;
  z_stream zs{};
  inflateInit2(&zs, -MAX_WBITS);
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  for (std::uint64_t done = 0; done < at;) {
    const uInt want = static_cast<uInt>(std::min<std::uint64_t>(out.size(), at - done));
    zs.next_out = out.data();
    zs.avail_out = want;
    if (inflate(&zs, Z_NO_FLUSH) < Z_OK) std::abort();
    done += want - zs.avail_out;
  }
  inflateEnd(&zs);
  benchmark::DoNotOptimize(out.data());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The archive opened anew (its entries' first use), the first piece read and let go, a pause
// of pauseMs, and the far range timed.
double FirstFarRead(int pauseMs, std::uint64_t at) {
  zip::TZipFile zip;
  zip.Open(rtl::Utf8ToString(Video().path), zip::zmRead);
  rtl::TBytes out(kPiece);
  if (zip.OpenEntry(0)->ReadAt(out.data(), kPiece, 0) != kPiece) std::abort();
  std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
  const auto start = std::chrono::steady_clock::now();
  if (zip.OpenEntry(0)->ReadAt(out.data(), kPiece, at) != kPiece) std::abort();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  benchmark::DoNotOptimize(out.data());
  return s;
}

void FarRead(benchmark::State& state, int pauseMs) {
  const std::uint64_t at = kVideo / 100 * 99;
  std::vector<double> ratios, baseline;
  bool farFirst = false;
  for (auto _ : state) {
    double m, b;
    if (farFirst) {
      m = FirstFarRead(pauseMs, at);
      b = BareInflateTo(at);
    } else {
      b = BareInflateTo(at);
      m = FirstFarRead(pauseMs, at);
    }
    farFirst = !farFirst;
    state.SetIterationTime(m);
    ratios.push_back(m / b);
    baseline.push_back(b);
  }
  state.counters["ratio"] = bench::Median(ratios);
  state.counters["baseline_ms"] = bench::Median(baseline) * 1e3;
}

// A request for a range: a reader of its own, one read of the range.
void Range(benchmark::State& state, int method, std::uint64_t at) {
  const int index = method == 0 ? Big().stored : Big().deflated;
  rtl::TBytes out(kRange);
  for (auto _ : state) {
    const auto reader = Big().zip.OpenEntry(index);
    if (reader->ReadAt(out.data(), kRange, at) != kRange) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRange));
}

// A media element's forward reads: 16 ranges of 64 KiB one after another from 64 MiB on, by one
// reader (its inflater kept from range to range) or each by a reader of its own.
void Forward(benchmark::State& state, bool kept) {
  rtl::TBytes out(kRange);
  constexpr std::uint64_t kFrom = 64ull << 20;
  for (auto _ : state) {
    auto reader = Big().zip.OpenEntry(Big().deflated);
    for (int i = 0; i < 16; ++i) {
      if (!kept) reader = Big().zip.OpenEntry(Big().deflated);
      if (reader->ReadAt(out.data(), kRange, kFrom + static_cast<std::uint64_t>(i) * kRange) != kRange) std::abort();
    }
    benchmark::DoNotOptimize(out.data());
  }
}

// A whole read, as every request gets it: a new body for every read.
void ReadWhole(std::size_t size, int method) {
  rtl::TBytes out;
  F().zip.Read(F().index[{size, method}], out);
  benchmark::DoNotOptimize(out.data());
}

void Reader(benchmark::State& state, std::size_t size, int method) {
  for (auto _ : state) ReadWhole(size, method);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// What the reader cannot do without: for a stored entry the pread into a fresh buffer, as the
// reader hands out one per read, and with Crc its CRC-32 check; for a deflated one the inflate
// of its bytes in memory into a fresh buffer, and with Crc their pread before and the check
// after, which a whole read from the file cannot skip either.
void Bare(std::size_t size, int method, bool Crc) {
  const std::size_t n = F().plainSize[{size, method}];
  rtl::TBytes out(n);
  if (method == 0) {
    const std::uint64_t at = F().dataOffset[{size, 0}];
    for (std::size_t done = 0; done < n;) {
      const ssize_t got = ::pread(F().fd, out.data() + done, n - done, static_cast<off_t>(at + done));
      if (got <= 0) std::abort();
      done += static_cast<std::size_t>(got);
    }
    if (Crc) benchmark::DoNotOptimize(zip::Crc32Update(0, out.data(), n));
  } else {
    const Bytes& raw = F().raw[{size, method}];
    const std::uint8_t* in = raw.data();
    std::unique_ptr<std::uint8_t[]> read;
    if (Crc) {
      read = std::make_unique_for_overwrite<std::uint8_t[]>(raw.size());
      if (::pread(F().fd, read.get(), raw.size(), static_cast<off_t>(F().dataOffset[{size, method}])) != static_cast<ssize_t>(raw.size())) std::abort();
      in = read.get();
    }
    z_stream zs{};
    inflateInit2(&zs, -MAX_WBITS);
    zs.next_in = const_cast<Bytef*>(in);
    zs.avail_in = static_cast<uInt>(raw.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(n);
    inflate(&zs, Z_FINISH);
    inflateEnd(&zs);
    if (Crc) benchmark::DoNotOptimize(zip::Crc32Update(0, out.data(), n));
  }
  benchmark::DoNotOptimize(out.data());
}

// The whole read against its bare work, in turn; a round reads each some 2 MiB, at least once.
void AgainstBare(benchmark::State& state, std::size_t size, int method, bool crc) {
  bench::InTurn(state, static_cast<int>(std::max<std::size_t>(1, (2u << 20) / size)), [&] { ReadWhole(size, method); },
                [&] { Bare(size, method, crc); });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<bench::Ratio> ratios;
  for (auto size : kSizes) {
    for (int method : {8, 0}) {
      const std::string base = std::string("read/") + SizeName(size) + (method ? "/deflate" : "/stored");
      benchmark::RegisterBenchmark((base + "/reader").c_str(), Reader, size, method)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
      // The target holds against the work the reader cannot do without: the inflate, or for a
      // stored entry the pread and its CRC-32 check. Rounds enough for a second or so.
      const double target = size >= (64u << 10) ? 1.15 : 0;
      const int rounds = size >= (32u << 20) ? 11 : 201;
      const auto inTurn = [&](const std::string& name, bool crc) {
        benchmark::RegisterBenchmark(name.c_str(), AgainstBare, size, method, crc)->Iterations(rounds)->UseManualTime()->Unit(benchmark::kMicrosecond);
      };
      if (method == 8) {
        inTurn(base + "/reader-vs-inflate", false);
        inTurn(base + "/reader-vs-pread+inflate+crc", true);
        ratios.push_back({base, base + "/reader-vs-inflate", "", target});
        ratios.push_back({base + " vs pread+inflate+crc", base + "/reader-vs-pread+inflate+crc", "", 0});
      } else {
        inTurn(base + "/reader-vs-pread", false);
        inTurn(base + "/reader-vs-pread+crc", true);
        ratios.push_back({base, base + "/reader-vs-pread", "", 0});
        ratios.push_back({base + " vs pread+crc", base + "/reader-vs-pread+crc", "", target});
      }
    }
  }
  // Ranges of the 1 GiB entries, at the start, the middle and the end, against a whole 64 KiB
  // entry. The deflated entry's restart points lie 8 MiB apart: its middle range lies half way
  // between two of them (the mean cost of a range anywhere), its end range just before one
  // (the most a range costs).
  struct Where { const char* name; std::uint64_t at; } where[] = {
      {"start", 0}, {"middle", kBig / 2 + (4 << 20) + 4321}, {"end", kBig - kRange}};
  for (int method : {0, 8}) {
    for (const auto& w : where) {
      const std::string name = std::string("range64KiB/1GiB/") + (method ? "deflated/" : "stored/") + w.name;
      auto* b = benchmark::RegisterBenchmark(name.c_str(), Range, method, w.at)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
      if (method == 8 && w.at > 0) b->Iterations(2);  // a deflated range costs the inflate up to it
      const std::string whole = std::string("read/64KiB/") + (method ? "deflate" : "stored") + "/reader";
      ratios.push_back({name + " / whole 64KiB", name, whole, method == 0 ? 2.0 : 0});
    }
  }
  benchmark::RegisterBenchmark("forward/deflated/kept", Forward, true)->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("forward/deflated/fresh", Forward, false)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
  ratios.push_back({"16 forward ranges, inflater kept / fresh", "forward/deflated/kept", "forward/deflated/fresh", 0});
  for (int pause : {0, 100, 300}) {
    const std::string name = "first-far-read/300MiB/pause" + std::to_string(pause) + "ms";
    benchmark::RegisterBenchmark(name.c_str(), FarRead, pause)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);
    ratios.push_back({name + " vs bare inflate to it", name, "", 0});
  }
  return bench::RunAndReport(argc, argv, ratios);
}
