// The program's peak resident memory while the page fetches a 100 MiB entry three times, against
// the body's size: the body should be in memory about once, however it travels to the pipe. The
// process is the program's parts alone (our window, the control, the archive and the server), the
// archive written to disk and let go before the peak is reset.
// Needs a display: tests/e2e/with-display.sh openbox build/bench/bench_memory
#include <QApplication>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "bench/BrowserBaselines.h"
#include "platform/chromium/EdgeBrowser.h"
#include "platform/zip/ZipFile.h"
#include "server/Quorvane.h"
#include "tests/e2e/SiteFixture.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"
#include "tests/support/ZipBuilder.h"

using namespace std::chrono_literals;
using namespace testsupport;

namespace {

constexpr std::size_t kBody = std::size_t{100} << 20;

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  TempDir dir;
  {
    ZipBuilder zip;
    zip.Add("index.html", "<!doctype html><title>memory</title>");
    zip.Add({.name = "big.bin", .data = PseudoRandom(kBody, 3), .method = 0});
    zip.WriteTo(dir.File("belmarrow.zip"));
  }
  QWidget window;
  window.setWindowTitle("Edge Server Belmarrow");
  auto* browser = new chromium::TEdgeBrowser(&window);
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(browser);
  browser->SetUserDataFolder(rtl::Utf8ToString(dir.File("profile")));
  window.resize(900, 650);
  window.show();
  zip::TZipFile archive;
  archive.Open(rtl::Utf8ToString(dir.File("belmarrow.zip")), zip::zmRead);
  auto server = std::make_unique<server::TQuorvane>(&archive, browser, u"*://belmarrow/*");
  browser->Navigate(u"http://belmarrow/");
  if (!WaitUntil([&] { return e2e::EvalString(browser, "location.href + ' ' + document.readyState") == "http://belmarrow/ complete"; }, 60s)) {
    std::fprintf(stderr, "the start page did not load\n");
    return 1;
  }

  // The peak from here on: what building the archive took is not the program's.
  std::ofstream("/proc/self/clear_refs") << "5";
  const double before = bench::OwnStatus("VmRSS");
  for (int i = 0; i < 3; ++i) {
    const std::string got =
        e2e::EvalString(browser, "(async () => String((await (await fetch('big.bin')).arrayBuffer()).byteLength))()");
    if (got != std::to_string(kBody)) {
      std::fprintf(stderr, "fetch %d: %s\n", i + 1, got.c_str());
      return 1;
    }
  }
  const double peak = bench::OwnStatus("VmHWM");
  const double target = 1.5;
  const double ratio = peak / double(kBody);
  std::printf("%-44s %10s %10s %8s\n", "resident memory (MiB)", "measured", "body", "ratio");
  std::printf("%-44s %10.1f %10.1f %8.3f\n", "before the fetches", before / (1 << 20), double(kBody) / (1 << 20), before / double(kBody));
  std::printf("%-44s %10.1f %10.1f %8.3f  target %.2f %s\n", "peak while serving it three times", peak / (1 << 20),
              double(kBody) / (1 << 20), ratio, target, ratio <= target ? "met" : "MISSED");
  std::printf("%d target(s) missed\n", ratio <= target ? 0 : 1);
  server.reset();
  return 0;
}
