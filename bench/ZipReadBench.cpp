// Reading one entry through the archive reader, against the bare work on the same bytes: a raw
// zlib inflate of them in memory for deflated entries, for stored ones a pread of them from the
// same file (in the page cache, as the reader finds it) into a fresh buffer.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <map>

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

void Reader(benchmark::State& state, std::size_t size, int method) {
  const int index = F().index[{size, method}];
  for (auto _ : state) {
    rtl::TBytes out;  // a new body for every read, as every request gets
    F().zip.Read(index, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// What the reader cannot do without for a stored entry: the pread, and the CRC-32 check.
void PreadAndCrc(benchmark::State& state, std::size_t size) {
  const std::uint64_t at = F().dataOffset[{size, 0}];
  const int fd = F().fd;
  for (auto _ : state) {
    rtl::TBytes out(size);
    if (::pread(fd, out.data(), size, static_cast<off_t>(at)) != static_cast<ssize_t>(size)) std::abort();
    benchmark::DoNotOptimize(zip::Crc32Update(0, out.data(), size));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void Baseline(benchmark::State& state, std::size_t size, int method) {
  const Bytes& in = F().raw[{size, method}];
  const std::size_t n = F().plainSize[{size, method}];
  const std::uint64_t at = F().dataOffset[{size, method}];
  const int fd = F().fd;
  for (auto _ : state) {
    // A fresh buffer each time, as the reader hands out one per read.
    rtl::TBytes out(n);
    if (method == 0) {
      for (std::size_t done = 0; done < n;) {
        const ssize_t got = ::pread(fd, out.data() + done, n - done, static_cast<off_t>(at + done));
        if (got <= 0) std::abort();
        done += static_cast<std::size_t>(got);
      }
    } else {
      z_stream zs{};
      inflateInit2(&zs, -MAX_WBITS);
      zs.next_in = const_cast<Bytef*>(in.data());
      zs.avail_in = static_cast<uInt>(in.size());
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(n);
      inflate(&zs, Z_FINISH);
      inflateEnd(&zs);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<bench::Ratio> ratios;
  for (auto size : kSizes) {
    for (int method : {8, 0}) {
      const std::string base = std::string("read/") + SizeName(size) + (method ? "/deflate" : "/stored");
      benchmark::RegisterBenchmark((base + "/reader").c_str(), Reader, size, method)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark((base + "/baseline").c_str(), Baseline, size, method)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
      ratios.push_back({base, base + "/reader", base + "/baseline", size >= (64u << 10) ? 1.15 : 0});
      if (method == 0) {
        benchmark::RegisterBenchmark((base + "/pread+crc").c_str(), PreadAndCrc, size)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
        ratios.push_back({base + " vs pread+crc", base + "/reader", base + "/pread+crc", 0});
      }
    }
  }
  return bench::RunAndReport(argc, argv, ratios);
}
