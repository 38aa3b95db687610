// Start-up: from starting the program in a folder with a one-file site to the page's first
// paint on the screen, against Chromium started alone on the same page from file:// with a
// fresh profile, the two taking turns in the same run.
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
#include <vector>

#include "platform/chromium/ChromiumProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/ZipBuilder.h"

using namespace testsupport;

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

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  TempDir dir;
  ZipBuilder().Add("index.html", kPage).WriteTo(dir.File("belmarrow.zip"));
  std::ofstream(dir.File("index.html"), std::ios::binary) << kPage;
  Screen screen;
  if (screen.ShowsThePage()) {
    std::fprintf(stderr, "the screen shows the page's colour already\n");
    return 1;
  }

  std::vector<double> ours, alone;
  for (int i = 0; i <= rounds; ++i) {  // the first round warms the disk cache and is not counted
    {
      TempDir profile;
      QProcess p;
      QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
      env.insert("XDG_DATA_HOME", QString::fromStdString(profile.Path()));
      p.setProcessEnvironment(env);
      p.setWorkingDirectory(QString::fromStdString(dir.Path()));
      p.setProgram(QUORVANE_EXE);
      const double ms = TimeToPaint(screen, p);
      End(screen, p, true);
      if (i > 0) ours.push_back(ms);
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
    if (i > 0) std::printf("round %d: program %.0f ms, Chromium alone %.0f ms\n", i, ours.back(), alone.back());
  }
  const double a = Median(ours), c = Median(alone), ratio = c > 0 ? a / c : 0;
  std::printf("%-44s %10s %10s %10s %8s\n", "first paint, median of rounds (ms)", "program", "Chromium", "ratio", "target");
  std::printf("%-44s %10.0f %10.0f %10.3f %8.2f %s\n", "one-file site, fresh profile", a, c, ratio, 1.10, ratio <= 1.10 ? "met" : "MISSED");
  return 0;
}
