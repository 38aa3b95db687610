// Whole bodies of 256 KiB, 959 and 960 KiB, 15 MiB and 1 GiB fetched by the page: the program
// against the same file over loopback HTTP and against the bare fulfilment (bytes from memory on
// our pipe client, no archive), the same with each answer's Content-Length, each sample of one
// path taken in turn with one of every other, in the same run. For each path: the time of the
// whole fetch and of its response's headers, the largest resident set of any one Chromium process
// against the body's size, where Chromium's processes spent their CPU time, and how many times the
// body's size each of their threads touched in memory new to it (by process role and thread
// name): every body-sized buffer Chromium allocates anew for a fulfilled body shows there, and the
// faults of its pages are most of what that body costs.
// Arguments: the rounds of the 1 GiB body (default 3; 0 leaves it out).
// Needs a display: tests/e2e/with-display.sh openbox build/bench/bench_large_body [rounds]
#include <QApplication>
#include <QDir>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "bench/BrowserBaselines.h"
#include "tests/support/TempDir.h"
#include "tests/support/ZipBuilder.h"

using namespace std::chrono_literals;
using namespace testsupport;

namespace {

struct Body {
  const char* name;
  std::size_t size;
  int rounds;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const int largeRounds = argc > 1 ? std::atoi(argv[1]) : 3;
  // 959 KiB and 960 KiB: the fulfilment's message on either side of the largest block Chromium's
  // allocator keeps for reuse (960 KiB); at and above it, each buffer of the body is memory new to
  // the process, whose every page is a fault.
  std::vector<Body> bodies = {{"b256k.bin", std::size_t{256} << 10, 15},
                              {"b959k.bin", std::size_t{959} << 10, 15},
                              {"b960k.bin", std::size_t{960} << 10, 15},
                              {"b15m.bin", std::size_t{15} << 20, 9}};
  if (largeRounds > 0) bodies.push_back({"b1g.bin", std::size_t{1} << 30, largeRounds});

  TempDir dir;
  const QString unpacked = QString::fromStdString(dir.File("unpacked"));
  QDir().mkpath(unpacked);
  ZipBuilder zip;
  zip.Add("index.html", "<!doctype html><title>bodies</title>");
  bench::BareFulfilment bare, bareWithLength(true);
  for (auto* b : {&bare, &bareWithLength}) b->Add("index.html", std::make_shared<const rtl::TBytes>(rtl::TBytes{'<', 'p', '>'}));
  for (const Body& b : bodies) {
    Bytes data = PseudoRandom(b.size, 11);
    dir.Write(std::string("unpacked/") + b.name, data);
    const auto shared = std::make_shared<const rtl::TBytes>(data.begin(), data.end());
    bare.Add(b.name, shared);
    bareWithLength.Add(b.name, shared);
    zip.Add({.name = b.name, .data = std::move(data), .method = 0});
  }
  bench::HttpServer http(unpacked);
  if (!http.Port()) return 1;
  e2e::SiteBrowser program(bench::ProgramSettings(std::move(zip)));
  e2e::SiteBrowser loopback(bench::BaselineSettings());
  e2e::SiteBrowser floor(bench::BaselineSettings());
  e2e::SiteBrowser floorWithLength(bench::BaselineSettings());
  if (const auto started = program.StartPageShown(); !started) {
    std::fprintf(stderr, "%s\n", started.message());
    return 1;
  }
  for (auto* b : {&loopback, &floor, &floorWithLength}) {
    b->browser->Navigate(u"about:blank");
    if (!WaitUntil([&] { return b->browser->DevTools() && b->EvalString("document.readyState") == "complete"; }, 60s)) {
      std::fprintf(stderr, "a baseline browser did not start\n");
      return 1;
    }
  }
  if (!bare.Attach(floor.browser->DevTools()) || !bareWithLength.Attach(floorWithLength.browser->DevTools())) {
    std::fprintf(stderr, "the floor's browser did not take the request filter\n");
    return 1;
  }
  const bench::Path paths[] = {{"program", &program, bench::kArchiveBase},
                               {"HTTP", &loopback, http.Base()},
                               {"floor", &floor, bench::kArchiveBase},
                               {"floor, Content-Length", &floorWithLength, bench::kArchiveBase}};
  constexpr int kPaths = 4, kProgram = 0, kHttp = 1;
  for (const bench::Path& p : paths) bench::Show(p, "index.html");

  std::printf("HTTP: Python's http.server on 127.0.0.1; floor: bytes from memory on our pipe client; bodies stored in the archive\n");
  int fetches = 0;
  for (const Body& body : bodies) {
    std::vector<double> whole[kPaths], headers[kPaths], peak[kPaths];
    std::string peakRole[kPaths];
    std::map<std::string, std::vector<double>> cpu[kPaths], fresh[kPaths];
    std::vector<double> programPeak;
    for (int i = 0; i < body.rounds; ++i)
      for (int k = 0; k < kPaths; ++k) {
        const int n = (i + k) % kPaths;
        const bench::Path& p = paths[n];
        bench::UseWatch watch(*p.browser);
        const bench::Fetched f = bench::Fetch(*p.browser, QString("%1%2?%3").arg(p.base).arg(body.name).arg(++fetches));
        watch.End();
        if (f.body < 0) {
          std::fprintf(stderr, "%s: the fetch of %s failed\n", p.name, body.name);
          return 1;
        }
        whole[n].push_back(f.Ms());
        headers[n].push_back(f.headers - f.start);
        const auto [role, top] = watch.Engine().Peak();
        peak[n].push_back(top);
        peakRole[n] = role;
        for (const auto& [thread, ms] : watch.Engine().CpuSince(body.size < (64u << 20) ? 5 : 50)) cpu[n][thread].push_back(ms);
        const double pages = double(body.size) / double(::sysconf(_SC_PAGESIZE));
        for (const auto& [thread, touched] : watch.Engine().FaultsSince(pages / 4)) fresh[n][thread].push_back(touched / pages);
        if (n == kProgram) programPeak.push_back(watch.OwnPeak());
      }
    std::printf("\n%s, %zu KiB, median of %d: %-8s %10s %10s %9s %16s\n", body.name, body.size >> 10, body.rounds, "path", "whole ms", "headers ms",
                "/HTTP", "largest process");
    for (int n = 0; n < kPaths; ++n)
      std::printf("  %-50s %10.1f %10.1f %9.3f %8.2fx body (%s, %.0f MiB)\n", paths[n].name, bench::Median(whole[n]), bench::Median(headers[n]),
                  bench::Median(whole[n]) / bench::Median(whole[kHttp]), bench::Median(peak[n]) / double(body.size), peakRole[n].c_str(),
                  bench::Median(peak[n]) / (1 << 20));
    std::printf("  %-50s %10s %10s %9s %8.2fx body\n", "the program's own process, growth", "", "", "", bench::Median(programPeak) / double(body.size));
    for (int n = 0; n < kPaths; ++n) {
      std::vector<std::pair<double, std::string>> byTime;
      for (const auto& [thread, v] : cpu[n]) byTime.emplace_back(bench::Median(v) * double(v.size()) / double(body.rounds), thread);
      std::sort(byTime.rbegin(), byTime.rend());
      std::printf("  CPU ms in %s's Chromium:", paths[n].name);
      for (std::size_t i = 0; i < byTime.size() && i < 8; ++i) std::printf("  %s %.0f", byTime[i].second.c_str(), byTime[i].first);
      std::printf("\n");
    }
    for (int n = 0; n < kPaths; ++n) {
      std::vector<std::pair<double, std::string>> byBodies;
      for (const auto& [thread, v] : fresh[n]) byBodies.emplace_back(bench::Median(v) * double(v.size()) / double(body.rounds), thread);
      std::sort(byBodies.rbegin(), byBodies.rend());
      std::printf("  bodies touched fresh in %s's Chromium:", paths[n].name);
      for (std::size_t i = 0; i < byBodies.size() && i < 6; ++i) std::printf("  %s %.2f", byBodies[i].second.c_str(), byBodies[i].first);
      std::printf("\n");
    }
    std::fflush(stdout);
  }
  return 0;
}
