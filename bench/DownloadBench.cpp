// Downloads of large entries (a link with `download`, clicked in the page): the program, which
// writes an entry of the archive into the download folder itself, against the same file over
// loopback HTTP, which Chromium writes, in the same run, each sample of one path taken in turn
// with one of the other. Entries: 1 GiB stored, 384 MiB deflated (text-like, so that it is really
// inflated as it is written) and, when asked for, 4.5 GiB stored through ZIP64 (zeros in a hole
// of the archive and of the served file, so that it costs little disk to set up). For each path:
// the time from the click to the file complete under its name in the download folder, the
// largest resident set of any one Chromium process, and the growth of the program's own process
// at its peak (its server and control run in this process, which also holds the site as it was
// built). The first download of each entry on each path is checked byte for byte against the
// file served over HTTP; each file is removed once it is timed.
// Arguments: rounds (default 3), rounds of the 4.5 GiB ZIP64 entry (default 0: left out; it
// takes about 5 GB of free disk while it runs).
// Needs a display: tests/e2e/with-display.sh openbox build/bench/bench_download [rounds] [zip64 rounds]
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bench/BrowserBaselines.h"
#include "platform/cdp/Downloads.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"
#include "tests/support/ZipBuilder.h"

using namespace std::chrono_literals;
using namespace testsupport;

namespace {

struct Entry {
  const char* name;
  const char* kind;
  std::size_t size;
  int rounds;
};

// Whether the files at a and b hold the same bytes, read a piece at a time.
bool SameBytes(const QString& a, const QString& b) {
  std::ifstream x(a.toStdString(), std::ios::binary), y(b.toStdString(), std::ios::binary);
  if (!x || !y) return false;
  std::vector<char> p(4 << 20), q(4 << 20);
  while (x && y) {
    x.read(p.data(), std::streamsize(p.size()));
    y.read(q.data(), std::streamsize(q.size()));
    if (x.gcount() != y.gcount() || !std::equal(p.begin(), p.begin() + x.gcount(), q.begin())) return false;
  }
  return x.eof() && y.eof();
}

// The CRC-32 of size zero bytes.
std::uint32_t ZerosCrc(std::uint64_t size) {
  const std::vector<Bytef> zeros(1 << 20);
  uLong crc = crc32(0, Z_NULL, 0);
  for (std::uint64_t left = size; left > 0;) {
    const auto n = static_cast<uInt>(std::min<std::uint64_t>(left, zeros.size()));
    crc = crc32(crc, zeros.data(), n);
    left -= n;
  }
  return static_cast<std::uint32_t>(crc);
}

// One download on a path: from the click on a link with `download` to the file in the folder.
struct Sample {
  double ms = -1;
  QString path, error;  // where it was saved, or why not
  double chromiumPeak = 0, ownPeak = 0;
  std::string chromiumRole;
};

Sample Download(const bench::Path& p, const char* name) {
  Sample s;
  bool finished = false;
  QElapsedTimer clock;
  const QMetaObject::Connection done = QObject::connect(p.browser->browser->DownloadList(), &cdp::TDownloads::Finished, p.browser->browser,
                                                        [&](const QString&, const QString& path, const QString& error) {
                                                          s.ms = double(clock.nsecsElapsed()) / 1e6;
                                                          s.path = path;
                                                          s.error = error;
                                                          finished = true;
                                                        });
  bench::UseWatch watch(*p.browser);
  clock.start();
  bench::Eval(*p.browser, QString("(() => { const a = document.createElement('a'); a.href = '%1'; a.download = '%1';"
                                  " document.body.appendChild(a); a.click(); a.remove(); return ''; })()")
                              .arg(name));
  if (!WaitUntil([&] { return finished; }, 600s)) s.error = "it did not end within 600 s";
  watch.End();
  QObject::disconnect(done);
  std::tie(s.chromiumRole, s.chromiumPeak) = watch.Engine().Peak();
  s.ownPeak = watch.OwnPeak();
  return s;
}

std::string Range(const std::vector<double>& v, double scale, const char* format) {
  const auto [low, high] = std::minmax_element(v.begin(), v.end());
  return QString::asprintf(format, *low * scale, *high * scale).toStdString();
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int zip64Rounds = argc > 2 ? std::atoi(argv[2]) : 0;
  std::vector<Entry> entries;
  if (rounds > 0) entries = {{"stored.bin", "stored", std::size_t{1} << 30, rounds}, {"deflated.bin", "deflated", std::size_t{384} << 20, rounds}};
  if (zip64Rounds > 0) entries.push_back({"zip64.bin", "stored, ZIP64", std::size_t{9} << 29, zip64Rounds});

  TempDir dir;
  const QString unpacked = QString::fromStdString(dir.File("unpacked"));
  QDir().mkpath(unpacked);
  const std::string page = "<!doctype html><title>downloads</title>";
  ZipBuilder zip;
  zip.Add("index.html", page);
  dir.Write("unpacked/index.html", ToBytes(page));
  // A small one that each path downloads first, unmeasured: the first download of a browser
  // sets up what later ones find ready.
  zip.Add({.name = "warm.bin", .data = PseudoRandom(1 << 20, 3), .method = 0});
  dir.Write("unpacked/warm.bin", PseudoRandom(1 << 20, 3));
  std::size_t count = 2;  // entries in the archive so far
  for (const Entry& e : entries) {
    if (e.size > 0xFFFFFFFFu) {
      // Its bytes are the hole that the gap before the entry after it leaves after its header.
      zip.Add({.name = e.name, .data = {}, .method = 0, .zip64 = true, .crc = ZerosCrc(e.size), .uncompressedSize = e.size, .compressedSize = e.size, .rawData = Bytes{}});
      zip.GapBefore(count + 1, e.size);
      zip.Add({.name = "after.txt", .data = ToBytes("after the hole"), .method = 0, .zip64 = true});  // its place is past 4 GiB
      count += 2;
      std::filesystem::resize_file(dir.Write(std::string("unpacked/") + e.name, {}), e.size);
      continue;
    }
    const bool deflated = std::string(e.kind) == "deflated";
    Bytes data = deflated ? TextLike(e.size, 5) : PseudoRandom(e.size, 11);
    dir.Write(std::string("unpacked/") + e.name, data);
    zip.Add({.name = e.name, .data = std::move(data), .method = std::uint16_t(deflated ? 8 : 0)});
    ++count;
  }
  bench::HttpServer http(unpacked);
  if (!http.Port()) return 1;
  e2e::SiteBrowser program(bench::ProgramSettings(std::move(zip)));
  e2e::SiteBrowser loopback(bench::BaselineSettings());
  if (const auto started = program.StartPageShown(); !started) {
    std::fprintf(stderr, "%s\n", started.message());
    return 1;
  }
  const bench::Path paths[] = {{"program", &program, bench::kArchiveBase}, {"HTTP", &loopback, http.Base()}};
  constexpr int kPaths = 2, kProgram = 0, kHttp = 1;
  if (!bench::Show(paths[kHttp], "index.html") || !bench::Show(paths[kProgram], "index.html")) {
    std::fprintf(stderr, "a browser did not show its page\n");
    return 1;
  }
  for (const bench::Path& p : paths) {
    const Sample warm = Download(p, "warm.bin");
    if (warm.path.isEmpty()) {
      std::fprintf(stderr, "%s: the first download failed: %s\n", p.name, warm.error.toUtf8().constData());
      return 1;
    }
    QFile::remove(warm.path);
  }

  std::printf("HTTP: Python's http.server on 127.0.0.1, the download written by Chromium; program: written by the program from the archive\n");
  constexpr double kTimeTarget = 1.5, kMemoryTarget = 300e6;
  int missed = 0;
  for (const Entry& e : entries) {
    std::vector<double> ms[kPaths], chromium[kPaths], own[kPaths], ratios;
    std::string role[kPaths];
    bool exact[kPaths] = {false, false};
    // Each of the program's written by itself: none fell back to Chromium's way with the body whole.
    const int writtenBefore = program.browser->DownloadList()->WrittenHere();
    for (int i = 0; i < e.rounds; ++i) {
      double round[kPaths] = {0, 0};
      for (int k = 0; k < kPaths; ++k) {
        const int n = (i + k) % kPaths;
        const Sample s = Download(paths[n], e.name);
        if (s.path.isEmpty()) {
          std::fprintf(stderr, "%s: %s was not downloaded: %s\n", paths[n].name, e.name, s.error.toUtf8().constData());
          // The server's word on the entry, where it refused it.
          for (const rtl::String& error : paths[n].browser->errors) std::fprintf(stderr, "  %s\n", rtl::StringToUtf8(error).c_str());
          return 1;
        }
        if (i == 0) exact[n] = SameBytes(s.path, unpacked + "/" + e.name);
        QFile::remove(s.path);
        ms[n].push_back(s.ms);
        round[n] = s.ms;
        chromium[n].push_back(s.chromiumPeak);
        role[n] = s.chromiumRole;
        own[n].push_back(s.ownPeak);
      }
      ratios.push_back(round[kProgram] / round[kHttp]);
    }
    const double mib = double(e.size) / (1 << 20);
    std::printf("\n%s, %.0f MiB %s, median of %d (range): %-8s %22s %9s %24s %26s\n", e.name, mib, e.kind, e.rounds, "path", "click to file ms", "/HTTP",
                "largest Chromium process", "the program's own growth");
    for (int n = 0; n < kPaths; ++n)
      std::printf("  %-8s %10.0f (%s) %9.3f %10.0f MiB (%s) %10.0f MiB (%s)\n", paths[n].name, bench::Median(ms[n]), Range(ms[n], 1, "%.0f-%.0f").c_str(),
                  bench::Median(ms[n]) / bench::Median(ms[kHttp]), bench::Median(chromium[n]) / (1 << 20), role[n].c_str(),
                  bench::Median(own[n]) / (1 << 20), Range(own[n], 1.0 / (1 << 20), "%.0f-%.0f").c_str());
    const double ratio = bench::Median(ms[kProgram]) / bench::Median(ms[kHttp]);
    const double largest = std::max(*std::max_element(chromium[kProgram].begin(), chromium[kProgram].end()),
                                    *std::max_element(own[kProgram].begin(), own[kProgram].end()));
    const bool fast = ratio <= kTimeTarget, small = largest < kMemoryTarget;
    const int written = program.browser->DownloadList()->WrittenHere() - writtenBefore;
    missed += !fast + !small + !exact[kProgram] + !exact[kHttp] + (written != e.rounds);
    std::printf("  each round's program/HTTP: %s; bytes checked: program %s, HTTP %s; written by the program %d of %d%s\n",
                Range(ratios, 1, "%.3f-%.3f").c_str(), exact[kProgram] ? "exact" : "DIFFER", exact[kHttp] ? "exact" : "DIFFER", written, e.rounds,
                written == e.rounds ? "" : " MISSED");
    std::printf("  /HTTP %.3f, target %.2f %s; the program's largest (its growth or a Chromium process) %.0f MB, target under %.0f MB %s\n", ratio,
                kTimeTarget, fast ? "met" : "MISSED", largest / 1e6, kMemoryTarget / 1e6, small ? "met" : "MISSED");
    std::fflush(stdout);
  }
  std::printf("%d target(s) missed\n", missed);
  return 0;
}
