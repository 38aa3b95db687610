// Resolving requests costs the same whatever the archive's size, and opening the archive and
// indexing its names costs little beside the bare walk of the central directory they come from,
// in time and in memory.
#include <fcntl.h>
#include <malloc.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>

#include "bench/InTurn.h"
#include "bench/RatioReporter.h"
#include "server/Quorvane.h"
#include "tests/server/ResolutionSteps.h"
#include "tests/support/FakeEdgeBrowser.h"
#include "tests/support/TempDir.h"
#include "tests/support/ZipBuilder.h"
#include "platform/rtl/LargePages.h"
#include "platform/zip/WriteLease.h"
#include "platform/zip/ZipFormat.h"


using namespace testsupport;

namespace {

constexpr int kSizes[] = {10, 10000, 200000};
constexpr int kStartSizes[] = {1000, 100000, 1000000};

// Names shaped like a site's: directories of pages, styles and pictures.
std::string NameOf(int i) {
  static const char* ext[] = {".html", ".css", ".js", ".png"};
  return "section" + std::to_string(i / 50) + "/page" + std::to_string(i) + ext[i % 4];
}

struct Archive {
  TempDir dir;
  std::string path;
  ZipLayout layout;
  std::uint64_t directorySize = 0;
  explicit Archive(int n) {
    ZipBuilder b;
    // The same entries the requests ask for in every archive, the rest around them.
    for (const char* fixed : {"index.html", "docs/index.htm", "css/site.css", "img/logo.png", "caf\xC3\xA9.html"}) b.Add(fixed, "x", 0);
    for (int i = 0; i < n - 5; ++i) b.Add(NameOf(i), "", 0);
    path = dir.Write("site.zip", b.Build(&layout));  // built in memory: one write, not one a field
    directorySize = (layout.zip64End ? layout.zip64End : layout.end) - layout.centralDirectory;
  }
};

std::map<int, std::unique_ptr<Archive>>& Archives() {
  static std::map<int, std::unique_ptr<Archive>> a;
  return a;
}
Archive& Get(int n) {
  auto& slot = Archives()[n];
  if (!slot) slot = std::make_unique<Archive>(n);
  return *slot;
}

const rtl::String kUris[] = {
    u"http://belmarrow/", u"http://belmarrow/docs/", u"http://belmarrow/docs", u"http://belmarrow/css/site.css?v=3",
    u"http://belmarrow/img/logo.png", u"http://belmarrow/caf%C3%A9.html", u"http://belmarrow/missing.js",
    u"http://belmarrow/section3/page170.css",
};

void Resolve(benchmark::State& state, int n) {
  zip::TZipFile z;
  z.Open(rtl::Utf8ToString(Get(n).path), zip::zmRead);
  FakeEdgeBrowser browser;
  server::TQuorvane q(&z, &browser, u"*://belmarrow/*");
  rtl::String mime;
  for (auto _ : state)
    for (const auto& u : kUris) benchmark::DoNotOptimize(server::TQuorvaneInspector::FindZipIndexForUri(q, u, mime));
}

void OpenArchive(benchmark::State& state, int n) {
  const rtl::String path = rtl::Utf8ToString(Get(n).path);
  for (auto _ : state) {
    zip::TZipFile z;
    z.Open(path, zip::zmRead);
    benchmark::DoNotOptimize(z.FileCount());
  }
}

void BuildServer(benchmark::State& state, int n) {
  zip::TZipFile z;
  z.Open(rtl::Utf8ToString(Get(n).path), zip::zmRead);
  FakeEdgeBrowser browser;
  for (auto _ : state) {
    server::TQuorvane q(&z, &browser, u"*://belmarrow/*");
    benchmark::DoNotOptimize(&q);
  }
}

// What any reader of the archive must do: read the central directory from the file and step
// through its records, taking each one's fixed fields and the length of what follows. Its
// memory is got as the archive gets it, so that the ratio is the work beyond the walk.
std::uint64_t BareWalk(const Archive& a) {
  std::uint64_t sum = 0;
  const int fd = ::open(a.path.c_str(), O_RDONLY | O_CLOEXEC);
  auto dir = std::make_unique_for_overwrite<std::uint8_t[]>(a.directorySize);
  rtl::PreferLargePages(dir.get(), a.directorySize);  // as the archive gets its own
  if (::pread(fd, dir.get(), a.directorySize, static_cast<off_t>(a.layout.centralDirectory)) != static_cast<ssize_t>(a.directorySize)) std::abort();
  ::close(fd);
  namespace central = zip::format::central;
  for (std::size_t at = 0; at + central::kLength <= a.directorySize;) {
    const std::uint8_t* r = dir.get() + at;
    sum += zip::format::ReadField(r, central::LocalHeaderOffset) + zip::format::ReadField(r, central::CompressedSize) +
           zip::format::ReadField(r, central::UncompressedSize) + zip::format::ReadField(r, central::Crc32);
    at += central::kLength + zip::format::ReadField(r, central::NameLength) + zip::format::ReadField(r, central::ExtraLength) +
          zip::format::ReadField(r, central::CommentLength);
  }
  return sum;
}

// The heap in use, large blocks (which malloc maps on their own) included.
std::size_t Heap() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// What the program does before it can answer: open the archive and build the server's index,
// against the bare walk, the two taken in turn. Also the heap it then holds beyond the
// directory's own bytes, per entry.
void OpenAndIndex(benchmark::State& state, int n) {
  const Archive& a = Get(n);
  const rtl::String path = rtl::Utf8ToString(a.path);
  FakeEdgeBrowser browser;
  const std::size_t before = Heap();
  {
    zip::TZipFile z;
    z.Open(path, zip::zmRead);
    server::TQuorvane q(&z, &browser, u"*://belmarrow/*");
    state.counters["bytes_per_entry"] = (static_cast<double>(Heap() - before) - static_cast<double>(a.directorySize)) / n;
  }
  // Where the time goes: the open (the directory read and walked) and the index apart.
  std::vector<double> open, index;
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double, std::milli>(to - from).count(); };
  bench::InTurn(
      state, 1,
      [&] {
        const auto start = Clock::now();
        zip::TZipFile z;
        z.Open(path, zip::zmRead);
        const auto opened = Clock::now();
        server::TQuorvane q(&z, &browser, u"*://belmarrow/*");
        benchmark::DoNotOptimize(&q);
        open.push_back(ms(start, opened));
        index.push_back(ms(opened, Clock::now()));
      },
      [&] { benchmark::DoNotOptimize(BareWalk(a)); });
  state.counters["open_ms"] = bench::Median(open);
  state.counters["index_ms"] = bench::Median(index);
  state.counters["directory_bytes_per_entry"] = static_cast<double>(a.directorySize) / n;
}

// What noticing a change of the archive's file costs a request, each way it could be asked after
// a read: the open file's status, the path's, a kernel change notice, and the file's lease,
// which the archive keeps where it is permitted (the file's status where it is not).
void ChangeCheck(benchmark::State& state, int how) {
  const Archive& a = Get(10);
  const int fd = ::open(a.path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  ::fstat(fd, &st);
  const int notices = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ::inotify_add_watch(notices, a.path.c_str(), IN_MODIFY | IN_ATTRIB);
  std::unique_ptr<zip::TWriteLease> lease;
  if (how == 3 && zip::TWriteLease::Take(fd, lease) != zip::TWriteLease::TTake::Taken) state.SkipWithError("no lease permitted");
  char buf[256];
  for (auto _ : state) {
    switch (how) {
      case 0: benchmark::DoNotOptimize(::fstat(fd, &st)); break;
      case 1: benchmark::DoNotOptimize(::stat(a.path.c_str(), &st)); break;
      case 2: benchmark::DoNotOptimize(::read(notices, buf, sizeof buf)); break;
      default: benchmark::DoNotOptimize(lease && lease->Broken()); break;
    }
  }
  lease.reset();
  ::close(notices);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  for (int n : kSizes)
    benchmark::RegisterBenchmark(("resolve/" + std::to_string(n)).c_str(), Resolve, n)->Repetitions(5)->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark("open/200000", OpenArchive, 200000)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("index/200000", BuildServer, 200000)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
  std::vector<bench::Ratio> ratios = {
      {"resolve 10000 entries / 10 entries", "resolve/10000", "resolve/10", 0},
      {"resolve 200000 entries / 10 entries", "resolve/200000", "resolve/10", 2.0},
      {"build index / read directory, 200000", "index/200000", "open/200000", 1.5},
  };
  for (int n : kStartSizes) {
    const std::string name = "start/" + std::to_string(n) + "/open+index-vs-walk";
    // Rounds enough for the median to stand still; at a million entries one takes some 0.1 s.
    const int rounds = n >= 1000000 ? 31 : n >= 100000 ? 101 : 1001;
    benchmark::RegisterBenchmark(name.c_str(), OpenAndIndex, n)->Iterations(rounds)->UseManualTime()->Unit(benchmark::kMillisecond);
    // The line holds at a million entries; below, the MIME table the server fills (under a
    // millisecond) is most of the time.
    ratios.push_back({"open+index / bare walk, " + std::to_string(n), name, "", n == 1000000 ? 3.0 : 0});
  }
  const char* checks[] = {"fstat", "stat-path", "inotify-read", "lease"};
  for (int how = 0; how < 4; ++how) {
    const std::string name = std::string("change-check/") + checks[how];
    benchmark::RegisterBenchmark(name.c_str(), ChangeCheck, how)->Repetitions(5)->ReportAggregatesOnly(true);
    ratios.push_back({name + " / resolve 10 entries", name, "resolve/10", 0});
  }
  return bench::RunAndReport(argc, argv, ratios);
}
