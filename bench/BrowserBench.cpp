// The site through the archive against the same files unpacked and loaded from file://, in the
// same Chromium and the same run: a page of 300 files, and single entries fetched by the page.
// Needs a display: tests/e2e/with-display.sh openbox build/bench/bench_browser
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>

#include "tests/e2e/BrowserFixture.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"
#include "tests/support/ZipBuilder.h"

using namespace std::chrono_literals;
using namespace testsupport;

namespace {

// The benchmark's one browser, with the site's archive and the server on it.
e2e::SiteBrowser* B = nullptr;

std::optional<cdp::Value> Eval(const QString& js) {
  const e2e::Result r = B->Eval(js, 120s);
  if (!r.error.empty()) std::fprintf(stderr, "evaluate: %s\n", r.error.c_str());
  return r.value;
}

double Number(const QString& js) {
  const auto v = Eval(js);
  if (!v) return -1;
  if (const auto* d = std::get_if<double>(&v->v)) return *d;
  std::int64_t i = 0;
  return v->Int(i) ? double(i) : -1;
}

// Loads url and gives the time from the navigation's start to its load event, in ms.
double LoadTime(const QString& url) {
  B->browser->Navigate(url.toStdU16String());
  WaitUntil([&] {
    const auto v = Eval("location.href + ' ' + document.readyState");
    return v && v->String() && *v->String() == url.toStdString() + " complete";
  }, 120s);
  WaitUntil([&] { return Number("performance.getEntriesByType('navigation')[0].loadEventEnd") > 0; });
  return Number("performance.getEntriesByType('navigation')[0].loadEventEnd");
}

double FetchTime(const QString& url) {
  return Number(QString("(async () => { const t = performance.now(); const b = await (await fetch('%1')).arrayBuffer();"
                        " if (!b.byteLength) throw new Error('empty'); return performance.now() - t; })()").arg(url));
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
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
    s.Add("js/j" + n + ".js", TextLike(6000, i));
    const QByteArray png = e2e::Png(32 + i % 8, 32, 0x102030u * unsigned(i + 1));
    s.Add("img/p" + n + ".png", Bytes(png.begin(), png.end()), 0);
    page += "<link rel=stylesheet href=\"css/s" + n + ".css\"><script src=\"js/j" + n + ".js\" type=\"text/plain\"></script>"
            "<img src=\"img/p" + n + ".png\">";
  }
  s.Add("index.html", ToBytes(page));
  for (const auto& [name, size] : {std::pair{"e64k.bin", 64 << 10}, std::pair{"e1m.bin", 1 << 20}, std::pair{"e30m.bin", 30 << 20}})
    s.Add(name, PseudoRandom(static_cast<std::size_t>(size), 7), 0);
  s.Add("fetch.html", ToBytes("<!doctype html><title>fetch</title>"));
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const int rounds = 7;
  TempDir dir;
  Site site = MakeSite();
  const QString unpacked = QString::fromStdString(dir.File("unpacked"));
  for (const auto& [name, data] : site.files) {
    const QString path = unpacked + "/" + QString::fromStdString(name);
    QDir().mkpath(QFileInfo(path).path());
    std::ofstream(path.toStdString(), std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }

  // The site's files are read from the archive (and unpacked above for file://); the requests
  // go unrecorded so that only the server stands in the archive's path.
  e2e::SiteBrowser browser({.site = std::move(site.zip),
                            .start = u"about:blank",
                            .size = {1000, 700},
                            .record = false,
                            .prepare = [](chromium::TEdgeBrowser& b) { b.LaunchSettings.ExtraArguments = {"--allow-file-access-from-files"}; }});
  B = &browser;
  if (const auto started = browser.StartPageShown(); !started) {
    std::fprintf(stderr, "%s\n", started.message());
    return 1;
  }
  browser.Command("Network.enable");
  browser.Command("Network.setCacheDisabled", {{"cacheDisabled", true}});

  const QString fileBase = "file://" + unpacked + "/";
  std::printf("%-44s %10s %10s %10s %8s\n", "median of 7 (ms)", "archive", "file://", "ratio", "target");
  int missed = 0;
  auto report = [&](const char* label, double a, double f, double target) {
    const double ratio = f > 0 ? a / f : 0;
    missed += ratio > target;
    std::printf("%-44s %10.1f %10.1f %10.3f %8.2f %s\n", label, a, f, ratio, target, ratio <= target ? "met" : "MISSED");
  };
  {
    std::vector<double> a, f;
    LoadTime("http://belmarrow/");  // warm both paths once
    LoadTime(fileBase + "index.html");
    for (int i = 0; i < rounds; ++i) {
      a.push_back(LoadTime("http://belmarrow/"));
      f.push_back(LoadTime(fileBase + "index.html"));
    }
    report("page of 300 files", Median(a), Median(f), 1.3);
  }
  for (const auto& [name, label, target] : {std::tuple{"e64k.bin", "fetch 64 KiB", 1.2}, std::tuple{"e1m.bin", "fetch 1 MiB", 1.5},
                                            std::tuple{"e30m.bin", "fetch 30 MiB", 2.5}}) {
    std::vector<double> a, f;
    LoadTime("http://belmarrow/fetch.html");
    FetchTime(name);
    for (int i = 0; i < rounds; ++i) a.push_back(FetchTime(name));
    LoadTime(fileBase + "fetch.html");
    FetchTime(name);
    for (int i = 0; i < rounds; ++i) f.push_back(FetchTime(name));
    report(label, Median(a), Median(f), target);
  }
  std::printf("%d target(s) missed\n", missed);
  return 0;
}
