// Start-up: from starting the program in a folder with a one-file site to the page's first
// paint on the screen, against Chromium started alone on the same page from file:// with a
// fresh profile, all taking turns in the same run. The same page in archives of a thousand, a
// hundred thousand and a million entries: the time to the first paint and the program's own
// peak memory (Chromium's processes are not counted) as the archive grows.
// Needs a display: tests/e2e/with-display.sh openbox build/bench/bench_startup
#include <unistd.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/chromium/ChromiumProcess.h"
#include "bench/Median.h"
#include "tests/support/TempDir.h"
#include "tests/support/ZipBuilder.h"

using namespace testsupport;
using bench::Median;

namespace {

constexpr std::uint8_t kR = 20, kG = 180, kB = 60;  // the page's colour

const std::string kPage = "<!doctype html><title>start</title><style>html,body{margin:0;height:100%;background:rgb(20,180,60)}</style><body></body>";

// One point of the screen, read through Qt's own connection to the display.
struct Screen {
  QScreen* screen = QGuiApplication::primaryScreen();
  int x = screen->geometry().width() * 3 / 4;  // inside any maximized window's content
  int y = screen->geometry().height() * 3 / 4;
  bool ShowsThePage() {
    const QImage p = screen->grabWindow(0, x, y, 1, 1).toImage();
    if (p.isNull()) return false;
    const QRgb c = p.pixel(0, 0);
    return qRed(c) == kR && qGreen(c) == kG && qBlue(c) == kB;
  }
};

// Milliseconds from start to the page on the screen; -1 when it did not come within a minute.
double TimeToPaint(Screen& screen, QProcess& p) {
  QElapsedTimer t;
  t.start();
  p.start();
  while (t.elapsed() < 60000) {
    if (screen.ShowsThePage()) return static_cast<double>(t.nsecsElapsed()) / 1e6;
    QCoreApplication::processEvents();
    ::usleep(2000);
  }
  return -1;
}

void End(Screen& screen, QProcess& p, bool program) {
  if (program) QProcess::execute("wmctrl", {"-c", "Edge Server Belmarrow"});
  else p.terminate();
  if (!p.waitForFinished(10000)) {
    p.kill();
    p.waitForFinished(5000);
  }
  QElapsedTimer t;
  t.start();
  while (screen.ShowsThePage() && t.elapsed() < 10000) ::usleep(10000);
  QThread::msleep(300);  // the desktop settles before the next start
}

// The program's peak resident memory so far, in bytes; -1 when it cannot be read.
double PeakMemory(const QProcess& p) {
  std::ifstream in("/proc/" + std::to_string(p.processId()) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) * 1024;
  return -1;
}

// Names shaped like a site's: directories of pages, styles and pictures, all empty.
std::string FillerName(int i) {
  static const char* ext[] = {".html", ".css", ".js", ".png"};
  return "section" + std::to_string(i / 50) + "/page" + std::to_string(i) + ext[i % 4];
}

struct Site {
  int entries;
  TempDir dir;
  std::vector<double> paint, memory;
  explicit Site(int n) : entries(n) {
    ZipBuilder zip;
    zip.Add("index.html", kPage);
    for (int i = 1; i < n; ++i) zip.Add(FillerName(i), "", 0);
    zip.WriteTo(dir.File("belmarrow.zip"));
  }
};

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  std::vector<std::unique_ptr<Site>> sites;
  for (int n : {1000, 100000, 1000000}) sites.push_back(std::make_unique<Site>(n));
  TempDir dir;
  std::ofstream(dir.File("index.html"), std::ios::binary) << kPage;
  Screen screen;
  if (screen.ShowsThePage()) {
    std::fprintf(stderr, "the screen shows the page's colour already\n");
    return 1;
  }

  std::vector<double> alone;
  for (int i = 0; i <= rounds; ++i) {  // the first round warms the disk cache and is not counted
    for (auto& site : sites) {
      TempDir profile;
      QProcess p;
      QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
      env.insert("XDG_DATA_HOME", QString::fromStdString(profile.Path()));
      p.setProcessEnvironment(env);
      p.setWorkingDirectory(QString::fromStdString(site->dir.Path()));
      p.setProgram(QUORVANE_EXE);
      const double ms = TimeToPaint(screen, p);
      const double peak = PeakMemory(p);
      End(screen, p, true);
      if (i > 0) {
        site->paint.push_back(ms);
        site->memory.push_back(peak / 1e6);
      }
    }
    {
      TempDir profile;
      QProcess p;
      p.setProgram(chromium::FindChromium());
      QStringList args = {"--no-first-run", "--no-default-browser-check", "--disable-background-networking", "--disable-component-update",
                          "--disable-sync", "--password-store=basic", "--ozone-platform=x11", "--start-maximized",
                          "--user-data-dir=" + QString::fromStdString(profile.Path())};
      if (::geteuid() == 0) args << "--no-sandbox" << "--test-type";
      args << "file://" + QString::fromStdString(dir.File("index.html"));
      p.setArguments(args);
      p.setStandardErrorFile(QProcess::nullDevice());
      const double ms = TimeToPaint(screen, p);
      End(screen, p, false);
      if (i > 0) alone.push_back(ms);
    }
    if (i > 0)
      std::printf("round %d: program %.0f / %.0f / %.0f ms (1k / 100k / 1M entries), Chromium alone %.0f ms\n", i, sites[0]->paint.back(),
                  sites[1]->paint.back(), sites[2]->paint.back(), alone.back());
  }
  int missed = 0;
  auto line = [&](const char* what, double a, double b, double target) {
    const double ratio = b > 0 ? a / b : 0;
    const bool met = a > 0 && ratio <= target;
    missed += !met;
    std::printf("%-48s %10.0f %10.0f %10.3f %8.2f %s\n", what, a, b, ratio, target, met ? "met" : "MISSED");
  };
  const double c = Median(alone);
  std::printf("%-48s %10s %10s %10s %8s\n", "first paint, median of rounds (ms)", "measured", "baseline", "ratio", "target");
  line("1k entries / Chromium alone, fresh profile", Median(sites[0]->paint), c, 1.10);
  std::printf("%-48s %10.0f %10.0f %10.3f %8s\n", "100k entries / 1k entries", Median(sites[1]->paint), Median(sites[0]->paint),
              Median(sites[1]->paint) / Median(sites[0]->paint), "-");
  line("1M entries / 1k entries", Median(sites[2]->paint), Median(sites[0]->paint), 1.30);
  std::printf("%-48s %10s %10s %10s %8s\n", "program's peak memory, median of rounds (MB)", "measured", "1k", "per entry", "target");
  for (const auto& site : sites) {
    const double m = Median(site->memory), base = Median(sites[0]->memory);
    const double perEntry = site->entries > 1000 ? (m - base) * 1e6 / (site->entries - 1000) : 0;
    const bool target = site->entries == 1000000;
    const bool met = m > 0 && m <= 200;
    if (target) missed += !met;
    std::printf("%-48s %10.1f %10.1f %10.0f %8s %s\n", (std::to_string(site->entries) + " entries").c_str(), m, base, perEntry,
                target ? "200" : "-", target ? (met ? "met" : "MISSED") : "");
  }
  std::printf("%d target(s) missed\n", missed);
  return 0;
}
