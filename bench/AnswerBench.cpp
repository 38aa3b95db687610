// How soon our window answers while the page fetches a 1 GiB entry whole, against the same while
// it fetches 64 KiB entries one after another for as long: a close asked by the window manager
// every half second (wmctrl -c, the window refusing it) until our window's close handler runs,
// an event posted from another thread every 5 ms until it is handled, and how late a 5 ms
// timer turns. The process is the program's parts alone (our window, the control, the archive
// and the server).
// Needs a display: tests/e2e/with-display.sh openbox build/bench/bench_answer
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <QEvent>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "platform/chromium/EdgeBrowser.h"
#include "bench/Median.h"
#include "tests/e2e/BrowserFixture.h"
#include "tests/e2e/SiteFixture.h"
#include "tests/support/ZipBuilder.h"

using namespace std::chrono_literals;
using namespace testsupport;

namespace {

constexpr std::size_t kLarge = std::size_t{1} << 30, kSmall = std::size_t{64} << 10;
constexpr int kTickMs = 5;

// The gaps between a timer's turns beyond its interval, in milliseconds.
class Gaps {
 public:
  Gaps() {
    FTimer.setInterval(kTickMs);
    FTimer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&FTimer, &QTimer::timeout, [this] {
      const double now = static_cast<double>(FClock.nsecsElapsed()) / 1e6;
      FLate.push_back(std::max(0.0, now - FLast - kTickMs));
      FLast = now;
    });
  }
  void Start() {
    FLate.clear();
    FClock.start();
    FLast = 0;
    FTimer.start();
  }
  void Stop() { FTimer.stop(); }
  double Longest() const { return FLate.empty() ? -1 : *std::max_element(FLate.begin(), FLate.end()); }
  double Median() const { return bench::Median(FLate, -1); }
  double Elapsed() const { return static_cast<double>(FClock.elapsed()); }

 private:
  QTimer FTimer;
  QElapsedTimer FClock;
  double FLast = 0;
  std::vector<double> FLate;
};

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct Spread {
  std::vector<double> v;
  double Longest() const { return v.empty() ? -1 : *std::max_element(v.begin(), v.end()); }
  double Median() const { return bench::Median(v, -1); }
};

// Refuses every close of the window it watches, noting how long after it was asked it came.
class CloseWatch : public QObject {
 public:
  std::atomic<bool> asked{false};
  Clock::time_point askedAt;
  std::mutex lock;
  Spread closes;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() != QEvent::Close) return false;
    e->ignore();
    const std::lock_guard hold(lock);
    if (asked.exchange(false)) closes.v.push_back(MsSince(askedAt));
    return true;
  }
};

// From other threads while a fetch lasts: a close asked every half second and an event posted
// every 5 ms.
class Askers {
 public:
  Askers(CloseWatch& w, Spread& posted) : FWindow(w), FPosted(posted) {
    FCloser = std::thread([this] {
      while (!FStop) {
        {
          const std::lock_guard hold(FWindow.lock);
          FWindow.askedAt = Clock::now();
          FWindow.asked = true;
        }
        if (std::system("wmctrl -c 'Edge Server Belmarrow'") != 0) std::fprintf(stderr, "wmctrl failed\n");
        for (int i = 0; i < 50 && !FStop; ++i) std::this_thread::sleep_for(10ms);
      }
    });
    FPoster = std::thread([this] {
      while (!FStop) {
        const Clock::time_point t = Clock::now();
        QMetaObject::invokeMethod(qApp, [this, t] { FPosted.v.push_back(MsSince(t)); }, Qt::QueuedConnection);
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~Askers() {
    FStop = true;
    FCloser.join();
    FPoster.join();
    QCoreApplication::processEvents();
  }

 private:
  CloseWatch& FWindow;
  Spread& FPosted;
  std::atomic<bool> FStop{false};
  std::thread FCloser, FPoster;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  ZipBuilder site;
  site.Add("index.html", "<!doctype html><title>answer</title>");
  site.Add({.name = "small.bin", .data = PseudoRandom(kSmall, 5), .method = 0});
  site.Add({.name = "big.bin", .data = Bytes(kLarge, 'q'), .method = 0});
  e2e::SiteBrowser served({.site = std::move(site), .record = false});
  if (!served.StartPageShown()) {
    std::fprintf(stderr, "the start page did not load\n");
    return 1;
  }
  chromium::TEdgeBrowser* browser = served.browser;
  CloseWatch window;
  served.window->installEventFilter(&window);

  Gaps gaps;
  struct Run { Spread closes, posted; double late = 0, ms = 0; } large, small;
  const auto fetch = [&](const QString& js, std::size_t expected, Run& run) {
    {
      window.closes.v.clear();
      Askers askers(window, run.posted);
      gaps.Start();
      const e2e::Result r = e2e::Eval(browser, js, 300s);
      gaps.Stop();
      run.late = gaps.Longest();
      run.ms = gaps.Elapsed();
      if (!r.value || !r.value->String() || *r.value->String() != std::to_string(expected)) {
        std::fprintf(stderr, "the fetch failed: %s\n", r.error.c_str());
        std::exit(1);
      }
    }
    const std::lock_guard hold(window.lock);
    run.closes = window.closes;
  };
  // The large body first, so that the small ones are fetched for as long as it took.
  fetch("(async () => String((await (await fetch('big.bin')).arrayBuffer()).byteLength))()", kLarge, large);
  fetch(QStringLiteral("(async () => { let n = 0; const end = performance.now() + %1; while (performance.now() < end) n += "
                       "(await (await fetch('small.bin?' + n)).arrayBuffer()).byteLength; return String(n % %2); })()")
            .arg(large.ms)
            .arg(kSmall),
        0, small);

  const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
  std::printf("%-48s %10s %10s %8s %8s\n", "answered after (ms)", "1 GiB", "64 KiB", "ratio", "target");
  const auto row = [&](const char* what, double a, double b) { std::printf("%-48s %10.1f %10.1f %8.2f %8s\n", what, a, b, ratio(a, b), "-"); };
  row("a close, median", large.closes.Median(), small.closes.Median());
  row("a close, longest", large.closes.Longest(), small.closes.Longest());
  row("a posted event, median", large.posted.Median(), small.posted.Median());
  row("a posted event, longest", large.posted.Longest(), small.posted.Longest());
  row("a 5 ms timer's turn late, longest", large.late, small.late);
  const double limit = 1000;  // a close answered within a second
  const double longest = large.closes.Longest();
  const bool met = longest >= 0 && longest <= limit;
  std::printf("%-48s %10.1f %10s %8s %8.0f %s\n", "a close while the 1 GiB body is served", longest, "", "", limit, met ? "met" : "MISSED");
  std::printf("%-48s %10.0f   (%zu closes asked)\n", "the 1 GiB fetch took (ms)", large.ms, large.closes.v.size());
  std::printf("%d target(s) missed\n", met ? 0 : 1);
  return 0;
}
