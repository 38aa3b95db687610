// Resolving requests costs the same whatever the archive's size, and building the name index
// costs little beside reading the central directory it comes from.
#include <map>
#include <memory>

#include "bench/RatioReporter.h"
#include "server/Quorvane.h"
#include "tests/support/FakeEdgeBrowser.h"
#include "tests/support/TempDir.h"
#include "tests/support/ZipBuilder.h"

namespace server {
struct TQuorvaneInspector {
  static int Find(const TQuorvane& q, const String& u, String& m) { return q.FindZipIndexForUri(u, m); }
};
}  // namespace server

using namespace testsupport;

namespace {

constexpr int kSizes[] = {10, 10000, 200000};

// Names shaped like a site's: directories of pages, styles and pictures.
std::string NameOf(int i) {
  static const char* ext[] = {".html", ".css", ".js", ".png"};
  return "section" + std::to_string(i / 50) + "/page" + std::to_string(i) + ext[i % 4];
}

struct Archive {
  TempDir dir;
  std::string path;
  explicit Archive(int n) {
    ZipBuilder b;
    // The same entries the requests ask for in every archive, the rest around them.
    for (const char* fixed : {"index.html", "docs/index.htm", "css/site.css", "img/logo.png", "caf\xC3\xA9.html"}) b.Add(fixed, "x", 0);
    for (int i = 0; i < n - 5; ++i) b.Add(NameOf(i), "", 0);
    path = dir.File("site.zip");
    b.WriteTo(path);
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
    for (const auto& u : kUris) benchmark::DoNotOptimize(server::TQuorvaneInspector::Find(q, u, mime));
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

}  // namespace

int main(int argc, char** argv) {
  for (int n : kSizes)
    benchmark::RegisterBenchmark(("resolve/" + std::to_string(n)).c_str(), Resolve, n)->Repetitions(5)->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark("open/200000", OpenArchive, 200000)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("index/200000", BuildServer, 200000)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
  return bench::RunAndReport(argc, argv, {
      {"resolve 10000 entries / 10 entries", "resolve/10000", "resolve/10", 0},
      {"resolve 200000 entries / 10 entries", "resolve/200000", "resolve/10", 2.0},
      {"build index / read directory, 200000", "index/200000", "open/200000", 1.5},
  });
}
