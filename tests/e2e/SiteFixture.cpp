/*
 * Builds the test site as an in-memory zip, and turns the browser's callback-style calls into
 * blocking ones for tests. FixtureSite gathers literal pages, a generated picture and sound, and
 * two pseudo-random blobs into one ZipBuilder. DevToolsCommand and Eval both go through Wait,
 * which starts the call and runs until its callback fires or the limit passes; EvalString flattens
 * the outcome into one string to compare.
 */
#include "tests/e2e/SiteFixture.h"

#include <QBuffer>
#include <QImage>

#include <cmath>

#include "platform/chromium/EdgeBrowser.h"

namespace e2e {

using namespace testsupport;

QByteArray Png(int w, int h, unsigned rgb) {
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(QColor::fromRgb(rgb));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

QByteArray Wav(double seconds) {
  // The fraction of a sample is cut off: 3.0 seconds give 24000 samples, so 48000 bytes of sound.
  const int rate = 8000, samples = static_cast<int>(rate * seconds);
  QByteArray b;
  auto u32 = [&](quint32 v) { for (int i = 0; i < 4; ++i) b.append(char(v >> (8 * i))); };
  auto u16 = [&](quint16 v) { b.append(char(v)); b.append(char(v >> 8)); };
  b.append("RIFF");
  // RIFF counts what follows this field: 36 header bytes plus the samples, 48036 for three seconds
  // in a file of 48044.
  u32(36 + samples * 2);
  b.append("WAVEfmt ");
  u32(16); u16(1); u16(1); u32(rate); u32(rate * 2); u16(2); u16(16);
  b.append("data");
  u32(samples * 2);
  // The cast goes through qint16 because converting a negative double straight to an unsigned type
  // is undefined.
  for (int i = 0; i < samples; ++i) u16(static_cast<quint16>(static_cast<qint16>(8000 * std::sin(i * 2 * M_PI * 440 / rate))));
  return b;
}

Bytes LargeEntry() { return PseudoRandom(30 * 1000 * 1000, 30); }
Bytes DownloadEntry() { return PseudoRandom(3 * 1024 * 1024, 3); }

ZipBuilder FixtureSite() {
  // Method 8 is deflate and 0 is stored, as zip numbers them.
  auto add = [](ZipBuilder& z, std::string name, const QByteArray& data, std::uint16_t method = 8) {
    z.Add({.name = std::move(name), .data = Bytes(data.begin(), data.end()), .method = method});
  };
  ZipBuilder z;
  add(z, "index.html",
      "<!doctype html><html><head><title>Belmarrow fixture</title><link rel=stylesheet href=\"css/site.css\">"
      "<script src=\"js/app.js\"></script></head><body><h1 id=h>Fixture</h1><img id=logo src=\"img/logo.png\">"
      "<select id=pick><option>one</option><option>two</option><option>three</option></select>"
      "<input id=field></body></html>");
  // WaylandTests compares this green, the heading's text and the logo's width of 40, so change
  // them together.
  add(z, "css/site.css", "body { background: rgb(0, 128, 0); } h1 { color: rgb(255, 255, 0); }");
  add(z, "img/logo.png", Png(40, 30, 0x3366cc), 0);
  add(z, "js/app.js", "window.scriptRan = true;");
  add(z, "data/info.json", "{\"name\": \"belmarrow\", \"entries\": 3}");
  add(z, "docs/index.htm", "<title>docs</title><p>documents</p>");
  add(z, "frame.html", "<title>framed</title><p id=inner>inside the frame</p>");
  // Browsers grant full screen only on a user's gesture, hence the click handler on a body that
  // fills the view.
  add(z, "fullscreen.html", "<title>full screen</title><body style=\"margin:0;height:100vh\" onclick=\"document.documentElement.requestFullscreen()\">");
  add(z, "empty.txt", "", 0);
  const Bytes big = LargeEntry();
  z.Add({.name = "big.bin", .data = big, .method = 0});
  add(z, "sound.wav", Wav(3.0));
  const Bytes download = DownloadEntry();
  z.Add({.name = "files/report.bin", .data = download, .method = 8});
  return z;
}

namespace {

template <class Start>
Result Wait(Start start, std::chrono::milliseconds limit) {
  bool done = false;
  Result r;
  start([&](const cdp::Value* v, const std::string& e) {
    // A null v leaves value empty, so callers must test it before use.
    if (v) r.value = *v;
    r.error = e;
    done = true;
  });
  if (!WaitUntil([&] { return done; }, limit)) r.error = "timed out";
  return r;
}

}  // namespace

Result DevToolsCommand(chromium::TEdgeBrowser* browser, const std::string& method, cdp::Map params, std::chrono::milliseconds limit) {
  // Moving params is sound because Wait calls start exactly once.
  return Wait([&](cdp::PageSession::Done done) { browser->Command(method, std::move(params), std::move(done)); }, limit);
}

Result Eval(chromium::TEdgeBrowser* browser, const QString& js, std::chrono::milliseconds limit) {
  return Wait([&](cdp::PageSession::Done done) { browser->Evaluate(js, std::move(done)); }, limit);
}

std::string EvalString(chromium::TEdgeBrowser* browser, const QString& js) {
  const Result r = Eval(browser, js);
  if (!r.error.empty()) return "error: " + r.error;
  // A number such as 40 comes back as "(not a string: 40)", so scripts wrap it in String().
  return r.value && r.value->String() ? *r.value->String() : "(not a string: " + (r.value ? cdp::ToJson(*r.value) : "none") + ")";
}

}  // namespace e2e
