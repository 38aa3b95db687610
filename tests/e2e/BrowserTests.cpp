// The real browser control in a real Chromium under Xvfb: a fixture site served through the
// resource server, with results read from inside the page.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QThread>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include "platform/chromium/ChromiumProcess.h"
#include "platform/chromium/DownloadBar.h"
#include "platform/chromium/PopupWindow.h"
#include "platform/chromium/EdgeBrowser.h"
#include "platform/chromium/X11Embedder.h"
#include "platform/chromium/X11WindowCatcher.h"
#include "platform/rtl/Exceptions.h"
#include "server/Quorvane.h"
#include "tests/e2e/SiteFixture.h"
#include "tests/support/TempDir.h"

using namespace std::chrono_literals;
using namespace testsupport;

namespace {

// Every URI that reached the server, recorded by a handler it displaced.
struct SeenByServer {
  std::vector<std::string> uris;
  void OnRequest(webview::TCustomEdgeBrowser*, webview::TWebResourceRequestedEventArgs* args) {
    com::ComPtr<webview::ICoreWebView2WebResourceRequest> r;
    args->ArgsInterface()->Get_Request(r.put());
    webview::LPWSTR uri = nullptr;
    r->Get_uri(&uri);
    uris.push_back(rtl::StringToUtf8(uri));
    com::CoTaskMemFree(uri);
  }
  bool Saw(const std::string& part) const {
    return std::any_of(uris.begin(), uris.end(), [&](const std::string& u) { return u.find(part) != std::string::npos; });
  }
};

struct Shared {
  TempDir dir;
  std::unique_ptr<QWidget> window;
  chromium::TEdgeBrowser* browser = nullptr;
  zip::TZipFile zip;
  SeenByServer seen;
  std::unique_ptr<server::TQuorvane> server;
  std::vector<rtl::String> errors;
};
Shared* S = nullptr;

// Whether the Chromium with this process id runs without its sandbox.
bool SandboxOff(qint64 pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return all.find(std::string("--no-sandbox") + '\0') != std::string::npos;
}

std::string EvalString(const QString& js) { return e2e::EvalString(S->browser, js); }

class Browser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    S = new Shared;
    e2e::FixtureSite().WriteTo(S->dir.File("belmarrow.zip"));
    S->zip.Open(rtl::Utf8ToString(S->dir.File("belmarrow.zip")), zip::zmRead);
    S->window = std::make_unique<QWidget>();
    S->window->setWindowTitle("Edge Server Belmarrow");
    auto* layout = new QVBoxLayout(S->window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    S->browser = new chromium::TEdgeBrowser(S->window.get());
    layout->addWidget(S->browser);
    S->browser->SetUserDataFolder(rtl::Utf8ToString(S->dir.File("profile")));
    S->browser->LaunchSettings.DownloadFolder = QString::fromStdString(S->dir.File("downloads"));
    S->browser->OnError = [](const rtl::String& m) { S->errors.push_back(m); };
    S->browser->OnWebResourceRequested = webview::TWebResourceRequestedEvent::Of<&SeenByServer::OnRequest>(&S->seen);
    S->window->resize(900, 650);
    S->window->show();
    S->server = std::make_unique<server::TQuorvane>(&S->zip, S->browser, u"*://belmarrow/*");
    S->server->SetCallOldEventHandlers(true);
    S->browser->Navigate(u"http://belmarrow/");
    e2e::WaitUntil([] { return S->browser->HasWebView(); }, 60s);
  }
  static void TearDownTestSuite() {
    S->server.reset();
    S->window.reset();
    delete S;
    S = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(S->browser->HasWebView()) << "the web view was not created";
    ASSERT_TRUE(e2e::WaitUntil([] { return EvalString("document.readyState + ' ' + document.title") == "complete Belmarrow fixture"; }, 30s))
        << EvalString("location.href + ' ' + document.readyState");
  }
};

}  // namespace

TEST_F(Browser, TheStartPageRendersWithItsStyleSheetPictureAndScript) {
  EXPECT_EQ(EvalString("location.href"), "http://belmarrow/");
  EXPECT_EQ(EvalString("getComputedStyle(document.body).backgroundColor"), "rgb(0, 128, 0)");
  EXPECT_EQ(EvalString("String(document.getElementById('logo').complete && document.getElementById('logo').naturalWidth)"), "40");
  EXPECT_EQ(EvalString("String(window.scriptRan)"), "true");
  EXPECT_TRUE(S->errors.empty());
}

TEST_F(Browser, ChromiumsWindowFollowsOursWhenResized) {
  for (const QSize size : {QSize(700, 480), QSize(900, 650)}) {
    S->window->resize(size);
    const std::string expected = std::to_string(S->browser->width()) + "x" + std::to_string(S->browser->height());
    EXPECT_TRUE(e2e::WaitUntil([&] { return EvalString("innerWidth + 'x' + innerHeight") == expected; }, 10s))
        << EvalString("innerWidth + 'x' + innerHeight") << " for " << expected;
  }
}

TEST_F(Browser, ThePageIsScaledAsOurWindowIs) {
  // Also run with QT_SCALE_FACTOR=2, which Chromium does not know of by itself.
  EXPECT_EQ(EvalString("String(devicePixelRatio)"), QString::number(S->browser->devicePixelRatioF()).toStdString());
  // Chromium rounds its window's place out to whole CSS pixels: one more where that place is odd.
  const int width = std::stoi(EvalString("String(innerWidth)"));
  EXPECT_NEAR(width, S->browser->width(), S->browser->devicePixelRatioF() > 1 ? 1 : 0);
}

TEST_F(Browser, FullScreenTakesOurWindowAndGivesItBackAsItWas) {
  // As from a click: full screen needs a user's gesture.
  auto withGesture = [](const char* js) {
    bool done = false;
    S->browser->Command("Runtime.evaluate", {{"expression", js}, {"userGesture", true}}, [&](const cdp::Value*, const std::string&) { done = true; });
    e2e::WaitUntil([&] { return done; }, 10s);
  };
  const QSize screen = S->window->screen()->size();
  const std::string full = std::to_string(screen.width()) + "x" + std::to_string(screen.height());
  S->window->showMaximized();
  ASSERT_TRUE(e2e::WaitUntil([] { return S->window->isMaximized(); }, 10s));
  // Left by the page itself, and by the user's Esc.
  for (const bool byEsc : {false, true}) {
    withGesture("document.documentElement.requestFullscreen()");
    EXPECT_TRUE(e2e::WaitUntil([&] { return S->window->isFullScreen() && EvalString("innerWidth + 'x' + innerHeight") == full; }, 10s))
        << EvalString("innerWidth + 'x' + innerHeight") << " for " << full;
    EXPECT_EQ(EvalString("String(!!document.fullscreenElement)"), "true");
    if (byEsc) {
      // The key goes to the window with the keyboard focus, which the page has once the window
      // manager has made our full-screen window the active one.
      EXPECT_TRUE(e2e::WaitUntil([] { return EvalString("String(document.hasFocus())") == "true"; }, 10s));
      if (QProcess::execute("xdotool", {"key", "Escape"}) != 0) GTEST_SKIP() << "xdotool is not installed";
    } else {
      withGesture("document.exitFullscreen()");
    }
    EXPECT_TRUE(e2e::WaitUntil([] { return !S->window->isFullScreen() && S->window->isMaximized(); }, 10s)) << (byEsc ? "Esc" : "exitFullscreen");
    EXPECT_TRUE(e2e::WaitUntil([] { return EvalString("String(!!document.fullscreenElement)") == "false"; }, 10s))
        << (byEsc ? "Esc" : "exitFullscreen") << ": " << EvalString("innerWidth + 'x' + innerHeight") << " in "
        << S->browser->width() << "x" << S->browser->height();
  }
  S->window->showNormal();
  S->window->resize(900, 650);
  EXPECT_TRUE(e2e::WaitUntil([] { return !S->window->isMaximized(); }, 10s));
}

TEST_F(Browser, ADownloadArrivesWholeUnderAFreeNameWithItsProgressShown) {
  const QString folder = S->browser->LaunchSettings.DownloadFolder;
  const QByteArray expected = [] { const Bytes b = e2e::DownloadEntry(); return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size())); }();
  auto read = [](const QString& path) { QFile f(path); return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray(); };
  auto visible = [&] { return QDir(folder).entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name); };
  bool progressShown = false;
  QObject::connect(S->browser->Downloads(), &chromium::DownloadBar::VisibilityChanged, S->browser, [&] {
    progressShown |= S->browser->Downloads()->ShowsProgress() && S->browser->Downloads()->Text().contains("report");
  });
  // A link to an entry that the browser downloads rather than shows, twice: the second one must
  // not replace the first.
  for (const char* name : {"report.bin", "report (1).bin"}) {
    EvalString("(() => { const a = document.createElement('a'); a.href = '/files/report.bin'; document.body.appendChild(a); a.click(); a.remove(); return ''; })()");
    const QString path = folder + "/" + name;
    EXPECT_TRUE(e2e::WaitUntil([&] { return S->browser->Downloads()->Text() == "Downloaded to " + path; }, 30s))
        << S->browser->Downloads()->Text().toStdString();
    EXPECT_TRUE(read(path) == expected) << name << " is not the entry's bytes";
  }
  EXPECT_TRUE(progressShown);
  EXPECT_EQ(visible(), QStringList({"report (1).bin", "report.bin"}));  // nothing else
  for (const QString& staging : QDir(folder).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot))
    EXPECT_EQ(QDir(folder + "/" + staging).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList()) << "left unfinished";
  EXPECT_EQ(EvalString("location.href"), "http://belmarrow/");  // the page stays
  EXPECT_TRUE(S->errors.empty());
}

namespace {

// Runs js as from a click: opening a window needs a user's gesture.
void WithGesture(const QString& js) {
  e2e::Command(S->browser, "Runtime.evaluate", {{"expression", js.toStdString()}, {"userGesture", true}}, 10s);
}

chromium::PopupWindow* PopupTitled(const QString& title) {
  for (chromium::PopupWindow* p : S->browser->Popups())
    if (p->windowTitle() == title && p->EmbeddedWindow() && p->isVisible()) return p;
  return nullptr;
}

std::string DescribePopups() {
  std::string all;
  for (chromium::PopupWindow* p : S->browser->Popups())
    all += "[" + p->windowTitle().toStdString() + " embedded " + std::to_string(p->EmbeddedWindow()) + (p->isVisible() ? " shown" : " hidden") + "] ";
  return all;
}

// The screen position of the element's middle, for xdotool.
QStringList CenterOf(const char* id) {
  const std::string r = EvalString(QString("(() => { const b = document.getElementById('%1').getBoundingClientRect();"
                                           " return Math.round(b.left + b.width / 2) + ',' + Math.round(b.top + b.height / 2); })()").arg(id));
  const QStringList xy = QString::fromStdString(r).split(',');
  const QPoint p = S->browser->mapToGlobal(QPoint(xy.value(0).toInt(), xy.value(1).toInt()));
  return QStringList{QString::number(p.x()), QString::number(p.y())};
}

void Xdo(const QStringList& args) {
  QProcess p;
  p.start("xdotool", args);
  e2e::WaitUntil([&] { return p.state() == QProcess::NotRunning; }, 10s);
}

QString DesktopWindows() {
  QProcess wmctrl;
  wmctrl.start("wmctrl", {"-lx"});
  wmctrl.waitForFinished();
  return QString::fromUtf8(wmctrl.readAllStandardOutput());
}

}  // namespace

TEST_F(Browser, NewWindowsAreWindowsOfOursServedFromTheArchive) {
  S->seen.uris.clear();
  const struct { const char* how; const char* js; const char* title; } cases[] = {
      {"a link with target=_blank", "(() => { const a = document.createElement('a'); a.href = '/docs/'; a.target = '_blank';"
                                    " document.body.appendChild(a); a.click(); a.remove(); })()", "docs"},
      {"window.open", "window.open('/frame.html')", "framed"},
      {"window.open with a size", "window.open('/data/info.json', 'info', 'width=420,height=300')", "belmarrow/data/info.json"},
  };
  for (const auto& c : cases) {
    WithGesture(c.js);
    chromium::PopupWindow* popup = nullptr;
    EXPECT_TRUE(e2e::WaitUntil([&] { return (popup = PopupTitled(c.title)) != nullptr; }, 20s)) << c.how << ": " << DescribePopups();
    if (!popup) continue;
    EXPECT_EQ(popup->windowIcon().cacheKey(), QApplication::windowIcon().cacheKey()) << c.how;
    // Chromium's window without tabs or an address bar, as it marks it.
    QProcess xprop;
    xprop.start("xprop", {"-id", QString::number(popup->EmbeddedWindow()), "WM_WINDOW_ROLE"});
    xprop.waitForFinished();
    EXPECT_TRUE(QString::fromUtf8(xprop.readAllStandardOutput()).contains("\"pop-up\"")) << c.how;
  }
  EXPECT_EQ(S->browser->Popups().size(), 3u);
  EXPECT_TRUE(S->seen.Saw("http://belmarrow/docs/") && S->seen.Saw("http://belmarrow/frame.html"));
  // No browser window of Chromium's own (tabs, an address bar) is on the desktop.
  e2e::WaitUntil([] { return false; }, 500ms);
  EXPECT_FALSE(DesktopWindows().contains("quorvane-")) << DesktopWindows().toStdString();
  // The page that opened them still paints.
  EXPECT_EQ(EvalString("new Promise(ok => requestAnimationFrame(() => requestAnimationFrame(() => ok(document.visibilityState))))"), "visible");

  // Closing one leaves the others.
  if (chromium::PopupWindow* docs = PopupTitled("docs")) docs->close();
  EXPECT_TRUE(e2e::WaitUntil([] { return S->browser->Popups().size() == 2 && !PopupTitled("docs"); }, 10s));
  EXPECT_NE(PopupTitled("framed"), nullptr);
  // A page that closes itself takes its window along.
  WithGesture("window.open('', 'info').close()");
  EXPECT_TRUE(e2e::WaitUntil([] { return S->browser->Popups().size() == 1; }, 10s));
  if (chromium::PopupWindow* framed = PopupTitled("framed")) framed->close();
  EXPECT_TRUE(e2e::WaitUntil([] { return S->browser->Popups().empty(); }, 10s));
  EXPECT_TRUE(S->errors.empty());
}

TEST_F(Browser, AWindowOfChromiumsThatItNeverShowsIsNeverShown) {
  // Chromium makes windows of its class that it keeps unmapped. The new-window catcher holds each
  // for a while, as it would a page's new window, and must then leave it as it was, unmapped.
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  const xcb_window_t embedded = S->browser->EmbeddedWindow();
  xcb_get_property_reply_t* classReply =
      xcb_get_property_reply(c, xcb_get_property(c, 0, embedded, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr);
  ASSERT_NE(classReply, nullptr);
  const std::string instanceAndClass(static_cast<const char*>(xcb_get_property_value(classReply)),
                                     static_cast<std::size_t>(xcb_get_property_value_length(classReply)));
  std::free(classReply);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t w = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 200, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(instanceAndClass.size()), instanceAndClass.data());
  xcb_flush(c);
  e2e::WaitUntil([] { return false; }, std::chrono::milliseconds(chromium::X11WindowCatcher::kAdoptWithinMs) + 1500ms);
  xcb_get_window_attributes_reply_t* a = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->map_state, XCB_MAP_STATE_UNMAPPED) << "put on the desktop";
  std::free(a);
  xcb_destroy_window(c, w);
  xcb_disconnect(c);
}

TEST_F(Browser, WhatChromiumWouldShowInATabbedWindowShowsInAWindowOfOurs) {
  // A link opened in a new tab (a click with Ctrl held), the page's source (Ctrl+U): Chromium
  // would show each in a browser window of its own, with tabs and an address bar.
  if (QProcess::execute("xdotool", {"version"}) != 0) GTEST_SKIP() << "xdotool is not installed";
  EvalString("(() => { const a = document.createElement('a'); a.id = 'tablink'; a.href = '/docs/'; a.textContent = 'Docs';"
             " a.style = 'position:fixed;left:40px;top:40px;font-size:40px'; document.body.appendChild(a); return ''; })()");
  const struct { const char* how; QStringList xdo; const char* title; } cases[] = {
      {"a link opened in a new tab", QStringList{"mousemove", "--sync"} + CenterOf("tablink") + QStringList{"keydown", "ctrl", "click", "1", "keyup", "ctrl"}, "docs"},
      {"the page's source", {"key", "ctrl+u"}, "view-source:belmarrow"},
  };
  // xdotool's move --sync waits for the pointer to move, for good if it is there already.
  const QStringList away = {"mousemove", "1", "1"};
  for (const auto& c : cases) {
    Xdo(away);
    // Keys go to the page with the focus: ours, and not the window just opened.
    if (c.xdo.front() == "key") {
      S->window->raise();
      S->window->activateWindow();
      e2e::WaitUntil([] { return S->window->isActiveWindow(); }, 5s);
      Xdo(QStringList{"mousemove", "--sync"} + CenterOf("h") + QStringList{"click", "1"});
      EXPECT_TRUE(e2e::WaitUntil([] { return EvalString("String(document.hasFocus())") == "true"; }, 10s)) << c.how;
    }
    Xdo(c.xdo);
    chromium::PopupWindow* popup = nullptr;
    const auto shown = [&] {
      for (chromium::PopupWindow* p : S->browser->Popups())
        if (p->windowTitle().startsWith(c.title) && p->EmbeddedWindow() && p->isVisible()) popup = p;
      return popup != nullptr;
    };
    EXPECT_TRUE(e2e::WaitUntil(shown, 20s)) << c.how << ": " << DescribePopups();
    if (!popup) continue;
    QProcess xprop;
    xprop.start("xprop", {"-id", QString::number(popup->EmbeddedWindow()), "WM_WINDOW_ROLE"});
    xprop.waitForFinished();
    EXPECT_TRUE(QString::fromUtf8(xprop.readAllStandardOutput()).contains("\"pop-up\"")) << c.how;
  }
  // Chromium's own windows are gone: no page is left but ours.
  std::size_t pages = 0;
  EXPECT_TRUE(e2e::WaitUntil([&] {
    const e2e::Result r = e2e::Command(S->browser, "Target.getTargets", {}, 5s);
    const cdp::Value* infos = r.value ? r.value->Get("targetInfos") : nullptr;
    pages = 0;
    if (const cdp::Array* all = infos ? infos->AsArray() : nullptr)
      for (const cdp::Value& info : *all) pages += info.StringOr("type") == "page";
    return pages == 1 + S->browser->Popups().size();
  }, 10s)) << pages << " pages for " << DescribePopups();
  EXPECT_FALSE(DesktopWindows().contains("quorvane-")) << DesktopWindows().toStdString();
  Xdo(away);
  for (chromium::PopupWindow* p : S->browser->Popups()) p->close();
  EXPECT_TRUE(e2e::WaitUntil([] { return S->browser->Popups().empty(); }, 10s));
  EXPECT_TRUE(S->errors.empty());
}

TEST_F(Browser, FetchAndXhrGetTheEntrysBytesAndType) {
  EXPECT_EQ(EvalString("fetch('/data/info.json').then(r => r.headers.get('content-type') + ' ' + r.status + ' ' + r.statusText)"),
            "application/json 200 OK");
  EXPECT_EQ(EvalString("fetch('/data/info.json').then(r => r.json()).then(j => j.name + j.entries)"), "belmarrow3");
  EXPECT_EQ(EvalString("new Promise(ok => { const x = new XMLHttpRequest(); x.open('GET', '/data/info.json');"
                       " x.onload = () => ok(x.getResponseHeader('Content-Type') + ' ' + x.responseText); x.send(); })"),
            "application/json {\"name\": \"belmarrow\", \"entries\": 3}");
}

TEST_F(Browser, DirectoriesGetTheirDefaultDocument) {
  for (const char* path : {"/docs/", "/docs"})
    EXPECT_EQ(EvalString(QString("fetch('%1').then(r => r.text().then(t => r.headers.get('content-type') + ' ' + t))").arg(path)),
              "text/html <title>docs</title><p>documents</p>")
        << path;
}

TEST_F(Browser, AnIframeIsServedToo) {
  EXPECT_EQ(EvalString("new Promise(ok => { const f = document.createElement('iframe'); f.src = 'frame.html';"
                       " f.onload = () => ok(f.contentDocument.getElementById('inner').textContent); document.body.appendChild(f); })"),
            "inside the frame");
}

TEST_F(Browser, WhatTheServerCannotAnswerFailsAsTheBrowserWould) {
  S->seen.uris.clear();
  EXPECT_EQ(EvalString("fetch('/missing.css').then(r => 'answered ' + r.status, e => 'failed ' + e.name)"), "failed TypeError");
  EXPECT_TRUE(S->seen.Saw("http://belmarrow/missing.css"));
  EXPECT_EQ(EvalString("fetch('http://elsewhere.invalid/x.css').then(r => 'answered', e => 'failed ' + e.name)"), "failed TypeError");
  EXPECT_FALSE(S->seen.Saw("elsewhere"));
}

TEST_F(Browser, AnEmptyEntry) {
  EXPECT_EQ(EvalString("fetch('/empty.txt').then(r => r.arrayBuffer().then(b => r.status + ' ' + b.byteLength + ' ' + r.headers.get('content-type')))"),
            "200 0 text/plain");
}

TEST_F(Browser, ALargeEntryArrivesByteExact) {
  // A page on the virtual host is no secure context, so no crypto.subtle: FNV-1a on both sides.
  const Bytes big = e2e::LargeEntry();
  std::uint32_t h = 2166136261u;
  for (const auto b : big) h = (h ^ b) * 16777619u;
  EXPECT_EQ(EvalString("fetch('/big.bin').then(r => r.arrayBuffer()).then(buf => { const a = new Uint8Array(buf); let h = 2166136261;"
                       " for (let i = 0; i < a.length; i++) h = Math.imul(h ^ a[i], 16777619) >>> 0; return a.length + ' ' + h; })"),
            std::to_string(big.size()) + " " + std::to_string(h));
}

TEST_F(Browser, ARangeGetsExactlyTheBytesAskedFor) {
  auto fnv = [](const Bytes& b, std::size_t from, std::size_t count) {
    std::uint32_t h = 2166136261u;
    for (std::size_t i = from; i < from + count; ++i) h = (h ^ b[i]) * 16777619u;
    return h;
  };
  const QByteArray wav = e2e::Wav(3.0);
  const struct Entry { const char* path; Bytes bytes; } entries[] = {
      {"/big.bin", e2e::LargeEntry()},                   // stored
      {"/sound.wav", Bytes(wav.begin(), wav.end())},     // deflated
  };
  for (const auto& e : entries) {
    const std::size_t size = e.bytes.size();
    const struct Case { std::string range; int status; std::size_t first, count; } cases[] = {
        {"bytes=1000-1999", 206, 1000, 1000},
        {"bytes=0-0", 206, 0, 1},
        {"bytes=" + std::to_string(size - 10) + "-" + std::to_string(size + 5000), 206, size - 10, 10},
        {"bytes=-100", 206, size - 100, 100},
        {"bytes=" + std::to_string(size - 7) + "-", 206, size - 7, 7},
        {"bytes=" + std::to_string(size) + "-", 416, 0, 0},
        {"bytes=0-1,5-9", 200, 0, size},
    };
    for (const auto& c : cases) {
      const std::string expected = std::to_string(c.status) + " " + std::to_string(c.count) + " " +
                                   std::to_string(c.status == 416 ? 0 : fnv(e.bytes, c.first, c.count));
      EXPECT_EQ(EvalString(QString("fetch('%1', {headers: {Range: '%2'}}).then(r => r.arrayBuffer().then(buf => {"
                                   " const a = new Uint8Array(buf); let h = 2166136261;"
                                   " for (let i = 0; i < a.length; i++) h = Math.imul(h ^ a[i], 16777619) >>> 0;"
                                   " return r.status + ' ' + a.length + ' ' + (r.status == 416 ? 0 : h); }))")
                               .arg(e.path, QString::fromStdString(c.range))),
                expected)
          << e.path << " " << c.range;
    }
  }
}

TEST_F(Browser, AKilledBrowserComesBackWithThePageItShowed) {
  S->browser->Navigate(u"http://belmarrow/docs/");
  ASSERT_TRUE(e2e::WaitUntil([] { return EvalString("location.href + ' ' + document.title") == "http://belmarrow/docs/ docs"; }, 30s));
  const qint64 first = S->browser->BrowserPid();
  S->seen.uris.clear();
  ::kill(static_cast<pid_t>(first), SIGKILL);
  ASSERT_TRUE(e2e::WaitUntil([&] { return S->browser->HasWebView() && S->browser->BrowserPid() != first; }, 60s));
  // The same page, from the archive again: the server registered its filter anew.
  EXPECT_TRUE(e2e::WaitUntil([] { return EvalString("location.href + ' ' + document.title + ' ' + document.body.textContent") == "http://belmarrow/docs/ docs documents"; }, 30s))
      << EvalString("location.href + ' ' + document.title");
  EXPECT_TRUE(S->seen.Saw("http://belmarrow/docs/"));
  EXPECT_TRUE(S->errors.empty()) << rtl::StringToUtf8(S->errors.front());
  EXPECT_EQ(SandboxOff(S->browser->BrowserPid()), ::geteuid() == 0) << "the sandbox is on exactly for an unprivileged user";
  S->browser->Navigate(u"http://belmarrow/");
}

TEST_F(Browser, ASoundPlaysAndSeeks) {
  EXPECT_EQ(EvalString("new Promise((ok, no) => { const a = new Audio('/sound.wav'); a.muted = true;"
                       " a.onerror = () => no(new Error('media error ' + (a.error && a.error.code)));"
                       " a.oncanplay = () => { a.oncanplay = null; a.onseeked = () => ok(Math.round(a.duration) + ' ' + a.seekable.length + ' ' + (a.currentTime >= 2));"
                       " a.currentTime = 2; }; a.play().catch(() => {}); })"),
            "3 1 true");
}

TEST_F(Browser, ClicksAndTypingReachThePage) {
  if (QProcess::execute("xdotool", {"version"}) != 0) GTEST_SKIP() << "xdotool is not installed";
  const auto center = CenterOf;
  const auto xdo = Xdo;
  // The first click into a window that the window manager has not focused yet is now and then
  // lost on the way (seen without any focus handling of ours as well): make sure one arrived.
  EvalString("window.downs = 0; document.addEventListener('mousedown', () => window.downs++, true); ''");
  for (int attempt = 0; attempt < 3 && EvalString("String(window.downs)") == "0"; ++attempt) {
    xdo(QStringList{"mousemove", "--sync"} + center("h") + QStringList{"click", "1"});
    e2e::WaitUntil([] { return EvalString("String(window.downs)") != "0"; }, 2s);
  }
  ASSERT_NE(EvalString("String(window.downs)"), "0") << "no click reached the page";

  xdo(QStringList{"mousemove", "--sync"} + center("field") + QStringList{"click", "1"});
  e2e::WaitUntil([] { return EvalString("document.activeElement.id") == "field"; }, 5s);
  // Chromium counts itself active only while it holds the X keyboard focus; without it a
  // drop-down closes as soon as it opens.
  QThread::msleep(300);
  EXPECT_EQ(EvalString("String(document.hasFocus())"), "true");
  // Typing reaches the page wherever the pointer is, not only while it is over the browser.
  const QPoint outside = S->window->mapToGlobal(QPoint(S->window->width() + 40, 10));
  xdo({"mousemove", "--sync", QString::number(outside.x()), QString::number(outside.y())});
  xdo({"type", "--delay", "20", "hello"});
  EXPECT_TRUE(e2e::WaitUntil([] { return EvalString("document.getElementById('field').value") == "hello"; }, 10s))
      << EvalString("document.getElementById('field').value");

  // The drop-down opens on a click and takes a choice from the keyboard while it is open.
  EvalString("window.pickOpened = false; document.getElementById('pick').addEventListener('mousedown', () => window.pickOpened = true); ''");
  xdo(QStringList{"mousemove", "--sync"} + center("pick") + QStringList{"click", "1"});
  e2e::WaitUntil([] { return EvalString("String(window.pickOpened)") == "true"; }, 5s);
  // Open, and still open a while later: a Chromium that loses the focus closes it at once. (It
  // may take a moment to open on a loaded machine.)
  EXPECT_TRUE(e2e::WaitUntil([] { return EvalString("String(document.getElementById('pick').matches(':open'))") == "true"; }, 5s));
  QThread::msleep(300);
  EXPECT_EQ(EvalString("String(document.getElementById('pick').matches(':open'))"), "true");
  EXPECT_EQ(EvalString("String(document.hasFocus())"), "true");
  xdo({"key", "--delay", "100", "Down", "Down", "Return"});
  EXPECT_TRUE(e2e::WaitUntil([] { return EvalString("document.getElementById('pick').value") == "three"; }, 10s))
      << EvalString("document.getElementById('pick').value");
  EXPECT_TRUE(e2e::WaitUntil([] { return EvalString("String(document.getElementById('pick').matches(':open'))") == "false"; }, 5s));
}

TEST(BrowserEngine, AMissingChromiumReportsAFailedCreation) {
  struct Recorder {
    std::vector<com::HRESULT> results;
    void OnCreated(webview::TCustomEdgeBrowser*, com::HRESULT r) { results.push_back(r); }
  } rec;
  TempDir dir;
  chromium::TEdgeBrowser b;
  b.LaunchSettings.BrowserExecutable = "/nonexistent/chromium";
  b.SetUserDataFolder(rtl::Utf8ToString(dir.File("profile")));
  b.OnCreateWebViewCompleted = webview::TWebViewStatusEvent::Of<&Recorder::OnCreated>(&rec);
  EXPECT_FALSE(b.Navigate(u"http://belmarrow/"));
  EXPECT_EQ(rec.results, std::vector<com::HRESULT>{com::E_FAIL});  // from inside Navigate
  EXPECT_FALSE(b.HasWebView());
}

namespace {

// A control of its own in a window of its own, with what it reports.
struct Solo {
  TempDir dir;
  QWidget window;
  chromium::TEdgeBrowser* browser;
  std::vector<rtl::String> errors;
  std::vector<com::HRESULT> created;
  void OnCreated(webview::TCustomEdgeBrowser*, com::HRESULT r) { created.push_back(r); }
  Solo() {
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    browser = new chromium::TEdgeBrowser(&window);
    layout->addWidget(browser);
    browser->SetUserDataFolder(rtl::Utf8ToString(dir.File("profile")));
    browser->LaunchSettings.DownloadFolder = QString::fromStdString(dir.File("downloads"));
    browser->OnError = [this](const rtl::String& m) { errors.push_back(m); };
    browser->OnCreateWebViewCompleted = webview::TWebViewStatusEvent::Of<&Solo::OnCreated>(this);
    window.resize(500, 400);
    window.show();
  }
};

}  // namespace

TEST(BrowserEngine, AChromiumThatDiesAgainAndAgainIsGivenUpAndReported) {
  // Chromium runs until the marker exists, then every start ends at once. The marker is set
  // only once the web view is up: its creation may itself start over (a window that escaped).
  Solo s;
  const std::string marker = s.dir.File("dying"), script = s.dir.File("chromium.sh");
  {
    std::ofstream out(script);
    out << "#!/bin/sh\nif [ -e '" << marker << "' ]; then exit 1; fi\nexec '"
        << chromium::FindChromium().toStdString() << "' \"$@\"\n";
  }
  ::chmod(script.c_str(), 0755);
  s.browser->LaunchSettings.BrowserExecutable = QString::fromStdString(script);
  s.browser->Navigate(u"about:blank");
  ASSERT_TRUE(e2e::WaitUntil([&] { return s.browser->HasWebView(); }, 60s));
  std::ofstream{marker};
  ::kill(static_cast<pid_t>(s.browser->BrowserPid()), SIGKILL);
  ASSERT_TRUE(e2e::WaitUntil([&] { return !s.errors.empty(); }, 30s));
  EXPECT_EQ(s.errors, std::vector<rtl::String>{u"The browser engine has ended unexpectedly"});
  EXPECT_FALSE(s.browser->HasWebView());
  EXPECT_EQ(s.created, std::vector<com::HRESULT>{com::S_OK});  // the restarts never came up
  // A navigation afterwards tries again, as after any failure.
  std::remove(marker.c_str());
  s.browser->Navigate(u"about:blank");
  ASSERT_TRUE(e2e::WaitUntil([&] { return s.browser->HasWebView(); }, 60s));
  EXPECT_EQ(s.created, (std::vector<com::HRESULT>{com::S_OK, com::S_OK}));
}

TEST(BrowserEngine, AWindowThatEscapedTheEmbeddingMakesItStartOver) {
  Solo s;
  s.browser->LaunchSettings.LetFirstWindowEscape = true;
  s.browser->Navigate(u"about:blank");
  ASSERT_TRUE(e2e::WaitUntil([&] { return s.browser->HasWebView(); }, 90s));
  EXPECT_TRUE(s.browser->LetAWindowEscape());
  EXPECT_EQ(s.created, std::vector<com::HRESULT>{com::S_OK});  // once, for the web view that stayed
  EXPECT_NE(s.browser->EmbeddedWindow(), 0u);
  // No stray browser window is left on the desktop.
  e2e::WaitUntil([] { return false; }, 1s);
  QProcess wmctrl;
  wmctrl.start("wmctrl", {"-lx"});
  wmctrl.waitForFinished();
  EXPECT_FALSE(QString::fromUtf8(wmctrl.readAllStandardOutput()).contains("quorvane-")) << "a Chromium window is on the desktop";
}

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setWindowIcon(QIcon(QPixmap::fromImage(QImage::fromData(e2e::Png(16, 16, 0xcc6633)))));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
