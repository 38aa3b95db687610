// The site through the archive against three baselines in the same run, each sample of one path
// taken in turn with a sample of every other: the same files unpacked and loaded from file://,
// served over loopback HTTP by Python's http.server (ThreadingHTTPServer, HTTP/1.1 with
// keep-alive and without Nagle's delay, nothing cached), and the bare fulfilment: a second Chromium, launched as the
// control launches it, whose requests are answered from bytes prepared in memory by a handler on
// the pipe client itself, with neither the archive, the server, the control's request handling
// nor the page session on the way; only our pipe's reading and writing. A page of 300 files, and
// single entries fetched by the page, a path that names no entry (404 and a page) and a folder
// named without its slash (301, then its page); file:// has neither. Each path has a browser of
// its own that stays on its origin: a page that changed origin before a sample may have a new
// renderer process. The floor says each body's length, as the program does; what that costs is
// the floor against itself without it, in pairs of fetches taken one right after the other.
//
// With QUORVANE_TRACE set it also prints where a fetch's time goes, from the program's marks and
// the page's clock. Needs a display: tests/e2e/with-display.sh openbox build/bench/bench_browser
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>

#include "bench/BrowserBaselines.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Trace.h"
#include "server/NotFoundPage.h"
#include "tests/e2e/BrowserFixture.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"
#include "tests/support/ZipBuilder.h"

using namespace std::chrono_literals;
using namespace testsupport;

namespace {

using bench::Eval;
using bench::Fetch;
using bench::Fetched;
using bench::Median;
using bench::Number;
using bench::Path;

bool Shows(e2e::SiteBrowser& b, const QString& url) {
  const auto v = Eval(b, "location.href + ' ' + document.readyState");
  return v && v->String() && *v->String() == url.toStdString() + " complete";
}

// Loads url and gives the time from the navigation's start to its load event, in ms.
double LoadTime(e2e::SiteBrowser& b, const QString& url) {
  b.browser->Navigate(url.toStdU16String());
  WaitUntil([&] { return Shows(b, url); }, 120s);
  WaitUntil([&] { return Number(b, "performance.getEntriesByType('navigation')[0].loadEventEnd") > 0; });
  return Number(b, "performance.getEntriesByType('navigation')[0].loadEventEnd");
}

void ShowPage(e2e::SiteBrowser& b, const QString& url) {
  if (!Shows(b, url)) LoadTime(b, url);
}

struct Site {
  ZipBuilder zip;
  std::vector<std::pair<std::string, Bytes>> files;
  void Add(const std::string& name, Bytes data, std::uint16_t method = 8) {
    files.emplace_back(name, data);
    zip.Add({.name = name, .data = std::move(data), .method = method});
  }
};

Site MakeSite() {
  Site s;
  std::string page = "<!doctype html><title>bench</title>";
  for (int i = 0; i < 100; ++i) {
    const std::string n = std::to_string(i);
    s.Add("css/s" + n + ".css", ToBytes(".c" + n + " { color: #" + std::to_string(100000 + i) + "; }\n" + std::string(2000, ' ')));
    // A script that runs and does nothing: text of a script's size in one comment.
    const Bytes text = TextLike(6000, i);
    s.Add("js/j" + n + ".js", ToBytes("/*" + std::string(text.begin(), text.end()) + "*/"));
    const QByteArray png = e2e::Png(32 + i % 8, 32, 0x102030u * unsigned(i + 1));
    s.Add("img/p" + n + ".png", Bytes(png.begin(), png.end()), 0);
    page += "<link rel=stylesheet href=\"css/s" + n + ".css\"><script src=\"js/j" + n + ".js\" defer></script>"
            "<img src=\"img/p" + n + ".png\">";
  }
  s.Add("index.html", ToBytes(page));
  for (const auto& [name, size] : {std::pair{"e64k.bin", 64 << 10}, std::pair{"e1m.bin", 1 << 20}, std::pair{"e15m.bin", 15 << 20}, std::pair{"e30m.bin", 30 << 20}})
    s.Add(name, PseudoRandom(static_cast<std::size_t>(size), 7), 0);
  s.Add("fetch.html", ToBytes("<!doctype html><title>fetch</title>"));
  s.Add("docs/index.html", ToBytes("<!doctype html><title>docs</title><link rel=stylesheet href=\"style.css\"><p>documents"));
  return s;
}

// What the fetches of the two answers that are not an entry ask for.
constexpr char kMissing[] = "missing.json", kFolder[] = "docs";

// What the trace tells of one fetch, in ms, for the path through the program or the floor.
struct Split {
  std::map<std::string, double> steps;
};

// to pipe: from the page's fetch() to the pipe's turning readable with the paused request; to us:
// from there to its handler; then reading the entry, building and writing the answer, Chromium's
// acknowledgement, and the body's way on to the page.
const char* const kSteps[] = {"to pipe", "to us", "to read", "read", "to write", "write", "to ack", "ack to page", "total"};

Split SplitOf(const Fetched& f, const std::vector<rtl::trace::Record>& marks) {
  Split s;
  auto at = [&](const char* what, const char* detail = nullptr) -> double {
    for (const auto& m : marks)
      if (m.what == what && (!detail || m.detail.rfind(detail, 0) == 0)) return double(m.us) / 1000;
    return -1;
  };
  const double paused = at("paused"), readBegin = at("entry.read.begin"), readEnd = at("entry.read.end");
  const double writeBegin = at("write.begin", "Fetch.fulfillRequest"), writeEnd = at("write.end", "Fetch.fulfillRequest");
  const double ack = at("reply", "Fetch.fulfillRequest");
  double readable = -1;
  for (const auto& m : marks)
    if (m.what == "pipe.readable" && double(m.us) / 1000 <= paused) readable = double(m.us) / 1000;
  s.steps["to pipe"] = readable - f.start;
  s.steps["to us"] = paused - readable;
  if (readBegin >= 0) {
    s.steps["to read"] = readBegin - paused;
    s.steps["read"] = readEnd - readBegin;
    s.steps["to write"] = writeBegin - readEnd;
  } else {
    s.steps["to write"] = writeBegin - paused;
  }
  s.steps["write"] = writeEnd - writeBegin;
  s.steps["to ack"] = ack - writeEnd;
  s.steps["ack to page"] = f.body - ack;
  s.steps["total"] = f.Ms();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const int rounds = 21;
  TempDir dir;
  Site site = MakeSite();
  const QString unpacked = QString::fromStdString(dir.File("unpacked"));
  for (const auto& [name, data] : site.files) {
    const QString path = unpacked + "/" + QString::fromStdString(name);
    QDir().mkpath(QFileInfo(path).path());
    std::ofstream(path.toStdString(), std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  bench::HttpServer http(unpacked);
  if (!http.Port()) return 1;
  bench::BareFulfilment bare(true);
  for (const auto& [name, data] : site.files) bare.Add(name, std::make_shared<const rtl::TBytes>(data.begin(), data.end()));
  const std::string notFound = server::NotFoundPage(u"/" + rtl::Utf8ToString(kMissing));
  bare.AddNotFound(kMissing, std::make_shared<const rtl::TBytes>(notFound.begin(), notFound.end()));
  bare.AddFolder(kFolder);

  // The site's files are read from the archive (and unpacked above for file:// and HTTP); the
  // requests go unrecorded so that only the server stands in the archive's path. The floor's
  // browser has no archive and no server: its requests are the bare fulfilment's alone.
  auto prepare = [](chromium::TEdgeBrowser& b) { b.LaunchSettings.ExtraArguments = {"--allow-file-access-from-files"}; };
  e2e::SiteBrowser program({.site = std::move(site.zip), .start = u"about:blank", .size = {1000, 700}, .record = false, .prepare = prepare});
  e2e::SiteBrowser files({.site = std::nullopt, .start = u"about:blank", .size = {1000, 700}, .record = false, .prepare = prepare});
  e2e::SiteBrowser loopback({.site = std::nullopt, .start = u"about:blank", .size = {1000, 700}, .record = false, .prepare = prepare});
  e2e::SiteBrowser floor({.site = std::nullopt, .start = u"about:blank", .size = {1000, 700}, .record = false, .prepare = prepare});
  for (auto* b : {&program, &files, &loopback, &floor}) {
    if (const auto started = b->StartPageShown(); !started) {
      std::fprintf(stderr, "%s\n", started.message());
      return 1;
    }
  }
  if (!bare.Attach(floor.browser->DevTools())) {
    std::fprintf(stderr, "the floor's browser did not take the request filter\n");
    return 1;
  }

  const Path paths[] = {{"program", &program, bench::kArchiveBase},
                        {"file://", &files, "file://" + unpacked + "/"},
                        {"HTTP", &loopback, http.Base()},
                        {"floor", &floor, bench::kArchiveBase}};
  constexpr int kProgram = 0, kFile = 1, kHttp = 2, kFloor = 3;
  constexpr int kFloorWithoutLength = 4;  // the floor's browser, its answers without Content-Length
  const bool tracing = rtl::trace::Enabled();

  std::printf("HTTP: Python's http.server (ThreadingHTTPServer, HTTP/1.1, no Nagle) on 127.0.0.1; floor: bytes from memory on our pipe client\n");
  std::printf("%-20s %9s %9s %9s %9s %11s %9s %9s %7s\n", "median of 21 (ms)", "program", "file://", "HTTP", "floor", "prog/floor",
              "prog/HTTP", "prog/file", "target");
  int missed = 0;
  // A path without samples (file:// has no 404 and no redirect) shows as "-".
  auto cell = [](double v, const char* format) { return v > 0 ? QString::asprintf(format, v).toStdString() : std::string("-"); };
  auto report = [&](const char* label, const double (&m)[4], bool againstFile, double target) {
    const double ratio = againstFile ? m[kProgram] / m[kFile] : m[kProgram] / m[kFloor];
    const bool met = ratio <= target;
    missed += !met;
    std::printf("%-20s %9s %9s %9s %9s %11.3f %9.3f %9s %7s %s\n", label, cell(m[kProgram], "%.1f").c_str(), cell(m[kFile], "%.1f").c_str(),
                cell(m[kHttp], "%.1f").c_str(), cell(m[kFloor], "%.1f").c_str(), m[kProgram] / m[kFloor], m[kProgram] / m[kHttp],
                cell(m[kFile] > 0 ? m[kProgram] / m[kFile] : -1, "%.3f").c_str(),
                (std::string(againstFile ? "/file " : "/floor ") + QString::number(target, 'f', 2).toStdString()).c_str(),
                met ? "met" : "MISSED");
    std::fflush(stdout);
  };
  // What saying the body's length costs the floor: the floor against itself without it, as the
  // median of the pairs' ratios.
  auto reportLength = [&](const char* label, double withLength, double without, double pairs, double target) {
    const bool met = pairs <= target;
    missed += !met;
    std::printf("  %-18s Content-Length at the floor: %.1f, without %.1f; median of the pairs %.3f  target %.2f %s\n", label, withLength,
                without, pairs, target, met ? "met" : "MISSED");
    std::fflush(stdout);
  };

  // Nothing may come from a cache, and nothing here asks the browsers for that: the Network
  // domain it would take instruments every request, which the program's own path never pays
  // for. HTTP says no-store, file:// is never fresh on the desktop, the fulfilled answers carry
  // no caching headers, and every fetch has a query of its own, which neither the server nor
  // any baseline maps. The floor's count of answered requests shows that it held.
  int fromCache = 0;
  auto answered = [&](int before, int expected) { fromCache += bare.Answered() - before != expected; };
  // The page and its style sheets, scripts and images.
  const int pageFiles = 1 + static_cast<int>(std::count_if(site.files.begin(), site.files.end(), [](const auto& f) {
                          return f.first.starts_with("css/") || f.first.starts_with("js/") || f.first.starts_with("img/");
                        }));
  {
    std::vector<double> samples[4];
    for (const auto& p : paths) LoadTime(*p.browser, p.base + "index.html");  // warm every path once
    for (int i = 0; i < rounds; ++i)
      for (int k = 0; k < 4; ++k) {
        const Path& p = paths[(i + k) % 4];  // each round starts with the next path
        const int before = bare.Answered();
        samples[&p - paths].push_back(LoadTime(*p.browser, p.base + "index.html"));
        if (&p - paths == kFloor) answered(before, pageFiles);
      }
    const double m[4] = {Median(samples[0]), Median(samples[1]), Median(samples[2]), Median(samples[3])};
    report("page of 300 files", m, true, 1.0);
  }
  int fetches = 0;
  struct Fetches {
    const char* name;
    const char* label;
    bool entry;     // an entry of the archive, which file:// has too
    int requests;   // what the floor answers for one fetch
  };
  for (const Fetches& row : {Fetches{"e64k.bin", "fetch 64 KiB", true, 1}, Fetches{"e1m.bin", "fetch 1 MiB", true, 1},
                             Fetches{"e15m.bin", "fetch 15 MiB", true, 1}, Fetches{"e30m.bin", "fetch 30 MiB", true, 1},
                             Fetches{kMissing, "fetch, 404 page", false, 1}, Fetches{kFolder, "fetch, 301 + page", false, 2}}) {
    std::vector<double> samples[5], lengthCosts;
    std::map<std::string, std::vector<double>> split[4];
    for (int i = 0; i < rounds; ++i)
      for (int k = 0; k < 4; ++k) {
        const int n = (i + k) % 4;
        if (n == kFile && !row.entry) continue;
        const Path& p = paths[n];
        ShowPage(*p.browser, p.base + "fetch.html");
        Fetch(*p.browser, QString("%1?%2").arg(row.name).arg(++fetches));  // warm
        // The floor twice in a row, with its lengths and without, the first of the two by turns:
        // the pair's ratio is what a length costs, whatever the load was then.
        double pair[2] = {0, 0};
        for (int twice = 0; twice < (n == kFloor ? 2 : 1); ++twice) {
          const bool without = n == kFloor && (twice + i) % 2 == 1;
          bare.SetWithLength(!without);
          rtl::trace::Take();
          const int before = bare.Answered();
          const Fetched f = Fetch(*p.browser, QString("%1?%2").arg(row.name).arg(++fetches));
          if (n == kFloor) answered(before, row.requests);
          samples[without ? kFloorWithoutLength : n].push_back(f.Ms());
          pair[without] = f.Ms();
          if (tracing && row.entry && !without && (n == kProgram || n == kFloor))
            for (const auto& [step, ms] : SplitOf(f, rtl::trace::Take()).steps) split[n][step].push_back(ms);
        }
        bare.SetWithLength(true);
        if (n == kFloor) lengthCosts.push_back(pair[0] / pair[1]);
      }
    const double m[4] = {Median(samples[0]), samples[1].empty() ? -1 : Median(samples[1]), Median(samples[2]), Median(samples[3])};
    report(row.label, m, false, 1.10);
    reportLength(row.label, m[kFloor], Median(samples[kFloorWithoutLength]), Median(lengthCosts), 1.05);
    if (tracing && row.entry) {
      for (const int n : {kProgram, kFloor}) {
        std::printf("  split %-8s", paths[n].name);
        for (const char* step : kSteps)
          if (split[n].count(step)) std::printf("  %s %.2f", step, Median(split[n][step]));
        std::printf("\n");
      }
    }
  }
  if (fromCache) std::printf("%d floor sample(s) were not all answered by us: a cache stood in\n", fromCache);
  std::printf("%d target(s) missed\n", missed);
  return 0;
}
