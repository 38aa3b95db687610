// The site through the archive against the same files unpacked and loaded from file://, in the
// same Chromium and the same run: a page of 300 files, and single entries fetched by the page.
// Needs a display: tests/e2e/with-display.sh openbox build/bench/bench_browser
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>

#include "platform/chromium/EdgeBrowser.h"
#include "server/Quorvane.h"
#include "tests/e2e/SiteFixture.h"
#include "tests/support/TempDir.h"
#include "tests/support/ZipBuilder.h"

using namespace std::chrono_literals;
using namespace testsupport;

namespace {

chromium::TEdgeBrowser* B = nullptr;

std::optional<cdp::Value> Eval(const QString& js) {
  bool done = false;
  std::optional<cdp::Value> out;
  B->Evaluate(js, [&](const cdp::Value* v, const std::string& e) {
    if (v) out = *v;
    if (!e.empty()) std::fprintf(stderr, "evaluate: %s\n", e.c_str());
    done = true;
  });
  e2e::WaitUntil([&] { return done; }, 120s);
  return out;
}

double Number(const QString& js) {
  const auto v = Eval(js);
  if (!v) return -1;
  if (const auto* d = std::get_if<double>(&v->v)) return *d;
  std::int64_t i = 0;
  return v->Int(i) ? double(i) : -1;
}

void Command(const std::string& method, cdp::Map params) {
  bool done = false;
  B->Command(method, std::move(params), [&](const cdp::Value*, const std::string&) { done = true; });
  e2e::WaitUntil([&] { return done; }, 30s);
}

// Loads url and gives the time from the navigation's start to its load event, in ms.
double LoadTime(const QString& url) {
  B->Navigate(url.toStdU16String());
  e2e::WaitUntil([&] {
    const auto v = Eval("location.href + ' ' + document.readyState");
    return v && v->String() && *v->String() == url.toStdString() + " complete";
  }, 120s);
  e2e::WaitUntil([&] { return Number("performance.getEntriesByType('navigation')[0].loadEventEnd") > 0; }, 30s);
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
  site.zip.WriteTo(dir.File("belmarrow.zip"));
  const QString unpacked = QString::fromStdString(dir.File("unpacked"));
  for (const auto& [name, data] : site.files) {
    const QString path = unpacked + "/" + QString::fromStdString(name);
    QDir().mkpath(QFileInfo(path).path());
    std::ofstream(path.toStdString(), std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }

  zip::TZipFile zip;
  zip.Open(rtl::Utf8ToString(dir.File("belmarrow.zip")), zip::zmRead);
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  B = new chromium::TEdgeBrowser(&window);
  B->LaunchSettings.ExtraArguments = {"--allow-file-access-from-files"};
  layout->addWidget(B);
  B->SetUserDataFolder(rtl::Utf8ToString(dir.File("profile")));
  window.resize(1000, 700);
  window.show();
  server::TQuorvane server(&zip, B, u"*://belmarrow/*");
  B->Navigate(u"about:blank");
  if (!e2e::WaitUntil([] { return B->HasWebView(); }, 60s)) {
    std::fprintf(stderr, "no web view\n");
    return 1;
  }
  Command("Network.enable", {});
  Command("Network.setCacheDisabled", {{"cacheDisabled", true}});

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
